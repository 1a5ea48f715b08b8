/*
 * Checks what the server tells a service manager through the datagram socket named in
 * NOTIFY_SOCKET, with a DatagramSink in the manager's place. The ServiceNotifier tests run in this
 * process: they set the environment first, then build the notifier, and drive it by direct calls
 * or by a virtual clock. The ServiceProgram tests start the real binary, hand the variables to the
 * child alone and wait on real time. Taking from the sink with a wait of 0 ms shows that nothing
 * was sent.
 */
#include "child_process.h"
#include "datagram_sink.h"
#include "loopback_client.h"
#include "server_core.h"
#include "service_notifier.h"
#include "test_files.h"
#include "test_settings.h"
#include "virtual_time.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace zarvel {
namespace {

using testing::DatagramSink;
using testing::pumpUntil;

// NOTIFY_SOCKET (and WATCHDOG_USEC) for the life of one test, as systemd sets them.
class ServiceEnvironment {
public:
    // An empty watchdog removes the variable instead of setting it empty, so a value from outside
    // cannot reach the test.
    explicit ServiceEnvironment(const QByteArray& socket, const QByteArray& watchdog = {}) {
        qputenv("NOTIFY_SOCKET", socket);
        if (watchdog.isEmpty()) {
            qunsetenv("WATCHDOG_USEC");
        } else {
            qputenv("WATCHDOG_USEC", watchdog);
        }
    }
    // The variables are removed, not put back to what they were before. Two objects must not
    // overlap, as the end of one would take the variables from the other.
    ~ServiceEnvironment() {
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
    }
    // A copy would remove the variables when it ends, while the first object still stands for
    // them.
    ServiceEnvironment(const ServiceEnvironment&) = delete;
    ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;
};

TEST(ServiceNotifier, HeartbeatIsHalfTheWatchdogsTimeAndOnlyUnderAServiceManager) {
    DatagramSink sink;
    ASSERT_TRUE(sink.bound());
    struct Case {
        const char* socket;
        const char* watchdog;
        bool active;
        qint64 heartbeatMs;
    };
    // WATCHDOG_USEC is in microseconds: 3000000 are 3000 ms, and half of that is the 1500 ms
    // expected. Without a socket the notifier is inactive and the interval 0, even when the
    // watchdog's time is set.
    for (const Case& c : {Case{"", "", false, 0}, Case{"", "3000000", false, 0},
                          Case{"sink", "", true, 0}, Case{"sink", "3000000", true, 1500}}) {
        // Filled only for rows with a socket. It is declared before the notifier and so destroyed
        // after it, which keeps the variables set for the notifier's whole life.
        std::optional<ServiceEnvironment> environment;
        if (*c.socket != 0) {
            environment.emplace(sink.path(), c.watchdog);
        } else if (*c.watchdog != 0) {
            // The watchdog's time without a socket, which ServiceEnvironment cannot set up.
            // Nothing removes it by itself, hence the qunsetenv() at the end of the loop; left in
            // place, it would reach the next row.
            qputenv("WATCHDOG_USEC", c.watchdog);
        }
        const ServiceNotifier notifier;
        EXPECT_EQ(notifier.active(), c.active) << c.socket << ' ' << c.watchdog;
        EXPECT_EQ(notifier.heartbeatInterval().count(), c.heartbeatMs) << c.socket << c.watchdog;
        qunsetenv("WATCHDOG_USEC");
    }
    // The heartbeat at every half of the watchdog's time, on the clock the test moves.
    const ServiceEnvironment environment(sink.path(), "3000000");
    // The clock is in place before the notifier is built. 1499 ms bring nothing, the next 1 ms
    // completes 1500 and brings the first heartbeat, and a further 1500 ms bring exactly one more.
    testing::VirtualTime clock;
    const ServiceNotifier notifier;
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_EQ(sink.take(std::chrono::milliseconds(0)), std::nullopt);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(sink.take(), "WATCHDOG=1");
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(sink.take(), "WATCHDOG=1");
    EXPECT_EQ(sink.take(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(ServiceNotifier, ReadyOnceTheServerListensThenStatusOnlyAsItChanges) {
    DatagramSink sink;
    ASSERT_TRUE(sink.bound());
    const ServiceEnvironment environment(sink.path());
    QTemporaryDir folder;
    ServerCore core(testing::quietServerSettings(folder.path()));
    ServiceNotifier notifier;
    notifier.follow(core);
    // Both calls would send something on a server that listens; before that they must stay silent.
    notifier.updateStatus();
    notifier.reloading();
    EXPECT_EQ(sink.take(std::chrono::milliseconds(0)), std::nullopt) << "nothing before READY";

    core.startServer();
    // Read after startServer(), when the listener has its port.
    const QByteArray port = QByteArray::number(core.connections().listenerPort());
    EXPECT_EQ(sink.take(),
              "READY=1\nSTATUS=Port " + port + ": 0 users logged in, 0 of 50 slots in use");
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    // The server takes the connection in its event loop, so the loop is run until the slot is
    // filled. The client has not logged in: the status then counts 1 slot in use but still 0
    // users.
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(kLastSlot); }));
    notifier.updateStatus();
    EXPECT_EQ(sink.take(), "STATUS=Port " + port + ": 0 users logged in, 1 of 50 slots in use");
    notifier.updateStatus();
    EXPECT_EQ(sink.take(std::chrono::milliseconds(0)), std::nullopt) << "unchanged";

    notifier.reloading();
    // The time after MONOTONIC_USEC= differs from run to run, so the comparison ends before it.
    EXPECT_TRUE(sink.take().value_or("").startsWith("RELOADING=1\nMONOTONIC_USEC="));
    notifier.reloaded();
    EXPECT_EQ(sink.take(), "READY=1");

    // Stopping, the status says no more: not the stopped server that the end of Stop shows.
    notifier.stopping();
    // The notifier is told first, so whatever stopServer() changes finds it already silent, and
    // STOPPING=1 is the last datagram.
    core.stopServer();
    EXPECT_EQ(sink.take(), "STOPPING=1");
    EXPECT_EQ(sink.take(std::chrono::milliseconds(0)), std::nullopt);
}

// The real program under a stand-in for systemd: its notifications as it starts, reloads on
// SIGHUP and stops on SIGTERM, and the watchdog's heartbeat from its event loop.
TEST(ServiceProgram, TellsTheServiceManagerHowItIsDoing) {
    QTemporaryDir folder;
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    DatagramSink sink;
    ASSERT_TRUE(sink.bound());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child alone; qputenv() would change the test's own process as well.
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QFile::decodeName(sink.path()));
    environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("200000"));
    QProcess server;
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForStarted(10000));

    // Heartbeats come between the other notifications, so the program tests ask for a datagram
    // that holds a given text and not simply for the next one.
    std::optional<QByteArray> ready = sink.takeHolding("READY=1");
    ASSERT_TRUE(ready) << server.readAllStandardError().constData();
    // The port is cut out of this text below, so its form is checked first. From
    // "READY=1\nSTATUS=Port 4000: 0 users" the part after "Port " up to the first colon gives
    // 4000.
    ASSERT_TRUE(ready->startsWith("READY=1\nSTATUS=Port ")) << ready->constData();
    // When READY comes, the port takes connections.
    const quint16 port = ready->mid(ready->indexOf("Port ") + 5).split(':').front().toUShort();
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(probe.waitForConnected(5000)) << port;

    // On the wall clock: the heartbeat's timer is the child process's own (every 100 ms).
    EXPECT_TRUE(sink.takeHolding("WATCHDOG=1"));
    ::kill(static_cast<pid_t>(server.processId()), SIGHUP);
    EXPECT_TRUE(sink.takeHolding("RELOADING=1"));
    // The READY=1 of the start was taken above, so this one marks the end of the reload.
    EXPECT_TRUE(sink.takeHolding("READY=1"));
    server.terminate();
    EXPECT_TRUE(sink.takeHolding("STOPPING=1"));
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
}

// A floor page whose address is taken: one line that names the key and the address, and the
// server runs on with its status saying that the page is off, to systemd and to status.
TEST(ServiceProgram, APageThatCannotListenSaysSoAndTheStatusSaysItIsOff) {
    // Holds the address until the test ends, so the page cannot listen on it at any time during
    // the run.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const QByteArray address = "127.0.0.1:" + QByteArray::number(holder.serverPort());
    QTemporaryDir folder;
    // The file is written here, without switchOffFloorPage(), because the page must be switched on
    // and then fail.
    testing::writeFile(folder.path() + QStringLiteral("/zarvel.ini"),
                       "[web]\nlisten=" + address + "\n[control]\nsocket=\n");
    DatagramSink sink;
    ASSERT_TRUE(sink.bound());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QFile::decodeName(sink.path()));
    QProcess server;
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForStarted(10000));

    std::optional<QByteArray> ready = sink.takeHolding("READY=1");
    ASSERT_TRUE(ready) << server.readAllStandardError().constData();
    // Only the end is compared, since the port at the beginning changes with each run.
    EXPECT_TRUE(ready->endsWith(" slots in use; the floor page is off")) << ready->constData();
    QByteArray log;
    // The text stops at the opening bracket, so the reason inside it is left unchecked. The line
    // break in front ties the match to the start of a line.
    EXPECT_TRUE(testing::waitForOutput(
        server, log,
        "\nThe floor page is off: it could not listen on [web] listen=" + address + " ("));
    // The command goes in through the server's standard input. Its answer must end right after the
    // address, without the bracket that the log line has.
    server.write("status\n");
    EXPECT_TRUE(testing::waitForOutput(
        server, log, "\npage: off: could not listen on [web] listen=" + address + "\n"))
        << log.constData();
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
}

} // namespace
} // namespace zarvel
