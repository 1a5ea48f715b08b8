#include "connections.h"
#include "core_events.h"
#include "loopback_client.h"
#include "messages.h"
#include "password_work.h"
#include "server_core.h"
#include "stay_log.h"
#include "test_settings.h"
#include "virtual_time.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using Cause = ConnectionEnd::Cause;

using testing::LoopbackClient;
using testing::pumpUntil;

// A started server with the account maija, whose events the test records: who came in, whose
// stay ended, and whether the slot was free by the time its end was told.
class CoreEventsTest : public ::testing::Test {
protected:
    // The handlers are connected before startServer(), so no event of the run can be missed. USERS
    // is made ahead of the registration that gives the later logins their account.
    CoreEventsTest()
        : core(settings(), passwordWork) {
        QDir(folder.path()).mkdir(QStringLiteral("USERS"));
        core.accounts().registerAccount("REGISTER maija pw m@x 1,2,3 a b c d e m");
        QObject::connect(&core.events(), &CoreEvents::userIn, &core,
                         [this](const UserIn& user) { ins.push_back(user); });
        QObject::connect(&core.events(), &CoreEvents::userOut, &core, [this](const UserOut& user) {
            outs.push_back(user);
            // Read inside the handler, at the moment the end is told. A look after pumping could
            // not tell whether the slot was freed before the signal or just after it.
            freeWhenTold.push_back(core.slots()[user.slot].slotFree);
        });
        QObject::connect(&core.events(), &CoreEvents::connectionRefused, &core,
                         [this](const QByteArray& address, const QByteArray& reason) {
                             refusals.push_back(address + ": " + reason);
                         });
        core.startServer();
    }

    Settings settings() {
        Settings quiet = testing::quietServerSettings(folder.path());
        quiet.limits.perAddress = 0; // the eviction test fills every slot from one address
        return quiet;
    }

    // Takes the count before connecting and waits until it is exceeded, so the server has the
    // client in a slot when this returns. It does not suit a connection that is refused or that
    // replaces another, since the count then ends no higher than it was.
    std::unique_ptr<LoopbackClient> join() {
        auto client = std::make_unique<LoopbackClient>();
        const int before = connectedCount(core.connections());
        EXPECT_TRUE(client->connectTo(core.connections().listenerPort()));
        EXPECT_TRUE(pumpUntil([&] { return connectedCount(core.connections()) > before; }));
        return client;
    }

    // Waits for a new userIn rather than for a reply frame, so a refused login shows up as a
    // failed wait.
    std::unique_ptr<LoopbackClient> logIn(const QByteArray& name) {
        auto client = join();
        const std::size_t before = ins.size();
        client->send("LOGIN " + name + " pw");
        EXPECT_TRUE(pumpUntil([&] { return ins.size() > before; }));
        return client;
    }

    // Compares whole lines, so one with a reason added does not count. Callers expect exactly 1,
    // which also catches a line logged twice.
    int logged(const QByteArray& text) const {
        int count = 0;
        for (const LineLog::Line& line : core.operatorLog().lines()) {
            count += line.text == text ? 1 : 0;
        }
        return count;
    }

    // First, so that every timer of the server waits on the clock the test moves.
    testing::VirtualTime clock;
    // Members are built in the order they are declared, and core's initialiser uses folder
    // (through settings()) and passwordWork, so both must stay above core.
    QTemporaryDir folder;
    InlinePasswordWork passwordWork;
    ServerCore core;
    std::vector<UserIn> ins;
    std::vector<UserOut> outs;
    std::vector<bool> freeWhenTold;
    std::vector<QByteArray> refusals;
};

TEST_F(CoreEventsTest, EveryEndOfALoggedInStayIsToldOnceWithWhoWhereAndWhy) {
    using End = std::function<void(ServerCore&, LoopbackClient&)>;
    const struct {
        const char* what;
        End end;
        Cause told;
        QByteArray by;
        QByteArray reason;
        QByteArray line;
    } cases[] = {
        {"closes", [](ServerCore&, LoopbackClient& client) { client.close(); }, Cause::PeerClosed,
         "", "", "maija on slot 50 from 127.0.0.1 left"},
        {"resets", [](ServerCore&, LoopbackClient& client) { client.reset(); }, Cause::PeerClosed,
         "", "", "maija on slot 50 from 127.0.0.1 left"},
        {"kicked",
         [](ServerCore& server, LoopbackClient&) {
             server.endStay(50, ConnectionEnd::asked(Cause::Kicked, "console", "being rude"),
                            "kicked: being rude");
         },
         Cause::Kicked, "console", "being rude",
         "maija on slot 50 from 127.0.0.1 was kicked by console (being rude)"},
        {"banned",
         [](ServerCore& server, LoopbackClient&) {
             server.endStay(50, ConnectionEnd::asked(Cause::Banned, "control", ""), "banned");
         },
         Cause::Banned, "control", "", "maija on slot 50 from 127.0.0.1 was banned by control"},
        {"stopped", [](ServerCore& server, LoopbackClient&) { server.stopServer(); },
         Cause::Stopped, "", "", "maija on slot 50 from 127.0.0.1 was cut off by Stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ins.clear();
        outs.clear();
        freeWhenTold.clear();
        core.operatorLog().clear();
        core.startServer(); // again after Stop
        auto client = logIn("maija");
        ASSERT_EQ(ins.size(), 1U);
        EXPECT_EQ(ins[0].slot, 50);
        EXPECT_EQ(ins[0].name, "maija");
        EXPECT_EQ(ins[0].address, "127.0.0.1");

        c.end(core, *client);
        ASSERT_TRUE(pumpUntil([&] { return !outs.empty(); }));
        testing::pumpFor(std::chrono::milliseconds(20));
        ASSERT_EQ(outs.size(), 1U);
        const UserOut& out = outs[0];
        EXPECT_EQ(out.slot, 50);
        EXPECT_EQ(out.name, "maija");
        EXPECT_EQ(out.address, "127.0.0.1");
        EXPECT_EQ(out.end.cause, c.told);
        EXPECT_EQ(out.end.by, c.by);
        EXPECT_EQ(out.end.reason, c.reason);
        EXPECT_EQ(logged(c.line), 1);
        if (c.told != Cause::Stopped) {
            EXPECT_TRUE(freeWhenTold[0]) << "told after the leave";
            EXPECT_TRUE(client->waitForClose());
        }
    }
}

TEST_F(CoreEventsTest, AConnectionThatNeverLoggedInLeavesWithoutAName) {
    auto client = join();
    client->close();
    ASSERT_TRUE(pumpUntil([&] { return !outs.empty(); }));
    EXPECT_EQ(outs[0].name, "");
    EXPECT_EQ(outs[0].end.cause, Cause::PeerClosed);
    EXPECT_EQ(logged("Slot 50 from 127.0.0.1 left"), 1);
    EXPECT_TRUE(ins.empty());
}

TEST_F(CoreEventsTest, AClientThatFallsBehindIsCutOffWithHowFarBehind) {
    auto stalled = join();
    stalled->socket().setReadBufferSize(1);
    const QByteArray big(30000, 'x');
    for (int i = 0; i < 200 && outs.empty(); ++i) {
        core.connections().sendToSlot(50, big);
        clock.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(pumpUntil([&] { return !outs.empty(); }));
    EXPECT_EQ(outs[0].end.cause, Cause::FellBehind);
    EXPECT_GT(outs[0].end.unsentBytes, Connections::kMaxPendingOutput);
    EXPECT_EQ(logged("Slot 50 from 127.0.0.1 was cut off, " +
                     QByteArray::number(outs[0].end.unsentBytes) + " bytes behind"),
              1);
}

TEST_F(CoreEventsTest, AnIdleConnectionClosedForANewcomerIsToldAsEvicted) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    while (clients.size() < kSlotCount) {
        clients.push_back(join());
        clock.advance(std::chrono::milliseconds(1000)); // slot 50 idle longest
    }
    clock.advance(std::chrono::milliseconds(60'000));
    LoopbackClient newcomer;
    ASSERT_TRUE(newcomer.connectTo(core.connections().listenerPort()));
    ASSERT_TRUE(pumpUntil([&] { return !outs.empty(); }));
    EXPECT_EQ(outs[0].slot, 50);
    EXPECT_EQ(outs[0].end.cause, Cause::Evicted);
    EXPECT_EQ(logged("Slot 50 from 127.0.0.1 was closed for a newcomer"), 1);
    EXPECT_TRUE(freeWhenTold[0]);
    EXPECT_TRUE(core.connections().isConnected(50)) << "the newcomer's now";
}

// The checks that parts above the core give it: each is asked until one refuses, and a check
// goes with its owner.
TEST_F(CoreEventsTest, ChecksOfEveryOwnerAreAskedWhileTheOwnerLives) {
    int asked = 0;
    QObject counter;
    core.addConnectionCheck(&counter, [&](const QHostAddress&) {
        ++asked;
        return true;
    });
    auto refuser = std::make_unique<QObject>();
    core.addConnectionCheck(refuser.get(), [](const QHostAddress&) { return false; });
    auto barrer = std::make_unique<QObject>();
    // The two kinds of check answer in opposite senses. A connection check returns true to let the
    // address in, while a login check returns true to bar the name.
    core.addLoginCheck(barrer.get(), [](const QByteArray& name) { return name == "maija"; });

    LoopbackClient refused;
    // Uses the bare socket because join() expects the connection to be kept, and this one is to be
    // closed by the refusing check.
    refused.socket().connectToHost(QHostAddress::LocalHost, core.connections().listenerPort());
    EXPECT_TRUE(refused.waitForClose());
    EXPECT_EQ(refusals, std::vector<QByteArray>{"127.0.0.1: banned"});
    EXPECT_EQ(asked, 1);

    // Destroying the owner takes its check away. The counter's check stays, so the next connection
    // raises asked from 1 to 2 and is let in.
    refuser.reset();
    auto client = join();
    EXPECT_EQ(asked, 2);
    client->send("LOGIN maija pw");
    // A barred login costs the client only a refusal frame. The connection stays open, and the
    // same client logs in further down once the barring owner is gone.
    ASSERT_TRUE(client->waitForFrames(1));
    EXPECT_EQ(client->takeFrames(), std::vector<QByteArray>{messages::loginRefusal()});
    EXPECT_TRUE(ins.empty());

    barrer.reset();
    client->send("LOGIN maija pw");
    ASSERT_TRUE(pumpUntil([&] { return !ins.empty(); }));
}

// Every end's line, with the fields and the priority it takes to the journal.
TEST(StayEndLine, SaysWhoWhereAndWhyInOneLineWithItsFields) {
    const auto user = [](QByteArray name, QByteArray address, Cause cause, QByteArray by = {},
                         QByteArray reason = {}, qint64 unsent = 0) {
        UserOut out;
        out.slot = 7;
        out.name = std::move(name);
        out.address = std::move(address);
        out.end = ConnectionEnd::asked(cause, std::move(by), std::move(reason));
        out.end.unsentBytes = unsent;
        return out;
    };
    const struct {
        UserOut user;
        QByteArray line;
        QByteArray event;
        LogPriority priority;
    } cases[] = {
        {user("Bo", "10.0.0.5", Cause::PeerClosed), "Bo on slot 7 from 10.0.0.5 left", "leave",
         LogPriority::Info},
        {user("", "::1", Cause::PeerClosed), "Slot 7 from ::1 left", "leave", LogPriority::Info},
        {user("Bo", "10.0.0.5", Cause::Kicked, "control", "spam\r\nKicked Al"),
         "Bo on slot 7 from 10.0.0.5 was kicked by control (spam\\r\\nKicked Al)", "kick",
         LogPriority::Notice},
        {user("B\no", "10.0.0.5", Cause::Banned, "console"),
         "B\\no on slot 7 from 10.0.0.5 was banned by console", "ban", LogPriority::Notice},
        {user("", "10.0.0.5", Cause::Evicted), "Slot 7 from 10.0.0.5 was closed for a newcomer",
         "evict", LogPriority::Notice},
        {user("Bo", "10.0.0.5", Cause::FellBehind, {}, {}, 1048600),
         "Bo on slot 7 from 10.0.0.5 was cut off, 1048600 bytes behind", "behind",
         LogPriority::Warning},
        {[&] {
             UserOut out = user("Bo", "10.0.0.5", Cause::Stalled);
             out.end.stalledMs = 180900;
             return out;
         }(),
         "Bo on slot 7 from 10.0.0.5 was cut off, nothing acknowledged for 180 s", "stalled",
         LogPriority::Warning},
        {[&] {
             UserOut out = user("", "10.0.0.5", Cause::Unfinished);
             out.end.stalledMs = 10500;
             return out;
         }(),
         "Slot 7 from 10.0.0.5 was cut off, a message unfinished after 10 s", "unfinished",
         LogPriority::Warning},
        {user("Bo", "", Cause::Stopped), "Bo on slot 7 was cut off by Stop", "stop",
         LogPriority::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.constData());
        LineLog log;
        logStayEnd(log, c.user);
        ASSERT_EQ(log.lines().size(), 1U);
        const LineLog::Line& line = log.lines().front();
        EXPECT_EQ(line.text, c.line);
        EXPECT_TRUE(line.escaped);
        EXPECT_EQ(line.priority, c.priority);
        EXPECT_EQ(line.event.event, c.event);
        EXPECT_EQ(line.event.user, c.user.name) << "the name as it is, for the journal";
        EXPECT_EQ(line.event.address, c.user.address);
        EXPECT_EQ(line.event.slot, 7);
    }
}

} // namespace
} // namespace zarvel
