/*
 * Registers and logs in over real loopback connections and checks the frames sent to each client,
 * the account files on disk and the server's logs. The fixture starts a server over a temporary
 * folder, and connectClient waits until a slot is taken, so the order of connecting fixes the slot
 * numbers. The tests clear the frames of the setup with takeFrames, so that later comparisons
 * cover whole frame lists from a known point.
 */
#include "loopback_client.h"
#include "messages.h"
#include "server_core.h"
#include "test_settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace zarvel {
namespace {

using testing::LoopbackClient;

// The marker keeps a file that cannot be opened apart from an empty one.
QByteArray fileContent(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A started server on a free loopback port, without its bot, over a temporary program folder.
class LoginLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("USERS")));
        core = std::make_unique<ServerCore>(testing::quietServerSettings(folder.path()));
        core->startServer();
        ASSERT_TRUE(core->isStarted());
    }
    void TearDown() override { core->stopServer(); }

    // Connects a client and waits until the server has given it a slot.
    std::unique_ptr<LoopbackClient> connectClient() {
        auto client = std::make_unique<LoopbackClient>();
        // Counted before connecting, so that the wait looks for exactly one more client.
        const int before = connectedCount(core->connections());
        EXPECT_TRUE(client->connectTo(core->connections().listenerPort()));
        EXPECT_TRUE(::zarvel::testing::pumpUntil(
            [&] { return connectedCount(core->connections()) == before + 1; }));
        return client;
    }

    // Declared before core, so the server is destroyed first, while its folder still exists.
    QTemporaryDir folder;
    std::unique_ptr<ServerCore> core;
};

TEST_F(LoginLoopbackTest, RegisterThenLoginInAnyCaseShowsTheRoomAndEveryone) {
    // Slots are taken from the top: other gets 50, idle 49, dancer 48.
    auto other = connectClient();
    // A successful REGISTER sends no frame: the three awaited are the map, the objects and the
    // client's own USERS line, all from LOGIN.
    other->send("REGISTER Other pw o@x 7,8,9 a b c d e om");
    other->send("LOGIN OTHER PW");
    ASSERT_TRUE(other->waitForFrames(3));
    other->takeFrames();
    auto idle = connectClient();
    auto dancer = connectClient();

    dancer->send("REGISTER Dancer PlumTree d@x 4,5,6 f5 f6 f7 f8 f9 msn");
    dancer->send("LOGIN dAnCeR pLUMtREE");
    ASSERT_TRUE(dancer->waitForFrames(5));

    // The name appears as typed at login, not as registered.
    const QByteArray own = "USERS \rdAnCeR \n4,5,6 2 0 0 \nmsn";
    // After the dancer's own line come the other slots in rising order: 49, not logged in and so
    // with an empty name, then 50.
    const std::vector<QByteArray> expected{
        messages::room0Map(),     "OBJECTS 0\rfridgeA 2 10 7 0",      own,
        "USERS \r \n,, 0 2 0 \n", "USERS \rOTHER \n7,8,9 2 0 0 \nom",
    };
    EXPECT_EQ(dancer->takeFrames(), expected);
    ASSERT_TRUE(other->waitForFrames(1));
    ASSERT_TRUE(idle->waitForFrames(1));
    ::zarvel::testing::pumpFor(std::chrono::milliseconds(50));
    // The pause before this gives a stray second frame time to arrive; each client must have got
    // just the one.
    EXPECT_EQ(other->takeFrames(), std::vector<QByteArray>{own});
    EXPECT_EQ(idle->takeFrames(), std::vector<QByteArray>{own});

    const QString account = folder.filePath(QStringLiteral("USERS/dancer/"));
    const QByteArray record = fileContent(account + QStringLiteral("PASSWORD.TXT"));
    EXPECT_TRUE(record.startsWith("$argon2id$"));
    // Lowered first, so that both spellings used above, PlumTree and pLUMtREE, would be caught.
    EXPECT_FALSE(record.toLower().contains("plumtree"));
    EXPECT_EQ(fileContent(account + QStringLiteral("EMAIL.TXT")), "d@x");
    EXPECT_EQ(fileContent(account + QStringLiteral("PANTS.TXT")), "4");
    EXPECT_EQ(fileContent(account + QStringLiteral("SHIRT.TXT")), "5");
    EXPECT_EQ(fileContent(account + QStringLiteral("HEAD.TXT")), "6");
    EXPECT_EQ(fileContent(account + QStringLiteral("MESSENGER.TXT")), "msn");
    EXPECT_EQ(fileContent(account + QStringLiteral("STRIP.TXT")), "0");

    for (const LineLog* log : {&core->operatorLog(), &core->packetLog()}) {
        for (const LineLog::Line& line : log->lines()) {
            EXPECT_FALSE(line.text.toLower().contains("plumtree")) << line.text.constData();
        }
    }
    EXPECT_EQ(core->operatorLog().lines().back().text, "dAnCeR Logged In");
}

TEST_F(LoginLoopbackTest, GoAwayAndARefusedLogin) {
    auto watcher = connectClient();
    auto mover = connectClient();
    mover->send("REGISTER mover pw m@x 1,2,3 a b c d e mm");
    mover->send("LOGIN mover pw");
    ASSERT_TRUE(mover->waitForFrames(4));
    ASSERT_TRUE(watcher->waitForFrames(1));
    mover->takeFrames();
    watcher->takeFrames();

    mover->send("GOAWAY");
    ASSERT_TRUE(mover->waitForFrames(4));
    const QByteArray own = "USERS \rmover \n1,2,3 2 0 0 \nmm";
    EXPECT_EQ(mover->takeFrames(),
              (std::vector<QByteArray>{
                  "OBJECTS 1", "HEIGHTMAP 000000000000000400000000\r0000000000", own, own}));
    ASSERT_TRUE(watcher->waitForFrames(1));
    EXPECT_EQ(watcher->takeFrames(), std::vector<QByteArray>{own});

    // A hostile name is refused like an unknown one, and the server goes on serving.
    watcher->send("LOGIN ../USERS pw");
    // This one gets no answer, so four packets bring three replies, and STATUSOK coming last shows
    // that the refusals were dealt with before it.
    watcher->send("REGISTER ../evil pw e 1,2,3 a b c d e m");
    watcher->send("LOGIN mover wrong");
    watcher->send("STATUS");
    ASSERT_TRUE(watcher->waitForFrames(3));
    EXPECT_EQ(watcher->takeFrames(),
              (std::vector<QByteArray>{"ERROR: login in", "ERROR: login in", "STATUSOK"}));
    // Joined to USERS, the name ../evil would have made a folder beside it, so USERS must still be
    // the only entry.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("USERS")});
}

} // namespace
} // namespace zarvel
