/*
 * Drives a FloorPage over loopback sockets and checks what it answers to plain HTTP requests, what
 * it sends to live WebSocket pages, and which connections it refuses or cuts off. Most tests share
 * a fixture that builds a server core in a temporary folder and puts a page on a free port; the
 * test then connects through Qt's clients or with raw bytes and pumps the event loop until a
 * condition holds. The floor is changed by broadcasting message lines through the core's
 * connections, and is read back from snapshots and numbered changes. The page answers from a
 * thread of its own, so most results are waited for. Tests of deadlines and beats run on a virtual
 * clock, which has to exist before the core and the page.
 */
#include "floor_page.h"
#include "loopback_client.h"
#include "messages.h"
#include "outbox.h"
#include "page_front.h"
#include "server_core.h"
#include "test_settings.h"
#include "virtual_time.h"
#include "websocket_client.h"
#include "websocket_frames.h"
#include "yield_hook.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::clientFrame;
using testing::pumpUntil;

// A page client that speaks raw bytes, from a loopback address of its own.
class RawClient {
public:
    // Binding to a loopback address before connecting sets the source address the server sees, so
    // one test process can pose as several peers, as the limit on connections per address needs.
    RawClient(quint16 port, const char* from = "127.0.0.1") {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
        // Bytes that come in together with the close are drained before closed is set, so whoever
        // sees closed turn true can already look for the last answer in received.
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] {
            received += socket.readAll();
            closed = true;
        });
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool connected() {
        return pumpUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    // Waits for the connection first, so a test can send right after constructing the client. The
    // flush pushes the bytes out now and not at a later turn of the event loop, which the
    // trickling tests need to deliver single bytes.
    void send(const QByteArray& bytes) {
        connected();
        socket.write(bytes);
        socket.flush();
    }
    // A close ends the wait as well as a match, so a refused client fails at once and does not run
    // out the time limit; the second check tells which of the two it was. The search covers
    // everything in received, so text that came earlier matches too: clear received first when
    // waiting for something new.
    bool waitFor(const QByteArray& text) {
        return pumpUntil([&] { return received.contains(text) || closed; }) &&
               received.contains(text);
    }
    bool waitClosed() {
        return pumpUntil([this] { return closed; });
    }
    // The handshake of a live page; true once the server's answer is in.
    bool openLive() {
        // The key is fixed, so the Sec-WebSocket-Accept value that answers it is fixed too, and
        // the framing test can compare it with a literal.
        send("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n");
        // An empty line ends the head of an HTTP answer of any status, so true does not yet mean
        // the upgrade was accepted; callers go on to check for the 101 or wait for the snapshot.
        return waitFor("\r\n\r\n");
    }

    QTcpSocket socket;
    // All bytes since the connection opened, in order of arrival, unless a test clears them.
    QByteArray received;
    bool closed = false;
};

// This process's resident memory in KiB.
qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        // Where /proc cannot be read, the value is 0 before and after alike, and so is the
        // difference a caller computes.
        return 0;
    }
    // Files under /proc report a size of zero, so the whole text is read first and then split.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // From a line such as "VmRSS:  5120 kB" the six characters of the label and the
            // padding go, and the first word left, 5120, is the result.
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return 0;
}

// The order of the members matters: the clock and the folder exist before the core is built, and
// the core before the page that takes it. Destruction runs the other way, so clients go first,
// then the page, then the core. After construction the page has been told to listen, but the core
// is not started; a test that needs it running calls startServer itself or through present.
class FloorPageTest : public ::testing::Test {
protected:
    explicit FloorPageTest(bool onTheClock = false)
        : clock(onTheClock ? std::make_unique<testing::VirtualTime>() : nullptr)
        , core(testing::quietServerSettings(folder.path()))
        , page(core) {
        QString error;
        // Port 0 lets the system pick a free port, so tests do not collide. The result is kept in
        // a member because a fatal assertion cannot be used in a constructor; tests that go
        // through the socket assert it first.
        listening = page.listen("127.0.0.1:0", &error);
        port = static_cast<quint16>(page.url().split(':').last().chopped(1).toUShort());
    }

    struct Got {
        int status = 0;
        QByteArray type;
        QByteArray body;
    };
    // The path is appended to a url that already ends in a slash, so it is given without a leading
    // one, and "" asks for the page itself. The call pumps the event loop until the reply has
    // finished, so other clients' handlers may run meanwhile.
    Got request(const QByteArray& method, const char* path) {
        QNetworkRequest req(QUrl(QString::fromLatin1(page.url()) + QLatin1String(path)));
        QNetworkReply* reply = http.sendCustomRequest(req, method);
        pumpUntil([reply] { return reply->isFinished(); });
        // Without an HTTP answer the status attribute is an invalid variant and reads as 0, which
        // equals none of the expected statuses.
        Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
        // The manager owns its replies until it is destroyed, so each is released here; otherwise
        // they would pile up in tests that ask repeatedly.
        reply->deleteLater();
        return got;
    }

    // A user of that name on a connection of its own, as a LOGIN leaves it (the server started
    // first when it is not): the floor draws only who is here.
    void present(const QByteArray& name) {
        if (!core.isStarted()) {
            core.startServer();
        }
        auto client = std::make_unique<testing::LoopbackClient>();
        // A fatal assertion leaves only this method, and the calling test carries on.
        ASSERT_TRUE(client->connectTo(core.connections().listenerPort()));
        Slot slot = 0;
        // The new connection is recognised as the connected slot that has no user name and is not
        // a bot's. This works because users added before already carry names, so each must be
        // named before the next one connects. Slot 0 stands for "not found yet".
        ASSERT_TRUE(pumpUntil([&] {
            for (Slot s = kFirstSlot; s <= kLastSlot; ++s) {
                if (core.connections().isConnected(s) && core.slots()[s].userName.isEmpty() &&
                    !core.connections().isBotConnection(s)) {
                    slot = s;
                }
            }
            return slot != 0;
        }));
        // No LOGIN is exchanged: the name is written straight into the slot, which also takes the
        // slot out of the next search.
        core.slots()[slot].userName = name;
        // The client is kept until the test ends, since destroying it would close the connection
        // and the user would no longer be here.
        users.push_back(std::move(client));
    }

    // First, so that every timer of the server, the page's flush, beat and deadlines among them,
    // waits on it. The other tests keep the wall clock: their waits are for the page's thread,
    // and a clock that jumps while that thread is slow would run into the deadlines.
    std::unique_ptr<testing::VirtualTime> clock;
    QTemporaryDir folder;
    ServerCore core;
    FloorPage page;
    std::vector<std::unique_ptr<testing::LoopbackClient>> users;
    bool listening = false;
    quint16 port = 0;
    QNetworkAccessManager http;
};

TEST_F(FloorPageTest, ServesThePageItsStateAndMetricsReadOnly) {
    ASSERT_TRUE(listening);
    // An empty type marks a case where only the status is compared; type and body are checked for
    // the 200 answers alone.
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
    // Nothing has started the core in this test, so the value is 0. The newline in the text keeps
    // a longer number that begins with 0 from matching.
    EXPECT_TRUE(request("GET", "metrics").body.contains("zarvel_up 0\n"));
}

TEST_F(FloorPageTest, LiveGivesASnapshotThenTheChangesClientsAreSent) {
    ASSERT_TRUE(listening);
    present("Ada");
    // Leaves time for two flushes before the page opens, so that nothing still pending from the
    // new connection is counted among the changes below.
    testing::pumpFor(std::chrono::milliseconds(2 * FloorPage::kFlushInterval));
    QWebSocket live;
    std::vector<QJsonObject> messages;
    QObject::connect(&live, &QWebSocket::textMessageReceived, &live, [&](const QString& text) {
        messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    live.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }));
    // Whatever else follows, the first message has to be the snapshot, because a page has nothing
    // to apply changes to before it.
    EXPECT_EQ(messages[0][QStringLiteral("t")].toString(), QStringLiteral("snapshot"));
    EXPECT_EQ(page.pageCount(), 1);

    const testing::YieldHook noYields;
    broadcast(core.connections(), messages::usersLine("Ada", "1", "2", "3", 2, 0, "m"));
    broadcast(core.connections(), messages::chat("Ada", " <i>hi</i>"));
    // The changes, in the messages after the snapshot (the first may tell only who is online).
    QJsonArray events;
    // The list is built anew from all messages at each poll, so an event is not counted twice
    // however often the condition runs. Index 0 is the snapshot and is passed over; a message
    // without an events array adds nothing.
    ASSERT_TRUE(pumpUntil([&] {
        events = {};
        for (std::size_t i = 1; i < messages.size(); ++i) {
            for (const auto& event : messages[i][QStringLiteral("events")].toArray()) {
                events.append(event);
            }
        }
        return events.size() >= 2;
    }));
    // The wait ends at two or more, so this check is what catches a surplus change. The two follow
    // the order of the broadcasts, and the chat text has lost its leading space while its markup
    // is unchanged.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].toObject()[QStringLiteral("t")].toString(), QStringLiteral("at"));
    EXPECT_EQ(events[1].toObject()[QStringLiteral("text")].toString(), QStringLiteral("<i>hi</i>"));

    // Another path is no live feed.
    QWebSocket elsewhere;
    bool closed = false;
    QObject::connect(&elsewhere, &QWebSocket::disconnected, &elsewhere, [&] { closed = true; });
    elsewhere.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/state.json").arg(port)));
    ASSERT_TRUE(pumpUntil([&] { return closed; }));
    // The one page counted is the live one opened above; the refused connection did not add to it.
    EXPECT_EQ(page.pageCount(), 1);
}

// What a page draws: its snapshot, then the changes numbered after it, each number once and
// in order.
struct PageReplay {
    // Keyed by name; the value is the snapshot's entry or the last change other than a chat that
    // named this user.
    std::map<QString, QJsonObject> avatars;
    // The number of the last change applied, or the one the snapshot already covers; -1 until a
    // snapshot has come.
    qint64 seq = -1;
    bool started = false;
    int snapshots = 0;
    // The latest gap found in the numbering, or empty while there was none.
    QString fault;

    // A snapshot replaces all that was drawn and sets the number to count on from. Any other
    // message is searched for events, so a beat, which has none, changes nothing.
    void take(const QJsonObject& message) {
        const QString type = message[QStringLiteral("t")].toString();
        if (type == QStringLiteral("snapshot")) {
            ++snapshots;
            avatars.clear();
            for (const auto& a : message[QStringLiteral("avatars")].toArray()) {
                avatars[a[QStringLiteral("name")].toString()] = a.toObject();
            }
            seq = message[QStringLiteral("seq")].toInteger();
            // Taken from snapshots only, so a test that waits for started to change is in fact
            // waiting for a new snapshot.
            started = message[QStringLiteral("started")].toBool();
            return;
        }
        for (const auto& e : message[QStringLiteral("events")].toArray()) {
            const qint64 number = e[QStringLiteral("seq")].toInteger();
            // Changes the snapshot already contains may still arrive after it and are skipped.
            // With a snapshot at 5, changes 4 and 5 are dropped and 6 is applied; if 7 came
            // instead of 6, fault would read "change 7 after 5".
            if (number <= seq) {
                continue;
            }
            if (number != seq + 1) {
                fault = QStringLiteral("change %1 after %2").arg(number).arg(seq);
            }
            // Counting goes on from the number received even after a gap, so one lost change is
            // reported once and not again for each change that follows.
            seq = number;
            const QString name = e[QStringLiteral("name")].toString();
            // A chat uses up a number but leaves the avatars as they are; any kind other than
            // "gone" and "chat" replaces the user's whole entry.
            if (e[QStringLiteral("t")].toString() == QStringLiteral("gone")) {
                avatars.erase(name);
            } else if (e[QStringLiteral("t")].toString() != QStringLiteral("chat")) {
                avatars[name] = e.toObject();
            }
        }
    }
};

// A WebSocket client that feeds each text message into a PageReplay, so a test can ask what a page
// would be showing now. It starts connecting in its constructor, and its messages arrive only
// while the event loop is pumped.
class LivePage {
public:
    explicit LivePage(quint16 port) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString& text) {
                             replay.take(QJsonDocument::fromJson(text.toUtf8()).object());
                         });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    }
    // Declared before the socket, so the socket is destroyed first and its handler has no chance
    // to touch a replay that is already gone.
    PageReplay replay;

private:
    QWebSocket socket_;
};

// A user who logs in just before a page opens, while no other page is open, is on that page:
// the snapshot it gets and the changes after it meet, whenever it opens.
// The tests whose waits are for the page's timers, on the clock the test moves.
class FloorPageOnTheClock : public FloorPageTest {
protected:
    // Passing true makes the fixture build the virtual clock as its first member, ahead of the
    // core and the page whose timers are to use it.
    FloorPageOnTheClock()
        : FloorPageTest(true) {}
};

TEST_F(FloorPageOnTheClock, APageOpenedRightAfterALoginDrawsThatUser) {
    ASSERT_TRUE(listening);
    const testing::YieldHook noYields;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const QByteArray name = "guest" + QByteArray::number(i);
        present(name);
        // The change is broadcast before the page connects, so it may reach the page in the
        // snapshot or as a numbered change after it. The replay accepts either, and reports a gap
        // if the two do not meet.
        broadcast(core.connections(), messages::usersLine(name, "1", "2", "3", 2, 0, "m"));
        auto live = std::make_unique<LivePage>(port);
        ASSERT_TRUE(pumpUntil([&] {
            return live->replay.avatars.count(QString::fromLatin1(name)) == 1;
        })) << "the page never drew "
            << name.constData();
        EXPECT_TRUE(live->replay.fault.isEmpty()) << live->replay.fault.toStdString();
        // Guests of earlier rounds stay connected, so round i, counted from 0, draws i + 1
        // avatars: one in the first round, ten in the last.
        EXPECT_EQ(live->replay.avatars.size(), static_cast<size_t>(i + 1));
        live.reset();
        // The next round must begin with no page open, as that is the case under test, so the
        // closed one has to be gone from the count first.
        ASSERT_TRUE(pumpUntil([&] { return page.pageCount() == 0; }));
    }
}

// With no connection the page makes nothing of the world's changes; the first who asks, by a
// plain request here, is answered with all of them.
TEST_F(FloorPageTest, SleepsUnwatchedAndWakesForWhoeverAsks) {
    ASSERT_TRUE(listening);
    present("Ada");
    EXPECT_TRUE(page.isAsleep());
    const testing::YieldHook noYields;
    broadcast(core.connections(), messages::usersLine("Ada", "1", "2", "3", 2, 0, "m"));
    broadcast(core.connections(), messages::chat("Ada", " hi"));
    EXPECT_TRUE(page.isAsleep());
    const QJsonObject state = QJsonDocument::fromJson(request("GET", "state.json").body).object();
    // The users line and the chat are one change each, which makes 2. Both were broadcast while
    // the page slept, so this shows that waking catches up on what was missed and does not start
    // from an empty floor.
    EXPECT_EQ(state[QStringLiteral("seq")].toInteger(), 2);
    ASSERT_EQ(state[QStringLiteral("avatars")].toArray().size(), 1);
    EXPECT_EQ(state[QStringLiteral("said")].toArray().size(), 1);
    EXPECT_FALSE(page.isAsleep());
}

// A Stop and a Start reach an open page at once, as a fresh floor.
TEST_F(FloorPageTest, AnOpenPageLearnsOfStopAndStart) {
    ASSERT_TRUE(listening);
    LivePage live(port);
    // The page is open before the server has been started for the first time; its first snapshot
    // says started is false.
    ASSERT_TRUE(pumpUntil([&] { return live.replay.snapshots == 1; }));
    EXPECT_FALSE(live.replay.started);
    core.startServer();
    ASSERT_TRUE(pumpUntil([&] { return live.replay.started; }));
    present("Ada");
    {
        // Held in a block of its own, so that it is gone again before the server is stopped.
        const testing::YieldHook noYields;
        broadcast(core.connections(), messages::usersLine("Ada", "1", "2", "3", 2, 0, "m"));
    }
    ASSERT_TRUE(pumpUntil([&] { return live.replay.avatars.count(QStringLiteral("Ada")) == 1; }));
    core.stopServer();
    ASSERT_TRUE(pumpUntil([&] { return !live.replay.started; }));
    EXPECT_TRUE(live.replay.avatars.empty()) << "Stop takes everyone off the floor";
    core.startServer();
    ASSERT_TRUE(pumpUntil([&] { return live.replay.started; }));
    // One snapshot on opening, then one each for the Start, the Stop and the second Start: 1 + 3 =
    // 4.
    EXPECT_EQ(live.replay.snapshots, 4);
    EXPECT_TRUE(live.replay.fault.isEmpty()) << live.replay.fault.toStdString();
}

// 64 places for anything, and as many more as the world has slots kept for the play endpoint.
TEST_F(FloorPageTest, TakesAtMost64ConnectionsAtOnceAndKeepsPlacesForPlay) {
    ASSERT_TRUE(listening);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    // A few at a time, within the listen backlog, so that no connection waits for a SYN again.
    while (sockets.size() < std::size_t{64 + kSlotCount}) {
        for (int i = 0; i < 16 && sockets.size() < std::size_t{64 + kSlotCount}; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
        }
        // The system completes a connection in the backlog before the server accepts it, so the
        // client's state alone is not enough; the page's own count has to reach the same number
        // before the next batch goes out.
        ASSERT_TRUE(pumpUntil([&] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto& s) {
                                   return s->state() == QAbstractSocket::ConnectedState;
                               }) &&
                   page.connectionCount() == static_cast<int>(sockets.size());
        }));
    }
    QTcpSocket extra;
    bool cut = false;
    QObject::connect(&extra, &QTcpSocket::disconnected, &extra, [&] { cut = true; });
    extra.connectToHost(QStringLiteral("127.0.0.1"), port);
    // With all 64 + kSlotCount places taken, the next connection is closed without having asked
    // for anything.
    ASSERT_TRUE(pumpUntil([&] { return cut; }));

    // A kept place answers nothing but the play endpoint.
    std::vector<QByteArray> answers(sockets.size());
    // All ask for the page itself, which a kept place does not serve, so the statuses reveal how
    // many connections hold which kind of place.
    for (auto& socket : sockets) {
        socket->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    const auto answered = [&](const QByteArray& status) {
        return std::count_if(answers.begin(), answers.end(),
                             [&](const QByteArray& got) { return got.startsWith(status); });
    };
    // Answers may come in pieces, so each poll adds to what the socket gave before. The wait ends
    // when each socket has shown a 200 or a 503.
    EXPECT_TRUE(pumpUntil([&] {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            answers[i] += sockets[i]->readAll();
        }
        return answered("HTTP/1.1 200 OK\r\n") + answered("HTTP/1.1 503 ") == 64 + kSlotCount;
    }));
    EXPECT_EQ(answered("HTTP/1.1 200 OK\r\n"), 64);
    EXPECT_EQ(answered("HTTP/1.1 503 Service Unavailable\r\n"), kSlotCount);
    // Those answered with 503 are closed, while the 64 answered with 200 are kept alive and go on
    // holding their places.
    EXPECT_TRUE(pumpUntil([&] { return page.connectionCount() == 64; }));

    // A place comes free when one goes.
    sockets.front()->abort();
    // Asked repeatedly because the page learns of the abort on its own thread; until then a new
    // connection finds no ordinary place free and does not get its 200.
    ASSERT_TRUE(pumpUntil([&] { return request("GET", "metrics").status == 200; }));
}

TEST_F(FloorPageTest, APageThatStopsReadingIsCutOff) {
    ASSERT_TRUE(listening);
    QTcpSocket reader;
    reader.setReadBufferSize(1); // takes nothing after the handshake's first byte
    reader.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(pumpUntil([&] { return reader.state() == QAbstractSocket::ConnectedState; }));
    // Set after connecting, since a Qt socket has no descriptor to apply the option to before. A
    // small receive buffer means little can be parked on this side, so unsent data soon builds up
    // at the server.
    reader.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // Written on a bare socket and not through RawClient, whose readyRead handler would keep
    // reading all that arrives.
    reader.write("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return page.pageCount() == 1; }));

    const testing::YieldHook noYields;
    const QByteArray chat = messages::chat("Ada", " " + QByteArray(1000, 'x'));
    bool gone = false;
    // A round offers about 500 KB of chat, and 100 rounds about 50 MB, so that the socket buffers
    // cannot absorb it all. The wait of three flush intervals after each round lets the page send,
    // and cut the reader off, before more is added.
    for (int round = 0; round < 100 && !gone; ++round) {
        for (int i = 0; i < 500; ++i) {
            broadcast(core.connections(), chat);
        }
        gone = pumpUntil([&] { return page.pageCount() == 0; },
                         std::chrono::milliseconds(3 * FloorPage::kFlushInterval));
    }
    EXPECT_TRUE(gone) << "a page that reads nothing is not kept";
}

// The bound is on what waits before a message is sent, so a snapshot larger than the bound (the
// last chat lines, each of up to 32 KiB) still opens every page.
TEST_F(FloorPageTest, APageWhoseSnapshotIsLargerThanTheBoundOpens) {
    ASSERT_TRUE(listening);
    const testing::YieldHook noYields;
    // Filling the kept chat lines makes the snapshot itself exceed kMaxUnsentAnswers, though no
    // page is connected yet that could be behind in reading.
    for (int i = 0; i < FloorModel::kSaidKept; ++i) {
        broadcast(core.connections(), messages::chat("Ada", " " + QByteArray(30000, 'x')));
    }
    // Handed over to the page's thread: its own /state.json shows it.
    ASSERT_TRUE(pumpUntil([&] {
        return request("GET", "state.json").body.size() > PageConnection::kMaxUnsentAnswers;
    }));
    RawClient client(port);
    ASSERT_TRUE(client.openLive());
    // More bytes than the bound must actually reach the client. A cut also ends the wait, and then
    // the check on closed below is the one that fails.
    EXPECT_TRUE(pumpUntil([&] {
        return client.received.size() > PageConnection::kMaxUnsentAnswers || client.closed;
    }));
    EXPECT_FALSE(client.closed);
    EXPECT_EQ(page.pageCount(), 1);
}

TEST_F(FloorPageTest, EveryConnectionThatClosesFreesItsPlace) {
    ASSERT_TRUE(listening);
    const QUrl live(QStringLiteral("ws://127.0.0.1:%1/live").arg(port));
    // The three ways to close are a closing handshake, an abort and a plain request closed by the
    // server. Each occurs at least 100 times, more than the 64 ordinary places, so a leak in just
    // one of them would run the page out of places before the loop ends.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        QWebSocket viewer;
        bool snapshot = false;
        bool gone = false;
        QObject::connect(&viewer, &QWebSocket::textMessageReceived, &viewer,
                         [&](const QString&) { snapshot = true; });
        QObject::connect(&viewer, &QWebSocket::disconnected, &viewer, [&] { gone = true; });
        viewer.open(live);
        // The snapshot shows that the connection became a live page, so what is closed next is a
        // page and not a half-finished handshake.
        ASSERT_TRUE(pumpUntil([&] { return snapshot; }));
        // A page closed as a browser closes it, or one that vanishes at once.
        if (round % 2 == 0) {
            viewer.close();
        } else {
            viewer.abort();
        }
        ASSERT_TRUE(pumpUntil([&] { return gone; }));

        RawClient plain(port);
        // An HTTP/1.0 request without keep-alive makes the server close after its answer, so the
        // client has only to wait for the close.
        plain.send("GET /state.json HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(plain.waitClosed());
        EXPECT_TRUE(plain.received.startsWith("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_TRUE(pumpUntil([&] { return page.connectionCount() == 0 && page.pageCount() == 0; }));
    EXPECT_EQ(request("GET", "").status, 200);
}

TEST_F(FloorPageTest, AHeadThatNeverEndsIsRefusedAndHeldInBoundedMemory) {
    ASSERT_TRUE(listening);
    // Each start leaves something unfinished and the filler prolongs it without ending it: one
    // header line, the list of headers, or the request line. In the second case the lines are
    // short, 11 bytes each and 66,000 in one filler, so it is their sum or number that must be
    // limited, not the length of a line.
    const struct {
        const char* name;
        QByteArray start;
        QByteArray filler;
        QByteArray answer;
    } cases[] = {
        {"endless header line", "GET / HTTP/1.1\r\nX-Long: ", QByteArray(qsizetype{64} * 1024, 'a'),
         "HTTP/1.1 431 "},
        {"endless header", "GET / HTTP/1.1\r\n", QByteArray("X-Many: a\r\n").repeated(6000),
         "HTTP/1.1 431 "},
        {"endless request line", "GET /", QByteArray(qsizetype{64} * 1024, 'a'), "HTTP/1.1 414 "},
    };
    // As much as would swell a server that kept it all far past the bound below.
    constexpr qint64 kMostSent = qint64{256} * 1024 * 1024;
    constexpr qint64 kBoundKiB = qint64{32} * 1024;
    // Client and server share this process, so both sides' buffers count; the comparison is with
    // the level before the first case.
    const qint64 before = residentKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.start);
        qint64 sent = 0;
        qint64 peak = 0;
        pumpUntil(
            [&] {
                // Stops at four fillers unsent, about 256 KiB, so that the client's own queue does
                // not swell the memory being measured. The loop resumes at each poll as the socket
                // drains, until the server closes or 256 MiB have been written.
                while (!client.closed && sent < kMostSent &&
                       client.socket.bytesToWrite() < 4 * c.filler.size()) {
                    client.socket.write(c.filler);
                    sent += c.filler.size();
                }
                // Sampled at each poll, because memory taken and given back again before the close
                // would not show in a single reading at the end.
                peak = std::max(peak, residentKiB());
                return client.closed;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(client.closed) << sent << " bytes sent";
        EXPECT_TRUE(client.received.startsWith(c.answer)) << client.received.left(40).data();
        EXPECT_LT(peak - before, kBoundKiB) << "KiB more than before, after " << sent << " bytes";
    }
    EXPECT_TRUE(pumpUntil([&] { return page.connectionCount() == 0; }));
}

TEST_F(FloorPageOnTheClock, SlowAndIdleConnectionsAreClosedByTheirDeadlines) {
    ASSERT_TRUE(listening);
    PageLimits limits;
    limits.timeouts.header = 300;
    limits.timeouts.keepAlive = 300;
    page.setLimits(limits);

    // Read before the clients connect, so the times below are measured from no later than their
    // opening.
    const qint64 opened = clock->now();
    // The three clients stand for different waits: one sends nothing, one sends a head that does
    // not end, and one has had its answer and is silent on a kept-alive connection. The first two
    // come under the header timeout, the last under keepAlive.
    RawClient silent(port);
    RawClient trickling(port);
    RawClient idle(port);
    ASSERT_TRUE(silent.connected() && trickling.connected() && idle.connected());
    trickling.send("GET / HTTP/1.1\r\n");
    idle.send("GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(idle.waitFor("HTTP/1.1 200 OK\r\n"));
    clock->listenUntilQuiet();
    // A byte of header every 20 ms does not move the deadline.
    while (clock->now() < opened + 280) {
        clock->advance(std::chrono::milliseconds(20));
        trickling.send("X");
        clock->listenUntilQuiet();
    }
    EXPECT_FALSE(silent.closed || trickling.closed || idle.closed) << "closed before the deadline";

    EXPECT_TRUE(pumpUntil([&] { return silent.closed && trickling.closed && idle.closed; }));
    // The idle one's deadline counts from when its answer had gone, which the page's thread
    // may see a step of the loop above late.
    EXPECT_GE(clock->now() - opened, 300);
    EXPECT_LE(clock->now() - opened, 320);
    // Connections that ran out of time before a whole request are closed without any answer.
    EXPECT_TRUE(silent.received.isEmpty());
    EXPECT_TRUE(trickling.received.isEmpty());
    EXPECT_TRUE(pumpUntil([&] { return page.connectionCount() == 0; }));
}

// Every open page gets a beat at each interval of the page's own timer, and nothing between.
TEST(FloorPageBeat, EveryOpenPageGetsABeatAtEachInterval) {
    testing::VirtualTime clock; // before the page, so that its timers wait on it
    QTemporaryDir folder;
    ServerCore core(testing::quietServerSettings(folder.path()));
    FloorPage page(core);
    QString error;
    ASSERT_TRUE(page.listen("127.0.0.1:0", &error)) << error.toStdString();
    // Beats are expected to count from when the page began to listen, not from when a viewer
    // connected, so this is the zero point for the steps below.
    const qint64 started = clock.now();
    const auto port = static_cast<quint16>(page.url().split(':').last().chopped(1).toUShort());
    std::array<QWebSocket, 2> pages;
    int beats = 0;
    for (QWebSocket& live : pages) {
        QObject::connect(&live, &QWebSocket::textMessageReceived, &live, [&](const QString& text) {
            // The whole text is compared, so the snapshot and other messages are not counted.
            beats += text == QStringLiteral(R"({"t":"beat"})") ? 1 : 0;
        });
        live.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    }
    // The limit lies one millisecond before the first beat, so waiting for the pages to open
    // cannot use up the interval the first step checks.
    ASSERT_TRUE(pumpUntil([&] { return page.pageCount() == 2; },
                          std::chrono::milliseconds(PageHub::kBeatInterval - 1)));
    // Each beat reaches both pages, so the count grows by two. One millisecond before the third
    // interval two beats have gone out, 2 x 2 = 4, and at the interval the third makes 6. The
    // early steps catch a beat that comes too soon.
    const struct {
        qint64 at; // from the start of the page
        int beats; // to both pages
    } steps[] = {{PageHub::kBeatInterval - 1, 0},
                 {PageHub::kBeatInterval, 2},
                 {qint64{3} * PageHub::kBeatInterval - 1, 4},
                 {qint64{3} * PageHub::kBeatInterval, 6}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        // The target is an absolute time, so waits in one step do not shift the next.
        clock.advanceTo(started + step.at);
        clock.listenUntilQuiet();
        EXPECT_EQ(beats, step.beats);
    }
}

TEST_F(FloorPageTest, ClosesAfterTheAnswerWhenTheRequestSaysSo) {
    ASSERT_TRUE(listening);
    // HTTP/1.1 keeps the connection open by default and HTTP/1.0 does not. A GET that announces a
    // body is answered too, but its connection is then closed and not used for another request.
    const struct {
        const char* request;
        bool closes;
    } cases[] = {
        {"GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true},
        {"GET /state.json HTTP/1.0\r\n\r\n", true},
        {"GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", true},
        {"GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        ASSERT_TRUE(client.waitFor("\r\n\r\n"));
        EXPECT_TRUE(client.received.startsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(client.received.contains("\r\nConnection: close\r\n"), c.closes);
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed());
        } else {
            // Kept alive: the next two requests, sent together, have their answers in turn.
            client.send(
                "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /floor.css HTTP/1.1\r\n"
                "Host: 127.0.0.1\r\n\r\n");
            ASSERT_TRUE(client.waitFor("text/css"));
            // The first answer is JSON, so these two content types belong to the pipelined pair.
            // The metrics were asked for first and must come first, since a client matches answers
            // to requests by order alone.
            EXPECT_LT(client.received.indexOf("text/plain"), client.received.indexOf("text/css"));
            EXPECT_FALSE(client.closed);
        }
    }
}

TEST_F(FloorPageTest, LivePagesFollowTheFramingRules) {
    ASSERT_TRUE(listening);
    // The frame a server sends for a ping of "hi": the same payload, as the protocol demands of a
    // pong.
    const QByteArray pong = websocket::serverFrame(websocket::Opcode::Pong, "hi");
    // The first argument of clientFrame is a frame's first byte, the final bit plus the opcode:
    // 0x81 text, 0x88 close, 0x89 ping. A text has no reply of its own, so a ping follows it to
    // show that the connection still works. A close status is two bytes, high byte first: 03 e8 is
    // 3 x 256 + 232 = 1000. The literal with a reason is split before "bye" because b is a hex
    // digit and would otherwise be read as part of the escape before it.
    const struct {
        const char* name;
        QByteArray frame;
        QByteArray answer;
        bool closes;
    } cases[] = {
        {"masked ping", clientFrame(0x89, "hi"), pong, false},
        {"masked text", clientFrame(0x81, "hello") + clientFrame(0x89, "hi"), pong, false},
        {"unmasked text", clientFrame(0x81, "hello", false),
         websocket::closeFrame(websocket::kProtocolError), true},
        {"unmasked ping", clientFrame(0x89, "hi", false),
         websocket::closeFrame(websocket::kProtocolError), true},
        {"message too large", clientFrame(0x81, QByteArray(2000, 'x')),
         websocket::closeFrame(websocket::kMessageTooBig), true},
        {"close", clientFrame(0x88, QByteArray("\x03\xe8", 2)),
         websocket::closeFrame(websocket::kNormalClosure), true},
        {"close 4000 with a reason",
         clientFrame(0x88, QByteArray("\x0f\xa0"
                                      "bye",
                                      5)),
         websocket::closeFrame(websocket::kNormalClosure), true},
        {"close 999", clientFrame(0x88, QByteArray("\x03\xe7", 2)),
         websocket::closeFrame(websocket::kProtocolError), true},
        {"close 1005", clientFrame(0x88, QByteArray("\x03\xed", 2)),
         websocket::closeFrame(websocket::kProtocolError), true},
        {"close 5000", clientFrame(0x88, QByteArray("\x13\x88", 2)),
         websocket::closeFrame(websocket::kProtocolError), true},
        {"close with a reason not UTF-8", clientFrame(0x88, QByteArray("\x03\xe8\xff", 3)),
         websocket::closeFrame(websocket::kProtocolError), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.openLive());
        EXPECT_TRUE(client.received.startsWith("HTTP/1.1 101 Switching Protocols\r\n"));
        EXPECT_TRUE(client.received.contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
        ASSERT_TRUE(client.waitFor("\"snapshot\"")); // the first message, a text frame
        // Drops the handshake and the snapshot, so the answer is looked for only in what arrives
        // from here on.
        client.received.clear();
        client.send(c.frame);
        ASSERT_TRUE(client.waitFor(c.answer));
        // After a close frame the server must also end the TCP connection; after a pong it must
        // leave it open.
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed());
        } else {
            EXPECT_FALSE(client.closed);
        }
    }
    EXPECT_TRUE(pumpUntil([&] { return page.pageCount() == 0 && page.connectionCount() == 0; }));
}

// Where a body ends is beyond doubt, and the page answers only the names it was given: Host, or
// an absolute-form target's authority, which wins over it.
TEST_F(FloorPageTest, RefusesRequestsWhoseFramingOrHostIsInDoubt) {
    ASSERT_TRUE(listening);
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    // Two Content-Length headers are refused even when they agree, and Transfer-Encoding even when
    // it is empty. The absolute-form cases mirror each other: a foreign name in the target is
    // refused in spite of a good Host, and a good target is served in spite of a foreign one. The
    // requests that are served ask for Connection: close, as the loop waits for the close in all
    // cases.
    const struct {
        QByteArray request;
        QByteArray answer;
    } cases[] = {
        {"GET /state.json HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"GET /state.json HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 40\r\n\r\n",
         "HTTP/1.1 400 "},
        {"GET /state.json HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"GET /state.json HTTP/1.1\r\n" + host + "Transfer-Encoding:\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /state.json HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(port) +
             "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 421 "},
        {"GET http://evil.example/state.json HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 421 "},
        {"GET /live HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 421 "},
        {"GET http://127.0.0.1/state.json HTTP/1.1\r\nHost: evil.example\r\n"
         "Connection: close\r\n\r\n",
         "HTTP/1.1 200 "},
        {"GET /state.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        RawClient client(port);
        client.send(c.request);
        ASSERT_TRUE(client.waitClosed());
        EXPECT_TRUE(client.received.startsWith(c.answer)) << client.received.left(40).toStdString();
    }
    // The case aimed at /live carries a complete handshake but a foreign Host, so it must not have
    // become a page.
    EXPECT_EQ(page.pageCount(), 0);
}

// A message or control frame that has begun comes whole within the header timeout.
TEST_F(FloorPageOnTheClock, ALiveFrameThatTricklesIsClosedAtTheHeaderDeadline) {
    ASSERT_TRUE(listening);
    PageLimits limits;
    limits.timeouts.header = 300;
    page.setLimits(limits);
    // Two live pages under the same short timeout: one begins a frame and does not finish it, the
    // other sends nothing. The deadline may strike only the first.
    RawClient whole(port);
    RawClient trickling(port);
    ASSERT_TRUE(whole.openLive() && trickling.openLive());
    ASSERT_TRUE(whole.waitFor("\"snapshot\"") && trickling.waitFor("\"snapshot\""));
    const QByteArray ping = clientFrame(0x89, "hi");
    // A masked ping of "hi" takes 8 bytes: 2 of header, 4 of mask and 2 of payload. The first 3
    // begin the frame and start its deadline.
    trickling.send(ping.first(3));
    clock->listenUntilQuiet();
    const qint64 begun = clock->now();
    // A byte every 20 ms does not move the deadline.
    for (qsizetype next = 3; next < ping.size() - 1; ++next) {
        clock->advance(std::chrono::milliseconds(20));
        trickling.send(ping.mid(next, 1));
        clock->listenUntilQuiet();
    }
    EXPECT_FALSE(trickling.closed);
    EXPECT_TRUE(trickling.waitClosed());
    EXPECT_GE(clock->now() - begun, 300);
    EXPECT_LE(clock->now() - begun, 320) << "the page's thread may see the first bytes a step late";
    // This page has been silent past the 300 ms and still answers, so the timeout applies to a
    // frame that has begun and not to a quiet page.
    whole.send(ping);
    EXPECT_TRUE(whole.waitFor(websocket::serverFrame(websocket::Opcode::Pong, "hi")));
    EXPECT_FALSE(whole.closed);
}

TEST_F(FloorPageTest, RefusesHandshakesThatAreWrong) {
    ASSERT_TRUE(listening);
    // Holds all but the version, which each case adds for itself.
    const QByteArray good = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Each request departs from a proper handshake in one point: the version, the key, the path or
    // the method. Each point has a status of its own, so the answer shows which check refused it.
    const struct {
        QByteArray request;
        QByteArray answer;
    } cases[] = {
        {"GET /live HTTP/1.1\r\n" + good + "Sec-WebSocket-Version: 8\r\n\r\n", "HTTP/1.1 426 "},
        {"GET /live HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 "},
        {"GET /state.json HTTP/1.1\r\n" + good + "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 404 "},
        {"POST /live HTTP/1.1\r\n" + good + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 405 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        RawClient client(port);
        client.send(c.request);
        ASSERT_TRUE(client.waitClosed());
        EXPECT_TRUE(client.received.startsWith(c.answer));
    }
    EXPECT_EQ(page.pageCount(), 0);
}

TEST_F(FloorPageTest, TakesAtMost16ConnectionsFromOneAddress) {
    ASSERT_TRUE(listening);
    PageLimits limits;
    limits.exempt = AddressList("127.0.0.4");
    page.setLimits(limits);
    // Counts the log lines that match in full, so a changed wording of the message shows up here
    // as a count of 0.
    const auto refusals = [&] {
        return std::count_if(core.operatorLog().lines().begin(), core.operatorLog().lines().end(),
                             [](const LineLog::Line& line) {
                                 return line.text ==
                                        "Refused page connection from 127.0.0.2: too many page "
                                        "connections from this address";
                             });
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    const auto open = [&](const char* from, int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(port, from));
        }
    };
    open("127.0.0.2", 16);
    open("127.0.0.3", 1);
    open("127.0.0.4", 20); // exempt
    // 16 + 1 + 20 = 37: one address at its limit, a second unaffected by it, and an exempt one
    // beyond it.
    ASSERT_TRUE(pumpUntil([&] { return page.connectionCount() == 37; }));
    RawClient extra(port, "127.0.0.2");
    RawClient another(port, "127.0.0.2");
    ASSERT_TRUE(extra.waitClosed() && another.waitClosed());
    EXPECT_TRUE(extra.received.startsWith("HTTP/1.1 503 "));
    // Refused twice, logged once.
    EXPECT_TRUE(pumpUntil([&] { return refusals() > 0; }));
    // On the wall clock: a second line would come from the page's thread, not from a timer.
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(refusals(), 1);
    // The refused connections hold no place once they are closed, so the count is still 37.
    EXPECT_EQ(page.connectionCount(), 37);

    // One of the address's places comes free when one of its connections closes.
    clients.front()->socket.abort();
    ASSERT_TRUE(pumpUntil([&] { return page.connectionCount() == 36; }));
    RawClient later(port, "127.0.0.2");
    EXPECT_TRUE(pumpUntil([&] { return page.connectionCount() == 37; }));
    EXPECT_FALSE(later.closed);
}

// Any number of pages follow one server, and one that goes takes nothing from the others.
TEST_F(FloorPageTest, EveryPageFollowsTheBroadcastsUntilItGoes) {
    // This page is not told to listen: it follows the core from construction on, and its state is
    // read directly through stateJson.
    auto second = std::make_unique<FloorPage>(core);
    present("Ada");
    present("Bo");
    const testing::YieldHook noYields;
    broadcast(core.connections(), messages::usersLine("Ada", "1", "2", "3", 2, 0, "m"));
    // Read without pumping in between, so a broadcast must show in stateJson as soon as it has
    // returned.
    EXPECT_TRUE(page.stateJson().contains("\"Ada\""));
    EXPECT_TRUE(second->stateJson().contains("\"Ada\""));
    // Destroyed before the next broadcast, which must neither reach for the page that is gone nor
    // pass over the one that stays.
    second.reset();
    broadcast(core.connections(), messages::usersLine("Bo", "1", "2", "3", 4, 0, "m"));
    EXPECT_TRUE(page.stateJson().contains("\"Bo\""));
}

} // namespace
} // namespace zarvel
