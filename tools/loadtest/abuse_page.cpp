#include "abuse_page.h"
#include "tick_loop.h"

#include "abuse_client.h"
#include "server_process.h"
#include "world_folder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace zarvel::load {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const QByteArray kBotName = "Vexari";
const QByteArray kBotPassword = "plum";
constexpr int kBystander = 1;
constexpr int kPlayer = 2;
constexpr qint64 kRssBoundKiB = qint64{100} * 1024;
constexpr double kStatusBoundMs = 50;
constexpr int kLivePages = 64;
constexpr int kPagePerAddress = 16;
constexpr auto kAttack = seconds(8);

const QByteArray kLiveHandshake =
    "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client frame, as every client must send.
QByteArray clientFrame(quint8 first, const QByteArray& payload) {
    constexpr char kMask[] = {'\x37', '\x1a', '\x21', '\x3d'};
    QByteArray frame(1, static_cast<char>(first));
    if (payload.size() < 126) {
        frame.append(static_cast<char>(0x80 | payload.size()));
    } else {
        frame.append(static_cast<char>(0x80 | 126));
        frame.append(static_cast<char>(payload.size() >> 8));
        frame.append(static_cast<char>(payload.size() & 0xFF));
    }
    frame.append(kMask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        frame.append(static_cast<char>(payload[i] ^ kMask[i % 4]));
    }
    return frame;
}

// A TLS client of the page from a loopback address of its own that takes nothing of what it is
// sent: Qt reads a byte at most, the kernel a little more.
class TlsNonReader {
public:
    TlsNonReader(const QByteArray& from, quint16 port) {
        socket.setReadBufferSize(1);
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QObject::connect(&socket, &QSslSocket::sslErrors, &socket,
                         [this] { socket.ignoreSslErrors(); });
        QObject::connect(&socket, &QAbstractSocket::disconnected, &socket, [this] { cut = true; });
        socket.bind(QHostAddress(QString::fromLatin1(from)), 0);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
    bool ready() const { return socket.isEncrypted(); }
    // Writes the block again and again while what waits here stays small, so that whatever the
    // attack makes the server hold shows in the server.
    void flood(const QByteArray& block) {
        while (!cut && ready() &&
               socket.bytesToWrite() + socket.encryptedBytesToWrite() < qint64{256} * 1024) {
            socket.write(block);
            written += block.size();
        }
    }

    QSslSocket socket;
    qint64 written = 0;
    bool cut = false;
};

class PageAbuse {
public:
    explicit PageAbuse(QString program)
        : program_(std::move(program)) {}

    int run() {
        heading("The floor page over TLS");
        if (!setUp()) {
            check("the TLS page's server starts and the bystander logs in", false, "set-up failed");
            return -1;
        }
        pipeliner();
        pingFlood();
        nonReadingPages();
        const bool running = server_.isRunning();
        const int status = server_.stop(seconds(10));
        check("the TLS page's server runs throughout and stops cleanly", running && status == 0,
              QByteArray(running ? "running" : "NOT running") + ", exit status " +
                  QByteArray::number(status));
        return failed_;
    }

private:
    static void heading(const QByteArray& text) {
        std::printf("\n%s\n", text.constData());
        std::fflush(stdout);
    }
    static void figure(const QByteArray& name, double value, const QByteArray& unit,
                       const QByteArray& goal) {
        const QByteArray shown = QByteArray::number(value, 'f', value < 100 ? 1 : 0) + ' ' + unit;
        std::printf("  %-46s %12s   %s\n", name.constData(), shown.constData(),
                    goal.isEmpty() ? "" : ("goal " + goal).constData());
        std::fflush(stdout);
    }
    void check(const QByteArray& name, bool ok, const QByteArray& detail) {
        std::printf("  %s  %s: %s\n", ok ? "PASS" : "FAIL", name.constData(), detail.constData());
        std::fflush(stdout);
        failed_ += ok ? 0 : 1;
    }

    // Runs the event loop for at most span, calling tick every 10 ms, until done() holds.
    bool runFor(milliseconds span, const std::function<void()>& tick,
                const std::function<bool()>& done = {}) {
        return runTicking(span, tick, done);
    }

    bool setUp() {
        const QString tls = QStringLiteral(ZARVEL_LOADTEST_TLS);
        const QByteArray web = "listen=127.0.0.1:0\ncertificate=" + QFile::encodeName(tls) +
                               "/certificate.pem\nkey=" + QFile::encodeName(tls) + "/key.pem\n";
        if (!folder_.create(kPlayer, kBotName, kBotPassword, web)) {
            return false;
        }
        QFile ini(QDir(folder_.path()).filePath(QStringLiteral("zarvel.ini")));
        if (!ini.open(QIODevice::Append) || ini.write("[limits]\nexempt=\n") < 0) {
            return false;
        }
        ini.close();
        if (!server_.start(program_, folder_.path(), seconds(20))) {
            return false;
        }
        runFor(
            seconds(10), [] {}, [&] { return server_.pagePort() != 0; });
        bystander_ = std::make_unique<AbuseClient>(WorldFolder::userName(kBystander),
                                                   WorldFolder::password(kBystander),
                                                   QHostAddress(QStringLiteral("127.0.0.1")));
        bystander_->connectTo(server_.port());
        runFor(
            seconds(5), [] {}, [&] { return bystander_->isConnected(); });
        bystander_->login();
        return runFor(
            seconds(20), [] {}, [&] { return bystander_->loggedIn(); });
    }

    // The attack's tick for span, with the bystander's STATUS every 150 ms and the server's
    // RSS sampled; then the figures and the checks that every attack shares.
    void watch(const QByteArray& what, const std::function<void()>& attack) {
        bystander_->clearProbes();
        qint64 rssPeak = 0;
        QElapsedTimer sinceProbe;
        sinceProbe.start();
        runFor(kAttack, [&] {
            attack();
            bystander_->tick();
            if (sinceProbe.elapsed() >= 150) {
                bystander_->probe();
                sinceProbe.restart();
            }
            rssPeak = std::max(rssPeak, server_.residentKiB());
        });
        std::vector<double> waits = bystander_->probeMillis();
        std::sort(waits.begin(), waits.end());
        const double worst = waits.empty() ? -1 : waits.back();
        figure("server RSS at the peak", static_cast<double>(rssPeak) / 1024, "MiB", "< 100 MiB");
        figure("the bystander's STATUS, worst", worst, "ms", "< 50 ms");
        check(what + ": server RSS stays under 100 MiB", rssPeak > 0 && rssPeak < kRssBoundKiB,
              QByteArray::number(static_cast<double>(rssPeak) / 1024, 'f', 1) + " MiB");
        check(what + ": the bystander's STATUS within 50 ms, and it stays",
              worst >= 0 && worst < kStatusBoundMs && !bystander_->wasCut(),
              QByteArray::number(waits.size()) + " answered, worst " +
                  QByteArray::number(worst, 'f', 1) + " ms" +
                  (bystander_->wasCut() ? ", cut off" : ""));
    }

    void pipeliner() {
        heading("TLS: one connection pipelines GET / and never reads the answers");
        TlsNonReader attacker("127.0.4.1", server_.pagePort());
        runFor(
            seconds(5), [] {}, [&] { return attacker.ready() || attacker.cut; });
        QByteArray block;
        for (int i = 0; i < 64; ++i) {
            block += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        watch("pipeliner", [&] { attacker.flood(block); });
        figure("requests the attacker could write", static_cast<double>(attacker.written) / 1024,
               "KiB", "");
    }

    void pingFlood() {
        heading("TLS: one live page floods pings and reads no pongs");
        TlsNonReader attacker("127.0.4.2", server_.pagePort());
        runFor(
            seconds(5), [] {}, [&] { return attacker.ready() || attacker.cut; });
        attacker.socket.write(kLiveHandshake);
        QByteArray pings;
        for (int i = 0; i < 512; ++i) {
            pings += clientFrame(0x89, QByteArray(125, 'p'));
        }
        watch("ping flood", [&] { attacker.flood(pings); });
        figure("pings the attacker could write", static_cast<double>(attacker.written) / 1024,
               "KiB", "");
    }

    void nonReadingPages() {
        heading("TLS: " + QByteArray::number(kLivePages) +
                " live pages from 4 addresses that never read; then a player from a fifth");
        std::vector<std::unique_ptr<TlsNonReader>> pages;
        pages.reserve(kLivePages);
        for (int i = 0; i < kLivePages; ++i) {
            pages.push_back(std::make_unique<TlsNonReader>(
                "127.0.4." + QByteArray::number(10 + i / kPagePerAddress), server_.pagePort()));
        }
        runFor(
            seconds(10), [] {},
            [&] {
                return std::all_of(pages.begin(), pages.end(),
                                   [](const auto& p) { return p->ready() || p->cut; });
            });
        for (auto& live : pages) {
            live->socket.write(kLiveHandshake);
        }
        watch("non-reading live pages", [] {});
        const auto open =
            std::count_if(pages.begin(), pages.end(), [](const auto& p) { return !p->cut; });
        figure("live pages still held", static_cast<double>(open), "", "");

        // A player from a fifth address, through the play endpoint.
        const quint16 port = server_.pagePort();
        const QByteArray origin = "https://127.0.0.1:" + QByteArray::number(port);
        QSslSocket player;
        QObject::connect(&player, &QSslSocket::sslErrors, &player,
                         [&] { player.ignoreSslErrors(); });
        player.bind(QHostAddress(QStringLiteral("127.0.4.20")), 0);
        player.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        QByteArray got;
        bool asked = false;
        bool loggedIn = false;
        const QByteArray login =
            WorldFolder::userName(kPlayer) + ' ' + WorldFolder::password(kPlayer);
        runFor(
            seconds(15),
            [&] {
                if (!asked && player.isEncrypted()) {
                    player.write("GET /play HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 QByteArray::number(port) + "\r\nOrigin: " + origin +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n\r\n");
                    asked = true;
                }
                const bool upgraded = got.startsWith("HTTP/1.1 101 ");
                got += player.readAll();
                if (!upgraded && got.startsWith("HTTP/1.1 101 ")) {
                    player.write(clientFrame(0x82, "LOGIN " + login));
                }
                loggedIn = loggedIn || got.contains("USERS \r" + WorldFolder::userName(kPlayer));
            },
            [&] { return loggedIn || player.state() != QAbstractSocket::ConnectedState; });
        check("a player from a fifth address comes in through /play and logs in", loggedIn,
              got.left(got.indexOf("\r\n")) + (loggedIn ? ", logged in" : ", not logged in"));
    }

    QString program_;
    WorldFolder folder_;
    ServerProcess server_;
    std::unique_ptr<AbuseClient> bystander_;
    int failed_ = 0;
};

} // namespace

int pageAbuse(const QString& server) {
    return PageAbuse(server).run();
}

} // namespace zarvel::load
