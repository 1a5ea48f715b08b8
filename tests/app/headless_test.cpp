/*
 * Tests the console of the server in two ways. The Console fixture builds the server core, the
 * commands and the console inside the test process and reads back what was printed from a
 * temporary file. The ServerProgram tests start the built binary as a child process, learn its
 * port from its output and talk to it as clients over loopback. There the settings and accounts
 * are written into a temporary folder before the start, and the gathered output serves both to
 * wait for a step and to check it afterwards.
 */
#include "child_process.h"
#include "child_server.h"
#include "headless_console.h"
#include "loopback_client.h"
#include "operator_commands.h"
#include "server_core.h"
#include "test_files.h"
#include "test_settings.h"
#include "unread_pipe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace zarvel {
namespace {

using testing::pumpUntil;
using testing::writeFile;

// What the console wrote to its standard output.
class CapturedOutput {
public:
    CapturedOutput()
        : file_(std::tmpfile()) {}
    ~CapturedOutput() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    // May be called again and again between writes. The console writes through the descriptor of
    // this same file and so shares its offset: rewinding moves that offset to 0, and reading on to
    // the end puts it back behind the last byte. Stopping earlier would let the console's next
    // line overwrite older ones.
    QByteArray text() {
        std::fflush(file_);
        std::rewind(file_);
        QByteArray all;
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            all.append(buffer, static_cast<qsizetype>(got));
        }
        return all;
    }

private:
    std::FILE* file_;
};

// The members are built in the order they are declared and destroyed in reverse. The console comes
// last because it holds on to the core, the commands, the list of exits and the descriptor of
// output, so it has to go before any of them.
class Console : public ::testing::Test {
protected:
    // Instead of ending the process, the exit callback notes each status in exits, so a test can
    // check both the status and how often an exit was asked for.
    Console()
        : core(testing::quietServerSettings(folder.path()))
        , commands(core)
        , console(
              core, commands, true, [this](int status) { exits.push_back(status); },
              fileno(output.file())) {
        // Written only once the console exists, so that the banner is the first thing in output.
        core.writeBanner();
    }

    QTemporaryDir folder;
    CapturedOutput output;
    ServerCore core;
    control::OperatorCommands commands;
    std::vector<int> exits;
    HeadlessConsole console;
};

TEST_F(Console, PrintsEveryLogLineAsOneRecord) {
    core.startServer();
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    // Nine bytes: a, CR, LF, b, one backslash, c, the byte 0x01, a space and x. The space also
    // ends the hex escape in the source.
    client.send("a\r\nb\\c\x01 x");
    ASSERT_TRUE(pumpUntil([&] { return output.text().contains("Unkown"); }));
    const QByteArray text = output.text();
    EXPECT_TRUE(text.startsWith("<< Zarvel >>\n"));
    EXPECT_TRUE(text.contains("\nStarting Server\nCreated Accept Sockets, Starting listener\n"
                              "Listening on port "));
    // Escaped once for the log, not again for the output.
    EXPECT_TRUE(text.contains("\nUnkown Packet: a\\r\\nb\\\\c\\x01\n")) << text.constData();
    // The unknown packet line above stops at the packet's first space, while this one carries the
    // whole packet, with the x. A second escaping would show here as doubled backslashes, such as
    // two before the r.
    EXPECT_TRUE(text.contains("\n[packet] a\\r\\nb\\\\c\\x01 x\n")) << text.constData();
}

TEST_F(Console, TakesCommands) {
    console.handleCommand("start");
    EXPECT_TRUE(core.isStarted());
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    // A broadcast reaches those connected at that moment, so the server must have taken the
    // connection in before the command is given.
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    console.handleCommand("broadcast hello there");
    ASSERT_TRUE(client.waitForFrames(1));
    // Everything after the command word is the message, its inner space included.
    EXPECT_EQ(client.rawReceived(), "# hello there##");
    console.handleCommand("language en");
    EXPECT_EQ(core.ensureBot().languageCode(), "en");
    // The code alone changes nothing yet: the log says which file the next load reads.
    EXPECT_TRUE(output.text().contains("\nLanguage en: reloadlan or reload reads the sayings of " +
                                       QFile::encodeName(folder.path()) + "/BOTS/vexari-en.txt\n"))
        << output.text().constData();
    console.handleCommand("stop");
    EXPECT_FALSE(core.isStarted());
    console.handleCommand("no such command");
    // Neither stop nor an unknown command may ask for an exit; only quit does, and it gives 0 even
    // though the server has already been stopped.
    EXPECT_TRUE(exits.empty());
    console.handleCommand("quit");
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(Console, HelpListsTheCommandsOfTheConsole) {
    console.handleCommand("help");
    const QByteArray text = output.text();
    // The line breaks around each usage make it match a whole line, so a longer form of the same
    // command would not pass for it.
    for (const char* usage : {"\nstatus\n", "\nban NAME|ADDRESS[/BITS] [DURATION] [REASON]\n",
                              "\nlog [N]\n", "\nquit\n"}) {
        EXPECT_TRUE(text.contains(usage)) << usage << text.constData();
    }
    EXPECT_FALSE(text.contains("log --follow")) << text.constData(); // the socket's only
}

TEST_F(Console, TerminationAndQuitBothStopFirst) {
    // SIGINT and SIGTERM arrive as terminate(); quit on standard input ends the same way.
    for (const std::function<void()>& end :
         std::vector<std::function<void()>>{[&] { console.terminate(); },
                                            [&] {
                                                console.handleCommand("quit");
                                            }}) {
        // Both rounds share one console, so the list is emptied to show that each ending asks for
        // exactly one exit.
        exits.clear();
        core.startServer();
        // Measured after the start, so that said holds only what the ending printed and startsWith
        // proves that nothing came before the shutdown lines.
        const qsizetype before = output.text().size();
        end();
        EXPECT_FALSE(core.isStarted());
        const QByteArray said = output.text().mid(before);
        EXPECT_TRUE(said.startsWith("Shutting down server\nDestroyed Accept Sockets, Closing "
                                    "listener\nServer shutdown at "))
            << said.constData();
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

using testing::ProgramRun;

// For runs that end by themselves, such as refused options or --help.
ProgramRun runServer(const QStringList& arguments) {
    return testing::runProgram(QStringLiteral(ZARVEL_SERVER_BINARY), arguments);
}

TEST(ServerProgram, BadOptionsGiveOneLineAndStatusTwo) {
    // An unknown option, a missing value, a word for a number, a port out of range, and
    // --free-ports without an option it goes with. The port 70000 is above 65535 and must be
    // refused; cut to 16 bits it would become 4464.
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("--port")},
          QStringList{QStringLiteral("--port"), QStringLiteral("seventy")},
          QStringList{QStringLiteral("--headless"), QStringLiteral("--port"),
                      QStringLiteral("70000")},
          QStringList{QStringLiteral("--free-ports")},
          QStringList{QStringLiteral("--list-accounts"), QStringLiteral("--free-ports")}}) {
        const ProgramRun run = runServer(arguments);
        EXPECT_EQ(run.status, 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.err.count('\n'), 1);
    }
    EXPECT_EQ(runServer({QStringLiteral("--help")}).status, 0);
    EXPECT_TRUE(runServer({QStringLiteral("--version")}).out.startsWith("zarvel-serverd "));
}

TEST(ServerProgram, HeadlessRunsAnswersAndStopsOnTerm) {
    QTemporaryDir folder;
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    QProcess server;
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--trace"), QStringLiteral("--port"),
                  QStringLiteral("0"), QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForStarted(10000));
    QByteArray out;
    // Port 0 lets the system choose a free port, so the real one is known only from the output.
    // What is read on the way is kept in out for the checks below.
    const quint16 port = testing::waitForListeningPort(server, out);
    ASSERT_NE(port, 0) << out.constData();
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(port));
    client.send("STATUS");
    ASSERT_TRUE(client.waitForFrames(1));
    EXPECT_EQ(client.rawReceived(), "# STATUSOK##");
    ASSERT_TRUE(pumpUntil([&] {
        // Each read hands over only what is new, so the pieces are joined: a line may arrive in
        // two parts.
        out += server.readAllStandardOutput();
        return out.contains("[packet] Sent: STATUSOK\n");
    }));
    EXPECT_TRUE(out.contains("\n[packet] STATUS\n"));
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    out += server.readAllStandardOutput();
    // A process killed by the signal would count as a crash here, so this shows that the server
    // caught SIGTERM and ended by itself.
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_TRUE(out.startsWith("<< Zarvel >>\n"));
    EXPECT_TRUE(out.contains("\nShutting down server\nDestroyed Accept Sockets, Closing listener\n"
                             "Server shutdown at "));
}

TEST(ServerProgram, HeadlessExitsWithOneWhenItCannotListen) {
    QTemporaryDir folder;
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    QTcpServer holder;
    // The holder stays open for the whole test and listens on all addresses, so the server's own
    // attempt at this port has to fail.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    QProcess server;
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--port"),
                  QString::number(holder.serverPort()), QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 1);
    EXPECT_TRUE(server.readAllStandardOutput().contains("Could not listen on port "));
}

// The server's standard output is a pipe that the test reads only when it chooses to.
class UnreadOutput : public testing::UnreadPipe {
public:
    // Starts a headless server on folder and any free port, its standard output this pipe, of
    // which the test keeps only the read end; reads until it tells its port and returns that
    // (0 when it did not). afterListening is where the output after that line begins.
    quint16 startServer(QProcess& server, const QString& folder) {
        const int fd = writeEnd();
        // Runs in the child between fork and exec. The copy that dup2 makes stays open across
        // exec, so the server writes straight into this pipe and QProcess sees none of its
        // standard output.
        server.setChildProcessModifier([fd] { ::dup2(fd, STDOUT_FILENO); });
        server.start(QStringLiteral(ZARVEL_SERVER_BINARY), child::headlessArguments(folder));
        if (!server.waitForStarted(10000)) {
            return 0;
        }
        // Once the child has its copy, this one is closed, which leaves the server as the pipe's
        // writer.
        closeWriteEnd();
        quint16 port = 0;
        readUntil([&] {
            // Searches all that was seen so far each time, since the line with the port may come
            // in pieces.
            port = child::listeningPort(seen, &afterListening);
            return port != 0;
        });
        return port;
    }
    // Reads what is there, in rounds of at most 50 ms, until done() holds (or 20 s).
    bool readUntil(const std::function<bool()>& done) {
        // At most 400 rounds of 50 ms make the 20 s. The condition is asked before each read and
        // once more on return, so done() must give the same answer when called twice in a row.
        for (int round = 0; round < 400 && !done(); ++round) {
            seen += readWithin(50);
        }
        return done();
    }

    // Only ever grows, which keeps afterListening and other offsets into it valid.
    QByteArray seen;
    qsizetype afterListening = 0;
};

TEST(ServerProgram, AnUnreadStandardOutputNeverStopsTheServer) {
    QTemporaryDir folder;
    // No bot, no pacing of the one client that sends the flood, and no floor page.
    writeFile(folder.filePath(QStringLiteral("zarvel.ini")),
              "[bot]\nenabled=false\n[limits]\npacket_burst=0\npacket_rate=0\nbyte_burst=0\n"
              "byte_rate=0\n");
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    UnreadOutput output;
    QProcess server;
    const quint16 port = output.startServer(server, folder.path());
    ASSERT_NE(port, 0) << output.seen.constData();
    const qsizetype start = output.afterListening;

    // From here on nobody reads: 100,000 log lines, far beyond the pipe and the buffer.
    testing::LoopbackClient flood;
    ASSERT_TRUE(flood.connectTo(port));
    QByteArray packets;
    for (int n = 0; n < 100000; ++n) {
        // A packet is its length, a space and its text, so this is a one-byte packet x that the
        // server does not know. In all they make 300,000 bytes.
        packets += "1 x";
    }
    flood.sendRaw(packets + "6 STATUS");
    // STATUS is last on the same connection, so its answer shows that the server got through the
    // whole flood while nobody read its output.
    ASSERT_TRUE(flood.waitForFrames(1, std::chrono::seconds(60)));
    EXPECT_EQ(flood.rawReceived(), "# STATUSOK##");

    // A second client shows that the server still answers others promptly. Its connection is also
    // the second of the two counted below.
    testing::LoopbackClient probe;
    ASSERT_TRUE(probe.connectTo(port));
    QElapsedTimer answered;
    answered.start();
    probe.send("STATUS");
    ASSERT_TRUE(probe.waitForFrames(1, std::chrono::seconds(5)));
    ::testing::Test::RecordProperty("status_answer_ms", static_cast<int>(answered.elapsed()));
    EXPECT_EQ(probe.rawReceived(), "# STATUSOK##");

    // Read at last: what was lost is told in one line once the rest has come out. Every line
    // since Start (two connections and 100,000 unknown packets) came out whole or is counted.
    const QRegularExpression dropped(QStringLiteral("\n([1-9]\\d*) log lines were dropped\n"));
    QRegularExpressionMatch notice;
    ASSERT_TRUE(output.readUntil([&] {
        // Latin-1 turns each byte into one character, so positions in the match are also byte
        // positions in seen.
        notice = dropped.match(QString::fromLatin1(output.seen));
        return notice.hasMatch();
    }));
    // The match starts at the line break before the number, and the + 1 keeps that break as the
    // end of the last line shown. With start 100 and a match at 500, the 401 bytes from 100 to 500
    // are taken.
    const QByteArray shown = output.seen.mid(start, notice.capturedStart() + 1 - start);
    // If 3,000 lines came out, for instance, the notice must say 97002.
    EXPECT_EQ(shown.count('\n') + notice.captured(1).toInt(), 100002);
    // A line that was cut or run into another would still add a line break but match neither text
    // in full, and the two sides would differ.
    EXPECT_EQ(shown.count("Unkown Packet: x\n") + shown.count("New Connection From 127.0.0.1\n"),
              shown.count('\n'));
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST(ServerProgram, AReaderOfStandardOutputThatGoesEndsNothing) {
    QTemporaryDir folder;
    writeFile(folder.filePath(QStringLiteral("zarvel.ini")), "[bot]\nenabled=false\n");
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    UnreadOutput output;
    QProcess server;
    const quint16 port = output.startServer(server, folder.path());
    ASSERT_NE(port, 0) << output.seen.constData();
    // From now on a write to the pipe fails, and raises SIGPIPE, which by default ends a process.
    output.closeReadEnd();
    // Every connection and packet now logs a line into a pipe without a reader.
    for (int round = 0; round < 3; ++round) {
        testing::LoopbackClient client;
        ASSERT_TRUE(client.connectTo(port));
        client.send("nonsense");
        client.send("STATUS");
        ASSERT_TRUE(client.waitForFrames(1)) << round;
        EXPECT_EQ(client.rawReceived(), "# STATUSOK##");
    }
    EXPECT_EQ(server.state(), QProcess::Running);
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
}

// Lays out an account by hand with its password in clear. The bot called Vexari logs in from the
// folder vexari, so callers give the name in lower case.
void writeAccount(const QString& folder, const QByteArray& name, const QByteArray& password) {
    const QString account = folder + QStringLiteral("/USERS/") + QString::fromLatin1(name);
    writeFile(account + QStringLiteral("/PASSWORD.TXT"), password);
    for (const char* file : {"EMAIL.TXT", "PANTS.TXT", "SHIRT.TXT", "HEAD.TXT", "MESSENGER.TXT"}) {
        writeFile(account + QLatin1Char('/') + QLatin1String(file), "x");
    }
}

// A bad value at start: one line after the banner, and the default in its place; an empty
// file at a reload changes nothing.
TEST(ServerProgram, ABadValueAtStartGetsOneLineAndItsDefault) {
    QTemporaryDir folder;
    const QString ini = folder.filePath(QStringLiteral("zarvel.ini"));
    writeFile(ini, "[bot]\nname=Vexari\npassword=plum\nenabled=maybe\n");
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    writeAccount(folder.path(), "vexari", "plum");
    QProcess server;
    QByteArray out;
    ASSERT_NE(child::startHeadless(server, QStringLiteral(ZARVEL_SERVER_BINARY), folder.path(), out,
                                   std::chrono::seconds(15)),
              0);
    // The login shows that the default true really took effect, as a bot left disabled would not
    // log in.
    ASSERT_TRUE(testing::waitForOutput(server, out, "Vexari Logged In\n")) << out.constData();
    EXPECT_EQ(out.count("zarvel.ini line 4: [bot] enabled=maybe is not true or false; the "
                        "default true is used\n"),
              1)
        << out.constData();

    writeFile(ini, "");
    ::kill(static_cast<pid_t>(server.processId()), SIGHUP);
    EXPECT_TRUE(testing::waitForOutput(
        server, out,
        "Reloaded by SIGHUP: zarvel.ini (not used: it holds no key=value line; nothing changed)"))
        << out.constData();
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST(ServerProgram, HangUpReloadsSettingsAndSayings) {
    QTemporaryDir folder;
    const QString ini = folder.filePath(QStringLiteral("zarvel.ini"));
    writeFile(ini, "[bot]\nname=Vexari\npassword=plum\nlanguage=fi\n");
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    writeAccount(folder.path(), "vexari", "plum");
    writeAccount(folder.path(), "guest", "pw");
    writeFile(folder.filePath(QStringLiteral("BOTS/vexari-fi.txt")),
              "thanks_message = saying-fi\r\n");
    const QString english = folder.filePath(QStringLiteral("BOTS/vexari-en.txt"));
    writeFile(english, "thanks_message = saying-en\r\n");
    QProcess server;
    QByteArray out;
    const quint16 port = child::startHeadless(server, QStringLiteral(ZARVEL_SERVER_BINARY),
                                              folder.path(), out, std::chrono::seconds(15));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(testing::waitForOutput(server, out, "Vexari Logged In\n"));
    testing::LoopbackClient guest;
    ASSERT_TRUE(guest.connectTo(port));
    guest.send("LOGIN guest pw");
    ASSERT_TRUE(testing::waitForOutput(server, out, "guest Logged In\n"));
    // Drops the frames received so far, so that an earlier answer cannot count, then says the word
    // the bot thanks for and waits for a frame that holds both its name and the text.
    const auto botSays = [&](const QByteArray& text) {
        guest.takeFrames();
        guest.send("CHAT coffee");
        return pumpUntil([&] {
            for (const QByteArray& frame : guest.frames()) {
                if (frame.contains("Vexari") && frame.contains(text)) {
                    return true;
                }
            }
            return false;
        });
    };
    EXPECT_TRUE(botSays("saying-fi"));

    // Another language in zarvel.ini, then the file of that language changed as well.
    writeFile(ini, "[bot]\nname=Vexari\npassword=plum\nlanguage=en\n");
    // The write above replaced the whole file, so the floor page is switched off again; the reload
    // must name bot/language as the only change.
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    ::kill(static_cast<pid_t>(server.processId()), SIGHUP);
    ASSERT_TRUE(testing::waitForOutput(
        server, out,
        "Reloaded by SIGHUP: zarvel.ini (changed bot/language), the sayings of vexari-en.txt "
        "and BANS.TXT (0 bans); the port, the folder, the control socket and the floor page's "
        "address change only at a restart\n"))
        << out.constData();
    EXPECT_TRUE(botSays("saying-en"));
    writeFile(english, "thanks_message = saying-en-again\r\n");
    ::kill(static_cast<pid_t>(server.processId()), SIGHUP);
    // The settings are the same this time, yet the sayings must be read anew. This text differs
    // from the first reload's message, so the older output in out cannot satisfy the wait.
    ASSERT_TRUE(
        testing::waitForOutput(server, out, "Reloaded by SIGHUP: zarvel.ini (nothing changed)"));
    EXPECT_TRUE(botSays("saying-en-again"));
    EXPECT_EQ(server.state(), QProcess::Running);
    // The reloads must happen within the running server, without a stop and a new start.
    EXPECT_FALSE(out.contains("Shutting down server"));
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
}

} // namespace
} // namespace zarvel
