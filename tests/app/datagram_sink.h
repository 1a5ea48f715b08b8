#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvel::testing {

// A Unix datagram socket in a folder of its own that stands in for systemd's notify socket or
// the journal's: the program under test sends to path(), the test takes what came.
class DatagramSink {
public:
    DatagramSink() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray where = path();
        std::memcpy(address.sun_path, where.constData(), static_cast<std::size_t>(where.size()));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~DatagramSink() { ::close(fd_); }
    DatagramSink(const DatagramSink&) = delete;
    DatagramSink& operator=(const DatagramSink&) = delete;

    bool bound() const { return bound_; }
    QByteArray path() const { return QFile::encodeName(folder_.filePath(QStringLiteral("s"))); }

    // The next datagram, waiting at most limit for it.
    std::optional<QByteArray> take(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
            return std::nullopt;
        }
        QByteArray datagram(qsizetype{256} * 1024, '\0');
        const ssize_t got =
            ::recv(fd_, datagram.data(), static_cast<std::size_t>(datagram.size()), MSG_DONTWAIT);
        if (got < 0) {
            return std::nullopt;
        }
        datagram.truncate(got);
        return datagram;
    }

    // The next datagram that holds text, the ones before it passed over.
    std::optional<QByteArray> takeHolding(const QByteArray& text, int most = 50) {
        for (int n = 0; n < most; ++n) {
            std::optional<QByteArray> datagram = take();
            if (!datagram || datagram->contains(text)) {
                return datagram;
            }
        }
        return std::nullopt;
    }

private:
    QTemporaryDir folder_;
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace zarvel::testing
