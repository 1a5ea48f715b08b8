#include "loopback_client.h"
#include "messages.h"
#include "password_work.h"
#include "server_core.h"
#include "test_files.h"
#include "test_settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace zarvel {
namespace {

using testing::LoopbackClient;

using testing::readFile;

// The server's own kind of workers, counting the work they are given.
class CountingPasswordWork : public PasswordWork {
public:
    void run(std::function<void()> work, std::function<void()> finish) override {
        ++runs;
        pool.run(std::move(work), std::move(finish));
    }
    int runs = 0;
    PooledPasswordWork pool;
};

// A started server on a free loopback port, without its bot, over a temporary program folder.
class LoginLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("USERS")));
        startWith(Limits{});
    }
    void TearDown() override { core->stopServer(); }

    // With the server's own workers, or with passwordWork.
    void startWith(const Limits& limits, PasswordWork* passwordWork = nullptr) {
        if (core) {
            core->stopServer();
            core.reset();
        }
        Settings settings = testing::quietServerSettings(folder.path());
        settings.limits = limits;
        core = passwordWork != nullptr ? std::make_unique<ServerCore>(settings, *passwordWork)
                                       : std::make_unique<ServerCore>(settings);
        core->startServer();
        ASSERT_TRUE(core->isStarted());
    }

    std::vector<QByteArray> logLines() const {
        std::vector<QByteArray> lines;
        for (const LineLog::Line& line : core->operatorLog().lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    // Connects a client and waits until the server has given it a slot.
    std::unique_ptr<LoopbackClient> connectClient() {
        auto client = std::make_unique<LoopbackClient>();
        const int before = connectedCount(core->connections());
        EXPECT_TRUE(client->connectTo(core->connections().listenerPort()));
        EXPECT_TRUE(::zarvel::testing::pumpUntil(
            [&] { return connectedCount(core->connections()) == before + 1; }));
        return client;
    }

    QTemporaryDir folder;
    CountingPasswordWork counting; // for the tests that start with it
    std::unique_ptr<ServerCore> core;
};

std::size_t countOf(const std::vector<QByteArray>& frames, const QByteArray& frame) {
    return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), frame));
}

TEST_F(LoginLoopbackTest, RegisterThenLoginInAnyCaseShowsTheRoomAndEveryone) {
    // Slots are taken from the top: other gets 50, idle 49, dancer 48.
    auto other = connectClient();
    other->send("REGISTER Other pw o@x 7,8,9 a b c d e om");
    other->send("LOGIN OTHER PW");
    ASSERT_TRUE(other->waitForFrames(3));
    other->takeFrames();
    auto idle = connectClient();
    auto dancer = connectClient();

    dancer->send("REGISTER Dancer PlumTree d@x 4,5,6 f5 f6 f7 f8 f9 msn");
    dancer->send("LOGIN dAnCeR pLUMtREE");
    ASSERT_TRUE(dancer->waitForFrames(5));

    const QByteArray own = "USERS \rdAnCeR \n4,5,6 2 0 0 \nmsn";
    const std::vector<QByteArray> expected{
        messages::room0Map(),     "OBJECTS 0\rfridgeA 2 10 7 0",      own,
        "USERS \r \n,, 0 2 0 \n", "USERS \rOTHER \n7,8,9 2 0 0 \nom",
    };
    EXPECT_EQ(dancer->takeFrames(), expected);
    ASSERT_TRUE(other->waitForFrames(1));
    ASSERT_TRUE(idle->waitForFrames(1));
    // On the wall clock: what could still come waits for the password workers, not a timer.
    ::zarvel::testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(other->takeFrames(), std::vector<QByteArray>{own});
    EXPECT_EQ(idle->takeFrames(), std::vector<QByteArray>{own});

    const QString account = folder.filePath(QStringLiteral("USERS/dancer/"));
    const QByteArray record = readFile(account + QStringLiteral("PASSWORD.TXT"));
    EXPECT_TRUE(record.startsWith("$argon2id$"));
    EXPECT_FALSE(record.toLower().contains("plumtree"));
    EXPECT_EQ(readFile(account + QStringLiteral("EMAIL.TXT")), "d@x");
    EXPECT_EQ(readFile(account + QStringLiteral("PANTS.TXT")), "4");
    EXPECT_EQ(readFile(account + QStringLiteral("SHIRT.TXT")), "5");
    EXPECT_EQ(readFile(account + QStringLiteral("HEAD.TXT")), "6");
    EXPECT_EQ(readFile(account + QStringLiteral("MESSENGER.TXT")), "msn");
    EXPECT_EQ(readFile(account + QStringLiteral("STRIP.TXT")), "0");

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
    watcher->send("REGISTER ../evil pw e 1,2,3 a b c d e m");
    watcher->send("LOGIN mover wrong");
    watcher->send("STATUS");
    ASSERT_TRUE(watcher->waitForFrames(3));
    EXPECT_EQ(watcher->takeFrames(),
              (std::vector<QByteArray>{"ERROR: login in", "ERROR: login in", "STATUSOK"}));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("USERS")});
}

TEST_F(LoginLoopbackTest, AWrongPasswordFloodHoldsUpNobodyElse) {
    Limits noLockout;
    noLockout.loginFailures = 0;
    startWith(noLockout);
    core->accounts().registerAccount("REGISTER victim pw v@x 1,2,3 a b c d e vm");
    auto attacker = connectClient();
    auto user = connectClient();
    constexpr std::size_t kGuesses = 30; // within a connection's burst of packets
    for (std::size_t i = 0; i < kGuesses; ++i) {
        attacker->send("LOGIN victim guess" + QByteArray::number(i));
    }

    // Packets that wait behind a check on their own connection hold up nobody else: the
    // server once handled 16 of them, a check each, before it read anyone else's.
    user->send("STATUS");
    ASSERT_TRUE(user->waitForFrames(1));
    EXPECT_EQ(user->takeFrames(), std::vector<QByteArray>{"STATUSOK"});
    EXPECT_LT(attacker->frames().size(), 8u);
    user->send("LOGIN victim PW");
    ASSERT_TRUE(user->waitForFrames(3));
    const std::vector<QByteArray> entered = user->takeFrames();
    EXPECT_EQ(entered.at(0), messages::room0Map());
    EXPECT_EQ(entered.at(1), messages::room0Objects());
    EXPECT_LT(attacker->frames().size(), kGuesses / 2);

    // Every guess is answered, and none got in. The wait is long, in rounds of the loop too.
    ASSERT_TRUE(
        ::zarvel::testing::pumpUntil([&] { return attacker->frames().size() >= kGuesses + 1; },
                                     std::chrono::seconds(20), 100000000));
    const std::vector<QByteArray> answers = attacker->takeFrames();
    EXPECT_EQ(countOf(answers, "ERROR: login in"), kGuesses);
    EXPECT_EQ(countOf(logLines(), "victim Logged In"), 1u);
}

TEST_F(LoginLoopbackTest, TheEleventhFailureIsRefusedWithoutACheckButNotTheBot) {
    startWith(Limits{}, &counting);
    core->accounts().registerAccount("REGISTER alice pw a@x 1,2,3 a b c d e m");
    core->accounts().registerAccount("REGISTER Vexari plum v@x 1,2,3 a b c d e m");
    auto attacker = connectClient();
    for (int i = 0; i < 10; ++i) {
        attacker->send(i % 2 == 0 ? "LOGIN alice wrong" : "LOGIN nobody pw");
    }
    ASSERT_TRUE(attacker->waitForFrames(10));
    EXPECT_EQ(counting.runs, 10);
    attacker->send("LOGIN alice wrong");
    attacker->send("LOGIN alice pw");
    auto other = connectClient(); // same address, other connection
    other->send("LOGIN alice pw");
    ASSERT_TRUE(attacker->waitForFrames(12));
    ASSERT_TRUE(other->waitForFrames(1));
    EXPECT_EQ(countOf(attacker->takeFrames(), "ERROR: login in"), 12u);
    EXPECT_EQ(other->takeFrames(), std::vector<QByteArray>{"ERROR: login in"});
    EXPECT_EQ(counting.runs, 10);
    EXPECT_EQ(countOf(logLines(), "Too many failed logins from 127.0.0.1: refused for 300 s"), 1u);

    // The bot comes in over the same loopback address, and is let in.
    core->ensureBot().connectToServer(core->connections().listenerPort());
    ASSERT_TRUE(
        ::zarvel::testing::pumpUntil([&] { return countOf(logLines(), "Vexari Logged In") == 1; }));
    EXPECT_EQ(counting.runs, 11);
    core->ensureBot().closeConnection();
}

TEST_F(LoginLoopbackTest, RegistrationsAnHourAreCountedOutsideTheExemptNetworks) {
    for (const bool loopbackExempt : {true, false}) {
        SCOPED_TRACE(loopbackExempt);
        Limits limits;
        limits.registrationsPerHour = 2;
        if (!loopbackExempt) {
            limits.exempt = AddressList("10.0.0.0/8");
        }
        startWith(limits);
        auto client = connectClient();
        const QByteArray prefix = loopbackExempt ? "free" : "counted";
        for (int i = 0; i < 3; ++i) {
            client->send("REGISTER " + prefix + QByteArray::number(i) + " pw");
        }
        // Answered only once the REGISTERs before it are done.
        client->send("STATUS");
        ASSERT_TRUE(client->waitForFrames(1));
        const QStringList made = QDir(folder.filePath(QStringLiteral("USERS")))
                                     .entryList({QString::fromLatin1(prefix) + u'*'}, QDir::Dirs);
        EXPECT_EQ(made.size(), loopbackExempt ? 3 : 2);
    }
}

TEST_F(LoginLoopbackTest, ALoginWhoseConnectionGoesWhileItIsCheckedEndsCleanly) {
    core->accounts().registerAccount("REGISTER alice pw a@x 1,2,3 a b c d e m");
    auto watcher = connectClient();
    // Gone at once: the LOGIN is still handled, as it always was, and then its leave runs; the
    // connection is over by then, so nobody is sent its USERS line.
    auto leaver = connectClient();
    leaver->send("LOGIN alice pw");
    leaver->close();
    ASSERT_TRUE(watcher->waitForFrames(1));
    EXPECT_EQ(watcher->takeFrames().at(0), messages::leaveNotice("alice"));
    EXPECT_EQ(countOf(logLines(), "alice Logged In"), 1u);

    // Stopped while the check runs: the answer finds no connection, and a newcomer on the
    // slot after a restart hears nothing of it.
    auto stopped = connectClient();
    stopped->send("LOGIN alice pw");
    ASSERT_TRUE(::zarvel::testing::pumpUntil(
        [&] { return core->packetLog().lines().back().text == "LOGIN alice **"; }));
    core->stopServer();
    core->startServer();
    auto newcomer = connectClient();
    // The check is done: both LOGINs had the right password.
    ASSERT_TRUE(::zarvel::testing::pumpUntil([&] { return core->stats().logins == 2; }));
    newcomer->send("STATUS");
    ASSERT_TRUE(newcomer->waitForFrames(1));
    // On the wall clock: what could still come waits for the password workers, not a timer.
    ::zarvel::testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(newcomer->takeFrames(), std::vector<QByteArray>{"STATUSOK"});
    EXPECT_EQ(countOf(logLines(), "alice Logged In"), 1u);
}

TEST_F(LoginLoopbackTest, APacketRightAfterALoginTakesEffectAfterIt) {
    core->accounts().registerAccount("REGISTER carol pw c@x 1,2,3 a b c d e cm");
    auto client = connectClient();
    // One write: the CHAT is in the server's hands before the password is checked.
    client->sendRaw("14 LOGIN carol pw10 CHAT hello");
    ASSERT_TRUE(client->waitForFrames(4));
    const std::vector<QByteArray> frames = client->takeFrames();
    EXPECT_EQ(frames.at(0), messages::room0Map());
    EXPECT_EQ(frames.at(2), "USERS \rcarol \n1,2,3 2 0 0 \ncm");
    EXPECT_EQ(frames.at(3), messages::chat("carol", " hello"));
}

} // namespace
} // namespace zarvel
