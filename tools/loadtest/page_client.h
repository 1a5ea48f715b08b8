#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

namespace zarvel::load {

// A client of the floor page that speaks raw bytes from a loopback address of its own: what it
// sends is up to the attack, what it receives is kept (the first bytes only) with whether the
// server closed the connection.
class PageClient : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kKept = 4096;

    PageClient(const QHostAddress& from, quint16 port);

    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    bool wasClosed() const { return closed_; }
    void send(const QByteArray& bytes);
    // Bytes written but not yet taken by the kernel.
    qint64 unsent() const { return socket_.bytesToWrite(); }
    void close() { socket_.abort(); }

    const QByteArray& received() const { return received_; }

private:
    QTcpSocket socket_;
    QByteArray received_;
    bool closed_ = false;
};

} // namespace zarvel::load
