// The network's database killed under a world and started again: who is in goes on playing,
// a LOGIN is refused while it is gone and works again soon after it is back, and the world's
// log says what happened. The database is a server of the test's own (scripts/test-postgres),
// so that killing it touches no other test.
#include "child_process.h"
#include "loopback_client.h"
#include "messages.h"
#include "network_world.h"
#include "test_database.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::NetworkWorld;
using testing::TestDatabase;

// A PostgreSQL server of its own, stopped and removed at the end.
class OwnServer {
public:
    bool start() {
        const testing::ProgramRun run =
            testing::runProgram(QStringLiteral(ZARVEL_TEST_POSTGRES), {QStringLiteral("start")});
        folder = run.out.trimmed();
        why = run.err;
        return run.status == 0 && !folder.isEmpty();
    }
    QByteArray conninfo() const {
        return testing::runProgram(QStringLiteral(ZARVEL_TEST_POSTGRES),
                                   {QStringLiteral("url"), QString::fromLocal8Bit(folder)})
            .out.trimmed();
    }
    bool run(const char* what) const {
        return testing::runProgram(QStringLiteral(ZARVEL_TEST_POSTGRES),
                                   {QString::fromLatin1(what), QString::fromLocal8Bit(folder)})
                   .status == 0;
    }
    ~OwnServer() {
        if (!folder.isEmpty()) {
            run("stop");
        }
    }

    QByteArray folder;
    QByteArray why;
};

// What a new connection's LOGIN is answered with: the refusal or the room's map, whatever
// others' comings and goings it hears meanwhile.
QByteArray firstAnswer(quint16 port, const QByteArray& login, const QByteArray& before = {}) {
    LoopbackClient client;
    if (!client.connectTo(port)) {
        return {};
    }
    if (!before.isEmpty()) {
        client.send(before);
    }
    client.send(login);
    QByteArray answer;
    testing::pumpUntil([&] {
        for (const QByteArray& frame : client.frames()) {
            if (frame == messages::loginRefusal() || frame == messages::room0Map()) {
                answer = frame;
                return true;
            }
        }
        return false;
    });
    return answer;
}

TEST(DatabaseOutage, TheWorldGoesOnAndLoginsComeBackWithTheDatabase) {
    // Only where the tests' server can be had at all: the same packages and rights.
    const TestDatabase shared;
    ASSERT_TRUE(shared.available() || !TestDatabase::required()) << shared.missing().constData();
    if (!shared.available()) {
        GTEST_SKIP() << shared.missing().constData();
    }
    OwnServer server;
    ASSERT_TRUE(server.start()) << server.why.constData();
    NetworkWorld world;
    QByteArray why;
    // Without the host, whose arrival would come between a LOGIN and its answer.
    ASSERT_TRUE(world.start(server.conninfo(), &why, "[bot]\nenabled=false\n")) << why.constData();

    LoopbackClient player;
    ASSERT_TRUE(player.connectTo(world.port));
    player.send("REGISTER stayer pw s@x 1,2,3 a b c d e m");
    player.send("LOGIN stayer pw");
    ASSERT_TRUE(player.waitForFrames(1));
    ASSERT_EQ(player.frames().front(), messages::room0Map());

    ASSERT_TRUE(server.run("kill"));
    EXPECT_EQ(firstAnswer(world.port, "LOGIN stayer pw"), messages::loginRefusal());
    EXPECT_TRUE(world.logSays(" cannot be used: ")) << world.log.constData();
    // A registration while it is gone is answered with nothing, and makes nothing.
    EXPECT_EQ(firstAnswer(world.port, "LOGIN lost pw", "REGISTER lost pw l@x 1,2,3 a b c d e m"),
              messages::loginRefusal());
    world.process.write("status\n");
    EXPECT_TRUE(world.logSays("database: down: ")) << world.log.constData();
    // Who is in goes on: a chat comes back to its speaker.
    player.takeFrames();
    player.send("CHAT still here");
    ASSERT_TRUE(testing::pumpUntil([&] {
        for (const QByteArray& frame : player.frames()) {
            if (frame.contains("still here")) {
                return true;
            }
        }
        return false;
    }));

    ASSERT_TRUE(server.run("restart"));
    QElapsedTimer back;
    back.start();
    // The world tries again with its backoff, at most 30 s apart; here the database was gone
    // for a few seconds, so the next try comes within a few more.
    QByteArray answer;
    for (int round = 0; round < 40 && answer != messages::room0Map(); ++round) {
        answer = firstAnswer(world.port, "LOGIN stayer pw");
        if (answer != messages::room0Map()) {
            // A pause between tries: the world's next connection is another process's doing.
            QEventLoop pause;
            QTimer::singleShot(500, &pause, &QEventLoop::quit);
            pause.exec();
        }
    }
    EXPECT_EQ(answer, messages::room0Map()) << world.log.constData();
    EXPECT_LT(back.elapsed(), 10000);
    EXPECT_TRUE(world.logSays(" is back")) << world.log.constData();
    world.process.write("status\n");
    EXPECT_TRUE(world.logSays("database: up")) << world.log.constData();
    EXPECT_EQ(firstAnswer(world.port, "LOGIN lost pw"), messages::loginRefusal());
}

// A world that starts while its database is gone goes on without it, and its host logs in
// once the database is there.
TEST(DatabaseOutage, AWorldStartedWithoutItsDatabaseComesUpWithIt) {
    const TestDatabase shared;
    ASSERT_TRUE(shared.available() || !TestDatabase::required()) << shared.missing().constData();
    if (!shared.available()) {
        GTEST_SKIP() << shared.missing().constData();
    }
    OwnServer server;
    ASSERT_TRUE(server.start()) << server.why.constData();
    const QByteArray conninfo = server.conninfo();
    ASSERT_TRUE(server.run("kill"));
    NetworkWorld world;
    QByteArray why;
    ASSERT_TRUE(world.start(conninfo, &why)) << why.constData();
    EXPECT_TRUE(world.logSays(" cannot be used: ")) << world.log.constData();
    EXPECT_EQ(firstAnswer(world.port, "LOGIN Vexari plum"), messages::loginRefusal());
    ASSERT_TRUE(server.run("restart"));
    EXPECT_TRUE(world.logSays(" is back")) << world.log.constData();
    EXPECT_TRUE(world.logSays("Vexari Logged In")) << world.log.constData();
}

} // namespace
} // namespace zarvel
