#pragma once

#include "frame_reader.h"

#include <QByteArray>
#include <QTcpSocket>

#include <chrono>
#include <functional>
#include <vector>

namespace zarvel::testing {

// Runs the event loop until done() holds, or the time or the number of rounds runs out. While a
// VirtualTime lives, the time is its time (VirtualTime::runUntil).
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10), int maxRounds = 1000000);

// Lets pending events run for a moment, to show that nothing more arrives. While a VirtualTime
// lives, the moment is its time (VirtualTime::advance).
void pumpFor(std::chrono::milliseconds span);

// A client of the server on loopback that speaks the protocol: packets out with their length
// prefix, frames in cut at "# " ... "##".
class LoopbackClient {
public:
    bool connectTo(quint16 port);
    void send(const QByteArray& payload);
    void sendRaw(const QByteArray& bytes);
    void close();
    // Gone without a close: the kernel sends a reset, and what the server had not read yet is
    // thrown away.
    void reset();

    // Waits for at least count frames in all; false when they did not come in time.
    bool waitForFrames(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until the server closes the connection.
    bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10));

    const std::vector<QByteArray>& frames();
    std::vector<QByteArray> takeFrames();
    QByteArray rawReceived() const { return raw_; }
    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    QTcpSocket& socket() { return socket_; }

private:
    void collect();

    QTcpSocket socket_;
    QByteArray raw_;
    FrameReader reader_;
    std::vector<QByteArray> frames_;
};

} // namespace zarvel::testing
