/*
 * These tests run a whole server with its page in this process and reach its play endpoint over
 * loopback, where a WebSocket client becomes a player of the world. Client and server share one
 * event loop, so each step waits by pumping it until a condition holds. Browser uses QWebSocket
 * for full sessions, while handshake() writes the request by hand to choose the source address and
 * fields and to see the exact status line. start() comes first, as the port and the origin are
 * known only then. Slots fill from 50 downwards, and many checks rely on that order of arrival.
 */
#include "floor_page.h"
#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"
#include "websocket_client.h"
#include "websocket_frames.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

// The code of the Close frame the server sent. Qt keeps it in an enum that names only the
// protocol's own codes, while an application's (4000 and above) are as lawful on the wire: it is
// read here past the undefined-behaviour check of enum values.
__attribute__((no_sanitize("enum"))) int closeCodeOf(const QWebSocket& socket) {
    return static_cast<int>(socket.closeCode());
}

using testing::pumpUntil;
using Lines = std::vector<QByteArray>;

// A browser on the play endpoint, as the play page is one: binary messages both ways.
class Browser {
public:
    // The origin goes out as the Origin field of the handshake. The handlers only set flags and
    // store messages, and the wait methods below pump the event loop until those change.
    explicit Browser(const QString& origin = QString())
        : socket_(origin) {
        QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] { open_ = true; });
        QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] { gone_ = true; });
        QObject::connect(&socket_, &QWebSocket::binaryMessageReceived, &socket_,
                         [this](const QByteArray& message) { received_.push_back(message); });
        // The errors are ignored so that the test certificate does not have to be one that this
        // machine trusts.
        QObject::connect(&socket_, &QWebSocket::sslErrors, &socket_,
                         [this] { socket_.ignoreSslErrors(); });
    }
    bool open(const QUrl& url) {
        socket_.open(url);
        // A connection that goes before it opens ends the wait early, and the last test then tells
        // the two apart. Since open_ is never reset, a socket that opened and closed at once still
        // counts as opened.
        return pumpUntil([this] { return open_ || gone_; }) && open_;
    }
    void send(const QByteArray& payload) { socket_.sendBinaryMessage(payload); }
    // The count is of all messages since the start, not of new ones: after waitFor(2) the next
    // message is waited for with waitFor(3). The size is looked at again because the wait also
    // ends when the connection goes.
    bool waitFor(std::size_t count) {
        return pumpUntil([&] { return received_.size() >= count || gone_; }) &&
               received_.size() >= count;
    }
    bool waitGone() {
        return pumpUntil([this] { return gone_; });
    }
    const Lines& received() const { return received_; }
    QWebSocket& socket() { return socket_; }

private:
    QWebSocket socket_;
    bool open_ = false;
    bool gone_ = false;
    Lines received_;
};

class PlayEndpoint : public ::testing::Test {
protected:
    // A started world with its page on a free loopback port, the settings changed by adjust.
    void start(const std::function<void(Settings&)>& adjust = {},
               const QByteArray& address = "127.0.0.1:0") {
        // A test may call this more than once, but must then reset page and core itself in
        // between. It returns nothing because ASSERT_TRUE needs a void function; a failure there
        // leaves start(), not the test that called it.
        Settings settings = testing::quietServerSettings(folder.path());
        if (adjust) {
            adjust(settings);
        }
        core = std::make_unique<ServerCore>(settings);
        page = std::make_unique<FloorPage>(*core, core.get());
        QString error;
        ASSERT_TRUE(page->listen(address, &error)) << error.toStdString();
        port = static_cast<quint16>(page->url().split(':').last().chopped(1).toUShort());
        core->startServer();
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QUrl play(const char* scheme = "ws") const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/play").arg(QLatin1String(scheme)).arg(port));
    }
    // The status line of a handshake sent by hand, with the Origin and the fields given.
    QByteArray handshake(const QByteArray& fields, const char* from = "127.0.0.1") {
        kept.push_back(std::make_unique<QTcpSocket>()); // a connection lasts as long as the test
        QTcpSocket& socket = *kept.back();
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) {
            return {};
        }
        // Each field passed in must bring its own line end, as the "\r\n" added after them is the
        // blank line that closes the head. Without an Origin among them the request has none.
        socket.write("GET /play HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n" +
                     fields + "\r\n");
        QByteArray got;
        pumpUntil([&] {
            got += socket.readAll();
            return got.contains("\r\n");
        });
        // One read may bring more than the status line. What is left has already been taken from
        // the socket, so it is kept here for afterStatus() to go on from.
        after = got.mid(got.indexOf("\r\n") + 2);
        return got.left(got.indexOf("\r\n"));
    }
    // What the last handshake's connection brought after its status line, up to when
    // done(bytes) holds.
    QByteArray afterStatus(const std::function<bool(const QByteArray&)>& done) {
        // The socket is the newest in kept, so this must be called before another connection is
        // added. If done never holds, the wait runs out and the bytes that did come are returned
        // for the caller to check.
        pumpUntil([&] {
            after += kept.back()->readAll();
            return done(after);
        });
        return after;
    }
    // Lines are matched by their beginning, so a check can leave out an ending it does not know.
    bool anyLine(const QByteArray& text) const {
        const auto& lines = core->operatorLog().lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LineLog::Line& line) { return line.text.startsWith(text); });
    }

    // Members are destroyed from the last to the first: the sockets, then the page, then the core
    // it was built on, and the folder with the server's files at the end.
    QTemporaryDir folder;
    std::unique_ptr<ServerCore> core;
    std::unique_ptr<FloorPage> page;
    quint16 port = 0;
    // The sockets are held by pointer so that a reference to one stays good when the vector grows.
    std::vector<std::unique_ptr<QTcpSocket>> kept;
    QByteArray after; // of the last handshake
};

TEST_F(PlayEndpoint, ABrowserIsOneMoreClientOfTheWorld) {
    start();
    testing::LoopbackClient tcp;
    ASSERT_TRUE(tcp.connectTo(core->connections().listenerPort()));
    // Waiting here, before the browser opens, makes sure that the TCP client has slot 50 and the
    // browser gets 49.
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));

    Browser browser(origin());
    ASSERT_TRUE(browser.open(play()));
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(49); }));
    EXPECT_EQ(core->connections().transportKind(49), "ws");
    EXPECT_EQ(core->connections().transportKind(50), "tcp");
    EXPECT_EQ(core->connections().peerAddress(49), "127.0.0.1");
    EXPECT_TRUE(anyLine("New Connection From 127.0.0.1"));
    EXPECT_EQ(page->connectionCount(), 0) << "a player holds a slot, not a place of the page";

    // Its packets reach the dispatcher, its answers come back as messages, in order.
    browser.send("STATUS");
    browser.send("STATUS");
    ASSERT_TRUE(browser.waitFor(2));
    EXPECT_EQ(browser.received(), (Lines{"STATUSOK", "STATUSOK"}));

    // What goes to everyone reaches it as the very payload the TCP client is framed.
    core->operatorBroadcast("CHAT \r\xe4x  hello");
    ASSERT_TRUE(browser.waitFor(3));
    ASSERT_TRUE(tcp.waitForFrames(1));
    // The byte E4 is not valid UTF-8 here, so the payload can cross a WebSocket unchanged only in
    // a binary message.
    EXPECT_EQ(browser.received().back(), tcp.frames().back());
    EXPECT_EQ(browser.received().back(), "CHAT \r\xe4x  hello");
    EXPECT_TRUE(page->metrics().contains("zarvel_browser_clients 1\n"));

    // Closing the tab ends its slot, and its leave runs as any client's.
    core->slots()[49].userName = "guest";
    // The browser sent no LOGIN, so the test writes the name and status into the slot itself and
    // the leave has a guest to announce.
    core->slots()[49].status = "guest 3,4,0,2,2/";
    browser.socket().close();
    ASSERT_TRUE(pumpUntil([&] { return core->slots()[49].slotFree; }));
    ASSERT_TRUE(tcp.waitForFrames(2));
    EXPECT_EQ(tcp.frames()[1], "CHAT \rguest guest has left the server");
}

TEST_F(PlayEndpoint, ABrowserIsCutOffAsAnyClient) {
    start();
    Browser browser(origin());
    ASSERT_TRUE(browser.open(play()));
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));
    // The text is in two pieces because a hex escape takes every hex digit that follows: "\xfcde"
    // would be read as one number, not as FC and then "de".
    core->endStay(50, ConnectionEnd::asked(ConnectionEnd::Cause::Kicked, "console", "rude"),
                  "kicked: r\xfc"
                  "de");
    EXPECT_TRUE(browser.waitGone());
    // Once the slot is free the next browser gets 50 again, which the wait further down relies on.
    EXPECT_TRUE(pumpUntil([&] { return core->slots()[50].slotFree; }));
    // The page is told why, in its Close frame.
    EXPECT_EQ(closeCodeOf(browser.socket()), 4001);
    // The single byte FC given to endStay() arrives as the letter it stands for in Latin-1. A
    // Close frame carries its reason in UTF-8, so it is converted on the way.
    EXPECT_EQ(browser.socket().closeReason(), QStringLiteral("kicked: r\u00fcde"));

    Browser late(origin());
    ASSERT_TRUE(late.open(play()));
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));
    core->stopServer(); // Stop cuts everyone
    EXPECT_TRUE(late.waitGone());
    EXPECT_EQ(late.socket().closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(late.socket().closeReason(), QStringLiteral("the server is stopping"));
}

// The world's own admission tells a browser it refuses: here a TCP client of the address, not
// yet logged in, holds its one place when the browser's handshake has been answered.
TEST_F(PlayEndpoint, ABrowserRefusedByTheWorldIsToldWhy) {
    // One place for each address, and an empty exempt list so that the limit holds for loopback
    // addresses too.
    start([](Settings& settings) {
        settings.limits.perAddress = 1;
        settings.limits.exempt = AddressList();
    });
    QTcpSocket tcp;
    tcp.bind(QHostAddress(QStringLiteral("127.0.0.7")));
    tcp.connectToHost(QHostAddress::LocalHost, core->connections().listenerPort());
    // The TCP client must have its slot before the handshake starts, or the browser might take the
    // only place.
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));
    ASSERT_EQ(handshake("Origin: " + origin().toLatin1() + "\r\n", "127.0.0.7"),
              "HTTP/1.1 101 Switching Protocols");
    // The byte 88 opens a Close frame, and here it stands right behind the blank line that ends
    // the HTTP answer. The frame is whole once the last word of its reason is there.
    const QByteArray frames = afterStatus([](const QByteArray& bytes) {
        return bytes.contains("\r\n\r\n\x88") && bytes.endsWith("address");
    });
    ASSERT_TRUE(frames.contains("\r\n\r\n\x88")) << frames.toStdString();
    // The 4 skips the blank line's "\r\n\r\n", so the slice begins at the frame's first byte and
    // can be compared with a whole frame.
    const QByteArray close = frames.sliced(frames.indexOf("\r\n\r\n\x88") + 4);
    EXPECT_EQ(close, websocket::closeFrame(websocket::kPolicyViolation,
                                           "too many connections from your address"));
}

TEST_F(PlayEndpoint, OnlyTheOriginsAllowedMayOpen) {
    start([](Settings& settings) { settings.webOrigins = "https://play.example.org"; });
    const QByteArray own = "Origin: " + origin().toLatin1() + "\r\n";
    const struct {
        QByteArray fields;
        QByteArray status;
    } cases[] = {
        {own, "HTTP/1.1 101 Switching Protocols"},
        {"Origin: https://play.example.org\r\n", "HTTP/1.1 101 Switching Protocols"},
        {"Origin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
        {"Origin: http://127.0.0.1:1\r\n", "HTTP/1.1 403 Forbidden"},
        {"", "HTTP/1.1 403 Forbidden"}, // browsers always say where they come from
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.toStdString());
        EXPECT_EQ(handshake(c.fields), c.status);
    }
}

// DNS rebinding: another site's name made to point at the page, so that a visitor's browser
// sends that name as Host and as Origin alike. The page judges both by its own settings.
TEST_F(PlayEndpoint, ANameThePageWasNotGivenCannotOpenIt) {
    start([](Settings& settings) { settings.webHosts = "world.example"; });
    const QByteArray at = QByteArray::number(port);
    // handshake() always sends the page's own Host and a plain target, so this test writes its
    // requests itself.
    const auto status = [&](const QByteArray& target, const QByteArray& host,
                            const QByteArray& origin) {
        kept.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket& socket = *kept.back();
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) {
            return QByteArray();
        }
        socket.write("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray got;
        pumpUntil([&] {
            got += socket.readAll();
            return got.contains("\r\n");
        });
        return got.left(got.indexOf("\r\n"));
    };
    // The host is judged first and an unknown one gets 421; a known host with a foreign origin
    // gets 403. An absolute target outweighs the Host field both ways: the second case fails in
    // spite of a good Host, the last passes in spite of a bad one. The configured name is good
    // with the port and without it.
    const struct {
        QByteArray target;
        QByteArray host;
        QByteArray origin;
        QByteArray answer;
    } cases[] = {
        {"/play", "evil.example:" + at, "http://evil.example:" + at,
         "HTTP/1.1 421 Misdirected Request"},
        {"http://evil.example:" + at + "/play", "127.0.0.1:" + at, "http://evil.example:" + at,
         "HTTP/1.1 421 Misdirected Request"},
        {"/play", "127.0.0.1:" + at, "http://evil.example:" + at, "HTTP/1.1 403 Forbidden"},
        {"/play", "world.example:" + at, "http://world.example:" + at,
         "HTTP/1.1 101 Switching Protocols"},
        {"/play", "world.example", "http://world.example", "HTTP/1.1 101 Switching Protocols"},
        {"http://127.0.0.1:" + at + "/play", "evil.example", "http://127.0.0.1:" + at,
         "HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.target + " / " + c.host + " / " + c.origin).toStdString());
        EXPECT_EQ(status(c.target, c.host, c.origin), c.answer);
    }
}

TEST_F(PlayEndpoint, SwitchedOffItIsNotThere) {
    start([](Settings& settings) { settings.webPlay = false; });
    // The origin is the page's own, so the 404 comes from the switch and not from a refused
    // origin.
    EXPECT_EQ(handshake("Origin: " + origin().toLatin1() + "\r\n"), "HTTP/1.1 404 Not Found");
}

TEST_F(PlayEndpoint, ABrowserCountsAsItsAddressOrTheOneATrustedProxyNames) {
    start([](Settings& settings) {
        settings.webTrustedProxies = AddressList("127.0.0.5");
        settings.limits.perAddress = 2;
        settings.limits.exempt = AddressList();
    });
    // The check gets the address the browser counts as, not that of the proxy, and returning false
    // refuses it.
    core->addConnectionCheck(core.get(), [](const QHostAddress& peer) {
        return peer != QHostAddress(QStringLiteral("192.0.2.66")); // as a ban of the address
    });
    const QByteArray own = "Origin: " + origin().toLatin1() + "\r\n";
    // Of the two addresses the last one counts, the one added by the proxy nearest to the page.
    // What stands before it came with the request and could be anything.
    EXPECT_EQ(handshake(own + "X-Forwarded-For: 198.51.100.1, 192.0.2.9\r\n", "127.0.0.5"),
              "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(handshake(own + "X-Forwarded-For: 192.0.2.9\r\n", "127.0.0.6"),
              "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(49); }));
    EXPECT_EQ(core->connections().peerAddress(50), "192.0.2.9");
    EXPECT_EQ(core->connections().peerAddress(49), "127.0.0.6"); // not a trusted proxy

    // The per-address limit counts browsers and TCP clients of one address together, and a ban
    // of the address a proxy names keeps that browser out.
    EXPECT_EQ(handshake(own + "X-Forwarded-For: 192.0.2.9\r\n", "127.0.0.5"),
              "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(48); }));
    // Over the limit, the handshake is refused in HTTP with a line that says why.
    EXPECT_EQ(handshake(own + "X-Forwarded-For: 192.0.2.9\r\n", "127.0.0.5"),
              "HTTP/1.1 429 Too Many Requests");
    const QByteArray body =
        afterStatus([](const QByteArray& bytes) { return bytes.endsWith('\n'); });
    EXPECT_TRUE(body.endsWith("\r\n\r\ntoo many connections from your address\n"))
        << body.toStdString();
    EXPECT_EQ(handshake(own + "X-Forwarded-For: 192.0.2.66\r\n", "127.0.0.5"),
              "HTTP/1.1 101 Switching Protocols");
    // The ban is applied after the handshake has been answered, so the client still saw a 101 and
    // the refusal shows in the log. Slot 47 would have been the next one filled.
    EXPECT_TRUE(pumpUntil([&] { return anyLine("Refused connection from 192.0.2.66: banned"); }));
    EXPECT_FALSE(core->connections().isConnected(47));
}

TEST_F(PlayEndpoint, ABrowsersFailedLoginsLockOutTheAddressItCountsAs) {
    start([](Settings& settings) { settings.webTrustedProxies = AddressList("127.0.0.5"); });
    ASSERT_EQ(handshake("Origin: " + origin().toLatin1() + "\r\nX-Forwarded-For: 192.0.2.9\r\n",
                        "127.0.0.5"),
              "HTTP/1.1 101 Switching Protocols");
    QTcpSocket& browser = *kept.back();
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));
    // The frames are written without waiting for answers, so the server has to take them apart
    // from one stream. All eleven get the same refusal: the client cannot see when the lockout
    // begins, only the log tells.
    for (int i = 0; i < 11; ++i) {
        browser.write(testing::binaryFrame("LOGIN nobody guess" + QByteArray::number(i)));
    }
    const QByteArray refusal = websocket::serverFrame(websocket::Opcode::Binary, "ERROR: login in");
    QByteArray got;
    EXPECT_TRUE(pumpUntil([&] {
        // A refusal may be split between two reads, so the count is taken over everything received
        // so far.
        got += browser.readAll();
        return got.count(refusal) == 11;
    })) << got.count(refusal)
        << " refusals came";
    EXPECT_TRUE(anyLine("Too many failed logins from 192.0.2.9: refused for "));
}

TEST_F(PlayEndpoint, ServesThePageAndBothWebSocketsOverTls) {
    start([](Settings& settings) {
        settings.webCertificate = QStringLiteral(ZARVEL_TEST_TLS "/certificate.pem");
        settings.webKey = QStringLiteral(ZARVEL_TEST_TLS "/key.pem");
    });
    EXPECT_TRUE(page->url().startsWith("https://127.0.0.1:"));

    QNetworkAccessManager http;
    QNetworkReply* reply =
        http.get(QNetworkRequest(QUrl(QString::fromLatin1(page->url() + "state.json"))));
    // This is connected in time although the request has been made, since the reply's signals come
    // only once the event loop runs.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply] { reply->ignoreSslErrors(); });
    ASSERT_TRUE(pumpUntil([reply] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    reply->deleteLater();

    // origin() gives the http form, while the page's own origin over TLS begins with https.
    Browser browser(QStringLiteral("https://127.0.0.1:%1").arg(port));
    ASSERT_TRUE(browser.open(play("wss")));
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));
    EXPECT_EQ(core->connections().transportKind(50), "wss");
    browser.send("STATUS");
    ASSERT_TRUE(browser.waitFor(1));
    EXPECT_EQ(browser.received(), Lines{"STATUSOK"});
    // A kick's words reach the browser over TLS too.
    core->endStay(50, ConnectionEnd::asked(ConnectionEnd::Cause::Kicked, "console", ""), "kicked");
    EXPECT_TRUE(browser.waitGone());
    EXPECT_EQ(closeCodeOf(browser.socket()), 4001);
    EXPECT_EQ(browser.socket().closeReason(), QStringLiteral("kicked"));

    // Plain HTTP is not served beside it.
    Browser plain(origin());
    EXPECT_FALSE(plain.open(play("ws")));
}

TEST_F(PlayEndpoint, SaysWhenPasswordsWouldCrossTheNetworkInTheClear) {
    const QByteArray warning = "Play page on http://0.0.0.0:";
    // The warning needs all three at once: an address beyond loopback, no TLS, and play switched
    // on. Each later case changes one of them and expects silence.
    const struct {
        const char* address;
        bool tls;
        bool play;
        bool warned;
    } cases[] = {
        {"0.0.0.0:0", false, true, true},
        {"0.0.0.0:0", true, true, false},
        {"0.0.0.0:0", false, false, false},
        {"127.0.0.1:0", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        start(
            [&](Settings& settings) {
                settings.webPlay = c.play;
                if (c.tls) {
                    settings.webCertificate = QStringLiteral(ZARVEL_TEST_TLS "/certificate.pem");
                    settings.webKey = QStringLiteral(ZARVEL_TEST_TLS "/key.pem");
                }
            },
            c.address);
        // Every round has a new core and with it a new log, so a warning from an earlier round
        // cannot be found here.
        EXPECT_EQ(anyLine(warning), c.warned);
        if (c.warned) {
            EXPECT_TRUE(anyLine(warning + QByteArray::number(port) +
                                "/play without TLS: its passwords cross the network in the clear, "
                                "as the native protocol's do; a TLS proxy in front is the remedy"));
        }
        // The page goes before the core it refers to. Left to the next start(), the order would be
        // wrong: that replaces the core first, while the old page still stands.
        page.reset();
        core.reset();
    }
}

} // namespace
} // namespace zarvel
