#pragma once

#include "ack_state.h"
#include "outgoing_packet.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <optional>

namespace zarvel {

// What carries one connection's packets: a TCP socket with its byte stream of length-prefixed
// packets, or any other carrier that can hand packets in and take them out (one message per
// packet, for instance). The connection layer reads packets from it one piece at a time, sends
// through it, and is told when data arrives and when the peer has gone; everything else
// (slots, admission, pacing, the yield rules, the leave) is the same whatever the transport.
//
// Reading ahead: a transport holds at most a bounded amount of input that the connection has not
// taken (Connections::kReadAhead), and leaves the rest with the peer. The connection pauses a
// sender, while a handler holds it or while it is over its budget, by not reading it.
class Transport : public QObject {
    Q_OBJECT
public:
    // One step of reading.
    struct Arrival {
        enum class Kind {
            Part,      // part of a packet: more is to come
            Packet,    // a whole packet: payload
            Discarded, // input that was not a packet, thrown away
        };
        Kind kind = Kind::Part;
        QByteArray payload;
        qint64 bytes = 0;     // taken from the peer by this step
        qint64 discarded = 0; // beyond that, thrown away with a bad arrival
    };

    using QObject::QObject;
    ~Transport() override;

    // Whether input waits to be read.
    virtual bool hasInput() const = 0;
    // Whether the next step of reading begins a packet; a sender's budget is asked only there.
    virtual bool atPacketStart() const = 0;
    // At the start of a packet: its payload's length as far as it can be told before the packet
    // is read, or -1 when it cannot be told yet.
    virtual qint64 nextPacketLength() const = 0;
    // Takes the next piece of input: never more than up to the end of one packet.
    virtual Arrival read() = 0;
    // How long, at nowMs, the packet being read has been under way when that is past the
    // transport's deadline for a whole packet; else 0 (none begun, in time, or no deadline).
    virtual qint64 overduePacketMs(qint64 nowMs) const {
        Q_UNUSED(nowMs);
        return 0;
    }

    // Sends one packet, in the framing the transport carries (a byte stream's frame, one
    // WebSocket message), which the packet makes once for all the slots a broadcast reaches. A
    // transport over a socket gathers what it is sent and writes it in one go at flush, in the
    // order it was sent; it writes at once when much has gathered, and before it closes.
    virtual void send(const OutgoingPacket& packet) = 0;
    // Writes what has gathered. The connection layer flushes every connection it sent to once
    // a turn of the event loop.
    virtual void flush() {}
    // What has been sent but not yet handed on towards the peer, in bytes: everything that waits
    // for it in the process, gathered or buffered, encrypted bytes included (unsentBytes).
    virtual qint64 bytesPending() const = 0;

    // What carries the connection, as the operator's `who` shows it: "tcp", "ws", "wss".
    virtual QByteArray kind() const = 0;

    // The peer's address and port as the transport sees them.
    virtual QHostAddress peerAddress() const = 0;
    virtual quint16 peerPort() const = 0;
    // Whether the connection is up: what is sent can still reach the peer.
    virtual bool isConnected() const = 0;
    // Whether the peer has closed or reset the connection, however much of its input is still
    // unread; asked of a connection whose input waits for its budget.
    virtual bool peerHasClosed() const = 0;
    // Whether nothing is left of the connection at all.
    virtual bool isClosed() const = 0;
    // What the kernel says of the bytes in flight to the peer; nothing for a transport that is
    // not a TCP connection.
    virtual std::optional<AckState> ackState() const { return std::nullopt; }
    // The socket's descriptor, for watching its input beside the event loop; -1 without one.
    virtual qintptr descriptor() const { return -1; }

    // Sends what is still waiting, then closes.
    virtual void closeAfterSending() = 0;
    // Cuts the connection at once; what waits is not sent.
    virtual void abort() = 0;
    // Why the server ends the connection, for a peer that can be told (a browser's page, in its
    // Close frame); the next close or abort says it. A byte stream has no room for it.
    virtual void sayWhy(quint16 code, const QByteArray& reason) {
        (void)code;
        (void)reason;
    }

Q_SIGNALS:
    // Input arrived. May be emitted again while the connection layer is still reading.
    void dataArrived();
    // The connection is over, by the peer or by an error. May be emitted more than once.
    void closed();
};

} // namespace zarvel
