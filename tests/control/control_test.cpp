#include "avatar_status.h"
#include "control_server.h"
#include "loopback_client.h"
#include "messages.h"
#include "operator_commands.h"
#include "server_core.h"
#include "test_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvel::control {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;

struct Reply {
    QByteArray status; // the first line
    QByteArray body;   // the rest
};

// One command over the control socket, the way zarvel-ctl sends it.
Reply ask(const QString& socketPath, const QByteArray& line) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    QByteArray all;
    pumpUntil([&] { return socket.state() == QLocalSocket::ConnectedState; });
    socket.write(line + '\n');
    pumpUntil([&] {
        all += socket.readAll();
        return socket.state() == QLocalSocket::UnconnectedState;
    });
    all += socket.readAll();
    const qsizetype end = all.indexOf('\n');
    return {all.left(end), end < 0 ? QByteArray() : all.mid(end + 1)};
}

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A started server with its command set and control socket in a folder of its own, and the
// accounts guest and maija.
class World {
public:
    explicit World(const QString& folder)
        : core(testing::quietServerSettings(folder))
        , commands(core)
        , control(commands, core.operatorLog()) {
        core.addConnectionCheck(&commands,
                                [this](const QHostAddress& peer) { return commands.admits(peer); });
        core.addLoginCheck(&commands,
                           [this](const QByteArray& name) { return commands.barsLogin(name); });
        core.writeBanner();
        commands.readBans();
        control.listen(socketPath());
        core.startServer();
    }

    QString socketPath() const { return core.settings().folder + QStringLiteral("/zarvel.sock"); }
    Reply ask(const QByteArray& line) const { return control::ask(socketPath(), line); }
    quint16 port() { return core.connections().listenerPort(); }
    bool logged(const QByteArray& line) {
        for (const LineLog::Line& each : core.operatorLog().lines()) {
            if (each.text == line) {
                return true;
            }
        }
        return false;
    }

    // Connects and logs in; the client's frames are emptied afterwards.
    bool logIn(LoopbackClient& client, const QByteArray& name) {
        if (!client.connectTo(port())) {
            return false;
        }
        client.send("LOGIN " + name + " pw");
        const bool in = pumpUntil([&] { return logged(name + " Logged In"); });
        client.takeFrames();
        return in;
    }

    ServerCore core;
    OperatorCommands commands;
    ControlServer control;
};

class Control : public ::testing::Test {
protected:
    Control() {
        for (const char* name : {"guest", "maija"}) {
            const QString account = folder.path() + QStringLiteral("/USERS/") + QLatin1String(name);
            writeFile(account + QStringLiteral("/PASSWORD.TXT"), "pw");
            for (const char* file :
                 {"EMAIL.TXT", "PANTS.TXT", "SHIRT.TXT", "HEAD.TXT", "MESSENGER.TXT"}) {
                writeFile(account + QLatin1Char('/') + QLatin1String(file), "x");
            }
        }
        world = std::make_unique<World>(folder.path());
    }

    QByteArray bansFile() const {
        QFile file(folder.filePath(QStringLiteral("BANS.TXT")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir folder;
    std::unique_ptr<World> world;
};

TEST_F(Control, WhoListsEverySlotBeforeAndAfterLogin) {
    LoopbackClient client;
    ASSERT_TRUE(client.connectTo(world->port()));
    ASSERT_TRUE(pumpUntil([&] { return world->core.connections().isConnected(50); }));
    Reply reply = world->ask("who");
    ASSERT_EQ(reply.status, "OK");
    QList<QByteArray> lines = reply.body.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << reply.body.constData();
    EXPECT_TRUE(lines[0].startsWith("SLOT NAME"));
    EXPECT_EQ(lines[1].simplified().split(' ').mid(0, 5),
              (QList<QByteArray>{"50", "-", "127.0.0.1", "0", "0,2"}));

    client.send("LOGIN guest pw");
    ASSERT_TRUE(pumpUntil([&] { return world->logged("guest Logged In"); }));
    reply = world->ask("who");
    lines = reply.body.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1].simplified().split(' ').mid(0, 5),
              (QList<QByteArray>{"50", "guest", "127.0.0.1", "0", "2,0"}));

    reply = world->ask("who --json");
    ASSERT_EQ(reply.status, "OK");
    const QJsonArray rows = QJsonDocument::fromJson(reply.body).array();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows[0].toObject();
    EXPECT_EQ(row[QStringLiteral("slot")].toInt(), 50);
    EXPECT_EQ(row[QStringLiteral("name")].toString(), QStringLiteral("guest"));
    EXPECT_EQ(row[QStringLiteral("address")].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(row[QStringLiteral("x")].toInt(), 2);
    EXPECT_EQ(row[QStringLiteral("y")].toInt(), 0);
}

TEST_F(Control, StatusCountsWhatHappened) {
    LoopbackClient guest;
    ASSERT_TRUE(world->logIn(guest, "guest"));
    LoopbackClient wrong;
    ASSERT_TRUE(wrong.connectTo(world->port()));
    wrong.send("LOGIN maija nope");
    ASSERT_TRUE(wrong.waitForFrames(1));
    const Reply reply = world->ask("status");
    ASSERT_EQ(reply.status, "OK");
    for (const char* line :
         {"slots in use: 2 of 50", "users logged in: 1", "connections: 2", "logins: 1",
          "failed logins: 1", "packets in: 2", "refused connections: 0"}) {
        EXPECT_TRUE(reply.body.contains(QByteArray(line) + '\n')) << line << reply.body.constData();
    }
    EXPECT_TRUE(reply.body.startsWith("state: started"));
}

TEST_F(Control, KickRunsTheLeaveThatOthersSee) {
    LoopbackClient guest;
    LoopbackClient maija;
    ASSERT_TRUE(world->logIn(guest, "guest"));
    ASSERT_TRUE(world->logIn(maija, "maija"));
    const Reply reply = world->ask("kick Maija being rude");
    EXPECT_EQ(reply.status, "OK");
    EXPECT_TRUE(maija.waitForClose());
    // Whatever maija's arrival sent guest, the leave ends it: the notice, then the status.
    ASSERT_TRUE(pumpUntil([&] {
        return !guest.frames().empty() && guest.frames().back() == status::parked("maija");
    }));
    const std::vector<QByteArray> frames = guest.takeFrames();
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(frames[frames.size() - 2], messages::leaveNotice("maija"));
    EXPECT_TRUE(world->logged("Kicked maija (being rude) by control"));
    EXPECT_TRUE(pumpUntil([&] {
        return world->logged("maija on slot 49 from 127.0.0.1 was kicked by control (being rude)");
    }));

    // By slot, and the errors: nobody of that name, no such slot.
    EXPECT_EQ(world->ask("kick #50").status, "OK");
    EXPECT_TRUE(guest.waitForClose());
    EXPECT_EQ(world->ask("kick nobody").status, "FAILED no connected user nobody");
    EXPECT_EQ(world->ask("kick #7").status, "FAILED no connected user #7");
    EXPECT_EQ(world->ask("kick").status.left(6), "USAGE ");
}

TEST_F(Control, ABannedAddressIsClosedBeforeItTakesASlot) {
    LoopbackClient before;
    ASSERT_TRUE(world->logIn(before, "guest"));
    const Reply reply = world->ask("ban 127.0.0.0/8 12h flooding");
    EXPECT_EQ(reply.status, "OK");
    EXPECT_TRUE(reply.body.contains("kicked 1")) << reply.body.constData();
    EXPECT_TRUE(before.waitForClose());
    ASSERT_TRUE(pumpUntil([&] { return !world->core.connections().isConnected(50); }));

    const quint64 refused = world->core.stats().refusedConnections;
    QTcpSocket banned;
    banned.connectToHost(QHostAddress::LocalHost, world->port());
    ASSERT_TRUE(pumpUntil([&] { return world->core.stats().refusedConnections > refused; }));
    EXPECT_TRUE(pumpUntil([&] { return banned.state() == QAbstractSocket::UnconnectedState; }));
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        EXPECT_FALSE(world->core.connections().isConnected(slot)) << slot;
        EXPECT_EQ(world->core.slots()[slot].slotFree, kYes) << slot;
    }
    EXPECT_EQ(world->core.stats().refusedConnections, refused + 1);
    EXPECT_TRUE(world->logged("Refused connection from 127.0.0.1: banned"));
    EXPECT_TRUE(world->logged(
        "Banned 127.0.0.0/8 until " +
        world->commands.bans().current().front().until.toString(Qt::ISODate).toLatin1() +
        " (flooding) by control"));

    EXPECT_EQ(world->ask("unban 127.0.0.1/8").status, "OK"); // the same network
    EXPECT_TRUE(world->logged("Unbanned 127.0.0.0/8 by control"));
    LoopbackClient after;
    ASSERT_TRUE(world->logIn(after, "guest"));
    EXPECT_EQ(world->ask("unban 127.0.0.0/8").status, "FAILED no ban of 127.0.0.0/8");
}

TEST_F(Control, ABannedNameIsKickedAndItsLoginRefused) {
    LoopbackClient guest;
    LoopbackClient maija;
    ASSERT_TRUE(world->logIn(guest, "guest"));
    ASSERT_TRUE(world->logIn(maija, "maija"));
    EXPECT_EQ(world->ask("ban MAIJA").status, "OK");
    EXPECT_TRUE(maija.waitForClose());
    EXPECT_TRUE(guest.isConnected());
    EXPECT_TRUE(pumpUntil(
        [&] { return world->logged("maija on slot 49 from 127.0.0.1 was banned by control"); }));

    LoopbackClient again;
    ASSERT_TRUE(again.connectTo(world->port()));
    again.send("LOGIN maija pw");
    ASSERT_TRUE(again.waitForFrames(1));
    EXPECT_EQ(again.frames().front(), messages::loginRefusal());

    EXPECT_EQ(world->ask("unban maija").status, "OK");
    again.takeFrames();
    again.send("LOGIN maija pw");
    EXPECT_TRUE(pumpUntil([&] { return world->logged("maija Logged In"); }));
}

TEST_F(Control, BansOutliveARestartAndExpire) {
    ASSERT_EQ(world->ask("ban maija 30m spam").status, "OK");
    ASSERT_EQ(world->ask("ban 10.1.2.3 unpleasant").status, "OK");
    world.reset();
    world = std::make_unique<World>(folder.path());
    Reply reply = world->ask("bans");
    ASSERT_EQ(reply.status, "OK");
    const QList<QByteArray> lines = reply.body.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << reply.body.constData();
    EXPECT_TRUE(lines[0].startsWith("name maija 20")) << lines[0].constData();
    EXPECT_TRUE(lines[0].endsWith("Z spam"));
    EXPECT_EQ(lines[1], "address 10.1.2.3 forever unpleasant");

    // Half an hour and a minute later the name ban is over, and the next write drops it.
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(qint64{31} * 60);
    world->commands.bans().setClock([later] { return QDateTime(later); });
    EXPECT_EQ(world->ask("bans").body, "address 10.1.2.3 forever unpleasant\n");
    LoopbackClient maija;
    EXPECT_TRUE(world->logIn(maija, "maija"));
    EXPECT_TRUE(bansFile().contains("name maija"));
    ASSERT_EQ(world->ask("ban 10.9.9.9").status, "OK");
    EXPECT_FALSE(bansFile().contains("maija"));
    EXPECT_TRUE(bansFile().contains("\naddress 10.1.2.3 forever unpleasant\n"));
}

TEST_F(Control, AHandEditedBansFileCountsAfterReload) {
    writeFile(folder.filePath(QStringLiteral("BANS.TXT")),
              "# kept by hand\nname Maija forever said so\nthis is no ban\n\n"
              "address ::1 2001-01-01T00:00:00Z long over\n");
    const Reply reply = world->ask("reload");
    ASSERT_EQ(reply.status, "OK");
    EXPECT_TRUE(reply.body.startsWith("Reloaded by control: zarvel.ini (nothing changed)"));
    EXPECT_TRUE(reply.body.contains("BANS.TXT (1 bans)")) << reply.body.constData();
    EXPECT_TRUE(world->logged("BANS.TXT: line 3 is not a ban: this is no ban"));
    EXPECT_EQ(world->ask("bans").body, "name maija forever said so\n");
    LoopbackClient maija;
    ASSERT_TRUE(maija.connectTo(world->port()));
    maija.send("LOGIN maija pw");
    ASSERT_TRUE(maija.waitForFrames(1));
    EXPECT_EQ(maija.frames().front(), messages::loginRefusal());
}

TEST_F(Control, AReloadPutsChangedLimitsIntoEffect) {
    LoopbackClient first;
    LoopbackClient second;
    ASSERT_TRUE(first.connectTo(world->port()));
    ASSERT_TRUE(second.connectTo(world->port()));
    first.close();
    second.close();
    ASSERT_TRUE(pumpUntil([&] {
        return world->core.slots()[49].slotFree == kYes && world->core.slots()[50].slotFree == kYes;
    }));

    writeFile(folder.filePath(QStringLiteral("zarvel.ini")),
              "[bot]\nenabled=false\n[limits]\nper_address=1\nexempt=\n[control]\n"
              "socket=elsewhere.sock\n");
    const Reply reply = world->ask("reload");
    EXPECT_TRUE(reply.body.startsWith(
        "Reloaded by control: zarvel.ini (changed bot/enabled, control/socket, "
        "limits/exempt, limits/per_address)"))
        << reply.body.constData();
    EXPECT_EQ(world->core.settings().limits.perAddress, 1);
    EXPECT_EQ(world->core.settings().controlSocket, QStringLiteral("zarvel.sock"));

    // One connection from this address now, where two were let in before.
    const quint64 refused = world->core.stats().refusedConnections;
    LoopbackClient kept;
    ASSERT_TRUE(kept.connectTo(world->port()));
    QTcpSocket over;
    over.connectToHost(QHostAddress::LocalHost, world->port());
    EXPECT_TRUE(pumpUntil([&] { return world->core.stats().refusedConnections == refused + 1; }));
    EXPECT_EQ(world->ask("status").status, "OK"); // the socket stays where it was
}

TEST_F(Control, BadBanTargetsAndDurationsAreUsageErrors) {
    for (const char* line : {"ban 10.0.0.0/33", "ban 1.2.3.4/x", "ban maija/8", "ban ::1/129"}) {
        EXPECT_EQ(world->ask(line).status.left(6), "USAGE ") << line;
    }
    // A word that is no duration starts the reason.
    ASSERT_EQ(world->ask("ban maija 5x rude").status, "OK");
    EXPECT_EQ(world->ask("bans").body, "name maija forever 5x rude\n");
}

TEST_F(Control, TheSocketIsPrivateOneServerHoldsItAndItGoesAtClose) {
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(world->socketPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // A second server on the same folder keeps off a live socket, and says so.
    World second(folder.path());
    EXPECT_FALSE(second.control.isListening());
    EXPECT_TRUE(second.logged("The control socket " + QFile::encodeName(world->socketPath()) +
                              " belongs to another running server: running without control"));
    EXPECT_EQ(world->ask("status").status, "OK");

    world->control.close();
    EXPECT_FALSE(QFileInfo::exists(world->socketPath()));
}

TEST_F(Control, AStaleSocketIsReplaced) {
    world.reset();
    // What a crash leaves: a socket file nobody listens on.
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("zarvel.sock")));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(QFile::decodeName(path)));
    world = std::make_unique<World>(folder.path());
    EXPECT_TRUE(world->control.isListening());
    EXPECT_EQ(world->ask("status").status, "OK");
}

TEST_F(Control, ATooLongPathLeavesTheServerRunningWithoutControl) {
    ControlServer extra(world->commands, world->core.operatorLog());
    const QString path = folder.path() + QLatin1Char('/') + QString(120, QLatin1Char('s'));
    EXPECT_FALSE(extra.listen(path));
    EXPECT_TRUE(
        world->core.operatorLog().lines().back().text.contains("is too long for a Unix socket"));
    EXPECT_TRUE(world->core.isStarted());
}

TEST_F(Control, FollowingTheLogKeepsOtherClientsServed) {
    QLocalSocket follower;
    follower.connectToServer(world->socketPath());
    ASSERT_TRUE(pumpUntil([&] { return follower.state() == QLocalSocket::ConnectedState; }));
    follower.write("log --follow\n");
    QByteArray followed;
    ASSERT_TRUE(pumpUntil([&] {
        followed += follower.readAll();
        return followed == "OK\n";
    }));
    EXPECT_EQ(world->ask("status").status, "OK"); // a second client meanwhile
    world->core.logLine("first while following");
    world->core.logLine("second\tone");
    ASSERT_TRUE(pumpUntil([&] {
        followed += follower.readAll();
        return followed.endsWith("second\\x09one\n");
    }));
    EXPECT_EQ(followed, "OK\nfirst while following\nsecond\\x09one\n");
    EXPECT_EQ(follower.state(), QLocalSocket::ConnectedState);
}

TEST_F(Control, LogGivesTheLastLines) {
    world->core.logLine("one");
    world->core.logLine("two");
    EXPECT_EQ(world->ask("log 2").body, "one\ntwo\n");
    EXPECT_TRUE(world->ask("log").body.startsWith("<< Zarvel >>\n"));
}

TEST(BanTargets, NamesAddressesAndNetworksAreToldApart) {
    struct Case {
        const char* text;
        std::optional<Ban::Kind> kind; // nothing: not a target
        const char* target;
    };
    for (const Case& c : std::vector<Case>{
             {"Maija", Ban::Kind::Name, "maija"},
             {"10.1", Ban::Kind::Name, "10.1"}, // too few parts for an address
             {"10.1.2.3", Ban::Kind::Address, "10.1.2.3"},
             {"10.1.2.3/16", Ban::Kind::Address, "10.1.0.0/16"}, // the network, not the host
             {"10.1.2.3/32", Ban::Kind::Address, "10.1.2.3"},
             {"2001:db8::1/32", Ban::Kind::Address, "2001:db8::/32"},
             {"::1", Ban::Kind::Address, "::1"},
             {"10.1.2.3/33", std::nullopt, ""},
             {"10.1.2.300", std::nullopt, ""},
             {"maija/8", std::nullopt, ""},
             {"", std::nullopt, ""},
         }) {
        const std::optional<Ban> ban = parseTarget(c.text);
        ASSERT_EQ(ban.has_value(), c.kind.has_value()) << c.text;
        if (ban) {
            EXPECT_EQ(ban->kind, *c.kind) << c.text;
            EXPECT_EQ(ban->target, c.target) << c.text;
        }
    }
    const std::optional<Ban> network = parseTarget("10.1.0.0/16");
    EXPECT_TRUE(network->covers(QHostAddress(QStringLiteral("10.1.255.7"))));
    EXPECT_FALSE(network->covers(QHostAddress(QStringLiteral("10.2.0.1"))));
}

TEST(BanTargets, DurationsAndTheirReading) {
    EXPECT_EQ(parseDuration("30m"), 1800);
    EXPECT_EQ(parseDuration("12h"), 43200);
    EXPECT_EQ(parseDuration("7d"), 604800);
    for (const char* bad : {"", "m", "0m", "-1h", "5x", "1.5h", "h5", "99999999d"}) {
        EXPECT_FALSE(parseDuration(bad)) << bad;
    }
    EXPECT_EQ(formatDuration(59999), "59s");
    EXPECT_EQ(formatDuration(65000), "1m05s");
    EXPECT_EQ(formatDuration(qint64{2} * 3600000 + 180000), "2h03m");
    EXPECT_EQ(formatDuration(qint64{4} * 86400000 + 7200000), "4d02h");
}

struct CtlRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// zarvel-ctl against the server of this process, whose event loop runs meanwhile.
CtlRun runCtl(const QStringList& arguments) {
    QProcess ctl;
    ctl.start(QStringLiteral(ZARVEL_CTL_BINARY), arguments);
    CtlRun run;
    pumpUntil([&] {
        run.out += ctl.readAllStandardOutput();
        run.err += ctl.readAllStandardError();
        return ctl.state() == QProcess::NotRunning;
    });
    run.out += ctl.readAllStandardOutput();
    run.err += ctl.readAllStandardError();
    run.status = ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
    return run;
}

TEST_F(Control, CtlExitStatusesTellWhatHappened) {
    const QString dir = folder.path();
    const CtlRun status = runCtl({QStringLiteral("--folder"), dir, QStringLiteral("status")});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(status.out.startsWith("state: started")) << status.out.constData();

    const CtlRun unknownUser = runCtl({QStringLiteral("--socket"), world->socketPath(),
                                       QStringLiteral("kick"), QStringLiteral("nobody")});
    EXPECT_EQ(unknownUser.status, 1);
    EXPECT_EQ(unknownUser.err, "zarvel-ctl: no connected user nobody\n");

    for (const QStringList& bad :
         {QStringList{}, QStringList{QStringLiteral("--folder")},
          QStringList{QStringLiteral("frobnicate")}, QStringList{QStringLiteral("kick")},
          QStringList{QStringLiteral("--bogus"), QStringLiteral("status")},
          QStringList{QStringLiteral("log"), QStringLiteral("many")}}) {
        EXPECT_EQ(runCtl(QStringList{QStringLiteral("--folder"), dir} + bad).status, 2)
            << bad.join(QLatin1Char(' ')).toStdString();
    }

    world.reset(); // no server any more
    const CtlRun unreachable = runCtl({QStringLiteral("--folder"), dir, QStringLiteral("status")});
    EXPECT_EQ(unreachable.status, 3);
    EXPECT_TRUE(unreachable.err.startsWith("zarvel-ctl: cannot reach the server at "));
}

} // namespace
} // namespace zarvel::control
