#pragma once

#include "gathered_bytes.h"
#include "stream_framer.h"
#include "transport.h"

class QTcpSocket;

namespace zarvel {

// What every transport over an accepted socket sets on it: what Qt may read ahead, no delay,
// the kernel's send buffer and keepalive, as TcpTransport's constants say.
void setConnectionOptions(QTcpSocket& socket, qint64 readAhead);
// Writes bytes through the socket, handing them to the kernel at once when nothing of it waits
// in Qt's buffer; only for a socket whose bytes go to the kernel as they are (not TLS).
void sendNow(QTcpSocket& socket, const QByteArray& bytes);

// A connection over an accepted TCP socket: packets in as the stream of length-prefixed
// payloads the framer cuts, frames out.
class TcpTransport : public Transport {
    Q_OBJECT
public:
    // What the kernel may hold of one socket's output; with it the connection layer's bound on
    // unsent output is reached, and a stalled client cut off, at about a megabyte rather than
    // several.
    static constexpr int kKernelSendBuffer = 64 * 1024;
    // Probes of a silent peer: the first after this many seconds, then kKeepAliveProbes more
    // kKeepAliveInterval seconds apart, so a vanished peer frees its slot within three minutes.
    static constexpr int kKeepAliveIdle = 120;
    static constexpr int kKeepAliveInterval = 10;
    static constexpr int kKeepAliveProbes = 6;
    // What is sent and not acknowledged ends the connection as soon as silence would: a peer that
    // vanished frees its slot within the same three minutes, whether or not data waits for it.
    static constexpr int kUserTimeoutMs =
        (kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval) * 1000;

    // Takes the socket over (it becomes the transport's child) and sets its options; readAhead
    // bounds what Qt reads from the kernel ahead of the framer.
    TcpTransport(QTcpSocket* socket, qint64 readAhead, QObject* parent = nullptr);

    QByteArray kind() const override { return "tcp"; }
    bool hasInput() const override;
    bool atPacketStart() const override { return framer_.atPacketStart(); }
    qint64 nextPacketLength() const override;
    Arrival read() override;
    void send(const OutgoingPacket& packet) override;
    void flush() override;
    qint64 bytesPending() const override;
    QHostAddress peerAddress() const override;
    quint16 peerPort() const override;
    bool isConnected() const override;
    bool peerHasClosed() const override;
    bool isClosed() const override;
    std::optional<AckState> ackState() const override;
    qintptr descriptor() const override;
    void closeAfterSending() override;
    void abort() override;

    QTcpSocket& socket() { return *socket_; }

private:
    QTcpSocket* socket_;
    StreamFramer framer_;
    GatheredBytes gathered_;
};

} // namespace zarvel
