/*
 * Runs a whole server over loopback sockets and checks how connections get, keep and lose their
 * slots, and how packets, broadcasts and leaves pass through them. Connected starts a fresh
 * ServerCore for each test, and join() brings clients in one at a time, so the order of joins
 * decides the slots: 50 first, then 49 and down. Tests act from the client's end and read the
 * outcome from the frames it received or from the core's slots and logs. HeldReading swaps in its
 * own packet and leave handlers to record the order in which the two run.
 */
#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"
#include "virtual_time.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;
using Lines = std::vector<QByteArray>;

class Connected : public ::testing::Test {
protected:
    Connected()
        : core(testing::quietServerSettings(folder.path())) {
        core.startServer();
    }

    quint16 port() { return core.connections().listenerPort(); }

    // Connects a client and waits until the server has given it its slot.
    std::unique_ptr<LoopbackClient> join() {
        auto client = std::make_unique<LoopbackClient>();
        // Counted before connecting, because the line logged for the new connection is the sign
        // that the server has placed it. Any new line ends the wait, so nothing else should be
        // logging while a client joins.
        const std::size_t before = core.operatorLog().lines().size();
        EXPECT_TRUE(client->connectTo(port()));
        EXPECT_TRUE(pumpUntil([&] { return core.operatorLog().lines().size() > before; }));
        return client;
    }

    int freeSlots() {
        int free = 0;
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            free += core.slots()[slot].slotFree ? 1 : 0;
        }
        return free;
    }

    // First, so that every timer of the server waits on the clock the test moves.
    testing::VirtualTime clock;
    // Must stay above core, whose settings take this path: members are built in this order and
    // destroyed in reverse, so the folder outlives the server.
    QTemporaryDir folder;
    ServerCore core;
};

TEST_F(Connected, AnswersStatusInItsFrame) {
    auto client = join();
    client->send("STATUS");
    ASSERT_TRUE(client->waitForFrames(1));
    EXPECT_EQ(client->rawReceived(), "# STATUSOK##");
    EXPECT_EQ(core.operatorLog().lines().back().text, "New Connection From 127.0.0.1");
}

TEST_F(Connected, TakesTheHighestFreeSlotFirst) {
    auto a = join();
    auto b = join();
    EXPECT_FALSE(core.slots()[50].slotFree);
    EXPECT_FALSE(core.slots()[49].slotFree);
    EXPECT_TRUE(core.slots()[48].slotFree);
    a->close();
    ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
    // Slots 50 and 48 are free now and 49 is still taken; the newcomer must get 50, not the next
    // one down.
    auto c = join();
    EXPECT_FALSE(core.slots()[50].slotFree);
    c->send("STATUS");
    EXPECT_TRUE(c->waitForFrames(1));
}

TEST_F(Connected, PacketsAreCutFromTheStream) {
    auto client = join();
    // Each packet is a decimal length, a space and that many bytes, with no separator after it.
    // Two are whole here and the third has 2 of its 6 bytes, so two answers come at first and
    // "ATUS" completes the third.
    client->sendRaw("6 STATUS6 Vexari6 ST");
    ASSERT_TRUE(client->waitForFrames(2));
    client->sendRaw("ATUS");
    ASSERT_TRUE(client->waitForFrames(3));
    EXPECT_EQ(client->frames(), (Lines{"STATUSOK", "pr", "STATUSOK"}));
}

TEST_F(Connected, BadLengthDropsTheArrivalButKeepsTheConnection) {
    auto client = join();
    client->sendRaw("x6 STATUS");
    // Gives the server time to read the bad bytes as an arrival of their own; a STATUS that came
    // in together with them would be dropped too.
    testing::pumpFor(std::chrono::milliseconds(100));
    client->send("STATUS");
    ASSERT_TRUE(client->waitForFrames(1));
    EXPECT_EQ(client->frames(), (Lines{"STATUSOK"}));
    EXPECT_TRUE(client->isConnected());
}

TEST_F(Connected, BroadcastReachesEveryClientOnce) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    clients.reserve(3);
    for (int i = 0; i < 3; ++i) {
        clients.push_back(join());
    }
    core.operatorBroadcast("Broadcast Data");
    for (auto& client : clients) {
        ASSERT_TRUE(client->waitForFrames(1));
        EXPECT_EQ(client->rawReceived(), "# Broadcast Data##");
    }
    // One "Sent:" line for the broadcast, however many it reached.
    Lines sent;
    for (const LineLog::Line& line : core.packetLog().lines()) {
        sent.push_back(line.text);
    }
    EXPECT_EQ(sent, Lines(1, "Sent: Broadcast Data"));
}

TEST_F(Connected, LeaveOfALoggedInUserIsAnnouncedToTheOthers) {
    auto leaver = join(); // slot 50
    auto other = join();  // slot 49
    // Written straight into the slot in place of a LOGIN; the name is what makes the leave worth
    // announcing.
    core.slots()[50].userName = "guest";
    core.slots()[50].status = "guest 3,4,0,2,2//dance/";
    leaver->close();
    ASSERT_TRUE(other->waitForFrames(2));
    // The chat line comes first, then a closing status that keeps the name but none of the
    // 3,4,0,2,2 or the dance set above.
    EXPECT_EQ(other->frames(),
              (Lines{"CHAT \rguest guest has left the server", "guest 250,250,0,1,1/"}));
    ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
    EXPECT_EQ(core.slots()[50].userName, "");
    EXPECT_TRUE(core.slots()[50].settled);
}

TEST_F(Connected, LeaveOfAConnectionThatNeverLoggedInIsSilent) {
    auto leaver = join();
    auto other = join();
    leaver->close();
    ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
    // The slot is already free here; the extra 50 ms let a wrongly sent announcement arrive before
    // the frames are checked.
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(other->frames().empty());
}

TEST_F(Connected, TheFiftyFirstConnectionIsRefusedAndLaterOnesAccepted) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    clients.reserve(kSlotCount);
    for (int i = 0; i < kSlotCount; ++i) {
        clients.push_back(join());
    }
    EXPECT_EQ(freeSlots(), 0);
    LoopbackClient extra;
    // Uses the bare socket because join() expects its client to be given a slot, while this one
    // should only see the server close it.
    extra.socket().connectToHost(QHostAddress::LocalHost, port());
    EXPECT_TRUE(extra.waitForClose());
    EXPECT_EQ(freeSlots(), 0);
    EXPECT_TRUE(core.connections().isListening());

    clients.front()->close();
    ASSERT_TRUE(pumpUntil([&] { return freeSlots() == 1; }));
    auto late = join();
    late->send("STATUS");
    EXPECT_TRUE(late->waitForFrames(1));
}

TEST_F(Connected, AResetFreesTheSlot) {
    auto client = join();
    client->reset();
    EXPECT_TRUE(pumpUntil([&] { return freeSlots() == kSlotCount; }));
}

// ... and one line says who, from where and how far behind.
TEST_F(Connected, AClientThatStopsReadingIsCutOff) {
    auto stalled = join();
    // With room for one byte in the client's buffer, data soon backs up to the server, whose
    // unsent bytes for slot 50 then grow.
    stalled->socket().setReadBufferSize(1);
    core.slots()[50].userName = "stalled";
    auto reader = join();
    const QByteArray big(30000, 'x');
    // At most 200 x 30,000 = 6,000,000 bytes are offered; the loop ends as soon as the server has
    // cut the slot off.
    for (int i = 0; i < 200 && core.connections().isConnected(50); ++i) {
        core.connections().sendToSlot(50, big);
        clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
    EXPECT_TRUE(core.connections().isConnected(49));
    Lines cut;
    for (const LineLog::Line& line : core.operatorLog().lines()) {
        if (line.text.contains(" was cut off, ")) {
            cut.push_back(line.text);
        }
    }
    ASSERT_EQ(cut.size(), 1U);
    EXPECT_TRUE(cut[0].startsWith("stalled on slot 50 from 127.0.0.1 was cut off, 10"))
        << cut[0].toStdString();
    EXPECT_TRUE(cut[0].endsWith(" bytes behind")) << cut[0].toStdString();
}

TEST_F(Connected, StopCutsEveryoneWithoutLeaveAndStartServesANewConnectionClean) {
    auto client = join();
    core.slots()[50].userName = "guest";
    core.slots()[50].status = "guest 2,0,0,0,0/";
    core.stopServer();
    EXPECT_TRUE(client->waitForClose());
    EXPECT_EQ(core.slots()[50].userName, "guest"); // Stop resets nothing

    core.startServer();
    // Takes slot 50 again, where the name and status from before the stop still lie. Unless they
    // are cleared when it is placed, its leave would be announced to the watcher as guest's.
    auto next = join();
    EXPECT_EQ(core.slots()[50].userName, "");
    EXPECT_EQ(core.slots()[50].status, "");
    auto watcher = join();
    next->close();
    ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(watcher->frames().empty());
}

TEST(ListenFailure, StartStaysStoppedAndSaysWhy) {
    QTcpServer holder;
    // Port 0 lets the system pick a free port, which holder then keeps occupied so that the server
    // cannot listen on it.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    QTemporaryDir folder;
    Settings settings = testing::quietServerSettings(folder.path());
    settings.port = holder.serverPort();
    ServerCore core(settings);
    QString reason;
    // Connected before startServer(), since the reason is checked right after that call without
    // running the event loop.
    QObject::connect(&core.events(), &CoreEvents::listenFailed,
                     [&](const QString& why) { reason = why; });
    core.startServer();
    EXPECT_FALSE(core.isStarted());
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(core.operatorLog().lines().back().text.startsWith(
        "Could not listen on port " + QByteArray::number(settings.port) + ": "));
    EXPECT_FALSE(core.connections().isConnected(50));
}

// A held slot's later packets wait, in order, until it is resumed; a close while held lets
// them run first and the leave after them.
class HeldReading : public Connected {
protected:
    HeldReading() {
        core.connections().setPacketHandler([this](const QByteArray& payload, Slot slot) {
            handled.push_back(payload);
            // The hold is set from inside the packet's own handler, so packets that arrived in the
            // same read must stop behind it as well.
            if (payload == "HOLD") {
                core.connections().holdReading(slot);
            }
        });
        // Replaces the server's usual leave handling, so it has to close the slot and mark it free
        // itself; the close test waits for "leave" and then checks slotFree.
        core.connections().setLeaveHandler([this](Slot slot, const ConnectionEnd& /*end*/) {
            handled.emplace_back("leave");
            core.connections().closeSlot(slot);
            core.slots()[slot].slotFree = true;
        });
    }

    Lines handled;
};

TEST_F(HeldReading, LaterPacketsWaitUntilResumed) {
    auto client = join();
    client->sendRaw("4 HOLD1 A1 B");
    ASSERT_TRUE(pumpUntil([&] { return !handled.empty(); }));
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(handled, (Lines{"HOLD"}));
    core.connections().resumeReading(50);
    ASSERT_TRUE(pumpUntil([&] { return handled.size() == 3; }));
    EXPECT_EQ(handled, (Lines{"HOLD", "A", "B"}));
}

TEST_F(HeldReading, ACloseWhileHeldLeavesAfterTheWaitingPackets) {
    auto client = join();
    client->sendRaw("4 HOLD1 A");
    ASSERT_TRUE(pumpUntil([&] { return !handled.empty(); }));
    client->close();
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(handled, (Lines{"HOLD"}));
    EXPECT_FALSE(core.slots()[50].slotFree);
    core.connections().resumeReading(50);
    ASSERT_TRUE(pumpUntil([&] { return handled.size() == 3; }));
    // A was sent before the close, so it is handled while the slot is still the client's; the
    // leave, which frees the slot, comes last.
    EXPECT_EQ(handled, (Lines{"HOLD", "A", "leave"}));
    EXPECT_TRUE(core.slots()[50].slotFree);
}

} // namespace
} // namespace zarvel
