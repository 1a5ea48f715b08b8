#pragma once

#include "admission.h"
#include "connection_end.h"
#include "connection_state.h"
#include "line_log.h"
#include "outbox.h"
#include "outgoing_packet.h"
#include "read_budget.h"
#include "ready_set.h"
#include "server_stats.h"
#include "settings.h"
#include "slot_table.h"
#include "world_budget.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QTcpServer;

namespace zarvel {

class Timer;
class Transport;

// The server's connections: the TCP listener, and one transport per slot (an accepted TCP socket,
// or any other kind of Transport given to admit). It reads every connection's packets and hands
// each whole payload on, sends messages, and reports when a connection ends. A connection's life
// is a ConnectionState, changed by one event at a time; when packets may start is the yield
// module's to say.
//
// What one client can take of the server is bounded here: each connection is read only while
// its budget of packets and bytes lasts and while the world's budget for broadcasts has room for
// its share (what it sends meanwhile waits with the transport and the kernel, and TCP slows the
// sender down); one address holds only so many slots; and when every slot is taken, a
// connection that never logged in and has been idle, or connected, long enough makes room for a
// newcomer.
//
// The work is split by job: accepting and admission (connections_accepting.cpp), reading and
// pacing (connections_reading.cpp), work that waits to send (connections_pacing.cpp), sending
// (connections_sending.cpp) and ending (connections_ending.cpp); connections.cpp answers what
// others ask about a slot.

class Connections : public QObject, public Outbox {
    Q_OBJECT
public:
    // Unsent output beyond this closes the connection: a client that stops reading must not
    // make the server buffer without bound.
    static constexpr qint64 kMaxPendingOutput = qint64{1024} * 1024;
    // What a transport may read ahead of what the connection has taken; the framer itself holds
    // at most one packet.
    static constexpr qint64 kReadAhead = qint64{64} * 1024;
    // How long Stop lets a client take what was sent to it before the connection is cut.
    static constexpr int kRetireTimeout = 5000;
    // What may wait unsent for a peer before what is sent to it alone in bulk (the USERS lines
    // of a room it enters) waits for it to read.
    static constexpr qint64 kRoomToSend = qint64{256} * 1024;
    // Bytes sent and not acknowledged for this long end the connection (the kernel's user
    // timeout alone can take half a minute more, as its retransmissions back off); the check
    // runs every kStallCheckMs.
    static constexpr qint64 kStallMs = qint64{180} * 1000;
    static constexpr int kStallCheckMs = 2000;
    // What is sent is gathered per connection and written once a turn of the event loop: when
    // the loop is about to wait, or begins a pass that is not a yield, and when a packet handled
    // in a yield returns. Work that runs longer and yields meanwhile (a tick, Start) has what
    // gathered written after this long, at its next yield.
    static constexpr int kMaxGatherMs = 10;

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

    // Takes a new connection of any kind through admission (bans, the per-address limit, a free
    // slot or one made free) into a slot, or refuses it. Owns the transport from here on.
    void admit(Transport* transport);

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
    void broadcastEnded(const QByteArray& payload) override;
    bool payForBroadcast(Slot payer, const QByteArray& payload) override;
    void whenPayable(Slot payer, const QByteArray& payload,
                     const std::function<void()>& then) override;
    bool hasRoomToSend(Slot slot) const override;
    void whenRoomToSend(Slot slot, const std::function<void()>& then) override;

    // Writes what every connection has gathered, each in one go; the event loop does it whenever
    // it is about to wait.
    void flushGathered();

    // What carries the slot's connection ("tcp", "ws", "wss"), or empty without one.
    QByteArray transportKind(Slot slot) const;

    // Ends the slot's connection as if the client had closed it: its leave runs as for any,
    // told end (unless the connection was ending already, when the first end stands).
    void endConnection(Slot slot, ConnectionEnd end = {ConnectionEnd::Cause::ByServer});
    // Why the server ends the slot's connection, for a peer that can be told (Transport::sayWhy).
    void sayWhy(Slot slot, quint16 code, const QByteArray& words);

    // How long the slot's connection has existed, and how long since its last packet, in
    // milliseconds of the monotonic clock (0 for a slot without a connection).
    qint64 connectedForMs(Slot slot) const;
    qint64 idleForMs(Slot slot) const;

Q_SIGNALS:
    // A new connection was closed at once, for the reason given ("banned", "server full", ...).
    void refused(const QByteArray& address, const QByteArray& reason);

private:
    enum class Own { Unknown, Yes, No };

    // What a frame adds to its payload: "# " before it, "##" after it.
    static constexpr qsizetype kFrameBytes = 4;

    struct Link {
        QPointer<Transport> transport;
        ConnectionState state;
        ReadBudget budget;
        QHostAddress address;   // the peer, IPv4-mapped addresses as IPv4
        qint64 idleSinceMs = 0; // the last whole packet, or the acceptance
        qint64 connectedAtMs = 0;
        Own own = Own::Unknown;
        ConnectionEnd end;         // why it ended, once ending
        quint64 id = 0;            // of the connection in transport; 0 without one
        qint64 stalledSinceMs = 0; // its unacknowledged bytes have not moved since; 0: none wait
        bool gathered = false;     // listed in gathered_: sent to in this turn
        // Work of the connection that waits to broadcast (bytes, its frame's) or, with 0, for
        // room to send; for the connection named by waitingFor.
        std::function<void()> waiting;
        qint64 waitingBytes = 0;
        quint64 waitingFor = 0;
    };

    Link& linkOf(Slot slot) { return links_[static_cast<std::size_t>(slot)]; }
    const Link& linkOf(Slot slot) const { return links_[static_cast<std::size_t>(slot)]; }
    // The peer's address as the operator reads it: dotted decimal for IPv4, also when it reached
    // the dual-stack listener as an IPv4-mapped IPv6 address.
    static QByteArray peerText(const Transport& transport);

    // Accepting and admission.
    void acceptPending();
    // Why a connection may not take a slot, or empty when it may.
    QByteArray refusal(const QHostAddress& address) const;
    // reason for the log; code and words for a peer that can be told.
    void refuse(Transport* transport, const QByteArray& reason, quint16 code,
                const QByteArray& words);
    // Closes a connection that never logged in, the longest-idle one when one has been idle long
    // enough, else the one connected longest past the login deadline, and returns its slot, now
    // taken; 0 when none qualifies.
    Slot evictForNewcomer();
    // Whether the link is the bot's; settle: remember a no as well as a yes.
    bool isOwnClient(Link& link, bool settle = true);
    void logThrottled(const QByteArray& address, const QByteArray& line);
    void attach(Slot slot, Transport* transport);

    // Reading and pacing.
    void readFrom(Slot slot, Transport* transport);
    // Comes back to a connection that was left with data unread, within delayMs.
    void scheduleWake(qint64 delayMs);
    void wake();

    // Pacing of work that sends much (connections_pacing.cpp).
    void await(Slot slot, qint64 broadcastBytes, std::function<void()> then);
    // Milliseconds until the slot's waiting work may go on; 0 when it may now.
    qint64 waitingMs(Slot slot);
    // Runs the slot's waiting work if it may go on, else comes back for it; false when no work
    // waits for the slot's connection.
    bool visitWaiting(Slot slot);

    // Ending.
    void connectionEnded(Slot slot, Transport* transport, ConnectionEnd end = {});
    // Lists what was just sent in the packet viewer, once for a broadcast.
    void listSent(const QByteArray& payload);
    void finishLeave(Slot slot, Transport* transport);
    // Runs the slot's leave handling, and drops its transport if the handling did not.
    void runLeave(Slot slot);
    void dropTransport(Link& link);
    void retire(Transport* transport);
    // Deletes a transport once nothing of the server is on the stack: a socket dropped during a
    // yield may be in the middle of emitting one of its own signals further up.
    void dispose(Transport* transport);
    void sweep();
    // Ends every connection whose unacknowledged bytes have not moved for kStallMs.
    void endStalled();

    // The connection whose packet is being handled, and the yield depth its handler runs at: a
    // broadcast started there is that sender's.
    struct Sender {
        Slot slot = 0;
        int depth = 0;
    };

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
    WorldBudget world_;
    Sender sender_;
    // A broadcast paid for before it is sent, charged no more as it starts.
    std::optional<QByteArray> paidAhead_;
    AddressList exempt_;
    LogThrottle refusalLog_;
    ServerStats* stats_ = nullptr;
    Timer* wakeTimer_;
    Timer* stallTimer_;
    qint64 lastStallCheckMs_ = 0;
    int wakeFrom_ = 0;
    std::vector<QPointer<Transport>> disposed_;
    bool sweepQueued_ = false;
    // The last packet sent, with its frames and its packet viewer line (made when first listed).
    OutgoingPacket lastPacket_;
    QByteArray lastSentLine_;
    // The broadcasts under way, the latest last (one starts in another's yields), and whether
    // the packet viewer has listed each.
    struct Broadcasting {
        QByteArray payload;
        bool listed = false;
    };
    std::vector<Broadcasting> broadcasting_;
    // The slots sent to since the last flush, each once, and the timer that bounds the wait.
    std::vector<Slot> gathered_;
    Timer* gatherTimer_;
    // The sockets of the world, which a yield asks whether input has arrived.
    ReadySet ready_;
};

} // namespace zarvel
