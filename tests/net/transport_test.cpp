#include "fake_clock.h"
#include "live_server.h"
#include "transport.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <deque>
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

    void deliver(const QByteArray& payload) {
        incoming_.push_back(payload);
        Q_EMIT dataArrived();
    }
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
    void send(const QByteArray& payload, const QByteArray& /*frame*/) override {
        sent_.push_back(payload);
    }
    qint64 bytesPending() const override { return 0; }
    QByteArray kind() const override { return "test"; }
    QHostAddress peerAddress() const override { return peer_; }
    quint16 peerPort() const override { return 40000; }
    bool isConnected() const override { return open_; }
    bool peerHasClosed() const override { return !open_; }
    bool isClosed() const override { return !open_; }
    void closeAfterSending() override { open_ = false; }
    void abort() override { open_ = false; }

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
    ASSERT_TRUE(tcp->waitForFrames(3));
    EXPECT_EQ(tcp->frames()[1], "CHAT \rguest guest has left the server");
    EXPECT_TRUE(pumpUntil([&] { return other.isNull(); })); // deleted once dropped
}

// Pacing, per-address counts and refusals hold for any transport alike.
TEST_F(OtherTransport, IsPacedAndCountedByItsAddress) {
    testing::FakeClock clock;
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
    clock.now += 1000;
    ASSERT_TRUE(pumpUntil([&] { return handled.size() == 3; }));
    EXPECT_EQ(handled.back(), "c");
}

} // namespace
} // namespace zarvel
