#pragma once

#include "gathered_bytes.h"
#include "transport.h"
#include "websocket_reader.h"

#include <QByteArray>
#include <QHostAddress>

class QTcpSocket;

namespace zarvel {

// A browser's connection: a socket (TLS or not) whose WebSocket handshake has been answered,
// which carries one packet's payload in each binary message, both ways, bytes unchanged. A
// message larger than a packet may be, a text message, or a frame that breaks the framing rules
// closes the connection with the Close code that says why; pings are answered.
class WebSocketTransport : public Transport {
    Q_OBJECT
public:
    // The largest message: the largest packet payload.
    static constexpr qsizetype kMaxMessage = 32767;

    // Takes the socket over (it becomes the transport's child); counted is the address the
    // connection counts as, early what arrived after the handshake, kind what `who` shows
    // ("ws" or "wss"); readAhead bounds what Qt reads from the kernel ahead of the decoder.
    // A message or control frame, once begun, is due whole within messageDeadlineMs of its
    // first byte (0: no deadline); past it, overduePacketMs tells how long it has taken.
    WebSocketTransport(QTcpSocket* socket, const QHostAddress& counted, QByteArray early,
                       QByteArray kind, qint64 readAhead, int messageDeadlineMs = 0,
                       QObject* parent = nullptr);

    QByteArray kind() const override { return kind_; }
    bool hasInput() const override;
    bool atPacketStart() const override { return reader_.atMessageStart(); }
    qint64 nextPacketLength() const override;
    Arrival read() override;
    qint64 overduePacketMs(qint64 nowMs) const override;
    void send(const OutgoingPacket& packet) override;
    void flush() override;
    qint64 bytesPending() const override;
    QHostAddress peerAddress() const override { return counted_; }
    quint16 peerPort() const override;
    bool isConnected() const override;
    bool peerHasClosed() const override;
    bool isClosed() const override;
    std::optional<AckState> ackState() const override;
    qintptr descriptor() const override;
    void closeAfterSending() override;
    void abort() override;
    void sayWhy(quint16 code, const QByteArray& reason) override;

private:
    // Ends the WebSocket with a Close frame and then the connection.
    void closeWith(quint16 code);
    // Writes a control frame after what has gathered, at once.
    void writeNow(const QByteArray& bytes);

    QTcpSocket* socket_;
    QHostAddress counted_;
    QByteArray early_;
    QByteArray kind_;
    bool plain_; // not TLS: frames may go to the kernel directly
    websocket::MessageReader reader_{kMaxMessage};
    int messageDeadlineMs_;
    qint64 messageSinceMs_ = 0; // when the message or frame being read began; 0: none has
    GatheredBytes gathered_;
    bool closing_ = false;     // a Close frame has gone out: nothing more is read or sent
    bool peerClosing_ = false; // the peer's Close frame came
    quint16 whyCode_ = 0;      // sayWhy's, for the Close frame of the server's own end
    QByteArray why_;
};

} // namespace zarvel
