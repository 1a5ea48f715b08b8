#include "event_yield.h"
#include "leave.h"
#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"
#include "virtual_time.h"
#include "yield_hook.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;
using testing::VirtualTime;
using Lines = std::vector<QByteArray>;

// A started server with the given limits, on a clock the test moves.
class Guarded : public ::testing::Test {
protected:
    void start(const Limits& limits) {
        Settings settings = testing::quietServerSettings(folder.path());
        settings.limits = limits;
        core = std::make_unique<ServerCore>(settings);
        core->startServer();
    }

    quint16 port() { return core->connections().listenerPort(); }

    std::unique_ptr<LoopbackClient> join() {
        auto client = std::make_unique<LoopbackClient>();
        const int before = logged("New Connection From");
        EXPECT_TRUE(client->connectTo(port()));
        EXPECT_TRUE(pumpUntil([&] { return logged("New Connection From") > before; }));
        return client;
    }

    // Connects and waits until the server has closed the connection again.
    bool refused() {
        LoopbackClient client;
        client.socket().connectToHost(QHostAddress::LocalHost, port());
        return client.waitForClose();
    }

    int logged(const QByteArray& prefix) {
        int count = 0;
        for (const LineLog::Line& line : core->operatorLog().lines()) {
            count += line.text.startsWith(prefix) ? 1 : 0;
        }
        return count;
    }

    // Records every packet handled, by slot, with the time the server read it at.
    void recordPackets() {
        core->connections().setPacketHandler([this](const QByteArray& payload, Slot slot) {
            handled[slot].push_back(payload);
            handledAt[slot].push_back(clock.now());
        });
    }

    VirtualTime clock;
    QTemporaryDir folder;
    std::unique_ptr<ServerCore> core;
    std::map<Slot, Lines> handled;
    std::map<Slot, std::vector<qint64>> handledAt;
};

TEST_F(Guarded, AFlooderIsPacedAndLosesNothing) {
    Limits limits;
    limits.packetBurst = 5;
    limits.packetRate = 1000; // one a millisecond
    limits.byteBurst = 400;
    limits.byteRate = 100 * 1000;
    start(limits);
    recordPackets();
    auto flooder = join();
    Lines sent;
    QByteArray stream;
    for (int i = 0; i < 300; ++i) {
        sent.push_back("CHAT line " + QByteArray::number(i));
        stream += QByteArray::number(sent.back().size()) + ' ' + sent.back();
    }
    flooder->sendRaw(stream);
    const qint64 begin = clock.now();
    ASSERT_TRUE(pumpUntil([&] { return handled[50].size() == sent.size(); }));
    EXPECT_EQ(handled[50], sent);
    // Never more than the burst plus what the rate earned since the start.
    for (std::size_t i = 0; i < handledAt[50].size(); ++i) {
        const qint64 earned = handledAt[50][i] - begin;
        ASSERT_LE(static_cast<qint64>(i) + 1, limits.packetBurst + earned + 1) << "packet " << i;
    }
    EXPECT_GE(clock.now() - begin, 290);
}

TEST_F(Guarded, AConnectionOverItsBudgetWaitsUntilTimeEarnsIt) {
    Limits limits;
    limits.packetBurst = 2;
    limits.packetRate = 1;
    start(limits);
    recordPackets();
    auto client = join();
    client->sendRaw("1 a1 b1 c1 d");
    ASSERT_TRUE(pumpUntil([&] { return handled[50].size() == 2; }));
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(handled[50], (Lines{"a", "b"}));
    clock.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(pumpUntil([&] { return handled[50].size() == 3; }));
    testing::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(handled[50].size(), 3U);
    clock.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(pumpUntil([&] { return handled[50].size() == 4; }));
    EXPECT_EQ(handled[50].back(), "d");
}

// A client that has gone cannot be slowed down: what it sent beyond its budget is dropped,
// and its leave runs at once instead of after its backlog. When the backlog fills the server's
// read-ahead, the close is seen at the first wake, with the one packet earned by then.
TEST_F(Guarded, AFlooderThatLeavesFreesItsSlotWithoutItsBacklog) {
    for (const int packets : {6, 40'000}) {
        SCOPED_TRACE(packets);
        Limits limits;
        limits.packetBurst = 2;
        limits.packetRate = 1;
        limits.byteBurst = 0;
        start(limits);
        recordPackets();
        auto client = join();
        QByteArray backlog;
        for (int i = 0; i < packets; ++i) {
            backlog += "1 " + QByteArray(1, static_cast<char>('a' + i % 26));
        }
        client->sendRaw(backlog);
        ASSERT_TRUE(pumpUntil([&] { return handled[50].size() == 2; }));
        const qint64 closedAt = clock.now();
        client->close();
        ASSERT_TRUE(pumpUntil([&] { return core->slots()[50].slotFree; }));
        const bool hidden = packets > 6;
        EXPECT_EQ(clock.now() - closedAt, hidden ? 1000 : 0);
        EXPECT_EQ(handled[50], hidden ? (Lines{"a", "b", "c"}) : (Lines{"a", "b"}));
        handled.clear();
    }
}

TEST_F(Guarded, TheBotsOwnConnectionIsNotPaced) {
    Limits limits;
    limits.packetBurst = 2;
    limits.packetRate = 1;
    start(limits);
    recordPackets();
    BotClient& bot = core->ensureBot();
    bot.connectToServer(port());
    ASSERT_TRUE(pumpUntil([&] { return bot.isConnected() && !handled[50].empty(); }));
    auto other = join(); // slot 49
    for (int i = 0; i < 30; ++i) {
        bot.botSend("STATUS");
        other->send("STATUS");
    }
    ASSERT_TRUE(pumpUntil([&] { return handled[50].size() == 31; })); // its LOGIN, then these
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(handled[49].size(), 2U);
}

// Every slot taken: a newcomer gets the slot of the connection that never logged in and has
// been idle longest, once it has been idle 30 s; a half packet counts as idle.
TEST_F(Guarded, AnIdleConnectionThatNeverLoggedInMakesRoomForANewcomer) {
    start(Limits{});
    std::vector<Slot> left;
    core->connections().setLeaveHandler([&](Slot slot, const ConnectionEnd& /*end*/) {
        left.push_back(slot);
        leaveSlot(core->context(), slot);
    });
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    clients.push_back(join()); // slot 50, logged in: never evicted, though idle longest
    core->slots()[50].userName = "anna";
    clients.push_back(join()); // slot 49: the start of a packet, and nothing more
    clients.back()->sendRaw("32767 CHAT ");
    clock.advance(std::chrono::milliseconds(1000));
    while (clients.size() < kSlotCount) {
        clients.push_back(join());
    }
    const qint64 full = clock.now();

    clock.advanceTo(full + 20'000);
    clients[2]->send("STATUS"); // slot 48, busy
    ASSERT_TRUE(clients[2]->waitForFrames(1));
    EXPECT_TRUE(refused()); // nobody idle for 30 s yet
    EXPECT_EQ(logged("Refused connection from 127.0.0.1: server full"), 1);
    EXPECT_EQ(core->stats().refusedConnections, 1U);
    EXPECT_TRUE(left.empty());

    // Slot 49 idle longest, since before the others joined; a minute after the refusal, so
    // that the eviction's line is not held back by the one-line-a-minute rule.
    clock.advanceTo(full + 81'000);
    auto newcomer = join();
    EXPECT_TRUE(clients[1]->waitForClose());
    EXPECT_EQ(left, (std::vector<Slot>{49}));
    EXPECT_EQ(logged("Closed idle connection from 127.0.0.1 for a newcomer"), 1);
    newcomer->send("STATUS");
    ASSERT_TRUE(newcomer->waitForFrames(1));
    EXPECT_EQ(newcomer->frames().back(), "STATUSOK");
    EXPECT_TRUE(core->connections().isConnected(49));
    EXPECT_TRUE(core->connections().isConnected(50));
    EXPECT_TRUE(clients[0]->isConnected());
}

// The leave of the connection that makes room runs without letting any event run, even where
// the leave handling would yield: the newcomer is placed in the slot it frees before anything
// else can take it.
// Connections that keep sending but never log in hold a full world only until the login
// deadline: then the one connected longest makes room for a newcomer.
TEST_F(Guarded, OneThatDoesNotLogInByTheDeadlineMakesRoomHoweverBusy) {
    start(Limits{});
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    while (clients.size() < kSlotCount) {
        clients.push_back(join()); // slot 50 first, the one connected longest
        clock.advance(std::chrono::milliseconds(10));
    }
    const qint64 full = clock.now();
    const auto everyoneSendsAStatus = [&] {
        for (auto& client : clients) {
            client->takeFrames();
            client->send("STATUS");
        }
        for (auto& client : clients) {
            ASSERT_TRUE(client->waitForFrames(1));
        }
    };
    for (qint64 at = 20'000; at <= 100'000; at += 20'000) {
        clock.advanceTo(full + at);
        everyoneSendsAStatus(); // never idle for 30 s
        if (at == 60'000) {
            EXPECT_TRUE(refused());
        }
    }
    clock.advanceTo(full + 120'000);
    everyoneSendsAStatus();
    auto newcomer = join();
    EXPECT_TRUE(clients.front()->waitForClose());
    EXPECT_EQ(logged("Closed connection from 127.0.0.1 for a newcomer: not logged in within 120 s"),
              1);
    newcomer->send("STATUS");
    ASSERT_TRUE(newcomer->waitForFrames(1));
    EXPECT_TRUE(core->connections().isConnected(50));
    EXPECT_TRUE(clients[1]->isConnected());
}

TEST_F(Guarded, TheLeaveThatMakesRoomForANewcomerNeverYields) {
    start(Limits{});
    testing::YieldHook hook;
    int yields = 0;
    hook.onYield = [&] {
        ++yields;
        QCoreApplication::processEvents();
    };
    std::vector<int> yieldsInLeave;
    core->connections().setLeaveHandler([&](Slot slot, const ConnectionEnd& /*end*/) {
        const int before = yields;
        yieldToEventLoop(); // as a leave with a broadcast would
        yieldsInLeave.push_back(yields - before);
        leaveSlot(core->context(), slot);
    });
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    while (clients.size() < kSlotCount) {
        clients.push_back(join());
    }
    clock.advance(std::chrono::milliseconds(31'000));
    auto newcomer = join();
    EXPECT_EQ(yieldsInLeave, std::vector<int>{0});
    newcomer->send("STATUS");
    ASSERT_TRUE(newcomer->waitForFrames(1));
    EXPECT_EQ(newcomer->frames().back(), "STATUSOK");
}

TEST_F(Guarded, TheEleventhConnectionFromOneAddressIsRefusedUnlessExempt) {
    struct Case {
        const char* exempt;
        bool refusedAtEleven;
    };
    for (const Case c :
         {Case{"", true}, Case{"192.0.2.0/24", true}, Case{"127.0.0.0/8,::1", false}}) {
        SCOPED_TRACE(c.exempt);
        Limits limits;
        limits.exempt = AddressList(c.exempt);
        start(limits);
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        clients.reserve(11);
        for (int i = 0; i < 10; ++i) {
            clients.push_back(join());
        }
        if (!c.refusedAtEleven) {
            clients.push_back(join());
            EXPECT_EQ(core->stats().refusedConnections, 0U);
            continue;
        }
        EXPECT_TRUE(refused());
        EXPECT_TRUE(refused());
        EXPECT_EQ(core->stats().refusedConnections, 2U);
        // One line for both: at most one a minute for one address.
        EXPECT_EQ(
            logged("Refused connection from 127.0.0.1: too many connections from this address"), 1);
        clients.front()->close();
        ASSERT_TRUE(pumpUntil([&] { return core->slots()[50].slotFree; }));
        auto late = join();
        late->send("STATUS");
        EXPECT_TRUE(late->waitForFrames(1));
    }
}

TEST_F(Guarded, EveryConnectionProbesItsPeer) {
    start(Limits{});
    auto client = join();
    const auto sockets = core->connections().findChildren<QTcpSocket*>();
    ASSERT_EQ(sockets.size(), 1);
    const auto fd = static_cast<int>(sockets.front()->socketDescriptor());
    const auto option = [fd](int level, int name) {
        int value = 0;
        socklen_t size = sizeof value;
        ::getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 120);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
    // Unacknowledged data ends the connection as soon as the probes would: 120 s + 6 x 10 s.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 180'000);
}

// A packet handled during a yield may yield in turn, but no packet starts in those deeper
// yields, and only one starts in any one yield: under a flood, work in progress is not buried
// under work that began after it.
TEST_F(Guarded, NoPacketStartsInAYieldInsideAYield) {
    start(Limits{});
    int deepest = 0;
    std::vector<std::uint64_t> yieldsUsed; // the yield each packet started in, when in one
    core->connections().setPacketHandler([&](const QByteArray& payload, Slot slot) {
        deepest = std::max(deepest, yieldDepth());
        if (yieldDepth() > 0) {
            yieldsUsed.push_back(yieldSerial());
        }
        handled[slot].push_back(payload);
        broadcast(core->connections(), "x"); // fifty yields
    });
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    clients.reserve(3);
    std::map<Slot, Lines> sent;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(join());
    }
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const QByteArray payload = "P" + QByteArray::number(round);
            clients[i]->send(payload);
            sent[static_cast<Slot>(50 - i)].push_back(payload);
        }
    }
    ASSERT_TRUE(pumpUntil(
        [&] { return handled[50].size() + handled[49].size() + handled[48].size() == 60; }));
    EXPECT_EQ(deepest, 1); // packets do run during a broadcast's yield, but only one deep
    EXPECT_FALSE(yieldsUsed.empty());
    std::sort(yieldsUsed.begin(), yieldsUsed.end());
    EXPECT_EQ(std::adjacent_find(yieldsUsed.begin(), yieldsUsed.end()), yieldsUsed.end())
        << "two packets started in one yield";
    EXPECT_EQ(handled[50], sent[50]);
    EXPECT_EQ(handled[49], sent[49]);
    EXPECT_EQ(handled[48], sent[48]);
}

} // namespace
} // namespace zarvel
