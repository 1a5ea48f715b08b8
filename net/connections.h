#pragma once

#include "admission.h"
#include "connection_end.h"
#include "line_log.h"
#include "outbox.h"
#include "read_budget.h"
#include "server_stats.h"
#include "settings.h"
#include "slot_table.h"
#include "stream_framer.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace zarvel {

// The server's TCP side: the listener and one accepted socket per slot. It reads every
// connection as a stream of length-prefixed packets, hands each whole payload on, frames and
// sends messages, and reports when a connection ends.
//
// What one client can take of the server is bounded here: each connection is read only while
// its budget of packets and bytes lasts (what it sends meanwhile waits in the kernel, and TCP
// slows the sender down); a packet handled during a yield gets no new packets started in its
// own yields; one address holds only so many slots; and when every slot is taken, the
// connection that never logged in and has been idle longest makes room for a newcomer.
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

    // Packets handled from one connection before the others get a turn; during a yield, one
    // packet starts in all.
    static constexpr int kPacketsPerTurn = 16;
    // Packets are started from the event loop and from the yields of work started there, never
    // from a yield inside a yield: nested work cannot multiply.
    static constexpr int kDeepestReadingYield = 1;
    // Probes of a silent peer: the first after this many seconds, then kKeepAliveProbes more
    // kKeepAliveInterval seconds apart, so a vanished peer frees its slot within three minutes.
    static constexpr int kKeepAliveIdle = 120;
    static constexpr int kKeepAliveInterval = 10;
    static constexpr int kKeepAliveProbes = 6;

    using PacketHandler = std::function<void(const QByteArray& payload, Slot slot)>;
    // Told why the connection ended; it runs the slot's leave and frees the slot.
    using LeaveHandler = std::function<void(Slot slot, const ConnectionEnd& end)>;
    using BroadcastWatcher = std::function<void(const QByteArray& payload)>;
    // Asked about every new connection before it takes a slot; false closes it at once.
    using Admission = std::function<bool(const QHostAddress& peer)>;

    Connections(SlotTable& slots, LineLog& operatorLog, LineLog& packetLog,
                QObject* parent = nullptr);
    ~Connections() override;

    void setPacketHandler(PacketHandler handler) { packetHandler_ = std::move(handler); }
    void setLeaveHandler(LeaveHandler handler) { leaveHandler_ = std::move(handler); }
    void setBroadcastWatcher(BroadcastWatcher watcher) { broadcastWatcher_ = std::move(watcher); }
    // The operator's bans: asked before the per-address limit and before a slot is taken.
    void setAdmission(Admission admission) { admission_ = std::move(admission); }
    // Tells whether a connection, by its peer's address and port, is the server's own bot,
    // whose reading is never paced and which is never closed for a newcomer.
    using OwnClientTest = std::function<bool(const QHostAddress& peer, quint16 peerPort)>;
    void setOwnClientTest(OwnClientTest test) { ownClient_ = std::move(test); }
    // The limits for connections accepted from now on.
    void setLimits(const Limits& limits);
    void setStats(ServerStats* stats) { stats_ = stats; }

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
    void broadcastStarted(const QByteArray& payload) override;

    // Ends the slot's connection as if the client had closed it: its leave runs as for any.
    void endConnection(Slot slot);

    // How long the slot's connection has existed, and how long since its last packet, in
    // milliseconds of the monotonic clock (0 for a slot without a connection).
    qint64 connectedForMs(Slot slot) const;
    qint64 idleForMs(Slot slot) const;

Q_SIGNALS:
    // A new connection was closed at once, for the reason given ("banned", "server full", ...).
    void refused(const QByteArray& address, const QByteArray& reason);

private:
    enum class Own { Unknown, Yes, No };

    struct Link {
        QPointer<QTcpSocket> socket;
        StreamFramer framer;
        ReadBudget budget;
        QHostAddress address;   // the peer, IPv4-mapped addresses as IPv4
        qint64 idleSinceMs = 0; // the last whole packet, or the acceptance
        qint64 connectedAtMs = 0;
        Own own = Own::Unknown;
        bool reading = false;
        bool ending = false;     // the connection is over; its leave is queued or running
        bool held = false;       // reading paused until resumeReading
        bool leaveWaits = false; // the leave follows when what is left has been read
        bool waiting = false;    // data is left unread for now: the wake timer comes back
        bool overBudget = false; // ... because the connection spent its budget
        ConnectionEnd end;       // why it ended, once ending
        quint64 id = 0;          // of the connection in socket; 0 without one
    };

    void acceptPending();
    // Why a connection may not take a slot, or empty when it may.
    QByteArray refusal(const QHostAddress& address) const;
    void refuse(QTcpSocket* socket, const QByteArray& reason);
    // Closes the longest-idle connection that never logged in, when one has been idle long
    // enough, and returns its slot, now taken; 0 when none qualifies.
    Slot evictForNewcomer();
    // Whether the link is the bot's; settle: remember a no as well as a yes.
    bool isOwnClient(Link& link, bool settle = true);
    void logThrottled(const QByteArray& address, const QByteArray& line);
    void attach(Slot slot, QTcpSocket* socket);
    void readFrom(Slot slot, QTcpSocket* socket);
    // Comes back to a connection that was left with data unread, within delayMs.
    void scheduleWake(qint64 delayMs);
    void wake();
    void connectionEnded(Slot slot, QTcpSocket* socket, ConnectionEnd end = {});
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
    quint64 lastConnectionId_ = 0;
    BroadcastWatcher broadcastWatcher_;
    Admission admission_;
    OwnClientTest ownClient_;
    Limits limits_;
    AddressList exempt_;
    LogThrottle refusalLog_;
    ServerStats* stats_ = nullptr;
    QTimer* wakeTimer_;
    std::uint64_t startedInYield_ = 0; // the yield the last packet started in, if any
    int wakeFrom_ = 0;
    std::vector<QPointer<QTcpSocket>> disposed_;
    bool sweepQueued_ = false;
    int reads_ = 0; // readFrom calls under way, nested ones included
    // The last payload sent, with its frame and its packet viewer line.
    QByteArray lastPayload_;
    QByteArray lastFrame_;
    QByteArray lastSentLine_;
};

} // namespace zarvel
