#include "fake_clock.h"
#include "frame_reader.h"
#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::FakeClock;
using testing::pumpUntil;

// A client on a plain socket from a loopback address of its own, with the receive buffer the
// test gives it, that reads only as much as the test lets it: a reader on a slow line. Of what
// it receives it keeps, for every chat line, who said it and the number the line began with.
class RationedClient {
public:
    RationedClient(const char* localAddress, int receiveBuffer)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localAddress, &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    }
    ~RationedClient() { ::close(fd_); }
    RationedClient(const RationedClient&) = delete;
    RationedClient& operator=(const RationedClient&) = delete;

    bool connectTo(quint16 port) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        const bool connected =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return connected;
    }

    void send(const QByteArray& payload) {
        sendRaw(QByteArray::number(payload.size()) + ' ' + payload);
    }
    void sendRaw(const QByteArray& bytes) {
        out_ += bytes;
        flush();
    }

    // Hands the kernel what it takes of the packets not yet sent.
    void flush() {
        while (!out_.isEmpty()) {
            const ssize_t sent =
                ::send(fd_, out_.constData(), static_cast<std::size_t>(out_.size()),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            out_.remove(0, sent);
        }
    }

    // Reads at most allowance bytes of what has arrived.
    void read(qint64 allowance) {
        char buffer[16384];
        while (allowance > 0 && !closed_) {
            const ssize_t got =
                ::recv(fd_, buffer, std::min<std::size_t>(sizeof buffer, allowance), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (got <= 0) {
                closed_ = true;
                return;
            }
            allowance -= got;
            for (const QByteArray& payload : frames_.feed(QByteArrayView(buffer, got))) {
                keep(payload);
            }
        }
    }

    bool closed() const { return closed_; }
    int statusAnswers() const { return statusAnswers_; }
    // For each sender, the numbers of its chat lines in the order they arrived.
    const std::map<QByteArray, std::vector<int>>& chats() const { return chats_; }
    std::size_t chatLines() const {
        std::size_t lines = 0;
        for (const auto& [sender, numbers] : chats_) {
            lines += numbers.size();
        }
        return lines;
    }

private:
    void keep(const QByteArray& payload) {
        static const QByteArray chat = "CHAT \r";
        statusAnswers_ += payload == "STATUSOK" ? 1 : 0;
        if (!payload.startsWith(chat)) {
            return;
        }
        const qsizetype nameEnd = payload.indexOf(' ', chat.size());
        const QByteArray text = payload.mid(nameEnd + 1).trimmed();
        chats_[payload.mid(chat.size(), nameEnd - chat.size())].push_back(
            text.left(text.indexOf(' ')).toInt());
    }

    int fd_;
    QByteArray out_;
    FrameReader frames_;
    bool closed_ = false;
    int statusAnswers_ = 0;
    std::map<QByteArray, std::vector<int>> chats_;
};

// One legal burst from a full world: 38 users on 4 addresses send two chats of 32 KiB each, as
// their own pacing allows, while 12 readers with a 64 KiB receive buffer read at 10 MiB/s and
// 1 MiB/s. The world's budget spreads the burst out, so that nobody falls a megabyte behind:
// nobody is cut, and every reader gets every line, each sender's in its order.
TEST(WorldBudget, ABurstOfBigChatsFromAFullWorldCutsNoReader) {
    constexpr int kSenders = 38;
    constexpr int kLinesEach = 2;
    constexpr qint64 kStepMs = 20;
    FakeClock clock;
    QTemporaryDir folder;
    Settings settings = testing::quietServerSettings(folder.path());
    settings.limits.exempt = AddressList(); // the per-address limit holds for loopback too
    ServerCore core(settings);
    core.startServer();
    const quint16 port = core.connections().listenerPort();

    struct Member {
        std::unique_ptr<RationedClient> client;
        qint64 bytesPerSecond; // 0: reads whatever arrives
    };
    std::vector<Member> members;
    for (int i = 0; i < kSlotCount; ++i) {
        const bool sender = i < kSenders;
        const QByteArray address = sender ? "127.0.2." + QByteArray::number(i / 10 + 1)
                                          : "127.0.3." + QByteArray::number(i % 2 + 1);
        const qint64 rate = sender ? 0 : (i % 2 == 0 ? 10 : 1) * qint64{1024} * 1024;
        members.push_back({std::make_unique<RationedClient>(address.constData(), 64 * 1024), rate});
        ASSERT_TRUE(members.back().client->connectTo(port));
        const auto slot = static_cast<Slot>(kLastSlot - i);
        ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(slot); }));
        if (sender) {
            core.slots()[slot].userName = "s" + QByteArray::number(i).rightJustified(2, '0');
        }
    }
    for (int line = 1; line <= kLinesEach; ++line) {
        for (int i = 0; i < kSenders; ++i) {
            QByteArray payload = "CHAT " + QByteArray::number(line) + ' ';
            payload += QByteArray(32767 - payload.size(), 'x');
            members[static_cast<std::size_t>(i)].client->send(payload);
        }
    }

    // Time moves a step a round; the readers read what a step of their speed lets them, and the
    // server's wake timer is driven by the same clock rather than by the wall clock.
    auto* const wake = core.connections().findChild<QTimer*>(QStringLiteral("wake"));
    ASSERT_NE(wake, nullptr);
    const auto done = [&] {
        for (const Member& member : members) {
            if (member.client->chatLines() < std::size_t{kSenders} * kLinesEach ||
                member.client->closed()) {
                return false;
            }
        }
        return true;
    };
    int rounds = 0;
    for (; rounds < 10'000 && !done(); ++rounds) {
        clock.now += kStepMs;
        if (wake->isActive()) {
            wake->stop();
            QMetaObject::invokeMethod(wake, "timeout");
        }
        QCoreApplication::processEvents();
        for (Member& member : members) {
            member.client->flush();
            member.client->read(member.bytesPerSecond == 0
                                    ? qint64{1} << 30
                                    : member.bytesPerSecond * kStepMs / 1000);
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const RationedClient& client = *members[i].client;
        EXPECT_FALSE(client.closed());
        EXPECT_EQ(client.chats().size(), std::size_t{kSenders});
        for (const auto& [sender, numbers] : client.chats()) {
            EXPECT_EQ(numbers, (std::vector<int>{1, 2})) << sender.toStdString();
        }
    }
    for (const LineLog::Line& line : core.operatorLog().lines()) {
        EXPECT_FALSE(line.text.contains(" was cut off, ")) << line.text.toStdString();
    }
    // Spread out, not at once: 2.4 MiB at 64 KiB a second after a burst of 256 KiB.
    EXPECT_GE(rounds * kStepMs, 30'000);
}

// Big chats whose bytes arrive in two pieces each, from more senders than the world's burst
// covers: what each could cost is held back as it starts, so the world is never spent twice
// over, and a STATUS from someone else is answered within milliseconds of the clock.
TEST(WorldBudget, BigChatsArrivingInPiecesDoNotHoldUpSmallPackets) {
    constexpr int kSenders = 16; // twice the chats of 32 KiB that the burst of 256 KiB covers
    FakeClock clock;
    QTemporaryDir folder;
    ServerCore core(testing::quietServerSettings(folder.path()));
    core.startServer();
    const quint16 port = core.connections().listenerPort();
    std::vector<std::unique_ptr<RationedClient>> clients;
    for (int i = 0; i <= kSenders; ++i) {
        clients.push_back(std::make_unique<RationedClient>("127.0.4.1", 0));
        ASSERT_TRUE(clients.back()->connectTo(port));
        const auto slot = static_cast<Slot>(kLastSlot - i);
        ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(slot); }));
    }
    QByteArray packet = "32767 CHAT 1 ";
    packet += QByteArray(32767 + 6 - packet.size(), 'x');
    const qsizetype half = packet.size() / 2;
    const auto serve = [&] {
        for (int round = 0; round < 200; ++round) {
            QCoreApplication::processEvents();
            for (auto& client : clients) {
                client->flush();
                client->read(qint64{1} << 30);
            }
        }
    };
    for (int i = 0; i < kSenders; ++i) {
        clients[static_cast<std::size_t>(i)]->sendRaw(packet.left(half));
    }
    serve();
    for (int i = 0; i < kSenders; ++i) {
        clients[static_cast<std::size_t>(i)]->sendRaw(packet.mid(half));
    }
    serve();
    RationedClient& prober = *clients.back();
    prober.send("STATUS");
    auto* const wake = core.connections().findChild<QTimer*>(QStringLiteral("wake"));
    ASSERT_NE(wake, nullptr);
    qint64 waited = 0;
    for (; waited < 10'000 && prober.statusAnswers() == 0; ++waited) {
        clock.now += 1;
        if (wake->isActive()) {
            wake->stop();
            QMetaObject::invokeMethod(wake, "timeout");
        }
        QCoreApplication::processEvents();
        prober.read(qint64{1} << 30);
    }
    EXPECT_EQ(prober.statusAnswers(), 1);
    EXPECT_LE(waited, 10) << "milliseconds of the clock before the STATUS was answered";
}

} // namespace
} // namespace zarvel
