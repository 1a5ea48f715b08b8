/*
 * Plays one client of the server over a Qt socket, well behaved or misbehaving on request.
 * Outgoing payloads get a decimal length prefix; incoming bytes pass from readFrames through the
 * frame reader to handleFrame, which files probe replies, chat sequence numbers, leave notices and
 * the login answer. It needs a running event loop, since the socket's signals drive both the
 * reading and the record of a lost connection.
 */
#include "load_client.h"

#include <QHostAddress>

#include <sys/socket.h>

namespace zarvel::load {
namespace {

const QByteArray kChatMarker = "  m"; // the name, the chat's own space, then " m<sequence>"
const QByteArray kLeaveSuffix = " has left the server";

// Small packets that cost the server a dispatch each, with a broadcast now and then.
QByteArray floodBlock() {
    // Of the 256 packets 128 are STATUS, 124 are Move and 4 are SHOUT, at 63, 127, 191 and 255.
    QByteArray block;
    for (int i = 0; i < 256; ++i) {
        const QByteArray payload = i % 64 == 63 ? QByteArray("SHOUT bang")
                                   : i % 2      ? QByteArray("Move 12 9")
                                                : QByteArray("STATUS");
        block += QByteArray::number(payload.size()) + ' ' + payload;
    }
    return block;
}

} // namespace

LoadClient::LoadClient(QByteArray name, QByteArray password, Role role)
    : name_(std::move(name))
    , password_(std::move(password))
    , role_(role) {
    connect(&socket_, &QTcpSocket::readyRead, this, &LoadClient::readFrames);
    connect(&socket_, &QTcpSocket::disconnected, this, [this] { cut_ = !vanished_; });
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this] { cut_ = cut_ || !vanished_; });
}

void LoadClient::connectTo(quint16 port) {
    socket_.connectToHost(QHostAddress::LocalHost, port);
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void LoadClient::send(const QByteArray& payload) {
    if (isConnected()) {
        socket_.write(QByteArray::number(payload.size()) + ' ' + payload);
    }
}

void LoadClient::chat() {
    send("CHAT m" + QByteArray::number(chatsSent_++));
}

void LoadClient::probe() {
    if (!probeSentAt_) {
        probeSentAt_ = Clock::now();
        send("STATUS");
    }
}

Clock::duration LoadClient::probeWaited() const {
    return probeSentAt_ ? Clock::now() - *probeSentAt_ : Clock::duration::zero();
}

void LoadClient::vanish() {
    socket_.flush();
    // A zero linger time makes the close a reset.
    const linger hard{1, 0};
    ::setsockopt(static_cast<int>(socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                 sizeof hard);
    // Must be set before abort(), which emits disconnected at once; that handler would otherwise
    // record a cut by the server.
    vanished_ = true;
    socket_.abort();
}

void LoadClient::stopReading() {
    // With reading_ off, readFrames no longer empties the buffer, so Qt stops taking data from the
    // kernel and the backlog reaches back to the server.
    reading_ = false;
    socket_.setReadBufferSize(1);
}

void LoadClient::sendHalfPacket() {
    // Only 21 of the 40 declared bytes follow, so the next 19 bytes sent would count as part of
    // this packet.
    socket_.write("40 CHAT m-never-finished");
}

void LoadClient::flood() {
    static const QByteArray block = floodBlock();
    while (isConnected() && socket_.bytesToWrite() < 4 * block.size()) {
        socket_.write(block);
        floodPackets_ += 256;
    }
}

void LoadClient::readFrames() {
    if (!reading_) {
        return;
    }
    for (const QByteArray& payload : frames_.feed(socket_.readAll())) {
        handleFrame(payload);
    }
}

void LoadClient::handleFrame(const QByteArray& frame) {
    if (frame == "STATUSOK") {
        ++statusReplies_;
        if (probeSentAt_) {
            probeMillis_.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - *probeSentAt_).count());
            probeSentAt_.reset();
        }
    } else if (frame.startsWith("CHAT \r")) {
        const QByteArray body = frame.mid(6);
        if (body.endsWith(kLeaveSuffix)) {
            ++leaves_[body.left(body.indexOf(' '))];
        } else if (const qsizetype at = body.indexOf(kChatMarker); at > 0) {
            bool ok = false;
            const int sequence = body.mid(at + kChatMarker.size()).toInt(&ok);
            if (ok) {
                // For "zoe  m12" the sender is "zoe" and 12 is added to its list.
                chats_[body.left(at)].push_back(sequence);
            }
        }
    } else if (frame.startsWith("USERS \r" + name_ + " \n")) {
        loggedIn_ = true;
    }
}

} // namespace zarvel::load
