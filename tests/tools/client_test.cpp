/*
 * Runs the console client as a child process and checks the packets it sends, the lines it prints
 * and its exit code. ClientProcess feeds its input and gathers its output. Some tests play the
 * server themselves with a QTcpServer, one uses a port where nobody answers, and the last starts
 * the real server binary. Since both ends of the connection move on their own, the tests wait for
 * a sign of each step before they take the next.
 */
#include "child_process.h"
#include "child_server.h"
#include "loopback_client.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace zarvel {
namespace {

using testing::pumpUntil;
using testing::waitForOutput;

// zarvel-client as a process, with what it has printed so far.
class ClientProcess {
public:
    void start(quint16 port) {
        process_.start(QStringLiteral(ZARVEL_CLIENT_BINARY),
                       {QStringLiteral("127.0.0.1"), QString::number(port)});
        process_.waitForStarted(10000);
    }
    void type(const QByteArray& lines) { process_.write(lines); }
    void endInput() { process_.closeWriteChannel(); }
    bool waitFor(const QByteArray& text) { return waitForOutput(process_, out_, text); }
    // Gives the client about 15 seconds, 300 rounds of at most 50 ms. Events are processed in
    // between because the test's own sockets live in this thread: a disconnectFromHost() made just
    // before may need the event loop to finish.
    bool waitForExit() {
        for (int round = 0; round < 300 && process_.state() != QProcess::NotRunning; ++round) {
            process_.waitForFinished(50);
            QCoreApplication::processEvents();
        }
        return process_.state() == QProcess::NotRunning;
    }
    QByteArray out() {
        // Reading takes the bytes out of the process, so they are added to what came before and a
        // later call still returns the whole text.
        out_ += process_.readAllStandardOutput();
        return out_;
    }
    QByteArray err() {
        err_ += process_.readAllStandardError();
        return err_;
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray out_;
    QByteArray err_;
};

TEST(ConsoleClient, SendsLinesAsPacketsAndPrintsFramesAsLines) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    ClientProcess client;
    client.start(server.serverPort());
    ASSERT_TRUE(pumpUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket* peer = server.nextPendingConnection();

    // Covers a plain line, one ended by CR LF, an empty one, and a last one without a line end,
    // which must not go out yet.
    client.type("STATUS\nCHAT hei \\ maailma\r\n\nLOGIN a b");
    QByteArray received;
    const QByteArray expected = "6 STATUS18 CHAT hei \\ maailma0 ";
    // TCP may deliver the packets in any pieces, so they are gathered up to the expected size; the
    // comparison after it also catches surplus bytes.
    ASSERT_TRUE(pumpUntil([&] {
        received += peer->readAll();
        return received.size() >= expected.size();
    }));
    EXPECT_EQ(received, expected);

    // A frame in pieces, two in one piece; control bytes and backslashes escaped.
    peer->write("# HEIGHTMAP a\r");
    peer->flush();
    // The first piece has left this socket before the rest is written, so the client can meet the
    // frame half done.
    ASSERT_TRUE(pumpUntil([&] { return peer->bytesToWrite() == 0; }));
    peer->write("b\nc##");
    peer->write("# x\\y\x01##");
    // A frame with nothing in it prints as an empty line, hence the two line ends waited for next.
    peer->write("# ##");
    ASSERT_TRUE(client.waitFor("x\\\\y\\x01\n\n"));
    EXPECT_EQ(client.out(), "HEIGHTMAP a\\rb\\nc\nx\\\\y\\x01\n\n");

    // The first two of the three # end the frame "bye"; the third starts "# cut", which never gets
    // its end and comes out as unframed once the connection closes.
    peer->write("# bye### cut");
    ASSERT_TRUE(client.waitFor("\nbye\n"));

    // The last line, with no line end, goes out when the input ends; then the client waits
    // for the server to close, and prints what no frame holds.
    client.endInput();
    ASSERT_TRUE(pumpUntil([&] {
        received += peer->readAll();
        return received.endsWith("9 LOGIN a b");
    }));
    peer->disconnectFromHost();
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.process().exitCode(), 0);
    EXPECT_TRUE(client.out().endsWith("\nbye\n(unframed) # cut\n")) << client.out().constData();
}

// The client's input stays open here, so its exit can come only from the server's close, which
// counts as a normal end with code 0.
TEST(ConsoleClient, EndsWhenTheServerCloses) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    ClientProcess client;
    client.start(server.serverPort());
    ASSERT_TRUE(pumpUntil([&] { return server.hasPendingConnections(); }));
    server.nextPendingConnection()->disconnectFromHost();
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.process().exitCode(), 0);
    EXPECT_TRUE(client.err().contains("the server closed the connection"));
}

// Exit code 1 stands for a failed connection and 2 for arguments the client cannot use, here a
// port that is no number. Counting line ends holds each message to a single line.
TEST(ConsoleClient, SaysInOneLineWhenItCannotConnect) {
    const testing::RefusingPort nobody;
    ClientProcess client;
    client.start(nobody.port());
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.process().exitCode(), 1);
    EXPECT_TRUE(client.err().startsWith("zarvel-client: could not connect to 127.0.0.1:"));
    EXPECT_EQ(client.err().count('\n'), 1);

    QProcess bad;
    bad.start(QStringLiteral(ZARVEL_CLIENT_BINARY),
              {QStringLiteral("localhost"), QStringLiteral("port")});
    ASSERT_TRUE(bad.waitForFinished(10000));
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_EQ(bad.readAllStandardError().count('\n'), 1);
}

// The operator's first session: a folder made by --init, the server headless, a new user who
// registers, logs in, walks and chats, and the bot that answers.
TEST(ConsoleClient, TalksToARealServer) {
    QTemporaryDir folder;
    QProcess init;
    init.start(QStringLiteral(ZARVEL_SERVER_BINARY),
               {QStringLiteral("--init"), QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(init.waitForFinished(20000));
    ASSERT_EQ(init.exitCode(), 0) << init.readAllStandardError().constData();
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));

    QProcess server;
    QByteArray log;
    const quint16 port = child::startHeadless(server, QStringLiteral(ZARVEL_SERVER_BINARY),
                                              folder.path(), log, std::chrono::seconds(15));
    ASSERT_NE(port, 0) << log.constData();
    // The bot has to be in before the client connects, as its USERS line and its answers are
    // waited for below.
    ASSERT_TRUE(waitForOutput(server, log, "Vexari Logged In\n")) << log.constData();

    ClientProcess client;
    client.start(port);
    // The login differs from the registration in letter case, in both name and password, and must
    // still succeed; the name is then shown as typed at login.
    client.type("REGISTER Maija kukka maija@example.org 3,5,7 - - - - - Hei\n"
                "LOGIN maija KUKKA\n");
    // The two checks after this do no waiting of their own, so their lines must have been printed
    // by the time this one is.
    ASSERT_TRUE(client.waitFor("USERS \\rVexari \\n"));
    EXPECT_TRUE(client.out().contains("\nOBJECTS 0\\rfridgeA 2 10 7 0\n"));
    EXPECT_TRUE(client.out().contains("USERS \\rmaija \\n3,5,7 2 0 0 \\nHei\n"));

    client.type("Move 4 2\n");
    ASSERT_TRUE(client.waitFor("\nSTATUS \\rmaija 4,2,0,"));

    // The bot answers: one fixed line, and one from the Finnish sayings that --init wrote.
    client.type("CHAT beer\n");
    ASSERT_TRUE(client.waitFor("\nCHAT \\rVexari  kiitos\n"));
    EXPECT_TRUE(client.out().contains("\nCHAT \\rmaija  beer\n"));
    client.type("CHAT olut\n");
    ASSERT_TRUE(client.waitFor("\nCHAT \\rVexari  Kiitos tilauksesta"));

    client.endInput();
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.process().exitCode(), 0);
    ASSERT_TRUE(waitForOutput(server, log, "maija Logged In\n"));

    // This sends SIGTERM on Unix, and the server is expected to shut down in order with code 0.
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
}

} // namespace
} // namespace zarvel
