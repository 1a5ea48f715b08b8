#include "event_yield.h"
#include "live_server.h"
#include "transport.h"
#include "virtual_time.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;
using Lines = std::vector<QByteArray>;

// A transport that carries one packet per message, held in memory: what another kind of
// connection than a TCP socket hands the connection layer.
class MessageTransport : public Transport {
public:
    explicit MessageTransport(const char* peer)
        : peer_(QString::fromLatin1(peer)) {}

    // The payload is queued before the signal, so a receiver that reads at once already finds it.
    void deliver(const QByteArray& payload) {
        incoming_.push_back(payload);
        Q_EMIT dataArrived();
    }
    // The flag drops before the signal, so whoever handles closed already sees isClosed as true
    // and hasInput as false, even with packets still queued.
    void hangUp() {
        open_ = false;
        Q_EMIT closed();
    }
    const Lines& sent() const { return sent_; }

    bool hasInput() const override { return open_ && !incoming_.empty(); }
    bool atPacketStart() const override { return true; }
    qint64 nextPacketLength() const override { return incoming_.front().size(); }
    Arrival read() override {
        Arrival arrival;
        arrival.kind = Arrival::Kind::Packet;
        arrival.payload = incoming_.front();
        arrival.bytes = arrival.payload.size();
        incoming_.pop_front();
        return arrival;
    }
    void send(const OutgoingPacket& packet) override { sent_.push_back(packet.payload()); }
    qint64 bytesPending() const override { return 0; }
    QByteArray kind() const override { return "test"; }
    QHostAddress peerAddress() const override { return peer_; }
    quint16 peerPort() const override { return 40000; }
    bool isConnected() const override { return open_; }
    bool peerHasClosed() const override { return !open_; }
    bool isClosed() const override { return !open_; }
    std::optional<AckState> ackState() const override { return ack; }
    void closeAfterSending() override { open_ = takesNothing; }
    void abort() override {
        open_ = false;
        aborted = true;
    }

    void flush() override {
        ++flushes;
        written = sent_.size();
    }

    std::optional<AckState> ack; // what the kernel would say, as the test sets it
    int flushes = 0;
    std::size_t written = 0;   // of sent(), as far as the last flush
    bool takesNothing = false; // never takes what was sent: a close after sending never ends
    bool aborted = false;

private:
    QHostAddress peer_;
    std::deque<QByteArray> incoming_;
    Lines sent_;
    bool open_ = true;
};

using OtherTransport = testing::LiveServer;

// Packets in as messages, payloads out as messages, the same world as a TCP client's, and the
// leave when the transport closes.
TEST_F(OtherTransport, TakesPartInTheWorldLikeATcpClient) {
    auto tcp = join(50);
    // The test never deletes the transport itself; the QPointer turns null once the connection
    // layer has let it go.
    const QPointer<MessageTransport> other = new MessageTransport("192.0.2.1");
    core.connections().admit(other);
    ASSERT_TRUE(core.connections().isConnected(49));
    EXPECT_EQ(core.connections().peerAddress(49), "192.0.2.1");
    EXPECT_EQ(core.operatorLog().lines().back().text, "New Connection From 192.0.2.1");

    other->deliver("STATUS");
    ASSERT_TRUE(pumpUntil([&] { return !other->sent().empty(); }));
    EXPECT_EQ(other->sent(), Lines{"STATUSOK"});

    core.operatorBroadcast("CHAT \rx  hello");
    ASSERT_TRUE(tcp->waitForFrames(1));
    EXPECT_EQ(other->sent().back(), tcp->frames().back());

    core.slots()[49].userName = "guest";
    core.slots()[49].status = "guest 3,4,0,2,2/";
    other->hangUp();
    ASSERT_TRUE(pumpUntil([&] { return core.slots()[49].slotFree; }));
    // Frames add up because none are taken: the hello is index 0, the leave line index 1.
    ASSERT_TRUE(tcp->waitForFrames(3));
    EXPECT_EQ(tcp->frames()[1], "CHAT \rguest guest has left the server");
    EXPECT_TRUE(pumpUntil([&] { return other.isNull(); })); // deleted once dropped
}

// Pacing, per-address counts and refusals hold for any transport alike.
TEST_F(OtherTransport, IsPacedAndCountedByItsAddress) {
    Limits limits;
    limits.packetBurst = 2;
    limits.packetRate = 1;
    limits.perAddress = 2;
    limits.exempt = AddressList();
    core.connections().setLimits(limits);
    Lines handled;
    core.connections().setPacketHandler(
        [&](const QByteArray& payload, Slot /*slot*/) { handled.push_back(payload); });

    std::vector<QPointer<MessageTransport>> others;
    for (const char* peer : {"192.0.2.1", "::ffff:192.0.2.1", "192.0.2.1"}) {
        others.emplace_back(new MessageTransport(peer));
        core.connections().admit(others.back());
    }
    EXPECT_TRUE(core.connections().isConnected(50));
    EXPECT_TRUE(core.connections().isConnected(49));
    EXPECT_EQ(core.connections().peerAddress(49), "192.0.2.1");
    EXPECT_FALSE(core.connections().isConnected(48));
    EXPECT_EQ(core.operatorLog().lines().back().text,
              "Refused connection from 192.0.2.1: too many connections from this address");
    EXPECT_EQ(core.stats().refusedConnections, 1U);

    for (const char* payload : {"a", "b", "c"}) {
        others[0]->deliver(payload);
    }
    ASSERT_TRUE(pumpUntil([&] { return handled.size() == 2; }));
    testing::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(handled, (Lines{"a", "b"}));
    clock.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(pumpUntil([&] { return handled.size() == 3; }));
    EXPECT_EQ(handled.back(), "c");
}

// Stop lets each connection take what was sent to it; one that has not taken it all by the
// retire timeout is cut then, and not before.
TEST_F(OtherTransport, StopCutsOneThatHasNotTakenItsLastBytesAtTheRetireTimeout) {
    QPointer<MessageTransport> slow(new MessageTransport("192.0.2.1"));
    slow->takesNothing = true;
    QPointer<MessageTransport> quick(new MessageTransport("192.0.2.2"));
    core.connections().admit(slow);
    core.connections().admit(quick);
    ASSERT_TRUE(core.connections().isConnected(49));
    core.stopServer();
    clock.advance(std::chrono::milliseconds(Connections::kRetireTimeout - 1));
    EXPECT_TRUE(quick.isNull()) << "gone as soon as it had taken everything";
    ASSERT_FALSE(slow.isNull());
    EXPECT_FALSE(slow->aborted);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(slow.isNull() || slow->aborted);
}

// What a turn of the event loop sends a connection is written in one go when the turn ends: when
// the loop is about to wait, when a pass of the loop that is not a yield begins, or, in work that
// yields for longer, when the gathering's bound runs out at one of its yields. Passes of the loop
// inside yields do not end the turn.
TEST_F(OtherTransport, WhatATurnSendsIsWrittenInOneGoWhenTheTurnEnds) {
    const QPointer<MessageTransport> a = new MessageTransport("192.0.2.1");
    const QPointer<MessageTransport> b = new MessageTransport("192.0.2.2");
    core.connections().admit(a);
    core.connections().admit(b);
    auto* const gather = core.connections().findChild<Timer*>(QStringLiteral("gather"));
    ASSERT_NE(gather, nullptr);
    QAbstractEventDispatcher* const loop = QAbstractEventDispatcher::instance();
    const struct {
        const char* name;
        std::function<void()> endTurn;
    } ends[] = {
        {"about to wait",
         [&] {
             QMetaObject::invokeMethod(loop, "aboutToBlock");
         }},
        {"a pass of the loop",
         [] {
             QCoreApplication::processEvents();
         }},
        {"the bound, in a yield",
         [&] {
             const YieldFunction previous =
                 setYieldFunction([&] { QMetaObject::invokeMethod(gather, "timeout"); });
             yieldToEventLoop();
             setYieldFunction(previous);
         }},
    };
    std::size_t sent = 0;
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        QCoreApplication::processEvents();
        a->flushes = b->flushes = 0;
        // Broadcasts yield after every slot, and the loop makes a pass in each yield.
        broadcast(core.connections(), "one");
        broadcast(core.connections(), "two");
        core.connections().sendToSlot(50, "three");
        sent += 3;
        EXPECT_EQ(a->flushes, 0);
        EXPECT_EQ(a->written, sent - 3);
        EXPECT_TRUE(gather->isActive());
        EXPECT_EQ(gather->interval(), Connections::kMaxGatherMs);
        end.endTurn();
        EXPECT_EQ(a->flushes, 1);
        EXPECT_EQ(b->flushes, 1);
        EXPECT_EQ(a->written, sent);
        EXPECT_FALSE(gather->isActive());
        EXPECT_EQ(std::vector(a->sent().end() - 3, a->sent().end()),
                  (Lines{"one", "two", "three"}));
    }

    // A packet handled in a yield of other work has its answer written as its handler returns,
    // not when that work ends.
    QCoreApplication::processEvents();
    a->flushes = 0;
    core.connections().sendToSlot(50, "before");
    const YieldFunction previous = setYieldFunction([&] { a->deliver("STATUS"); });
    yieldToEventLoop();
    setYieldFunction(previous);
    EXPECT_EQ(a->flushes, 1);
    EXPECT_EQ(a->sent().back(), "STATUSOK");
    EXPECT_EQ(a->written, a->sent().size());
}

// A peer that vanished with bytes in flight is ended once they have waited kStallMs for an
// acknowledgement, by the check that runs every few seconds, with its leave and a line; a peer
// that acknowledges anything, or has nothing in flight, stays however long it is quiet.
TEST_F(OtherTransport, APeerWhoseBytesAreNeverAcknowledgedIsEndedAfterThreeMinutes) {
    struct Case {
        const char* name;
        qint64 lastAckBeforeMs;    // the last acknowledgement, before bytes were first seen waiting
        bool acknowledging;        // acknowledgements keep coming
        bool inFlight;             // bytes wait for one
        qint64 endedAfterS;        // since bytes were first seen waiting; -1: never, in ten minutes
        qint64 kernelEndsAtS = -1; // the kernel's user timeout closes it then, before the check
    };
    // Bytes first seen waiting may have begun to wait at the look before, at the earliest.
    const Case cases[] = {
        {"vanished with bytes in flight", 0, false, true, 180},
        {"bytes sent after ten quiet minutes", 600'000, false, true, 178},
        {"the kernel's timeout a moment first", 0, false, true, 178, 177},
        {"slow but acknowledging", 0, true, true, -1},
        {"quiet, nothing in flight", 600'000, false, false, -1},
    };
    auto* const check = core.connections().findChild<Timer*>(QStringLiteral("stall"));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->interval(), Connections::kStallCheckMs);
    EXPECT_TRUE(check->isActive());
    check->stop(); // each look is made below, at the time the case says, on the virtual clock
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.operatorLog().clear();
        const QPointer<MessageTransport> peer = new MessageTransport("192.0.2.7");
        core.connections().admit(peer);
        ASSERT_TRUE(core.connections().isConnected(50));
        // A look with nothing in flight, then bytes wait from the next look on.
        peer->ack = AckState{false, 0};
        QMetaObject::invokeMethod(check, "timeout");
        clock.advance(std::chrono::milliseconds(Connections::kStallCheckMs));
        const qint64 start = clock.now();
        qint64 lastAck = start - c.lastAckBeforeMs;
        qint64 endedAt = -1;
        for (int look = 0; look <= 300 && endedAt < 0; ++look) {
            clock.advanceTo(start + qint64{look} * Connections::kStallCheckMs);
            if (c.acknowledging) {
                lastAck = clock.now() - 500;
            }
            peer->ack = AckState{c.inFlight, clock.now() - lastAck};
            if (c.kernelEndsAtS >= 0 && clock.now() - start >= c.kernelEndsAtS * 1000) {
                peer->hangUp();
            }
            QMetaObject::invokeMethod(check, "timeout");
            QCoreApplication::processEvents();
            if (!core.connections().isConnected(50)) {
                endedAt = (clock.now() - start) / 1000;
            }
        }
        EXPECT_EQ(endedAt, c.endedAfterS);
        if (c.endedAfterS >= 0) {
            ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
            EXPECT_EQ(core.operatorLog().lines().back().text,
                      "Slot 50 from 192.0.2.7 was cut off, nothing acknowledged for " +
                          QByteArray(c.kernelEndsAtS < 0 ? "180" : "178") + " s");
        } else {
            peer->hangUp();
            ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
        }
    }
}

} // namespace
} // namespace zarvel
