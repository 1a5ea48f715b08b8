#include "floor_page.h"
#include "loopback_client.h"
#include "messages.h"
#include "outbox.h"
#include "server_core.h"
#include "test_settings.h"
#include "yield_hook.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::pumpUntil;

class FloorPageTest : public ::testing::Test {
protected:
    FloorPageTest()
        : core(testing::quietServerSettings(folder.path()))
        , page(core) {
        QString error;
        listening = page.listen("127.0.0.1:0", &error);
        port = static_cast<quint16>(page.url().split(':').last().chopped(1).toUShort());
    }

    struct Got {
        int status = 0;
        QByteArray type;
        QByteArray body;
    };
    Got request(const QByteArray& method, const char* path) {
        QNetworkRequest req(QUrl(QString::fromLatin1(page.url()) + QLatin1String(path)));
        QNetworkReply* reply = http.sendCustomRequest(req, method);
        pumpUntil([reply] { return reply->isFinished(); });
        Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
        reply->deleteLater();
        return got;
    }

    QTemporaryDir folder;
    ServerCore core;
    FloorPage page;
    bool listening = false;
    quint16 port = 0;
    QNetworkAccessManager http;
};

TEST_F(FloorPageTest, ServesThePageItsStateAndMetricsReadOnly) {
    ASSERT_TRUE(listening);
    const struct {
        QByteArray method;
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"GET", "", 200, "text/html; charset=utf-8"},
        {"GET", "floor.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "floor.css", 200, "text/css; charset=utf-8"},
        {"GET", "state.json", 200, "application/json"},
        {"GET", "metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"POST", "state.json", 405, ""},
        {"DELETE", "", 405, ""},
        {"GET", "live", 404, ""}, // a WebSocket, not a page
        {"GET", "USERS/ada/PASSWORD.TXT", 404, ""},
        {"GET", "../zarvel.ini", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Got got = request(c.method, c.path);
        EXPECT_EQ(got.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(got.type, c.type);
            EXPECT_FALSE(got.body.isEmpty());
        }
    }
    const QJsonObject state = QJsonDocument::fromJson(request("GET", "state.json").body).object();
    EXPECT_EQ(state[QStringLiteral("t")].toString(), QStringLiteral("snapshot"));
    EXPECT_TRUE(request("GET", "metrics").body.contains("zarvel_up 0\n"));
}

TEST_F(FloorPageTest, LiveGivesASnapshotThenTheChangesClientsAreSent) {
    ASSERT_TRUE(listening);
    QWebSocket live;
    std::vector<QJsonObject> messages;
    QObject::connect(&live, &QWebSocket::textMessageReceived, &live, [&](const QString& text) {
        messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    live.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0][QStringLiteral("t")].toString(), QStringLiteral("snapshot"));
    EXPECT_EQ(page.pageCount(), 1);

    const testing::YieldHook noYields;
    broadcast(core.connections(), messages::usersLine("Ada", "1", "2", "3", 2, 0, "m"));
    broadcast(core.connections(), messages::chat("Ada", " <i>hi</i>"));
    ASSERT_TRUE(pumpUntil([&] { return messages.size() >= 2; }));
    const QJsonArray events = messages[1][QStringLiteral("events")].toArray();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].toObject()[QStringLiteral("t")].toString(), QStringLiteral("at"));
    EXPECT_EQ(events[1].toObject()[QStringLiteral("text")].toString(), QStringLiteral("<i>hi</i>"));

    // Another path is no live feed.
    QWebSocket elsewhere;
    bool closed = false;
    QObject::connect(&elsewhere, &QWebSocket::disconnected, &elsewhere, [&] { closed = true; });
    elsewhere.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/state.json").arg(port)));
    ASSERT_TRUE(pumpUntil([&] { return closed; }));
    EXPECT_EQ(page.pageCount(), 1);
}

// What a page draws: its snapshot, then the changes numbered after it, each number once and
// in order.
struct PageReplay {
    std::map<QString, QJsonObject> avatars;
    qint64 seq = -1;
    bool started = false;
    int snapshots = 0;
    QString fault;

    void take(const QJsonObject& message) {
        const QString type = message[QStringLiteral("t")].toString();
        if (type == QStringLiteral("snapshot")) {
            ++snapshots;
            avatars.clear();
            for (const QJsonValue& a : message[QStringLiteral("avatars")].toArray()) {
                avatars[a[QStringLiteral("name")].toString()] = a.toObject();
            }
            seq = message[QStringLiteral("seq")].toInteger();
            started = message[QStringLiteral("started")].toBool();
            return;
        }
        for (const QJsonValue& e : message[QStringLiteral("events")].toArray()) {
            const qint64 number = e[QStringLiteral("seq")].toInteger();
            if (number <= seq) {
                continue;
            }
            if (number != seq + 1) {
                fault = QStringLiteral("change %1 after %2").arg(number).arg(seq);
            }
            seq = number;
            const QString name = e[QStringLiteral("name")].toString();
            if (e[QStringLiteral("t")].toString() == QStringLiteral("gone")) {
                avatars.erase(name);
            } else if (e[QStringLiteral("t")].toString() != QStringLiteral("chat")) {
                avatars[name] = e.toObject();
            }
        }
    }
};

class LivePage {
public:
    explicit LivePage(quint16 port) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString& text) {
                             replay.take(QJsonDocument::fromJson(text.toUtf8()).object());
                         });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    }
    PageReplay replay;

private:
    QWebSocket socket_;
};

// A user who logs in just before a page opens, while no other page is open, is on that page:
// the snapshot it gets and the changes after it meet, whenever it opens.
TEST_F(FloorPageTest, APageOpenedRightAfterALoginDrawsThatUser) {
    ASSERT_TRUE(listening);
    const testing::YieldHook noYields;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const QByteArray name = "guest" + QByteArray::number(i);
        broadcast(core.connections(), messages::usersLine(name, "1", "2", "3", 2, 0, "m"));
        auto live = std::make_unique<LivePage>(port);
        ASSERT_TRUE(pumpUntil([&] {
            return live->replay.avatars.count(QString::fromLatin1(name)) == 1;
        })) << "the page never drew "
            << name.constData();
        EXPECT_TRUE(live->replay.fault.isEmpty()) << live->replay.fault.toStdString();
        EXPECT_EQ(live->replay.avatars.size(), static_cast<size_t>(i + 1));
        live.reset();
        ASSERT_TRUE(pumpUntil([&] { return page.pageCount() == 0; }));
    }
}

// A Stop and a Start reach an open page at once, as a fresh floor.
TEST_F(FloorPageTest, AnOpenPageLearnsOfStopAndStart) {
    ASSERT_TRUE(listening);
    LivePage live(port);
    ASSERT_TRUE(pumpUntil([&] { return live.replay.snapshots == 1; }));
    EXPECT_FALSE(live.replay.started);
    core.startServer();
    ASSERT_TRUE(pumpUntil([&] { return live.replay.started; }));
    {
        const testing::YieldHook noYields;
        broadcast(core.connections(), messages::usersLine("Ada", "1", "2", "3", 2, 0, "m"));
    }
    ASSERT_TRUE(pumpUntil([&] { return live.replay.avatars.count(QStringLiteral("Ada")) == 1; }));
    core.stopServer();
    ASSERT_TRUE(pumpUntil([&] { return !live.replay.started; }));
    EXPECT_TRUE(live.replay.avatars.empty()) << "Stop takes everyone off the floor";
    core.startServer();
    ASSERT_TRUE(pumpUntil([&] { return live.replay.started; }));
    EXPECT_EQ(live.replay.snapshots, 4);
    EXPECT_TRUE(live.replay.fault.isEmpty()) << live.replay.fault.toStdString();
}

TEST_F(FloorPageTest, TakesAtMost64ConnectionsAtOnce) {
    ASSERT_TRUE(listening);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 64; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    ASSERT_TRUE(pumpUntil([&] {
        return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState;
        });
    }));
    QTcpSocket extra;
    bool cut = false;
    QObject::connect(&extra, &QTcpSocket::disconnected, &extra, [&] { cut = true; });
    extra.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(pumpUntil([&] { return cut; }));

    // A place comes free when one goes.
    sockets.front()->abort();
    ASSERT_TRUE(pumpUntil([&] { return request("GET", "metrics").status == 200; }));
}

TEST_F(FloorPageTest, APageThatStopsReadingIsCutOff) {
    ASSERT_TRUE(listening);
    QTcpSocket reader;
    reader.setReadBufferSize(1); // takes nothing after the handshake's first byte
    reader.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(pumpUntil([&] { return reader.state() == QAbstractSocket::ConnectedState; }));
    reader.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    reader.write("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return page.pageCount() == 1; }));

    const testing::YieldHook noYields;
    const QByteArray chat = messages::chat("Ada", " " + QByteArray(1000, 'x'));
    bool gone = false;
    for (int round = 0; round < 100 && !gone; ++round) {
        for (int i = 0; i < 500; ++i) {
            broadcast(core.connections(), chat);
        }
        gone = pumpUntil([&] { return page.pageCount() == 0; },
                         std::chrono::milliseconds(3 * FloorPage::kFlushInterval));
    }
    EXPECT_TRUE(gone) << "a page that reads nothing is not kept";
}

} // namespace
} // namespace zarvel
