/*
 * Tests the control socket, the operator commands, the bans and the reloads against a server that
 * runs inside the test process, with game clients on TCP and control clients on a Unix socket.
 * Server and clients share one event loop, so a test waits by giving pumpUntil() a condition; a
 * blocking wait would keep the server from answering. World joins a ServerCore to its commands and
 * its control socket, and the Control fixture keeps one World and the folder it runs in. A test
 * acts through ask() or a client and then looks at the reply, the operator log or the counters.
 * The last tests run the zarvel-ctl program itself, first against this server and then against a
 * bare socket that refuses it.
 */
#include "avatar_status.h"
#include "child_process.h"
#include "control_server.h"
#include "loopback_client.h"
#include "messages.h"
#include "operator_commands.h"
#include "server_core.h"
#include "test_files.h"
#include "test_settings.h"
#include "virtual_time.h"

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

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zarvel::control {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;
using testing::writeFile;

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
    // The server closes the connection after its answer, so the closed state marks the end of the
    // reply. Reading on each pass collects an answer that comes in parts, and the read after the
    // loop takes what arrived together with the close.
    pumpUntil([&] {
        all += socket.readAll();
        return socket.state() == QLocalSocket::UnconnectedState;
    });
    all += socket.readAll();
    const qsizetype end = all.indexOf('\n');
    return {all.left(end), end < 0 ? QByteArray() : all.mid(end + 1)};
}

// A started server with its command set and control socket in a folder of its own, and the
// accounts guest and maija.
class World {
public:
    explicit World(const QString& folder)
        : World(testing::quietServerSettings(folder)) {}
    explicit World(const Settings& settings,
                   std::chrono::milliseconds lineDeadline = ControlServer::kLineDeadline)
        : core(settings)
        , commands(core)
        , control(commands, core.operatorLog(), lineDeadline) {
        // The checks are registered and the ban file is read before startServer(), so the first
        // connection already meets the bans. An address is judged when its connection comes in, a
        // name only when it logs in.
        core.addConnectionCheck(&commands,
                                [this](const QHostAddress& peer) { return commands.admits(peer); });
        core.addLoginCheck(&commands,
                           [this](const QByteArray& name) { return commands.barsLogin(name); });
        core.writeBanner();
        commands.readBans();
        // The result is not looked at: a World whose socket path is taken still starts its server,
        // and TheSocketIsPrivateOneServerHoldsItAndItGoesAtClose builds one in that state.
        control.listen(socketPath());
        core.startServer();
    }

    QString socketPath() const { return core.settings().folder + QStringLiteral("/zarvel.sock"); }
    // The namespace is spelled out because this member hides the free function of the same name.
    Reply ask(const QByteArray& line) const { return control::ask(socketPath(), line); }
    quint16 port() { return core.connections().listenerPort(); }
    // Compares whole lines and searches the entire log of this World, so it tells that something
    // has happened at some time, not that it happened just now.
    bool logged(const QByteArray& line) {
        for (const LineLog::Line& each : core.operatorLog().lines()) {
            if (each.text == line) {
                return true;
            }
        }
        return false;
    }

    // The slot of the server's own bot, 0 while it has none.
    Slot botSlot() {
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            if (core.connections().isConnected(slot) && core.connections().isBotConnection(slot)) {
                return slot;
            }
        }
        return 0;
    }

    // Connects and logs in; the client's frames are emptied afterwards.
    bool logIn(LoopbackClient& client, const QByteArray& name) {
        if (!client.connectTo(port())) {
            return false;
        }
        // The password is the one that the Control constructor writes for both accounts.
        client.send("LOGIN " + name + " pw");
        const bool in = pumpUntil([&] { return logged(name + " Logged In"); });
        client.takeFrames();
        return in;
    }

    // Declared in the order in which they need each other: the commands work on the core, and the
    // control socket on the commands and on the core's log. Destruction goes the other way round,
    // so the socket goes first and the core last.
    ServerCore core;
    OperatorCommands commands;
    ControlServer control;
};

class Control : public ::testing::Test {
protected:
    Control() {
        // The accounts are on disk before the World is made, so they are there when its server
        // starts.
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

    // The same folder with a server whose bot comes in (with its account) or whose control
    // socket gives a client only lineDeadline for its line.
    void restart(bool bot, std::chrono::milliseconds lineDeadline = ControlServer::kLineDeadline) {
        // The old World has to be gone before the new one is built. Otherwise both would exist for
        // a moment, and the new one would find the control socket in use and run without it.
        world.reset();
        Settings settings = testing::quietServerSettings(folder.path());
        settings.botEnabled = bot;
        const QString account = folder.path() + QStringLiteral("/USERS/vexari");
        // The bot's account gets the password from the settings, so its login succeeds until a
        // test changes one of the two.
        writeFile(account + QStringLiteral("/PASSWORD.TXT"), settings.botPassword);
        world = std::make_unique<World>(settings, lineDeadline);
    }

    // A missing file reads as empty. A test that expects some text to be gone should therefore
    // first check that it was there, as BansOutliveARestartAndExpire does.
    QByteArray bansFile() const {
        QFile file(folder.filePath(QStringLiteral("BANS.TXT")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared before world, so that the folder is removed only after the server that uses it is
    // gone.
    QTemporaryDir folder;
    std::unique_ptr<World> world;
};

TEST_F(Control, WhoListsEverySlotBeforeAndAfterLogin) {
    LoopbackClient client;
    ASSERT_TRUE(client.connectTo(world->port()));
    // Slots are given from the top: the first client gets slot 50 and the second 49. Several tests
    // below count on these numbers.
    ASSERT_TRUE(pumpUntil([&] { return world->core.connections().isConnected(50); }));
    Reply reply = world->ask("who");
    ASSERT_EQ(reply.status, "OK");
    QList<QByteArray> lines = reply.body.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << reply.body.constData();
    EXPECT_TRUE(lines[0].startsWith("SLOT NAME"));
    // The columns are padded with spaces, which simplified() brings down to one before the split.
    // A client that has not logged in shows a dash for its name and stands at 0,2; the login moves
    // it to 2,0.
    EXPECT_EQ(lines[1].simplified().split(' ').mid(0, 5),
              (QList<QByteArray>{"50", "-", "127.0.0.1", "0", "0,2"}));

    client.send("LOGIN guest pw");
    ASSERT_TRUE(pumpUntil([&] { return world->logged("guest Logged In"); }));
    reply = world->ask("who");
    lines = reply.body.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1].simplified().split(' ').mid(0, 5),
              (QList<QByteArray>{"50", "guest", "127.0.0.1", "0", "2,0"}));
    EXPECT_TRUE(lines[0].endsWith(" VIA"));
    EXPECT_TRUE(lines[1].endsWith(" tcp"));

    reply = world->ask("who --json");
    ASSERT_EQ(reply.status, "OK");
    const QJsonArray rows = QJsonDocument::fromJson(reply.body).array();
    // The JSON form has no heading, so one client gives one element, where the table form has two
    // lines. The position 2,0 of the table appears here as separate x and y numbers.
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows[0].toObject();
    EXPECT_EQ(row[QStringLiteral("slot")].toInt(), 50);
    EXPECT_EQ(row[QStringLiteral("name")].toString(), QStringLiteral("guest"));
    EXPECT_EQ(row[QStringLiteral("address")].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(row[QStringLiteral("x")].toInt(), 2);
    EXPECT_EQ(row[QStringLiteral("y")].toInt(), 0);
    EXPECT_EQ(row[QStringLiteral("transport")].toString(), QStringLiteral("tcp"));
}

TEST_F(Control, StatusCountsWhatHappened) {
    LoopbackClient guest;
    ASSERT_TRUE(world->logIn(guest, "guest"));
    LoopbackClient wrong;
    ASSERT_TRUE(wrong.connectTo(world->port()));
    wrong.send("LOGIN maija nope");
    // Waiting for the answer to the wrong password makes sure that the server has handled that
    // login before status is asked.
    ASSERT_TRUE(wrong.waitForFrames(1));
    const Reply reply = world->ask("status");
    ASSERT_EQ(reply.status, "OK");
    // One client is logged in and one was refused its login but stays connected: two slots and two
    // connections, one login and one failure. The two packets are the two LOGIN lines. The control
    // client that asks is not among the connections.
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
    // The account is maija; the capital letter shows that kick finds a name whatever its case.
    const Reply reply = world->ask("kick Maija being rude");
    EXPECT_EQ(reply.status, "OK");
    EXPECT_TRUE(maija.waitForClose());
    // Whatever maija's arrival sent guest, the leave ends it: the notice, then the status.
    ASSERT_TRUE(pumpUntil([&] {
        // The status frame is the last one of a leave, so once it is at the back the notice is in
        // as well, directly before it.
        return !guest.frames().empty() && guest.frames().back() == status::parked("maija");
    }));
    const std::vector<QByteArray> frames = guest.takeFrames();
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(frames[frames.size() - 2], messages::leaveNotice("maija"));
    EXPECT_TRUE(pumpUntil([&] {
        return world->logged("maija on slot 49 from 127.0.0.1 was kicked by control (being rude)");
    }));
    // Once: the end of the stay is the kick's one line.
    const auto& lines = world->core.operatorLog().lines();
    // Lower case is used for the search so that a second line about the kick would be found
    // however it were written.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const LineLog::Line& line) { return line.text.toLower().contains("kicked"); }),
              1);

    // By slot, and the errors: nobody of that name, no such slot.
    EXPECT_EQ(world->ask("kick #50").status, "OK");
    EXPECT_TRUE(guest.waitForClose());
    EXPECT_EQ(world->ask("kick nobody").status, "FAILED no connected user nobody");
    EXPECT_EQ(world->ask("kick #7").status, "FAILED no connected user #7");
    // Six characters cover the word USAGE and its space; the wording after it is checked with the
    // command table.
    EXPECT_EQ(world->ask("kick").status.left(6), "USAGE ");
}

TEST_F(Control, ABannedAddressIsClosedBeforeItTakesASlot) {
    LoopbackClient before;
    ASSERT_TRUE(world->logIn(before, "guest"));
    const Reply reply = world->ask("ban 127.0.0.0/8 12h flooding");
    EXPECT_EQ(reply.status, "OK");
    EXPECT_TRUE(reply.body.contains("kicked 1")) << reply.body.constData();
    EXPECT_TRUE(before.waitForClose());
    // guest's slot must be free before the next client comes, or the loop below could not tell a
    // slot taken by the banned client from one not yet given back.
    ASSERT_TRUE(pumpUntil([&] { return !world->core.connections().isConnected(50); }));

    const quint64 refused = world->core.stats().refusedConnections;
    QTcpSocket banned;
    banned.connectToHost(QHostAddress::LocalHost, world->port());
    // The system completes a TCP connection before the server looks at it, so a banned client may
    // see itself connected for a moment. The counter of refused connections shows the server's
    // decision.
    ASSERT_TRUE(pumpUntil([&] { return world->core.stats().refusedConnections > refused; }));
    EXPECT_TRUE(pumpUntil([&] { return banned.state() == QAbstractSocket::UnconnectedState; }));
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        EXPECT_FALSE(world->core.connections().isConnected(slot)) << slot;
        EXPECT_TRUE(world->core.slots()[slot].slotFree) << slot;
    }
    EXPECT_EQ(world->core.stats().refusedConnections, refused + 1);
    EXPECT_TRUE(world->logged("Refused connection from 127.0.0.1: banned"));
    // The end of the ban depends on when the test runs, so the expected line takes it from the ban
    // list itself.
    EXPECT_TRUE(world->logged(
        "Banned 127.0.0.0/8 until " +
        world->commands.bans().current().front().until.toString(Qt::ISODate).toLatin1() +
        " (flooding) by control"));

    EXPECT_EQ(world->ask("unban 127.0.0.1/8").status, "OK"); // the same network
    EXPECT_TRUE(world->logged("Unbanned 127.0.0.0/8 by control"));
    LoopbackClient after;
    ASSERT_TRUE(world->logIn(after, "guest"));
    // The ban is already lifted, so a second unban finds nothing and fails.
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
    // The ban's own line and the end of maija's stay; no third line for the kick.
    EXPECT_TRUE(world->logged("Banned maija forever by control"));
    std::vector<QByteArray> told;
    for (const LineLog::Line& line : world->core.operatorLog().lines()) {
        if (line.text.contains("maija")) {
            told.push_back(line.text);
        }
    }
    // Comparing the whole list also fixes the order: the ban is logged first, and the end of the
    // stay comes when the connection closes.
    EXPECT_EQ(told,
              (std::vector<QByteArray>{"maija Logged In", "Banned maija forever by control",
                                       "maija on slot 49 from 127.0.0.1 was banned by control"}));

    // The address is not banned, so the connection is let in, and the refusal comes as the answer
    // to LOGIN.
    LoopbackClient again;
    ASSERT_TRUE(again.connectTo(world->port()));
    again.send("LOGIN maija pw");
    ASSERT_TRUE(again.waitForFrames(1));
    EXPECT_EQ(again.frames().front(), messages::loginRefusal());

    EXPECT_EQ(world->ask("unban maija").status, "OK");
    // Empties the refusal out of the client's frames before the next attempt.
    again.takeFrames();
    again.send("LOGIN maija pw");
    EXPECT_TRUE(pumpUntil([&] { return world->logged("maija Logged In"); }));
}

TEST_F(Control, BansOutliveARestartAndExpire) {
    ASSERT_EQ(world->ask("ban maija 30m spam").status, "OK");
    ASSERT_EQ(world->ask("ban 10.1.2.3 unpleasant").status, "OK");
    // The first World has to give up the control socket before the second is built in the same
    // folder. What the second knows of the bans it can have only from the file.
    world.reset();
    world = std::make_unique<World>(folder.path());
    Reply reply = world->ask("bans");
    ASSERT_EQ(reply.status, "OK");
    const QList<QByteArray> lines = reply.body.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << reply.body.constData();
    // The end of a timed ban is written as a UTC time that depends on the clock, so the test
    // compares just the start of the year and the closing Z.
    EXPECT_TRUE(lines[0].startsWith("name maija 20")) << lines[0].constData();
    EXPECT_TRUE(lines[0].endsWith("Z spam"));
    // "unpleasant" does not look like a duration, so it was taken as the reason, and the ban has
    // no end.
    EXPECT_EQ(lines[1], "address 10.1.2.3 forever unpleasant");

    // Half an hour and a minute later the name ban is over, and the next write drops it.
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(qint64{31} * 60);
    // The list judges an end by its own clock at the moment it is asked, so moving that clock by
    // 31 minutes ends a ban of 30 without any waiting.
    world->commands.bans().setClock([later] { return QDateTime(later); });
    EXPECT_EQ(world->ask("bans").body, "address 10.1.2.3 forever unpleasant\n");
    LoopbackClient maija;
    EXPECT_TRUE(world->logIn(maija, "maija"));
    EXPECT_TRUE(bansFile().contains("name maija"));
    // This ban has nothing to do with maija; it is here to make the list write its file again.
    ASSERT_EQ(world->ask("ban 10.9.9.9").status, "OK");
    EXPECT_FALSE(bansFile().contains("maija"));
    EXPECT_TRUE(bansFile().contains("\naddress 10.1.2.3 forever unpleasant\n"));
}

TEST_F(Control, AHandEditedBansFileCountsAfterReload) {
    // One of the five lines counts as a ban. The first is a comment, the third is reported with
    // its number, the fourth is blank, and the ban of ::1 ended in 2001.
    writeFile(folder.filePath(QStringLiteral("BANS.TXT")),
              "# kept by hand\nname Maija forever said so\nthis is no ban\n\n"
              "address ::1 2001-01-01T00:00:00Z long over\n");
    const Reply reply = world->ask("reload");
    // A bad line in BANS.TXT is logged but does not fail the reload, unlike a bad value in
    // zarvel.ini.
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
    // Both connections have to be gone before the limit falls to 1, so that the client called kept
    // is the only one from this address when the next tries.
    ASSERT_TRUE(pumpUntil(
        [&] { return world->core.slots()[49].slotFree && world->core.slots()[50].slotFree; }));

    writeFile(folder.filePath(QStringLiteral("zarvel.ini")),
              "[bot]\nenabled=false\n[limits]\nper_address=1\nexempt=\n[control]\n"
              "socket=elsewhere.sock\n");
    const Reply reply = world->ask("reload");
    // The changed settings are named in alphabetical order, as section and key.
    EXPECT_TRUE(reply.body.startsWith(
        "Reloaded by control: zarvel.ini (changed bot/enabled, control/socket, "
        "limits/exempt, limits/per_address)"))
        << reply.body.constData();
    EXPECT_EQ(world->core.settings().limits.perAddress, 1);
    // The new socket path is reported as changed, but the value in force stays what it was,
    // because a reload does not move a socket that is open.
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

// A bad value at reload keeps the value in force and says so in one line; a file that cannot
// be used changes nothing, the bot's account included. Either fails the reload, so that whoever
// asked for it hears of it.
TEST_F(Control, AReloadKeepsTheValuesInForceForWhatItCannotUse) {
    const QString ini = folder.filePath(QStringLiteral("zarvel.ini"));
    const QByteArray bot = "[bot]\nname=Lumi\npassword=secret\nenabled=false\n";
    writeFile(ini, bot + "[limits]\nper_address=3\nexempt=\n");
    ASSERT_EQ(world->ask("reload").status, "OK");
    ASSERT_EQ(world->core.settings().limits.perAddress, 3);
    // The bot's new name reaches the running server's context as well, not just the settings.
    EXPECT_EQ(world->core.context().hostName, "Lumi");

    writeFile(ini, bot + "[limits]\nper_address=abc\nexempt=\n");
    const QByteArray kept = "zarvel.ini line 6: [limits] per_address=abc is not a whole number "
                            "from 0 to 1000; 3 stays in force";
    Reply reply = world->ask("reload");
    EXPECT_EQ(reply.status, "FAILED " + kept);
    EXPECT_TRUE(reply.body.startsWith("Reloaded by control: zarvel.ini (nothing changed)"))
        << reply.body.constData();
    EXPECT_TRUE(world->logged(kept));

    // The length is given because the text holds a zero byte, at which a plain string would end:
    // two bytes, the zero, seven letters and a line break make 11.
    const QByteArray garbage("\xFF\xFE\0garbage\n", 11);
    for (const QByteArray& content : {QByteArray(), garbage}) {
        // Shown in hexadecimal, since these bytes cannot be printed as text.
        SCOPED_TRACE(content.toHex().constData());
        writeFile(ini, content);
        reply = world->ask("reload");
        EXPECT_TRUE(reply.status.startsWith("FAILED Reloaded by control: zarvel.ini (not used: "))
            << reply.status.constData();
        EXPECT_EQ(world->core.settings().limits.perAddress, 3);
        EXPECT_EQ(world->core.settings().botName, "Lumi");
        EXPECT_EQ(world->core.settings().botPassword, "secret");
    }

    // Three connections from this address, and the fourth is refused.
    LoopbackClient clients[3];
    // The value 3 from the first reload still counts after three reloads that could not use their
    // file or value.
    for (LoopbackClient& client : clients) {
        ASSERT_TRUE(client.connectTo(world->port()));
    }
    const quint64 refused = world->core.stats().refusedConnections;
    QTcpSocket over;
    over.connectToHost(QHostAddress::LocalHost, world->port());
    EXPECT_TRUE(pumpUntil([&] { return world->core.stats().refusedConnections == refused + 1; }));
}

// A zarvel.ini cut short after [server] would put the bot's password back to its default: the
// reload keeps what the file lacks and fails, and status tells the bot as the server sees it.
TEST_F(Control, ACutShortFileKeepsTheBotAndStatusSaysWhetherItIsLoggedIn) {
    restart(true);
    const auto botState = [&] {
        // "\nbot: " is six characters long, so the value starts at at + 6. The search for its end
        // begins at at + 1, to pass the line break that was just found, and the difference less 6
        // is the value's length.
        const QByteArray body = world->ask("status").body;
        const qsizetype at = body.indexOf("\nbot: ");
        return body.mid(at + 6, body.indexOf('\n', at + 1) - at - 6);
    };
    ASSERT_TRUE(pumpUntil([&] { return world->logged("Vexari Logged In"); }));
    EXPECT_EQ(botState(), "logged in, language fi");

    const QString ini = folder.filePath(QStringLiteral("zarvel.ini"));
    const QString password = folder.filePath(QStringLiteral("USERS/vexari/PASSWORD.TXT"));
    // The account and zarvel.ini get the same new password. The bot's next login therefore
    // succeeds only if the shortened file does not put the setting back.
    writeFile(password, "s3cret");
    // Five keys in all: port, name, password, per_address and listen. The shortened file below
    // keeps port alone, which is the "first 1 of the 5 keys" in the message.
    writeFile(ini, "[server]\nport=91\n[bot]\nname=Vexari\npassword=s3cret\n[limits]\n"
                   "per_address=10\n[web]\nlisten=\n");
    ASSERT_EQ(world->ask("reload").status, "OK");
    ASSERT_EQ(world->core.settings().botPassword, "s3cret");

    writeFile(ini, "[server]\nport=91\n");
    const Reply reply = world->ask("reload");
    EXPECT_TRUE(reply.status.startsWith("FAILED zarvel.ini looks cut short: it holds the first 1 "
                                        "of the 5 keys"))
        << reply.status.constData();
    EXPECT_EQ(world->core.settings().botPassword, "s3cret");
    EXPECT_EQ(world->core.settings().botName, "Vexari");
    // A running bot is not logged in again by a reload, so a stop and a start are needed to try
    // the password that was kept.
    EXPECT_EQ(world->ask("stop").status, "OK");
    EXPECT_EQ(world->ask("start").status, "OK");
    ASSERT_TRUE(pumpUntil([&] { return botState() == "logged in, language fi"; }));

    // A password the account does not have: connected, and not in the world.
    writeFile(password, "other");
    // Taken before the restart, so that the wait below is for this login's failure and not for an
    // earlier one.
    const quint64 failed = world->core.stats().failedLogins;
    EXPECT_EQ(world->ask("stop").status, "OK");
    EXPECT_EQ(botState(), "not connected, language fi");
    EXPECT_EQ(world->ask("start").status, "OK");
    ASSERT_TRUE(pumpUntil([&] { return world->core.stats().failedLogins > failed; }));
    EXPECT_EQ(botState(), "connected, not logged in, language fi");
}

TEST_F(Control, BadBanTargetsAndDurationsAreUsageErrors) {
    // The prefixes 33 and 129 are one more than IPv4's 32 bits and IPv6's 128, a name cannot have
    // a prefix, and 3653d is past the ten years.
    for (const char* line :
         {"ban 10.0.0.0/33", "ban 1.2.3.4/x", "ban maija/8", "ban ::1/129", "ban bo 5x",
          "ban bo 30 spamming", "ban bo -5m", "ban bo 0m", "ban 10.1.2.3 3653d"}) {
        EXPECT_EQ(world->ask(line).status.left(6), "USAGE ") << line;
    }
    EXPECT_EQ(world->ask("bans").body, ""); // none of them banned anything
    EXPECT_TRUE(world->ask("ban bo 5x")
                    .status.endsWith("a duration is N followed by s, m, h, d or w (N from 1, at "
                                     "most ten years), or forever"));

    // Without a duration, or with forever, a ban holds until lifted, and the answer says so.
    EXPECT_EQ(world->ask("ban maija rude").body, "banned maija forever, kicked 0\n");
    EXPECT_TRUE(world->logged("Banned maija forever (rude) by control"));
    EXPECT_EQ(world->ask("ban bo forever").body, "banned bo forever, kicked 0\n");
    const Reply timed = world->ask("ban 10.1.2.3 90s");
    EXPECT_TRUE(timed.body.startsWith("banned 10.1.2.3 until 20")) << timed.body.constData();
    const QList<Ban> bans = world->commands.bans().current();
    ASSERT_EQ(bans.size(), 3);
    // The five seconds allow for the time that passes between the command and this check.
    EXPECT_NEAR(world->commands.bans().now().secsTo(bans[2].until), 90, 5);
    // The list keeps the order in which the bans were made, so maija comes first and the timed
    // address third.
    EXPECT_EQ(bans[0].line(), "name maija forever rude");
}

// A client from a loopback address of its own.
bool connectFrom(QTcpSocket& socket, const char* source, quint16 port) {
    if (!socket.bind(QHostAddress(QString::fromLatin1(source)), 0)) {
        return false;
    }
    socket.connectToHost(QHostAddress::LocalHost, port);
    return pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
}

TEST_F(Control, AMappedAddressIsBannedAsItsIPv4Address) {
    QTcpSocket banned;
    QTcpSocket neighbour;
    ASSERT_TRUE(connectFrom(banned, "127.0.9.1", world->port()));
    ASSERT_TRUE(connectFrom(neighbour, "127.0.9.2", world->port()));
    // A client counts as connected before the server has accepted it. Without this wait the ban
    // could come too early and find no connection to kick.
    ASSERT_TRUE(pumpUntil([&] {
        return world->logged("New Connection From 127.0.9.1") &&
               world->logged("New Connection From 127.0.9.2");
    }));

    const Reply reply = world->ask("ban ::ffff:127.0.9.1 flooding");
    EXPECT_EQ(reply.body, "banned 127.0.9.1 forever, kicked 1\n");
    EXPECT_TRUE(pumpUntil([&] { return banned.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(neighbour.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(world->ask("bans").body, "address 127.0.9.1 forever flooding\n");

    const quint64 refused = world->core.stats().refusedConnections;
    QTcpSocket again;
    // Bound by hand and not through connectFrom(), which waits for the connected state and could
    // miss it when the server closes at once.
    again.bind(QHostAddress(QStringLiteral("127.0.9.1")), 0);
    again.connectToHost(QHostAddress::LocalHost, world->port());
    EXPECT_TRUE(pumpUntil([&] { return world->core.stats().refusedConnections == refused + 1; }));
    EXPECT_TRUE(world->logged("Refused connection from 127.0.9.1: banned"));
    QTcpSocket other;
    EXPECT_TRUE(connectFrom(other, "127.0.9.3", world->port()));
    EXPECT_TRUE(pumpUntil([&] { return world->logged("New Connection From 127.0.9.3"); }));

    // Either way of writing it lifts the same ban, and a mapped network is an IPv4 one.
    EXPECT_EQ(world->ask("unban 127.0.9.1").status, "OK");
    EXPECT_EQ(world->ask("ban ::ffff:127.0.9.0/120").body,
              "banned 127.0.9.0/24 forever, kicked 2\n");
    EXPECT_EQ(world->ask("unban ::ffff:127.0.9.7/120").status, "OK");
}

TEST_F(Control, AnAddressBanNeverKicksTheBot) {
    restart(true);
    ASSERT_TRUE(pumpUntil([&] { return world->logged("Vexari Logged In"); }));
    const Slot bot = world->botSlot();
    ASSERT_NE(bot, 0);
    LoopbackClient guest;
    ASSERT_TRUE(world->logIn(guest, "guest"));

    // The network covers the bot's address as well as guest's, yet the count is 1: the bot is left
    // out of the kick and of the count.
    EXPECT_EQ(world->ask("ban 127.0.0.0/8").body, "banned 127.0.0.0/8 forever, kicked 1\n");
    EXPECT_TRUE(guest.waitForClose());
    EXPECT_TRUE(world->core.ensureBot().isConnected());
    EXPECT_EQ(world->botSlot(), bot);

    // Started again under the ban, the bot is refused like anyone from its address; once the
    // ban is lifted, Start brings it back.
    EXPECT_EQ(world->ask("stop").status, "OK");
    // Taken while the server is stopped, so that the one refusal after the start is the bot's.
    const quint64 refused = world->core.stats().refusedConnections;
    EXPECT_EQ(world->ask("start").status, "OK");
    ASSERT_TRUE(pumpUntil([&] { return world->core.stats().refusedConnections == refused + 1; }));
    EXPECT_TRUE(pumpUntil([&] { return !world->core.ensureBot().isConnected(); }));
    EXPECT_EQ(world->ask("unban 127.0.0.0/8").status, "OK");
    EXPECT_EQ(world->ask("stop").status, "OK");
    EXPECT_EQ(world->ask("start").status, "OK");
    EXPECT_TRUE(pumpUntil([&] { return world->botSlot() != 0; }));
}

TEST_F(Control, TheSocketIsPrivateOneServerHoldsItAndItGoesAtClose) {
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(world->socketPath()).constData(), &info), 0);
    // The mask leaves the permission bits and drops the file type. 0600 lets the owner read and
    // write the socket and shuts out other accounts.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // A second server on the same folder keeps off a live socket, and says so.
    World second(folder.path());
    EXPECT_FALSE(second.control.isListening());
    EXPECT_TRUE(second.logged("The control socket " + QFile::encodeName(world->socketPath()) +
                              " belongs to another running server: running without control"));
    // Shows that the second server's attempt neither removed nor replaced the socket file of the
    // first.
    EXPECT_EQ(world->ask("status").status, "OK");

    // Closing also removes the file, so that a later server does not find a leftover.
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
    // The structure was filled with zeros, so the copied path is followed by the zero byte that
    // ends it.
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // bind() creates the socket file, and closing the descriptor does not remove it, which gives
    // the same leftover as a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(QFile::decodeName(path)));
    world = std::make_unique<World>(folder.path());
    EXPECT_TRUE(world->control.isListening());
    EXPECT_EQ(world->ask("status").status, "OK");
}

TEST_F(Control, ATooLongPathLeavesTheServerRunningWithoutControl) {
    ControlServer extra(world->commands, world->core.operatorLog());
    // With 120 letters behind the folder's path, the name goes beyond the 108 bytes that Linux has
    // for the path of a Unix socket.
    const QString path = folder.path() + QLatin1Char('/') + QString(120, QLatin1Char('s'));
    EXPECT_FALSE(extra.listen(path));
    EXPECT_TRUE(
        world->core.operatorLog().lines().back().text.contains("is too long for a Unix socket"));
    // A control socket that cannot be opened is a line in the log and not a reason to stop the
    // server.
    EXPECT_TRUE(world->core.isStarted());
}

TEST_F(Control, FollowingTheLogKeepsOtherClientsServed) {
    QLocalSocket follower;
    follower.connectToServer(world->socketPath());
    ASSERT_TRUE(pumpUntil([&] { return follower.state() == QLocalSocket::ConnectedState; }));
    follower.write("log --follow\n");
    QByteArray followed;
    // The OK shows that the server has taken the client on as a follower; a line logged before
    // that might not reach it.
    ASSERT_TRUE(pumpUntil([&] {
        followed += follower.readAll();
        return followed == "OK\n";
    }));
    EXPECT_EQ(world->ask("status").status, "OK"); // a second client meanwhile
    world->core.logLine("first while following");
    world->core.logLine("second\tone");
    ASSERT_TRUE(pumpUntil([&] {
        followed += follower.readAll();
        // The tab arrives as the four characters \x09. Control characters are escaped on the way,
        // so a logged line stays one plain line for the reader.
        return followed.endsWith("second\\x09one\n");
    }));
    EXPECT_EQ(followed, "OK\nfirst while following\nsecond\\x09one\n");
    // Unlike other commands, following has no end of its own, so the server keeps the connection
    // open.
    EXPECT_EQ(follower.state(), QLocalSocket::ConnectedState);
}

// Connects a client to the control socket; false when it did not connect in time.
bool connectLocal(QLocalSocket& client, const QString& path) {
    client.connectToServer(path);
    return pumpUntil([&] { return client.state() == QLocalSocket::ConnectedState; });
}

// Collects what the client is sent until the server closes it; false when it stays open.
bool readToClose(QLocalSocket& client, QByteArray& got) {
    const bool closed = pumpUntil([&] {
        got += client.readAll();
        return client.state() == QLocalSocket::UnconnectedState;
    });
    // Takes the bytes that came together with the close. got is added to and not cleared, so a
    // caller can pass in what it has already collected.
    got += client.readAll();
    return closed;
}

TEST_F(Control, TheSocketServesSixteenClientsAtOnce) {
    std::vector<std::unique_ptr<QLocalSocket>> held;
    for (int i = 0; i < ControlServer::kMaxClients; ++i) {
        held.push_back(std::make_unique<QLocalSocket>());
        // This proves the connection for the client's side only; the server accepts when the event
        // loop gets to it. That is why the test then asks until it is refused.
        ASSERT_TRUE(connectLocal(*held.back(), world->socketPath())) << i;
    }
    // Once the sixteen are accepted, the next gets one line and is closed.
    ASSERT_TRUE(pumpUntil([&] {
        // While a place is free, this asks, gets its answer and gives the place back, so it can be
        // repeated until the sixteen clients held above fill the socket.
        const Reply reply = world->ask("status");
        return reply.status.startsWith("FAILED");
    }));
    QLocalSocket over;
    ASSERT_TRUE(connectLocal(over, world->socketPath()));
    QByteArray got;
    EXPECT_TRUE(readToClose(over, got));
    EXPECT_EQ(got, "FAILED the control socket serves 16 clients at once; try again when one is "
                   "done\n");
    for (const auto& client : held) {
        EXPECT_EQ(client->state(), QLocalSocket::ConnectedState);
    }

    // One of them done, there is room again.
    held.front()->write("status\n");
    QByteArray answer;
    EXPECT_TRUE(readToClose(*held.front(), answer));
    EXPECT_TRUE(answer.startsWith("OK\nstate: started"));
    // Repeated because the place is free only once the server has dealt with the close.
    EXPECT_TRUE(pumpUntil([&] { return world->ask("status").status == "OK"; }));
}

TEST_F(Control, AClientWithoutAWholeLineIsClosedButAFollowerStays) {
    // Made before the restart, so that the new server's timers are set while this clock is in
    // charge.
    testing::VirtualTime clock;
    restart(false); // the line deadline on the clock the test moves
    QLocalSocket follower;
    ASSERT_TRUE(connectLocal(follower, world->socketPath()));
    follower.write("log --follow\n");
    QByteArray followed;
    ASSERT_TRUE(pumpUntil([&] {
        followed += follower.readAll();
        return followed == "OK\n";
    }));
    QLocalSocket silent;
    ASSERT_TRUE(connectLocal(silent, world->socketPath()));
    const qint64 connected = clock.now();
    // Without a line break the command is never complete, so the deadline ends the connection
    // although some bytes did come.
    silent.write("stat"); // and no more
    QByteArray got;
    EXPECT_TRUE(readToClose(silent, got));
    EXPECT_EQ(got, "FAILED no whole command line within 10 s\n");
    EXPECT_GE(clock.now() - connected, 10'000) << "closed before its deadline";
    // Half a second is the room allowed above the deadline of 10 s; the clock counts in
    // milliseconds.
    EXPECT_LT(clock.now() - connected, 10'500);

    // The follower, there longer than the one just closed, still gets every line.
    world->core.logLine("still here");
    EXPECT_TRUE(pumpUntil([&] {
        followed += follower.readAll();
        return followed == "OK\nstill here\n";
    }));
    EXPECT_EQ(follower.state(), QLocalSocket::ConnectedState);
}

// A client that sends its line and never reads: a plain socket, whose end the server closes.
class UnreadClient {
public:
    // A QLocalSocket would take the answer into its own buffer whenever the event loop runs, and
    // the server would never find the way blocked. With a bare descriptor the answer stays in the
    // system's buffers until they are full.
    UnreadClient(const QString& path, const QByteArray& line)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(),
                    static_cast<std::size_t>(encoded.size()));
        // Both calls can finish although the server runs in this same thread: the system queues
        // the connection and keeps the line until the server gets to them. connected_ is true only
        // if the whole line was written.
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd_, line.constData(), static_cast<std::size_t>(line.size())) == line.size();
    }
    ~UnreadClient() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it a second time.
    UnreadClient(const UnreadClient&) = delete;
    UnreadClient& operator=(const UnreadClient&) = delete;

    bool connected() const { return connected_; }
    // Asks without waiting, so that it can serve as a condition for pumpUntil(). POLLHUP is
    // reported once the other end is closed, even while unread bytes remain, so the client can
    // notice the end without reading; POLLIN alone would just mean that data is there.
    bool closedByServer() const {
        pollfd watched = {fd_, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST_F(Control, AnAnswerLeftUnreadEndsItsClient) {
    testing::VirtualTime clock;
    restart(false);
    // Far more log than a socket's buffers hold.
    for (int i = 0; i < 3000; ++i) {
        world->core.logLine(QByteArray(1000, 'x'));
    }
    const qint64 asked = clock.now();
    // Asks for more lines than the 3000 written above, so the answer runs to megabytes.
    const UnreadClient reader(world->socketPath(), "log 5000\n");
    ASSERT_TRUE(reader.connected());
    EXPECT_TRUE(pumpUntil([&] { return reader.closedByServer(); }));
    EXPECT_GE(clock.now() - asked, 10'000) << "the answer's deadline, from when it stopped moving";
    // The stuck answer must not have cost the server its other clients.
    EXPECT_EQ(world->ask("status").status, "OK");
}

// Sends the whole line at once on a plain socket (it fits in the socket's buffer), then
// collects what comes back until the server closes.
QByteArray askAtOnce(const QString& path, const QByteArray& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    QByteArray got;
    // The server runs in this same thread, so a send that waited for it would never return.
    // MSG_DONTWAIT makes it fail instead, and MSG_NOSIGNAL turns a write to a closed socket into
    // an error where a signal would end the test program.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line.constData(), static_cast<std::size_t>(line.size()),
               MSG_DONTWAIT | MSG_NOSIGNAL) == line.size()) {
        pumpUntil([&] {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, n);
            }
            // Zero bytes mean that the server has closed. EAGAIN means that nothing has come yet
            // and the wait goes on; any other error ends it, so the loop cannot wait on a broken
            // socket.
            return n == 0 || (n < 0 && errno != EAGAIN);
        });
    }
    ::close(fd);
    return got;
}

TEST_F(Control, ALineLongerThanARequestIsRefusedHoweverItComes) {
    // size counts the whole line with its line break. "broadcast " takes 10 bytes and the break 1,
    // so a size of 100 gets 89 letters.
    const auto broadcast = [](qsizetype size) {
        QByteArray line = "broadcast ";
        line += QByteArray(size - line.size() - 1, 'x');
        return line + '\n';
    };
    // A request of exactly kMaxRequest bytes, line break included, is still accepted, and one byte
    // more is not.
    EXPECT_EQ(askAtOnce(world->socketPath(), broadcast(ControlServer::kMaxRequest)), "OK\nsent\n");
    EXPECT_EQ(askAtOnce(world->socketPath(), broadcast(ControlServer::kMaxRequest + 1)),
              "USAGE the command line is too long\n");
    // In pieces, the line is refused once more of it has come than a request may hold.
    EXPECT_EQ(
        askAtOnce(world->socketPath(), broadcast(ControlServer::kMaxRequest + 100).chopped(1)),
        "USAGE the command line is too long\n");
    EXPECT_EQ(world->ask("status").status, "OK");
}

// What Qt says on standard error while an object of this class lives.
class QtMessages {
public:
    // The previous handler is kept and put back by the destructor, so that a test leaves the
    // message handling as it found it.
    QtMessages() { previous_ = qInstallMessageHandler(&QtMessages::take); }
    ~QtMessages() { qInstallMessageHandler(previous_); }
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;

    // Shared by all objects of the class and kept after they are gone, so a test clears it before
    // it starts listening.
    static QStringList& said() {
        static QStringList messages;
        return messages;
    }

private:
    // Static because Qt takes a plain function here, which has no object to work on; that is also
    // why the messages are kept in a static list.
    static void take(QtMsgType /*type*/, const QMessageLogContext& /*context*/,
                     const QString& message) {
        said().append(message);
    }

    QtMessageHandler previous_ = nullptr;
};

TEST_F(Control, AFollowerThatFallsBehindOrGoesIsCutWithoutAWord) {
    QtMessages::said().clear();
    const QtMessages messages;
    // Two ways for a follower to fail: this one stays connected but does not read, and the one
    // below reads its OK and then goes away.
    const UnreadClient behind(world->socketPath(), "log --follow\n");
    auto gone = std::make_unique<QLocalSocket>();
    ASSERT_TRUE(connectLocal(*gone, world->socketPath()));
    gone->write("log --follow\n");
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] {
        got += gone->readAll();
        return got == "OK\n";
    }));
    // The server may learn of this only when it next writes or runs its event loop, so the lines
    // that follow can still meet the closed connection.
    gone.reset();
    // More than the backlog a follower may leave, in lines that keep coming after the cut.
    const QByteArray line(1000, 'y');
    // At most 3000 lines of 1000 bytes, about 3 MB; the loop ends earlier once the server has cut
    // the follower off.
    for (int i = 0; i < 3000 && !behind.closedByServer(); ++i) {
        world->core.logLine(line);
        if (i % 100 == 0) {
            pumpUntil([] { return true; });
        }
    }
    EXPECT_TRUE(pumpUntil([&] { return behind.closedByServer(); }));
    // Logged when neither follower is left, to show that a line no longer goes to a connection
    // that was cut.
    world->core.logLine("after the cut");
    EXPECT_EQ(world->ask("status").status, "OK");
    // A write to a socket that is closed or being closed would make Qt print a warning, and the
    // log must cause none.
    EXPECT_TRUE(QtMessages::said().isEmpty()) << QtMessages::said().join(u'\n').toStdString();
}

TEST_F(Control, LogGivesTheLastLines) {
    world->core.logLine("one");
    world->core.logLine("two");
    EXPECT_EQ(world->ask("log 2").body, "one\ntwo\n");
    // The World writes its banner before the server starts, so that is the oldest line. The log is
    // still short here, and a log command without a number reaches back to it.
    EXPECT_TRUE(world->ask("log").body.startsWith("<< Zarvel >>\n"));
}

TEST(BanTargets, NamesAddressesAndNetworksAreToldApart) {
    struct Case {
        const char* text;
        std::optional<Ban::Kind> kind; // nothing: not a target
        const char* target;
    };
    // For a mapped network the 96 fixed bits are taken off the prefix: 120 becomes 24, and 96
    // becomes 0, which is the whole of IPv4. A prefix of 95 cuts into the fixed part, so the
    // target stays IPv6, and ffff loses its last bit and becomes fffe.
    for (const Case& c : std::vector<Case>{
             {"Maija", Ban::Kind::Name, "maija"},
             {"10.1", Ban::Kind::Name, "10.1"}, // too few parts for an address
             {"10.1.2.3", Ban::Kind::Address, "10.1.2.3"},
             {"10.1.2.3/16", Ban::Kind::Address, "10.1.0.0/16"}, // the network, not the host
             {"10.1.2.3/32", Ban::Kind::Address, "10.1.2.3"},
             {"2001:db8::1/32", Ban::Kind::Address, "2001:db8::/32"},
             {"::1", Ban::Kind::Address, "::1"},
             {"::ffff:10.1.2.3", Ban::Kind::Address, "10.1.2.3"}, // mapped: its IPv4 self
             {"::FFFF:10.1.2.3/120", Ban::Kind::Address, "10.1.2.0/24"},
             {"::ffff:0:0/96", Ban::Kind::Address, "0.0.0.0/0"},
             {"::ffff:10.1.2.3/95", Ban::Kind::Address, "::fffe:0:0/95"}, // wider than IPv4
             {"::", Ban::Kind::Address, "::"},
             {"10.1.2.3/33", std::nullopt, ""},
             {"10.1.2.300", std::nullopt, ""},
             {"maija/8", std::nullopt, ""},
             {"", std::nullopt, ""},
         }) {
        const std::optional<Ban> ban = parseTarget(c.text);
        // Stops here on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(ban.has_value(), c.kind.has_value()) << c.text;
        if (ban) {
            EXPECT_EQ(ban->kind, *c.kind) << c.text;
            EXPECT_EQ(ban->target, c.target) << c.text;
        }
    }
    const std::optional<Ban> network = parseTarget("10.1.0.0/16");
    EXPECT_TRUE(network->covers(QHostAddress(QStringLiteral("10.1.255.7"))));
    EXPECT_FALSE(network->covers(QHostAddress(QStringLiteral("10.2.0.1"))));
    // A peer is compared as the connections see it, whichever way either is written.
    EXPECT_TRUE(network->covers(QHostAddress(QStringLiteral("::ffff:10.1.0.9"))));
    // A prefix of 0 compares no bits, so this network covers IPv4 peers as well as IPv6 ones.
    const std::optional<Ban> everyone = parseTarget("::/0");
    EXPECT_TRUE(everyone->covers(QHostAddress(QStringLiteral("10.2.0.1"))));
    EXPECT_TRUE(everyone->covers(QHostAddress(QStringLiteral("2001:db8::1"))));
    // Both are loopback addresses, but a ban compares addresses and not what they are used for.
    EXPECT_FALSE(parseTarget("::1")->covers(QHostAddress(QStringLiteral("127.0.0.1"))));
}

TEST(BanTargets, DurationsAndTheirReading) {
    // The argument is in milliseconds and a started second is dropped: 59999 gives 59s. Longer
    // times show their two largest units, the second with two digits, so 65000 is 1m05s, and four
    // days and two hours are 4d02h.
    EXPECT_EQ(formatDuration(59999), "59s");
    EXPECT_EQ(formatDuration(65000), "1m05s");
    EXPECT_EQ(formatDuration(qint64{2} * 3600000 + 180000), "2h03m");
    EXPECT_EQ(formatDuration(qint64{4} * 86400000 + 7200000), "4d02h");
}

using CtlRun = testing::ProgramRun;

// zarvel-ctl against the server of this process, whose event loop runs meanwhile.
CtlRun runCtl(const QStringList& arguments) {
    return testing::runProgram(QStringLiteral(ZARVEL_CTL_BINARY), arguments);
}

TEST_F(Control, CtlExitStatusesTellWhatHappened) {
    const QString dir = folder.path();
    // The exit statuses are 0 for a command that was done, 1 for one that the server refused, 2
    // for wrong usage and 3 when no server can be reached.
    const CtlRun status = runCtl({QStringLiteral("--folder"), dir, QStringLiteral("status")});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(status.out.startsWith("state: started")) << status.out.constData();

    const CtlRun unknownUser = runCtl({QStringLiteral("--socket"), world->socketPath(),
                                       QStringLiteral("kick"), QStringLiteral("nobody")});
    EXPECT_EQ(unknownUser.status, 1);
    // The server's FAILED is not shown; the program puts its own name in front of the reason and
    // writes it to standard error.
    EXPECT_EQ(unknownUser.err, "zarvel-ctl: no connected user nobody\n");

    // Each list is put behind a complete --folder option. The first therefore lacks a command, and
    // the second repeats --folder without its value. quit is a known command, but it cannot be
    // used over the socket.
    for (const QStringList& bad :
         {QStringList{}, QStringList{QStringLiteral("--folder")},
          QStringList{QStringLiteral("frobnicate")}, QStringList{QStringLiteral("kick")},
          QStringList{QStringLiteral("--bogus"), QStringLiteral("status")},
          QStringList{QStringLiteral("log"), QStringLiteral("many")},
          QStringList{QStringLiteral("quit")}}) {
        EXPECT_EQ(runCtl(QStringList{QStringLiteral("--folder"), dir} + bad).status, 2)
            << bad.join(QLatin1Char(' ')).toStdString();
    }
    // A mistyped duration bans nobody, and the first line says what a duration is.
    const CtlRun typo = runCtl({QStringLiteral("--folder"), dir, QStringLiteral("ban"),
                                QStringLiteral("bo"), QStringLiteral("5x")});
    EXPECT_EQ(typo.status, 2);
    EXPECT_TRUE(typo.err.startsWith("zarvel-ctl: not a duration: 5x; a duration is N followed by "
                                    "s, m, h, d or w (N from 1, at most ten years), or forever\n"))
        << typo.err.constData();
    // The refused command must not have left a ban of the name bo behind.
    EXPECT_EQ(world->ask("bans").body, "");

    world.reset(); // no server any more
    const CtlRun unreachable = runCtl({QStringLiteral("--folder"), dir, QStringLiteral("status")});
    EXPECT_EQ(unreachable.status, 3);
    EXPECT_TRUE(unreachable.err.startsWith("zarvel-ctl: no server is running at "))
        << unreachable.err.constData();
}

// A server that refuses each client as soon as it is accepted, before the client has sent its
// line: one line, then closed, as a full control socket does.
class RefusingServer {
public:
    RefusingServer(const QString& path, int clients)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(),
                    static_cast<std::size_t>(encoded.size()));
        // The socket listens before the constructor returns, so the first client cannot come too
        // early. The queue has room for as many clients as will be served.
        listening_ =
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, clients) == 0;
        // A thread of its own with plain system calls lets it accept and refuse at once, without
        // waiting for the event loop of the test.
        thread_ = std::thread([this, clients] {
            for (int i = 0; i < clients; ++i) {
                pollfd watched = {fd_, POLLIN, 0};
                // The limit of ten seconds ends the thread when a client does not come; otherwise
                // the join in the destructor would wait forever.
                if (::poll(&watched, 1, 10000) != 1) {
                    return;
                }
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;
                }
                // Sent and closed without reading, so the client's own command may find the
                // connection already closed when it goes out.
                constexpr QByteArrayView line = "FAILED busy\n";
                ::send(client, line.data(), static_cast<std::size_t>(line.size()), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~RefusingServer() {
        // The thread still uses the descriptor, so it has to end before the descriptor is closed.
        thread_.join();
        ::close(fd_);
    }
    RefusingServer(const RefusingServer&) = delete;
    RefusingServer& operator=(const RefusingServer&) = delete;

    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
    std::thread thread_;
};

TEST(Ctl, ARefusalThatComesBeforeTheCommandGoesOutIsStillShown) {
    const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("refusing.sock"));
    // The refusal races the command's send: of a few runs, some lose the race.
    constexpr int kRuns = 20;
    // Serves exactly as many clients as the loop below starts, after which its thread ends by
    // itself.
    const RefusingServer server(path, kRuns);
    ASSERT_TRUE(server.listening());
    for (int i = 0; i < kRuns; ++i) {
        // When the refusal wins the race, sending the command fails. The program still has to read
        // the waiting line and report it with status 1, not take the failed send for a missing
        // server.
        const CtlRun run = runCtl({QStringLiteral("--socket"), path, QStringLiteral("status")});
        EXPECT_EQ(run.status, 1) << i;
        EXPECT_EQ(run.err, "zarvel-ctl: busy\n") << i;
    }
}

} // namespace
} // namespace zarvel::control
