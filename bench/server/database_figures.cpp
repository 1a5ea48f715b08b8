/*
 * Measures whether slow queries hold up the world's event loop, by timing chat messages to a
 * server whose database sits behind a delaying relay. The accounts are first made over a direct
 * connection in a schema of their own, then a server is started on the same schema with the
 * relay's socket folder in place of the real one. One logged-in client times its chat echoes
 * twice, with nothing pending and with a batch of logins waiting on queries. Server and clients
 * share the calling thread, so the clients wait by pumping its events, while the relay runs on a
 * second thread.
 */
#include "database_figures.h"

#include "account_database.h"
#include "account_store.h"
#include "pg_connection.h"
#include "server_core.h"
#include "shared_database.h"
#include "test_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace zarvel::bench {
namespace {

constexpr int kDelayMs = 200;
constexpr int kWaiting = 10; // LOGINs that wait for the slow database at once

// A relay on a Unix socket in front of the real server that holds every message to it for
// kDelayMs: a database each of whose queries takes that much longer. It lives on a thread of
// its own, so that it costs the world's event loop nothing.
class SlowRelay : public QObject {
public:
    explicit SlowRelay(QString target)
        : target_(std::move(target)) {
        connect(&server_, &QLocalServer::newConnection, this, &SlowRelay::accept);
    }
    bool listen(const QString& path) { return server_.listen(path); }

private:
    void accept() {
        // One newConnection signal can stand for several pending sockets, so the queue is emptied
        // each time.
        while (QLocalSocket* in = server_.nextPendingConnection()) {
            // As a child of in, out is deleted with it, and that also cancels the timers below
            // that have out as their context.
            auto* out = new QLocalSocket(in);
            out->connectToServer(target_);
            connect(in, &QLocalSocket::readyRead, out, [in, out] {
                const QByteArray data = in->readAll();
                // Each chunk gets its own timer, so delays overlap instead of adding up: chunks
                // read at 0 and 50 ms go out at about 200 and 250 ms.
                QTimer::singleShot(kDelayMs, out, [out, data] {
                    if (out->state() != QLocalSocket::ConnectedState) {
                        out->waitForConnected(1000);
                    }
                    out->write(data);
                });
            });
            // Answers pass at once, so a query and its answer together are held up by one delay,
            // not two.
            connect(out, &QLocalSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            connect(in, &QLocalSocket::disconnected, in, &QObject::deleteLater);
            connect(out, &QLocalSocket::disconnected, in, [in] { in->disconnectFromServer(); });
        }
    }

    QString target_;
    QLocalServer server_;
};

// A client of the world: framed packets out, whole frames counted in.
class Client {
public:
    bool connectTo(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        return pumpUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; },
                         std::chrono::seconds(5));
    }
    void send(const QByteArray& payload) {
        // A frame is the payload's length in decimal, a space and the payload: "CHAT echo0" goes
        // out as "10 CHAT echo0".
        socket_.write(QByteArray::number(payload.size()) + ' ' + payload);
        socket_.flush();
    }
    // Whether a frame holding text came within the limit; what came before it is dropped.
    bool waitFor(const QByteArray& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        bool found = false;
        pumpUntil(
            [&] {
                // Once found is set, the buffer is left alone, so one call uses up one match at
                // most.
                if (!found) {
                    received_ += socket_.readAll();
                    const qsizetype at = received_.indexOf(text);
                    if (at >= 0) {
                        // What follows the match stays for the next call. Cutting the match itself
                        // out keeps it from answering a later wait for the same text, as when the
                        // second chat series starts again at echo0.
                        received_.remove(0, at + text.size());
                        found = true;
                    }
                }
                return found;
            },
            limit);
        return found;
    }

private:
    QTcpSocket socket_;
    QByteArray received_;
};

// A CHAT's way to its speaker and back, in ms, n times.
std::vector<double> chatRoundTrips(Client& speaker, int n, bool* ok) {
    std::vector<double> trips;
    for (int i = 0; i < n; ++i) {
        const QByteArray word = "echo" + QByteArray::number(i);
        // waitFor stands left of the && so that it runs even after an earlier failure. An echo
        // that never comes is recorded as a trip of about 10,000 ms and clears ok.
        trips.push_back(1000 * timed([&] {
                            speaker.send("CHAT " + word);
                            *ok = speaker.waitFor(word) && *ok;
                        }));
    }
    return trips;
}

} // namespace

// A skipped run counts as success; false means that the schema could not be made or that a later
// step failed.
bool slowDatabaseFigures(const Options& options) {
    const QByteArray server = qgetenv("ZARVEL_TEST_DATABASE");
    const QRegularExpressionMatch host =
        QRegularExpression(QStringLiteral("host=(\\S+)")).match(QString::fromLocal8Bit(server));
    if (server.isEmpty() || !host.hasMatch()) {
        printHeading("A slow database: skipped (no ZARVEL_TEST_DATABASE with a socket folder)");
        return true;
    }
    QByteArray why;
    const std::unique_ptr<db::Connection> admin = db::Connection::open(server, &why);
    // The process id keeps runs at the same time on one server apart: process 4242 works in
    // zs_4242.
    const QByteArray schema = "zs_" + QByteArray::number(QCoreApplication::applicationPid());
    if (!admin || !admin->execScript(("CREATE SCHEMA " + schema).constData()).ok) {
        std::fprintf(stderr, "slow database: %s\n", why.constData());
        return false;
    }
    // Set in the connection string, the search path holds for the direct and the relayed
    // connections alike, so both find the same tables.
    const QByteArray path = " options='-csearch_path=" + schema + "'";
    QTemporaryDir relayFolder;
    QTemporaryDir folder;
    EventThread relayThread("bench-relay");
    std::unique_ptr<SlowRelay> relay;
    bool listening = false;
    relayThread.run([&] {
        // PostgreSQL clients look in the host folder for a socket named after the port, so a relay
        // listening under that same name in another folder can stand in for the server.
        relay = std::make_unique<SlowRelay>(host.captured(1) + QStringLiteral("/.s.PGSQL.5432"));
        listening = relay->listen(relayFolder.filePath(QStringLiteral(".s.PGSQL.5432")));
    });
    // From here on a failure only clears ok and nothing returns early, so the schema is dropped at
    // the end in either case.
    bool ok = listening;
    {
        // The accounts, made at full speed.
        SlotTable slots;
        AccountStore fast(folder.path(), slots);
        auto direct = std::make_shared<db::SharedDatabase>(server + path);
        direct->setPreparation(accountdb::prepare);
        fast.useDatabase(direct, "bench");
        // Eleven accounts: user0 for the speaker, user1 to user10 for the waiting LOGINs.
        for (int i = 0; i <= kWaiting; ++i) {
            ok = fast.registerInDatabase("REGISTER user" + QByteArray::number(i) +
                                         " pw e 1,2,3 a b c d e m") ==
                     AccountStore::Registration::Created &&
                 ok;
        }
    }
    QByteArray relayed = server;
    relayed.replace(host.captured(1).toLocal8Bit(), relayFolder.path().toLocal8Bit());
    Settings settings = testing::quietServerSettings(folder.path());
    ServerCore core(settings);
    auto database = std::make_shared<db::SharedDatabase>(relayed + path);
    database->setPreparation(accountdb::prepare);
    core.useDatabase(database, "bench");
    core.startServer();
    const quint16 port = core.connections().listenerPort();
    const int rounds = options.quick ? 5 : options.rounds;

    Client speaker;
    ok = ok && speaker.connectTo(port);
    speaker.send("LOGIN user0 pw");
    ok = ok && speaker.waitFor("HEIGHTMAP");
    const std::vector<double> quiet = chatRoundTrips(speaker, rounds, &ok);
    std::vector<std::unique_ptr<Client>> waiting;
    std::vector<double> busy;
    // The time covers connecting the clients and the whole chat series too, so it is never shorter
    // than the busy round trips together.
    const double all = 1000 * timed([&] {
                           for (int i = 1; i <= kWaiting; ++i) {
                               waiting.push_back(std::make_unique<Client>());
                               ok = waiting.back()->connectTo(port) && ok;
                               waiting.back()->send("LOGIN user" + QByteArray::number(i) + " pw");
                           }
                           busy = chatRoundTrips(speaker, rounds, &ok);
                           for (const auto& client : waiting) {
                               ok = client->waitFor("HEIGHTMAP", std::chrono::seconds(30)) && ok;
                           }
                       });
    core.stopServer();
    printHeading("A database whose every query takes " + QByteArray::number(kDelayMs) +
                 " ms longer: a CHAT's round trip while " + QByteArray::number(kWaiting) +
                 " LOGINs wait for it (median of " + QByteArray::number(rounds) + ")");
    printFigure("a CHAT's round trip while the LOGINs wait", spreadOf(busy), "ms",
                "the loop never waits for the database");
    printFigure("reference: the same with nothing waiting", spreadOf(quiet), "ms");
    printFigure("reference: the 10 LOGINs, all answered after", all, "ms",
                "four connections, one delayed query each");
    // The relay's sockets belong to its thread and must be destroyed there; left to the end of the
    // function, they would go on the calling thread.
    relayThread.run([&] { relay.reset(); });
    // admin is connected to the real server directly, so it still works with the relay gone.
    admin->execScript(("DROP SCHEMA " + schema + " CASCADE").constData());
    if (!ok) {
        std::fprintf(stderr, "slow database: a LOGIN or a CHAT was not answered\n");
    }
    return ok;
}

} // namespace zarvel::bench
