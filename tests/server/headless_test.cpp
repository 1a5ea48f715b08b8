/*
 * Tests the server without its windows at two levels. The Console tests build the core, the
 * operator commands and a HeadlessConsole in process, with output going to a temporary file and
 * exit requests to a list; the ServerProgram tests start the built binary and judge it by its
 * output and exit code. Statuses are 0 for an orderly end, 1 when the port cannot be opened and 2
 * for bad options.
 */
#include "child_process.h"
#include "headless_console.h"
#include "loopback_client.h"
#include "operator_commands.h"
#include "server_core.h"
#include "test_settings.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace zarvel {
namespace {

using testing::pumpUntil;

// What the console wrote to its standard output.
class CapturedOutput {
public:
    // A real file is used because the console is given a descriptor, and tmpfile's file disappears
    // when it is closed.
    CapturedOutput()
        : file_(std::tmpfile()) {}
    ~CapturedOutput() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    QByteArray text() {
        std::fflush(file_);
        // Reading starts from the beginning at each call and runs to the end, which also leaves
        // the shared file offset there, so a later write through the descriptor is added after the
        // old text.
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

class Console : public ::testing::Test {
protected:
    Console()
        : core(testing::quietServerSettings(folder.path()))
        , commands(core)
        , console(
              core, commands, true, [this](int status) { exits.push_back(status); },
              fileno(output.file())) {
        core.writeBanner();
    }

    // The order matters: console refers to core, commands, output and exits, so it is declared
    // last, built last and destroyed first.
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
    // The packet carries CR, LF, a backslash and byte 1, which would break or blur a line if
    // printed raw. The Unkown Packet record stops at the space, so it lacks the final x.
    client.send("a\r\nb\\c\x01 x");
    ASSERT_TRUE(pumpUntil([&] { return output.text().contains("Unkown"); }));
    const QByteArray text = output.text();
    EXPECT_TRUE(text.startsWith("<< Zarvel >>\n"));
    EXPECT_TRUE(text.contains("\nStarting Server\nCreated Accept Sockets, Starting listener\n"
                              "Listening on port "));
    // Escaped once for the log, not again for the output.
    EXPECT_TRUE(text.contains("\nUnkown Packet: a\\r\\nb\\\\c\\x01\n")) << text.constData();
    EXPECT_TRUE(text.contains("\n[packet] a\\r\\nb\\\\c\\x01 x\n")) << text.constData();
}

TEST_F(Console, TakesCommands) {
    console.handleCommand("start");
    EXPECT_TRUE(core.isStarted());
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    // The client's connect can finish before the server has given it slot 50, and a broadcast sent
    // earlier would not reach it.
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    console.handleCommand("broadcast hello there");
    ASSERT_TRUE(client.waitForFrames(1));
    EXPECT_EQ(client.rawReceived(), "# hello there##");
    console.handleCommand("language en");
    EXPECT_EQ(core.bot().languageCode(), "en");
    console.handleCommand("stop");
    EXPECT_FALSE(core.isStarted());
    console.handleCommand("no such command");
    EXPECT_TRUE(exits.empty());
    console.handleCommand("quit");
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(Console, TerminationStopsFirst) {
    core.startServer();
    console.terminate();
    EXPECT_FALSE(core.isStarted());
    EXPECT_TRUE(output.text().contains("\nShutting down server\n"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

struct ProgramRun {
    int status;
    QByteArray out;
    QByteArray err;
};

// Collects both streams after the process has ended or 10000 ms have passed.
ProgramRun runServer(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(ZARVEL_SERVER_BINARY), arguments);
    process.waitForFinished(10000);
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

TEST(ServerProgram, BadOptionsGiveOneLineAndStatusTwo) {
    // An unknown option, a missing value, a value that is no number and one above the port limit
    // of 65535.
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("--port")},
          QStringList{QStringLiteral("--port"), QStringLiteral("seventy")},
          QStringList{QStringLiteral("--headless"), QStringLiteral("--port"),
                      QStringLiteral("70000")}}) {
        const ProgramRun run = runServer(arguments);
        EXPECT_EQ(run.status, 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.err.count('\n'), 1);
    }
    EXPECT_EQ(runServer({QStringLiteral("--help")}).status, 0);
    EXPECT_TRUE(runServer({QStringLiteral("--version")}).out.startsWith("zarvel-server "));
}

TEST(ServerProgram, HeadlessRunsAnswersAndStopsOnTerm) {
    QTemporaryDir folder;
    QProcess server;
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--trace"), QStringLiteral("--port"),
                  QStringLiteral("0"), QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForStarted(10000));
    QByteArray out;
    // Port 0 lets the system choose, so the real port is read from the server's output. What is
    // read on the way stays in out, since the banner is checked at the end.
    const quint16 port = testing::waitForListeningPort(server, out);
    ASSERT_NE(port, 0) << out.constData();
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(port));
    client.send("STATUS");
    ASSERT_TRUE(client.waitForFrames(1));
    EXPECT_EQ(client.rawReceived(), "# STATUSOK##");
    ASSERT_TRUE(pumpUntil([&] {
        out += server.readAllStandardOutput();
        return out.contains("[packet] Sent: STATUSOK\n");
    }));
    EXPECT_TRUE(out.contains("\n[packet] STATUS\n"));
    // On Unix this sends SIGTERM, which the server has to handle itself: left to its default
    // action the signal would kill the process and exitStatus would not be NormalExit.
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    out += server.readAllStandardOutput();
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_TRUE(out.startsWith("<< Zarvel >>\n"));
    EXPECT_TRUE(out.contains("\nShutting down server\nDestroyed Accept Sockets, Closing listener\n"
                             "Server shutdown at "));
}

TEST(ServerProgram, HeadlessExitsWithOneWhenItCannotListen) {
    QTemporaryDir folder;
    QTcpServer holder;
    // holder keeps the port bound for the whole test, so the server finds it taken.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    QProcess server;
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--port"),
                  QString::number(holder.serverPort()), QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 1);
    EXPECT_TRUE(server.readAllStandardOutput().contains("Could not listen on port "));
}

} // namespace
} // namespace zarvel
