/*
 * Opens loopback connections for the benchmarks and keeps their receiving ends empty.
 * DrainingClients connects on the calling thread, then start() hands the descriptors to one
 * polling thread, which discards what arrives until stop() or the destructor joins it. Every
 * connect() belongs before start(), because that thread copies the list of descriptors once.
 * PlainListener gives the reference loops the accepted ends of such connections.
 */
#include "drain.h"

#include "figures.h"
#include "outbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace zarvel::bench {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

DrainingClients::~DrainingClients() {
    stop();
    for (const int fd : fds_) {
        ::close(fd);
    }
}

bool DrainingClients::connect(std::uint16_t port, int count, const std::string& greeting) {
    const sockaddr_in address = loopback(port);
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return false;
        }
        // Kept before connecting, so that the destructor closes the descriptor even when a later
        // step fails and returns false.
        fds_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        if (!greeting.empty() && ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
                                     static_cast<ssize_t>(greeting.size())) {
            return false;
        }
    }
    return true;
}

void DrainingClients::start() {
    if (!running_.exchange(true)) {
        thread_ = std::thread([this] { run(); });
    }
}

void DrainingClients::stop() {
    // Only the call that turns the flag off joins the thread, so a stop() before start() or a
    // second one does nothing. The join may have to wait out one poll of 50 ms.
    if (running_.exchange(false)) {
        thread_.join();
    }
}

void DrainingClients::run() {
    std::vector<pollfd> polled;
    for (const int fd : fds_) {
        polled.push_back(pollfd{fd, POLLIN, 0});
    }
    std::array<char, 65536> buffer{};
    while (running_.load()) {
        if (::poll(polled.data(), polled.size(), 50) <= 0) {
            continue;
        }
        for (pollfd& entry : polled) {
            if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                bytes_ += static_cast<std::uint64_t>(got);
            } else if (got == 0) {
                entry.fd = -1; // closed by the server: poll passes over it from now on
            }
        }
    }
}

bool fillEverySlot(DrainingClients& clients, const Outbox& server, const char* figure) {
    // The kernel queues the connections before the server accepts them. pumpUntil() then runs the
    // calling thread's loop, which must be the one the server lives on.
    if (!clients.connect(server.listenerPort(), kSlotCount) ||
        !pumpUntil([&] { return connectedCount(server) == kSlotCount; },
                   std::chrono::seconds(20))) {
        std::fprintf(stderr, "%s: the server did not take %d clients\n", figure, kSlotCount);
        return false;
    }
    return true;
}

PlainListener::PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose, so getsockname() has to read the port back. After a failure
    // port_ stays 0.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
}

PlainListener::~PlainListener() {
    for (const int fd : accepted_) {
        ::close(fd);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Stops early when an accept fails, so callers compare the size with count. The listener keeps
// ownership of the descriptors and closes them in its destructor.
std::vector<int> PlainListener::accept(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) {
            break;
        }
        // As the server's own sockets: no batching of small frames.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
        accepted_.push_back(fd);
    }
    return fds;
}

} // namespace zarvel::bench
