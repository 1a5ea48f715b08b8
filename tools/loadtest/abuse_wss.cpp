// The abuse run's browser over TLS that never reads what it is sent: a server of its own, whose
// floor page speaks TLS, and a `wss` player who logs in and then takes nothing more while a
// talker fills the world with big chats. It must be cut off at the bound every client has, with
// its line, while the talker, a bystander's STATUS and the server's memory are untouched.

#include "abuse.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTcpServer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zarvel::load {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const QByteArray kWssFrom = "127.0.3.1";
constexpr qint64 kBound = qint64{1024} * 1024; // what may wait for a client before it is cut
constexpr double kStatusBoundMs = 50;

// A port on the loopback address that nothing listens on now, for the page of a run of its own.
quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A binary WebSocket message as a browser sends it: masked (a zero mask leaves the bytes as
// they are), one frame.
QByteArray browserMessage(const QByteArray& payload) {
    QByteArray frame(1, '\x82');
    if (payload.size() < 126) {
        frame.append(static_cast<char>(0x80 | payload.size()));
    } else {
        frame.append('\xfe');
        frame.append(static_cast<char>(payload.size() >> 8));
        frame.append(static_cast<char>(payload.size() & 0xFF));
    }
    return frame + QByteArray(4, '\0') + payload;
}

} // namespace

void AbuseRun::wssNonReader() {
    heading("A wss player who never reads, on a page over TLS of a server of its own");
    const quint16 pagePort = freePort();
    const QByteArray page = "listen=127.0.0.1:" + QByteArray::number(pagePort) +
                            "\ncertificate=" ZARVEL_LOADTEST_TLS
                            "/certificate.pem\nkey=" ZARVEL_LOADTEST_TLS "/key.pem\n";
    WorldFolder folder;
    ServerProcess server;
    if (pagePort == 0 || !folder.create(3, "Vexari", "plum", page)) {
        check("the TLS server's folder is made", false, "no folder");
        return;
    }
    // The world's budget is raised so that the bound is reached in seconds, not half a minute.
    QFile ini(QDir(folder.path()).filePath(QStringLiteral("zarvel.ini")));
    if (!ini.open(QIODevice::Append) ||
        ini.write("[limits]\nworld_byte_rate=4194304\nworld_byte_burst=4194304\n"
                  "byte_rate=4194304\nbyte_burst=4194304\npacket_rate=200\npacket_burst=200\n") <
            0) {
        check("the TLS server's folder is made", false, "zarvel.ini not written");
        return;
    }
    ini.close();
    if (!server.start(program_, folder.path(), seconds(20))) {
        check("the TLS server starts", false, "it did not listen");
        return;
    }
    AbuseClient talker(WorldFolder::userName(1), WorldFolder::password(1),
                       QHostAddress(QStringLiteral("127.0.0.1")));
    talker.connectTo(server.port());
    AbuseClient bystander(WorldFolder::userName(3), WorldFolder::password(3),
                          QHostAddress(QStringLiteral("127.0.0.1")));
    bystander.connectTo(server.port());

    QSslSocket browser;
    QObject::connect(&browser, &QSslSocket::sslErrors, &browser,
                     [&browser] { browser.ignoreSslErrors(); });
    QByteArray answer;
    QObject::connect(&browser, &QSslSocket::readyRead, &browser,
                     [&] { answer += browser.readAll(); });
    browser.bind(QHostAddress(QString::fromLatin1(kWssFrom)));
    browser.connectToHostEncrypted(QStringLiteral("127.0.0.1"), pagePort);
    bool asked = false;
    const QByteArray at = "127.0.0.1:" + QByteArray::number(pagePort);
    runFor(
        seconds(10), [] {},
        [&] {
            if (!asked && browser.isEncrypted()) {
                browser.write("GET /play HTTP/1.1\r\nHost: " + at + "\r\nOrigin: https://" + at +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n");
                asked = true;
            }
            return answer.contains("\r\n\r\n") && talker.isConnected();
        });
    const bool upgraded = answer.startsWith("HTTP/1.1 101 ");
    check("the wss player's handshake is answered 101", upgraded, answer.left(12).trimmed());
    if (!upgraded) {
        server.stop(seconds(10));
        return;
    }
    browser.write(
        browserMessage("LOGIN " + WorldFolder::userName(2) + ' ' + WorldFolder::password(2)));
    talker.login();
    bystander.login();
    runFor(
        seconds(10),
        [&] {
            talker.tick();
            bystander.tick();
        },
        [&] {
            return talker.loggedIn() && bystander.loggedIn() &&
                   answer.contains(WorldFolder::userName(2));
        });
    browser.setReadBufferSize(1); // from here on it takes nothing
    QObject::disconnect(&browser, &QSslSocket::readyRead, nullptr, nullptr);

    const QByteArray cut = "from " + kWssFrom + " was cut off, ";
    const QByteArray chat = "CHAT " + QByteArray(30000, 'w');
    const auto start = AbuseClient::Clock::now();
    qint64 rssPeak = 0;
    bystander.clearProbes();
    auto nextProbe = start;
    runFor(
        seconds(30),
        [&] {
            talker.tick();
            if (talker.unsent() < 4 * chat.size()) {
                talker.send(chat);
            }
            bystander.tick();
            if (AbuseClient::Clock::now() >= nextProbe) {
                bystander.probe();
                nextProbe = AbuseClient::Clock::now() + milliseconds(150);
            }
        },
        [&] {
            rssPeak = std::max(rssPeak, server.residentKiB());
            return server.countLines(cut) > 0;
        });
    const double after = std::chrono::duration<double>(AbuseClient::Clock::now() - start).count();
    qint64 behind = -1;
    if (server.countLines(cut) > 0) {
        // The number in "... was cut off, N bytes behind", from the server's own line.
        for (const QByteArray& line : server.linesWith(cut)) {
            const qsizetype from = line.indexOf(cut) + cut.size();
            behind = line.mid(from, line.indexOf(' ', from) - from).toLongLong();
        }
    }
    figure("the wss non-reader cut after", after, "s", "", -2);
    figure("bytes behind when cut", static_cast<double>(behind), "", "> 1048576", -2);
    check("the wss player who never reads is cut at the bound, with its line",
          behind > kBound && behind < 2 * kBound,
          behind < 0 ? QByteArray("never cut") : QByteArray::number(behind) + " bytes behind");
    check("the talker is not cut", talker.isConnected() && !talker.wasCut(),
          talker.isConnected() ? "connected" : "cut");
    std::vector<double> waits = bystander.probeMillis();
    const double worst = waits.empty() ? -1 : *std::max_element(waits.begin(), waits.end());
    figure("the bystander's STATUS, worst", worst, "ms", "< 50 ms", -2);
    check("the bystander's STATUS within 50 ms, and it stays",
          worst >= 0 && worst < kStatusBoundMs && bystander.isConnected() && !bystander.wasCut(),
          QByteArray::number(waits.size()) + " answered, worst " +
              QByteArray::number(worst, 'f', 1) + " ms" + (bystander.wasCut() ? ", cut off" : ""));
    check("that server's RSS stays under 100 MiB", rssPeak < qint64{100} * 1024,
          QByteArray::number(static_cast<double>(rssPeak) / 1024, 'f', 1) + " MiB");
    browser.abort();
    const int status = server.stop(seconds(10));
    check("the TLS server stops cleanly", status == 0, "exit status " + QByteArray::number(status));
}

} // namespace zarvel::load
