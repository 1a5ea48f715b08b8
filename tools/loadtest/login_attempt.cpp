/*
 * Opens a loopback connection, writes the given packets once it is made and keeps the first frame
 * that equals the room's map or the refusal, with its arrival time. The sockets work by signals,
 * so the caller must keep an event loop running.
 */
#include "login_attempt.h"

#include "messages.h"

#include <QHostAddress>

namespace zarvel::load {

LoginAttempt::LoginAttempt(quint16 port, const QList<QByteArray>& packets)
    : sentAt_(Clock::now()) {
    QObject::connect(&socket_, &QTcpSocket::connected, &socket_, [this, packets] {
        for (const QByteArray& payload : packets) {
            // The size goes first, without the space after it: "LOGIN a b" is sent as "9 LOGIN a
            // b".
            socket_.write(QByteArray::number(payload.size()) + ' ' + payload);
        }
    });
    QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] {
        for (const QByteArray& frame : frames_.feed(socket_.readAll())) {
            if (answer_ == Answer::None &&
                (frame == messages::room0Map() || frame == messages::loginRefusal())) {
                answer_ = frame == messages::room0Map() ? Answer::Accepted : Answer::Refused;
                answeredAt_ = Clock::now();
                socket_.disconnectFromHost();
            }
        }
    });
    socket_.connectToHost(QHostAddress::LocalHost, port);
}

} // namespace zarvel::load
