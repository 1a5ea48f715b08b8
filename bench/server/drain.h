#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zarvel {
class Outbox;
}

namespace zarvel::bench {

// Loopback clients whose every received byte is read and thrown away on a thread of their own,
// so that what a benchmark measures is the sending side alone.
class DrainingClients {
public:
    DrainingClients() = default;
    DrainingClients(const DrainingClients&) = delete;
    DrainingClients& operator=(const DrainingClients&) = delete;
    ~DrainingClients();

    // Connects count clients to 127.0.0.1:port, each sending greeting at once (a WebSocket
    // handshake, say); the listener accepts them later at its pace.
    bool connect(std::uint16_t port, int count, const std::string& greeting = {});
    // Starts reading and discarding on every client.
    void start();
    void stop();

    std::uint64_t bytesRead() const { return bytes_.load(); }

private:
    void run();

    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> bytes_{0};
};

// Connects a client to every slot of the listening server and runs the event loop until the
// server has taken them all (20 s at most); false, with a line on standard error that names
// the figure, when it did not.
bool fillEverySlot(DrainingClients& clients, const Outbox& server, const char* figure);

// A listening socket on 127.0.0.1 of plain POSIX calls, for the reference loops.
class PlainListener {
public:
    PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;
    ~PlainListener();

    std::uint16_t port() const { return port_; }
    // Accepts count pending connections; their descriptors.
    std::vector<int> accept(int count);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

} // namespace zarvel::bench
