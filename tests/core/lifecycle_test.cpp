/*
 * Checks how ServerCore starts and stops, above all when a stop arrives while another operation is
 * still yielding, and how the bot's sayings file is found and read. A YieldHook runs test code at
 * the points where the server yields, which lets a test look at half-done work or call
 * stopServer() from within startServer() or a broadcast. The Lifecycle fixture only builds the
 * core, so each of its tests chooses when to start. The sayings tests build their own cores and
 * load the file without starting the server.
 */
#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"
#include "yield_hook.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using testing::pumpUntil;

class Lifecycle : public ::testing::Test {
protected:
    Lifecycle()
        : core(testing::quietServerSettings(folder.path())) {}

    // Must stay above core, whose settings are built from this folder's path.
    QTemporaryDir folder;
    ServerCore core;
};

// Start yields once after placing each slot, in ascending order. At yield 1, slot 1 has posY 2 and
// slot 2 still has 0; the check of the next slot is skipped at the last one, where there is none.
TEST_F(Lifecycle, StartGivesEverySlotItsPlaceWhileYielding) {
    int yields = 0;
    testing::YieldHook hook;
    hook.onYield = [&] {
        ++yields;
        // Every slot before this one already has its start place, the later ones not yet.
        EXPECT_EQ(core.slots()[static_cast<Slot>(yields)].posY, 2);
        if (yields < kLastSlot) {
            EXPECT_EQ(core.slots()[static_cast<Slot>(yields + 1)].posY, 0);
        }
    };
    core.startServer();
    EXPECT_EQ(yields, kSlotCount);
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        const SlotRow& row = core.slots()[slot];
        EXPECT_TRUE(row.slotFree);
        EXPECT_EQ(row.goalX, 0);
        EXPECT_EQ(row.goalY, 2);
        EXPECT_EQ(row.posX, 0);
        EXPECT_EQ(row.posY, 2);
        EXPECT_TRUE(row.settled);
    }
    EXPECT_TRUE(core.grid().freeAt(0, 0));
    EXPECT_TRUE(core.grid().freeAt(100, 100));
}

// The first Start clears what registrations and file writes cut short by a crash left in
// USERS; a later one leaves temporaries be, since a write may still be making them.
TEST_F(Lifecycle, FirstStartRemovesUnfinishedRegistrations) {
    // Entries whose names begin with "#" stand for unfinished work: a folder directly in USERS for
    // a registration, a file inside an account's folder for a write. The finished account maija
    // has to survive the clearing.
    const QDir users(folder.filePath(QStringLiteral("USERS")));
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("USERS/#q7W2eR")));
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("USERS/maija")));
    const auto makeFile = [&](const QString& name) {
        QFile file(users.filePath(name));
        return file.open(QIODevice::WriteOnly);
    };
    ASSERT_TRUE(makeFile(QStringLiteral("maija/#r6X1fS")));
    core.startServer();
    EXPECT_EQ(users.entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("maija")});
    EXPECT_FALSE(users.exists(QStringLiteral("maija/#r6X1fS")));
    // The same core is stopped and started again, with fresh temporaries made in between. That
    // makes the next start a later one, which must keep both.
    core.stopServer();
    ASSERT_TRUE(users.mkdir(QStringLiteral("#p8V3dT")));
    ASSERT_TRUE(makeFile(QStringLiteral("maija/#s5Y0gU")));
    core.startServer();
    EXPECT_TRUE(users.exists(QStringLiteral("#p8V3dT")));
    EXPECT_TRUE(users.exists(QStringLiteral("maija/#s5Y0gU")));
}

// The hook stops the server at the first yield, in the middle of startServer(). Start goes on
// placing slots but must notice the stop before it opens the listener, and it may log nothing
// after the shutdown line.
TEST_F(Lifecycle, StopDuringStartLetsStartFinishWithoutAListener) {
    bool stopped = false;
    testing::YieldHook hook;
    hook.onYield = [&] {
        if (!stopped) {
            stopped = true;
            core.stopServer(); // Stop is enabled while Start still places the slots
        }
    };
    core.startServer();
    EXPECT_FALSE(core.isStarted());
    EXPECT_FALSE(core.connections().isListening());
    EXPECT_EQ(core.slots()[kLastSlot].posY, 2); // the rest of Start still ran
    // Only the fixed first 19 characters are compared, since what follows "at" changes from run to
    // run.
    EXPECT_EQ(core.operatorLog().lines().back().text.left(19), "Server shutdown at ");
}

TEST_F(Lifecycle, StopDuringABroadcastLeavesTheRestUnsent) {
    core.startServer();
    testing::LoopbackClient first;  // slot 50
    testing::LoopbackClient second; // slot 49
    ASSERT_TRUE(first.connectTo(core.connections().listenerPort()));
    // Waiting for slot 50 before the second client connects fixes which client holds which slot;
    // the broadcast check depends on it.
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    ASSERT_TRUE(second.connectTo(core.connections().listenerPort()));
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(49); }));
    {
        // The inner scope removes the hook as soon as the broadcast returns, so the waits below
        // run without it. The broadcast yields after each slot in ascending order, so yield 49
        // falls between the two clients.
        int yields = 0;
        testing::YieldHook hook;
        hook.onYield = [&] {
            if (++yields == 49) {
                core.stopServer(); // after slot 49 was sent to, before slot 50
            }
        };
        core.operatorBroadcast("hello");
    }
    // Waiting for the close first means that nothing more can arrive, so the empty result for the
    // first client is final.
    EXPECT_TRUE(second.waitForClose());
    EXPECT_TRUE(first.waitForClose());
    EXPECT_EQ(second.rawReceived(), "# hello##");
    EXPECT_EQ(first.rawReceived(), "");
}

TEST_F(Lifecycle, ListensOnIpv6Too) {
    core.startServer();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHostIPv6, core.connections().listenerPort());
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    EXPECT_EQ(core.operatorLog().lines().back().text, "New Connection From ::1");
}

} // namespace
} // namespace zarvel

namespace zarvel {
namespace {

// The language code becomes part of the file name, as in BOTS/vexari-fi.txt. Unchecked, this one
// would give world/BOTS/vexari-x/../../../outside.txt, which climbs to outside.txt in the top
// folder. The vexari-x folder is made so that this path would really resolve; "unknown" shows that
// the file was not read.
TEST(SayingsFile, LanguageCodeCannotLeadOutOfTheBotsFolder) {
    QTemporaryDir top;
    QDir(top.path()).mkpath(QStringLiteral("world/BOTS/vexari-x"));
    QFile outside(top.filePath(QStringLiteral("outside.txt")));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("thanks_message = leaked\r\n");
    outside.close();

    ServerCore core(testing::quietServerSettings(top.filePath(QStringLiteral("world"))));
    core.ensureBot().setLanguageCode("x/../../../outside");
    core.sayings().loadSayings();
    EXPECT_EQ(core.sayings().lookupSaying("thanks_message"), "unknown");
}

// A folder is put where the sayings file should be. Loading must leave one line that gives the
// reason, neither silence nor repeats.
TEST(SayingsFile, OneThatIsNoRegularFileIsLoggedOnce) {
    QTemporaryDir folder;
    QDir(folder.path()).mkpath(QStringLiteral("BOTS/vexari-fi.txt"));
    ServerCore core(testing::quietServerSettings(folder.path()));
    core.sayings().loadSayings();
    int lines = 0;
    for (const LineLog::Line& line : core.operatorLog().lines()) {
        lines += line.text.contains("BOTS/vexari-fi.txt not read: it is a folder") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
}

} // namespace
} // namespace zarvel
