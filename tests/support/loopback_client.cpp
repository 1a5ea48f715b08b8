/*
 * Drives a client socket from the calling thread, where nothing arrives unless the event loop
 * runs, so each wait goes through pumpUntil. The waiting conditions do the reading themselves:
 * collect() drains the socket, keeps the raw bytes and feeds them to the frame reader, and the
 * frame accessors call it first. rawReceived() does not, so it shows only what an earlier
 * collect() took in.
 */
#include "loopback_client.h"

#include "virtual_time.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTimer>

#include <sys/socket.h>

namespace zarvel::testing {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, int maxRounds) {
    // maxRounds is not passed on here; it bounds only the wall-clock loop below.
    if (VirtualTime* const time = VirtualTime::current()) {
        return time->runUntil(done, limit);
    }
    QDeadlineTimer deadline(limit);
    // Each round waits for an event instead of spinning, and the tick bounds the wait, so the
    // rounds last as long as the time limit says: work on other threads that takes a while
    // cannot use them up first.
    QTimer tick;
    tick.start(1);
    for (int round = 0; round < maxRounds; ++round) {
        if (done()) {
            return true;
        }
        if (deadline.hasExpired()) {
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // The last round may have run the event that makes done() true after its check, so it is asked
    // once more.
    return done();
}

void pumpFor(std::chrono::milliseconds span) {
    if (VirtualTime* const time = VirtualTime::current()) {
        time->advance(span);
        // Moving the clock does not wait for loopback traffic that the fired timers set off;
        // listening picks that up.
        time->listenUntilQuiet();
        return;
    }
    QDeadlineTimer deadline(span);
    for (int round = 0; round < 100000 && !deadline.hasExpired(); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

bool LoopbackClient::connectTo(quint16 port) {
    socket_.connectToHost(QHostAddress::LocalHost, port);
    return pumpUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; });
}

void LoopbackClient::send(const QByteArray& payload) {
    // The prefix counts payload bytes only, without itself or the space: "hello" goes out as "5
    // hello".
    sendRaw(QByteArray::number(payload.size()) + ' ' + payload);
}

void LoopbackClient::sendRaw(const QByteArray& bytes) {
    socket_.write(bytes);
    socket_.flush();
}

void LoopbackClient::close() {
    socket_.abort();
}

void LoopbackClient::reset() {
    // Lingering switched on with a timeout of zero makes the close send a reset. It has to be set
    // before abort(), which gives up the descriptor.
    const linger hard{1, 0};
    ::setsockopt(static_cast<int>(socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                 sizeof hard);
    socket_.abort();
}

void LoopbackClient::collect() {
    const QByteArray data = socket_.readAll();
    raw_.append(data);
    for (QByteArray& payload : reader_.feed(data)) {
        frames_.push_back(std::move(payload));
    }
}

bool LoopbackClient::waitForFrames(std::size_t count, std::chrono::milliseconds limit) {
    return pumpUntil(
        [this, count] {
            collect();
            // Frames collected earlier and not yet taken count too: with two still held, a count
            // of 3 waits for just one more.
            return frames_.size() >= count;
        },
        limit);
}

bool LoopbackClient::waitForClose(std::chrono::milliseconds limit) {
    return pumpUntil(
        [this] {
            // Reading comes before the state check, so frames sent just ahead of the close are
            // kept.
            collect();
            return socket_.state() == QAbstractSocket::UnconnectedState;
        },
        limit);
}

const std::vector<QByteArray>& LoopbackClient::frames() {
    collect();
    return frames_;
}

std::vector<QByteArray> LoopbackClient::takeFrames() {
    collect();
    return std::exchange(frames_, {});
}

} // namespace zarvel::testing
