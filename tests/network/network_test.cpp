// Worlds of one network, each its own process, on the tests' PostgreSQL server: an account
// made in one is an account in every one, and the same name registered in two worlds at the
// same moment is one account.
#include "account_store.h"
#include "loopback_client.h"
#include "messages.h"
#include "network_world.h"
#include "pg_connection.h"
#include "test_database.h"
#include "test_files.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::NetworkWorld;
using testing::TestDatabase;

class Network : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database.available() || !TestDatabase::required())
            << database.missing().constData();
        if (!database.available()) {
            GTEST_SKIP() << database.missing().constData();
        }
        QByteArray why;
        ASSERT_TRUE(first.start(database.conninfo(), &why)) << why.constData();
        ASSERT_TRUE(second.start(database.conninfo(), &why)) << why.constData();
    }

    db::Result query(const char* sql) {
        QByteArray why;
        const std::unique_ptr<db::Connection> connection =
            db::Connection::open(database.conninfo(), &why);
        EXPECT_TRUE(connection) << why.constData();
        return connection ? connection->exec(sql) : db::Result{};
    }

    TestDatabase database;
    NetworkWorld first;
    NetworkWorld second;
};

TEST_F(Network, AnAccountRegisteredInOneWorldLogsInToTheOther) {
    LoopbackClient newcomer;
    ASSERT_TRUE(newcomer.connectTo(first.port));
    newcomer.send("REGISTER Traveller Plum t@x \xE9,2,3 a b c d e \xA9msn");
    newcomer.send("LOGIN traveller plum");
    ASSERT_TRUE(testing::pumpUntil([&] {
        const std::vector<QByteArray>& frames = newcomer.frames();
        return std::find(frames.begin(), frames.end(), messages::room0Map()) != frames.end();
    }));

    LoopbackClient visitor;
    ASSERT_TRUE(visitor.connectTo(second.port));
    visitor.send("LOGIN TRAVELLER PLUM");
    ASSERT_TRUE(testing::pumpUntil([&] {
        const std::vector<QByteArray>& frames = visitor.frames();
        return std::find(frames.begin(), frames.end(), messages::room0Map()) != frames.end();
    }));
    EXPECT_TRUE(second.logSays("TRAVELLER Logged In"));
    // Its own line carries the looks registered in the first world, byte for byte.
    bool listed = false;
    ASSERT_TRUE(testing::pumpUntil([&] {
        for (const QByteArray& frame : visitor.frames()) {
            listed = listed ||
                     frame == messages::usersLine("TRAVELLER", "\xE9", "2", "3", 2, 0, "\xA9msn");
        }
        return listed;
    }));
    visitor.send("LOGIN traveller wrong");
    ASSERT_TRUE(testing::pumpUntil([&] {
        return !visitor.frames().empty() && visitor.frames().back() == messages::loginRefusal();
    }));
}

// Forty connections to each world register the same 200 names, each world in a case of its
// own, at the same moment; then each connection logs in with its last name.
TEST_F(Network, TwoWorldsRegisteringTheSameNamesAtOnceMakeOneAccountEach) {
    constexpr int kClients = 40;
    constexpr int kNamesEach = 5;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (NetworkWorld* world : {&first, &second}) {
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<LoopbackClient>());
            ASSERT_TRUE(clients.back()->connectTo(world->port));
        }
    }
    for (int i = 0; i < kClients; ++i) {
        for (int w = 0; w < 2; ++w) {
            LoopbackClient& client =
                *clients[static_cast<std::size_t>(w) * kClients + static_cast<std::size_t>(i)];
            const QByteArray prefix = w == 0 ? "Race" : "RACE";
            QByteArray name;
            for (int k = 0; k < kNamesEach; ++k) {
                name = prefix + QByteArray::number(i * kNamesEach + k);
                client.send("REGISTER " + name + " pw world" + QByteArray::number(w) +
                            " 1,2,3 a b c d e m");
            }
            client.send("LOGIN " + name + " pw");
        }
    }
    // The others' arrivals may come before a LOGIN's answer: it is among the frames.
    const auto answered = [](LoopbackClient& client) {
        const std::vector<QByteArray>& frames = client.frames();
        return std::find(frames.begin(), frames.end(), messages::room0Map()) != frames.end() ||
               std::find(frames.begin(), frames.end(), messages::loginRefusal()) != frames.end();
    };
    ASSERT_TRUE(testing::pumpUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](const auto& client) { return answered(*client); });
        },
        std::chrono::seconds(60)));
    for (const auto& client : clients) {
        const std::vector<QByteArray>& frames = client->frames();
        EXPECT_NE(std::find(frames.begin(), frames.end(), messages::room0Map()), frames.end());
    }

    const db::Result names = query("SELECT count(*)::text, count(DISTINCT name)::text FROM "
                                   "zarvel_accounts WHERE name LIKE 'race%'");
    ASSERT_TRUE(names.ok) << names.error.constData();
    EXPECT_EQ(names.rows.value(0).value(0), "200")
        << first.log.constData() << second.log.constData();
    EXPECT_EQ(names.rows.value(0).value(1), "200");
    // Every account whole, from one world or the other, never a mix.
    const db::Result whole =
        query("SELECT count(*)::text FROM zarvel_accounts WHERE name LIKE 'race%' AND "
              "email IN ('world0', 'world1') AND strip = '0' AND messenger = 'm'");
    EXPECT_EQ(whole.rows.value(0).value(0), "200");
    // The host's account, which both worlds make when it is missing, is one too.
    const db::Result host =
        query("SELECT count(*)::text FROM zarvel_accounts WHERE name = 'vexari'");
    EXPECT_EQ(host.rows.value(0).value(0), "1");
}

// A ban made in one world kicks its target in the other within two seconds, is listed there
// with the world that made it, and an unban made there lifts it in the first.
TEST(NetworkBans, ABanInOneWorldKicksInTheOther) {
    const TestDatabase database;
    ASSERT_TRUE(database.available() || !TestDatabase::required())
        << database.missing().constData();
    if (!database.available()) {
        GTEST_SKIP() << database.missing().constData();
    }
    NetworkWorld first;
    NetworkWorld second;
    QByteArray why;
    const QByteArray bans = "[bans]\nstore=postgresql\n";
    ASSERT_TRUE(first.start(database.conninfo(), &why, bans)) << why.constData();
    ASSERT_TRUE(second.start(database.conninfo(), &why, bans)) << why.constData();

    LoopbackClient victim;
    ASSERT_TRUE(victim.connectTo(second.port));
    victim.send("REGISTER Victim pw v@x 1,2,3 a b c d e m");
    victim.send("LOGIN victim pw");
    ASSERT_TRUE(second.logSays("victim Logged In"));

    QElapsedTimer banned;
    banned.start();
    first.process.write("ban VICTIM 1h spoiling the dance\n");
    ASSERT_TRUE(victim.waitForClose(std::chrono::seconds(5)));
    EXPECT_LT(banned.elapsed(), 2000);
    EXPECT_TRUE(second.logSays(" was banned by the network (")) << second.log.constData();

    // The ban holds in the second world for a newcomer too, and its list says who made it.
    LoopbackClient again;
    ASSERT_TRUE(again.connectTo(second.port));
    again.send("LOGIN victim pw");
    // Others' comings and goings may come first: the answer is among the frames.
    ASSERT_TRUE(testing::pumpUntil([&] {
        const std::vector<QByteArray>& frames = again.frames();
        return std::find(frames.begin(), frames.end(), messages::loginRefusal()) != frames.end() ||
               std::find(frames.begin(), frames.end(), messages::room0Map()) != frames.end();
    }));
    EXPECT_EQ(std::find(again.frames().begin(), again.frames().end(), messages::room0Map()),
              again.frames().end());
    second.process.write("bans\n");
    EXPECT_TRUE(second.logSays("name victim ")) << second.log.constData();
    EXPECT_TRUE(second.logSays(" spoiling the dance (by ")) << second.log.constData();

    second.process.write("unban victim\n");
    EXPECT_TRUE(second.logSays("Unbanned victim by console")) << second.log.constData();
    // The unban is written beside the loop and heard by the first world moments later.
    bool welcomed = false;
    for (int round = 0; round < 20 && !welcomed; ++round) {
        LoopbackClient welcome;
        ASSERT_TRUE(welcome.connectTo(first.port));
        welcome.send("LOGIN victim pw");
        ASSERT_TRUE(testing::pumpUntil([&] {
            const std::vector<QByteArray>& frames = welcome.frames();
            welcomed =
                std::find(frames.begin(), frames.end(), messages::room0Map()) != frames.end();
            return welcomed || std::find(frames.begin(), frames.end(), messages::loginRefusal()) !=
                                   frames.end();
        }));
        if (!welcomed) {
            QEventLoop pause;
            QTimer::singleShot(100, &pause, &QEventLoop::quit);
            pause.exec();
        }
    }
    EXPECT_TRUE(welcomed);
}

// Asks the world's console for its list of worlds until the text is (or is no longer) in the
// answer; the list is read every 2 s.
bool worldsSay(NetworkWorld& world, const QByteArray& text, bool present = true) {
    for (int round = 0; round < 30; ++round) {
        const qsizetype from = world.log.size();
        world.process.write("worlds --json\n");
        if (!world.logSays("{\"worlds\":")) {
            return false;
        }
        QEventLoop pause;
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        pause.exec();
        world.log += world.process.readAllStandardOutput();
        const QByteArray answer = world.log.mid(world.log.indexOf("{\"worlds\":", from));
        if (answer.left(answer.indexOf('\n')).contains(text) == present) {
            return true;
        }
        QTimer::singleShot(250, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return false;
}

// Both worlds list both, with their users, and serve the list on their pages; a world killed
// leaves the list once its heartbeat is 30 s old, one that stops leaves it at once.
TEST(NetworkDirectory, WorldsListEachOtherUntilTheyStopOrVanish) {
    const TestDatabase database;
    ASSERT_TRUE(database.available() || !TestDatabase::required())
        << database.missing().constData();
    if (!database.available()) {
        GTEST_SKIP() << database.missing().constData();
    }
    NetworkWorld red;
    NetworkWorld blue;
    QByteArray why;
    ASSERT_TRUE(red.start(database.conninfo(), &why,
                          "[network]\nname=red\naddress=red.example\n[web]\nlisten=127.0.0.1:0\n"))
        << why.constData();
    ASSERT_TRUE(blue.start(database.conninfo(), &why, "[network]\nname=blue\n")) << why.constData();
    ASSERT_TRUE(worldsSay(red, "\"name\":\"blue\"")) << red.log.constData();
    ASSERT_TRUE(worldsSay(blue, "\"name\":\"red\"")) << blue.log.constData();
    EXPECT_TRUE(worldsSay(blue, "\"address\":\"red.example\",\"heartbeat\":"))
        << blue.log.constData();
    // The host is in, in each: one user of 50.
    EXPECT_TRUE(worldsSay(red, "\"slots\":50,\"users\":1")) << red.log.constData();

    // The page serves the list, and the script that shows it.
    ASSERT_TRUE(red.logSays("Floor page on http://127.0.0.1:"));
    const qsizetype at = red.log.indexOf("Floor page on http://127.0.0.1:") + 31;
    const quint16 pagePort = red.log.mid(at, red.log.indexOf('/', at) - at).toUShort();
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, pagePort);
    ASSERT_TRUE(page.waitForConnected(5000));
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(pagePort) + "\r\n";
    page.write("GET /worlds.json HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    QByteArray reply;
    ASSERT_TRUE(testing::pumpUntil([&] {
        reply += page.readAll();
        return page.state() == QAbstractSocket::UnconnectedState || reply.contains("\"blue\"");
    }));
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.constData();
    EXPECT_TRUE(reply.contains("\"name\":\"blue\"")) << reply.constData();
    QTcpSocket metrics;
    metrics.connectToHost(QHostAddress::LocalHost, pagePort);
    ASSERT_TRUE(metrics.waitForConnected(5000));
    metrics.write("GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    QByteArray counters;
    ASSERT_TRUE(testing::pumpUntil([&] {
        counters += metrics.readAll();
        return metrics.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_TRUE(counters.contains("\nzarvel_database_up 1\n")) << counters.constData();

    // Killed: its row stays until its heartbeat is 30 s old (aged here, rather than waited for).
    blue.process.kill();
    blue.process.waitForFinished(5000);
    {
        QByteArray error;
        const std::unique_ptr<db::Connection> c = db::Connection::open(database.conninfo(), &error);
        ASSERT_TRUE(c) << error.constData();
        const db::Result aged = c->exec("UPDATE zarvel_worlds SET heartbeat = heartbeat - "
                                        "interval '25 seconds' WHERE name = 'blue'");
        ASSERT_EQ(aged.affected, 1) << aged.error.constData();
        EXPECT_TRUE(worldsSay(red, "\"name\":\"blue\""));
        c->exec("UPDATE zarvel_worlds SET heartbeat = heartbeat - interval '6 seconds' "
                "WHERE name = 'blue'");
    }
    EXPECT_TRUE(worldsSay(red, "\"name\":\"blue\"", false)) << red.log.constData();

    // Stopped: gone at once.
    red.process.terminate();
    ASSERT_TRUE(red.process.waitForFinished(10000));
    QByteArray error;
    const std::unique_ptr<db::Connection> c = db::Connection::open(database.conninfo(), &error);
    ASSERT_TRUE(c) << error.constData();
    const db::Result left = c->exec("SELECT name FROM zarvel_worlds WHERE name = 'red'");
    EXPECT_TRUE(left.ok && left.rows.isEmpty()) << left.error.constData();
}

// Every file of every account, relative to the folder, with its bytes.
std::map<QString, QByteArray> accountFiles(const QString& folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder + QStringLiteral("/USERS"), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        files[QDir(folder).relativeFilePath(path)] = file.readAll();
    }
    return files;
}

// Accounts out of a folder into the database and back again come back byte for byte, file
// for file; a second run changes nothing and says what it skipped; BANS.TXT goes in too.
TEST(NetworkCommands, AccountsAndBansMoveBetweenAFolderAndTheDatabase) {
    const TestDatabase database;
    ASSERT_TRUE(database.available() || !TestDatabase::required())
        << database.missing().constData();
    if (!database.available()) {
        GTEST_SKIP() << database.missing().constData();
    }
    QTemporaryDir world;
    QTemporaryDir source;
    QTemporaryDir target;
    testing::writeFile(world.filePath(QStringLiteral("zarvel.ini")),
                       "[accounts]\nstore=postgresql\ndatabase=" + database.conninfo() + '\n');
    {
        SlotTable slots;
        ASSERT_TRUE(QDir(source.path()).mkdir(QStringLiteral("USERS")));
        AccountStore folder(source.path(), slots);
        folder.registerAccount("REGISTER \xC9lan p \xE9@x \xE9,\xFF,\x80 a b c d e \xA9");
        folder.registerAccount("REGISTER solo");
        folder.registerAccount("REGISTER two p e 3,5 a b c d e m");
        testing::writeFile(source.filePath(QStringLiteral("USERS/old/PASSWORD.TXT")), " plain ");
    }
    const QString server = QStringLiteral(ZARVEL_SERVER_BINARY);
    const auto run = [&](const QString& option, const QString& dir) {
        QStringList arguments{option};
        if (!dir.isEmpty()) {
            arguments << dir;
        }
        return testing::runProgram(server, arguments << QStringLiteral("--folder") << world.path());
    };
    const testing::ProgramRun imported = run(QStringLiteral("--import-accounts"), source.path());
    EXPECT_EQ(imported.status, 0) << imported.err.constData();
    EXPECT_TRUE(imported.out.endsWith(", 0 skipped\n")) << imported.out.constData();
    EXPECT_TRUE(imported.out.startsWith("imported 4 accounts from ")) << imported.out.constData();
    const testing::ProgramRun again = run(QStringLiteral("--import-accounts"), source.path());
    EXPECT_TRUE(again.out.contains("solo exists in the database: skipped"))
        << again.out.constData();
    EXPECT_TRUE(again.out.contains("imported 0 accounts from ")) << again.out.constData();

    const testing::ProgramRun exported = run(QStringLiteral("--export-accounts"), target.path());
    EXPECT_EQ(exported.status, 0) << exported.err.constData();
    EXPECT_EQ(accountFiles(target.path()), accountFiles(source.path()));
    const testing::ProgramRun twice = run(QStringLiteral("--export-accounts"), target.path());
    EXPECT_TRUE(twice.out.contains("exported 0 accounts to ")) << twice.out.constData();
    EXPECT_EQ(accountFiles(target.path()), accountFiles(source.path()));

    testing::writeFile(world.filePath(QStringLiteral("BANS.TXT")),
                       "name spoiler forever shouting\naddress 10.1.0.0/16 forever\n");
    const testing::ProgramRun bans = run(QStringLiteral("--import-bans"), QString());
    EXPECT_EQ(bans.out, "imported 2 bans from BANS.TXT, 0 skipped\n") << bans.err.constData();
    const testing::ProgramRun bansAgain = run(QStringLiteral("--import-bans"), QString());
    EXPECT_TRUE(bansAgain.out.endsWith("imported 0 bans from BANS.TXT, 2 skipped\n"))
        << bansAgain.out.constData();
}

// The operator's commands on a world whose accounts are in the database go there, never to
// USERS; --check-config says whether the database answers.
TEST(NetworkCommands, AccountCommandsAndTheCheckGoToTheDatabase) {
    const TestDatabase database;
    ASSERT_TRUE(database.available() || !TestDatabase::required())
        << database.missing().constData();
    if (!database.available()) {
        GTEST_SKIP() << database.missing().constData();
    }
    QTemporaryDir folder;
    const QString server = QStringLiteral(ZARVEL_SERVER_BINARY);
    const QString path = folder.path();
    ASSERT_EQ(
        testing::runProgram(server, {QStringLiteral("--init"), QStringLiteral("--folder"), path})
            .status,
        0);
    const QString ini = QDir(path).filePath(QStringLiteral("zarvel.ini"));
    QFile original(ini);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray settings = original.readAll();
    original.close();
    const auto useDatabase = [&](const QByteArray& conninfo) {
        testing::writeFile(ini, settings + "\n[accounts]\nstore=postgresql\ndatabase=" + conninfo +
                                    '\n');
    };
    useDatabase(database.conninfo());
    const QStringList usersBefore = QDir(path + QStringLiteral("/USERS")).entryList();

    const testing::ProgramRun unmade = testing::runProgram(
        server, {QStringLiteral("--check-config"), QStringLiteral("--folder"), path});
    EXPECT_EQ(unmade.status, 0) << unmade.out.constData();
    EXPECT_TRUE(unmade.out.contains("answers; its tables are made at the first start"))
        << unmade.out.constData();

    const testing::ProgramRun added = testing::runProgram(
        server,
        {QStringLiteral("--add-account"), QStringLiteral("Mira"), QStringLiteral("--folder"), path},
        "Plum\n");
    EXPECT_EQ(added.status, 0) << added.err.constData();
    const testing::ProgramRun listed = testing::runProgram(
        server, {QStringLiteral("--list-accounts"), QStringLiteral("--folder"), path});
    EXPECT_EQ(listed.out, "mira\n");
    EXPECT_EQ(QDir(path + QStringLiteral("/USERS")).entryList(), usersBefore);

    const testing::ProgramRun made = testing::runProgram(
        server, {QStringLiteral("--check-config"), QStringLiteral("--folder"), path});
    EXPECT_TRUE(made.out.contains("answers, its accounts of version 1")) << made.out.constData();

    useDatabase("host=" + QFile::encodeName(path) + " dbname=none password=hidden");
    const testing::ProgramRun unreachable = testing::runProgram(
        server, {QStringLiteral("--check-config"), QStringLiteral("--folder"), path});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_TRUE(unreachable.out.contains("cannot be reached: ")) << unreachable.out.constData();
    EXPECT_FALSE(unreachable.out.contains("hidden")) << unreachable.out.constData();
    const testing::ProgramRun refused = testing::runProgram(
        server, {QStringLiteral("--list-accounts"), QStringLiteral("--folder"), path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains("cannot be used")) << refused.err.constData();
}

} // namespace
} // namespace zarvel
