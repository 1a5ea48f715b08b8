#pragma once

#include "line_log.h"
#include "outbox.h"
#include "slot_table.h"
#include "stream_framer.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace zarvel {

// The server's TCP side: the listener and one accepted socket per slot. It reads every
// connection as a stream of length-prefixed packets, hands each whole payload on, frames and
// sends messages, and reports when a connection ends.
class Connections : public QObject, public Outbox {
    Q_OBJECT
public:
    // Unsent output beyond this closes the connection: a client that stops reading must not
    // make the server buffer without bound.
    static constexpr qint64 kMaxPendingOutput = qint64{1024} * 1024;
    // What the kernel may hold of one socket's output; with it the bound above is reached,
    // and a stalled client cut off, at about a megabyte rather than several.
    static constexpr int kKernelSendBuffer = 64 * 1024;
    // What Qt may read ahead from one socket; the framer itself holds at most one packet.
    static constexpr qint64 kReadAhead = qint64{64} * 1024;
    // How long Stop lets a client take what was sent to it before the connection is cut.
    static constexpr int kRetireTimeout = 5000;

    // Packets handled from one connection before the others get a turn.
    static constexpr int kPacketsPerTurn = 16;

    using PacketHandler = std::function<void(const QByteArray& payload, Slot slot)>;
    using LeaveHandler = std::function<void(Slot slot)>;

    Connections(SlotTable& slots, LineLog& operatorLog, LineLog& packetLog,
                QObject* parent = nullptr);
    ~Connections() override;

    void setPacketHandler(PacketHandler handler) { packetHandler_ = std::move(handler); }
    void setLeaveHandler(LeaveHandler handler) { leaveHandler_ = std::move(handler); }
    // The local port of the bot's client socket (0 while it has none): its connection is the
    // loopback one from that port.
    void setBotPort(std::function<quint16()> botPort) { botPort_ = std::move(botPort); }

    // Start: the accept sockets exist from here on and every slot is free.
    void createAcceptSockets();
    // Stop: every connection is cut without any leave handling.
    void destroyAcceptSockets();

    // Listens on every local address, IPv4 and IPv6. On failure, error says why and
    // lacksPrivilege whether the port needs a privilege the process does not have.
    bool listen(quint16 port, QString* error, bool* lacksPrivilege = nullptr);
    void closeListener();
    bool isListening() const;

    // The highest-numbered free slot, now in use, or 0 when none is free.
    Slot allocateSlot();

    void sendToSlot(Slot slot, const QByteArray& payload) override;
    bool isConnected(Slot slot) const override;
    void closeSlot(Slot slot) override;
    quint16 listenerPort() const override;
    QByteArray peerAddress(Slot slot) const override;
    void holdReading(Slot slot) override;
    void resumeReading(Slot slot) override;
    quint64 connectionId(Slot slot) const override;
    bool isBotConnection(Slot slot) const override;

private:
    struct Link {
        QPointer<QTcpSocket> socket;
        StreamFramer framer;
        bool reading = false;
        bool ending = false;     // the connection is over; its leave is queued or running
        bool held = false;       // reading paused until resumeReading
        bool leaveWaits = false; // the connection ended while held: the leave follows resume
        quint64 id = 0;          // of the connection in socket; 0 without one
    };

    void acceptPending();
    void attach(Slot slot, QTcpSocket* socket);
    void readFrom(Slot slot, QTcpSocket* socket);
    void connectionEnded(Slot slot, QTcpSocket* socket);
    void finishLeave(Slot slot, QTcpSocket* socket);
    void dropSocket(Link& link);
    void retire(QTcpSocket* socket);
    // Deletes a socket once nothing of the server is on the stack: a socket dropped during a
    // yield may be in the middle of emitting one of its own signals further up.
    void dispose(QTcpSocket* socket);
    void sweep();

    SlotTable& slots_;
    LineLog& operatorLog_;
    LineLog& packetLog_;
    QTcpServer* listener_;
    bool socketsExist_ = false;
    std::array<Link, kSlotCount + 1> links_{};
    PacketHandler packetHandler_;
    LeaveHandler leaveHandler_;
    std::function<quint16()> botPort_;
    quint64 lastConnectionId_ = 0;
    std::vector<QPointer<QTcpSocket>> disposed_;
    bool sweepQueued_ = false;
    int reads_ = 0; // readFrom calls under way, nested ones included
    // The last payload sent, with its frame and its packet viewer line.
    QByteArray lastPayload_;
    QByteArray lastFrame_;
    QByteArray lastSentLine_;
};

} // namespace zarvel
