#include "floor_page.h"
#include "loopback_client.h"
#include "messages.h"
#include "outbox.h"
#include "server_core.h"
#include "test_settings.h"
#include "unsent_bytes.h"
#include "websocket_client.h"
#include "websocket_frames.h"
#include "yield_hook.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::pumpUntil;

constexpr qint64 kMiB = 1024; // in KiB
// What an attack may add to this process's memory. AddressSanitizer keeps what is freed aside
// for a while, so a build with it is allowed more; unbounded growth is gigabytes either way.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kGrowthBound = 256 * kMiB;
#else
constexpr qint64 kGrowthBound = 64 * kMiB;
#endif

qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return 0;
}

const QByteArray kLiveHandshake =
    "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client of the page that never reads what it is sent: Qt takes a byte at most, the kernel a
// little more.
class NonReader {
public:
    NonReader(quint16 port, bool tls, const char* from = "127.0.0.1") {
        socket.setReadBufferSize(1);
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        if (tls) {
            QObject::connect(&socket, &QSslSocket::sslErrors, &socket,
                             [this] { socket.ignoreSslErrors(); });
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        } else {
            socket.connectToHost(QHostAddress::LocalHost, port);
        }
        QObject::connect(&socket, &QAbstractSocket::disconnected, &socket, [this] { gone = true; });
    }
    bool ready() {
        return pumpUntil([this] {
            return socket.isEncrypted() || (socket.mode() == QSslSocket::UnencryptedMode &&
                                            socket.state() == QAbstractSocket::ConnectedState);
        });
    }
    // Writes from the block, again and again, while what waits here stays under a bound: so
    // that it is the server that holds what the attack makes, if anyone.
    qint64 flood(const QByteArray& block, std::chrono::milliseconds span) {
        qint64 written = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < span.count() && !gone) {
            while (unsentBytes(socket) < qint64{256} * 1024 && !gone) {
                socket.write(block);
                written += block.size();
            }
            testing::pumpFor(std::chrono::milliseconds(5));
        }
        return written;
    }

    QSslSocket socket;
    bool gone = false;
};

class PageBounds : public ::testing::Test {
protected:
    void start(bool tls, const std::function<void(Settings&)>& adjust = {}) {
        Settings settings = testing::quietServerSettings(folder.path());
        if (tls) {
            settings.webCertificate = QStringLiteral(ZARVEL_TEST_TLS "/certificate.pem");
            settings.webKey = QStringLiteral(ZARVEL_TEST_TLS "/key.pem");
        }
        if (adjust) {
            adjust(settings);
        }
        core = std::make_unique<ServerCore>(settings);
        page = std::make_unique<FloorPage>(*core, core.get());
        QString error;
        ASSERT_TRUE(page->listen("127.0.0.1:0", &error)) << error.toStdString();
        port = static_cast<quint16>(page->url().split(':').last().chopped(1).toUShort());
        core->startServer();
    }

    QTemporaryDir folder;
    std::unique_ptr<ServerCore> core;
    std::unique_ptr<FloorPage> page;
    quint16 port = 0;
};

// Over TLS the answers wait mostly as encrypted bytes; they count against the bound all the same,
// and the page stops reading requests until the peer takes them.
TEST_F(PageBounds, ATlsPipelinerThatNeverReadsIsHeldInBoundedMemory) {
    start(true);
    NonReader pipeliner(port, true);
    ASSERT_TRUE(pipeliner.ready());
    QByteArray block;
    for (int i = 0; i < 64; ++i) {
        block += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    const qint64 before = residentKiB();
    const qint64 written = pipeliner.flood(block, std::chrono::seconds(3));
    const qint64 grown = residentKiB() - before;
    RecordProperty("grown_kib", static_cast<int>(grown));
    RecordProperty("written_kib", static_cast<int>(written / 1024));
    EXPECT_LT(grown, kGrowthBound) << written / 1024 << " KiB of requests written";
    EXPECT_LT(written, qint64{16} * 1024 * 1024) << "the page went on reading";
}

// Pongs wait for the peer as any answer does: a page that floods pings and takes no pong is read
// little, and is closed when what waits for it passes the bound.
TEST_F(PageBounds, ATlsLivePageThatFloodsPingsAndReadsNoPongsIsHeldInBoundedMemory) {
    start(true);
    NonReader flooder(port, true);
    ASSERT_TRUE(flooder.ready());
    flooder.socket.write(kLiveHandshake);
    ASSERT_TRUE(pumpUntil([&] { return page->pageCount() == 1; }));
    QByteArray pings;
    for (int i = 0; i < 1024; ++i) {
        pings += testing::clientFrame(0x89, QByteArray(125, 'p'));
    }
    const qint64 before = residentKiB();
    const qint64 written = flooder.flood(pings, std::chrono::seconds(3));
    const qint64 grown = residentKiB() - before;
    RecordProperty("grown_kib", static_cast<int>(grown));
    RecordProperty("written_kib", static_cast<int>(written / 1024));
    EXPECT_LT(grown, kGrowthBound) << written / 1024 << " KiB of pings written";
    EXPECT_LT(written, qint64{16} * 1024 * 1024) << "the page went on reading";
}

// What the world broadcasts piles up for a TLS page that reads nothing as encrypted bytes; they
// count, and the page is cut off as a plain one is.
TEST_F(PageBounds, ATlsLivePageThatStopsReadingIsCutOff) {
    start(true);
    NonReader reader(port, true);
    ASSERT_TRUE(reader.ready());
    reader.socket.write(kLiveHandshake);
    ASSERT_TRUE(pumpUntil([&] { return page->pageCount() == 1; }));
    const testing::YieldHook noYields;
    const QByteArray chat = messages::chat("Ada", " " + QByteArray(1000, 'x'));
    bool gone = false;
    // Each round sends about 500 KB, twice the bound and more than the kernel holds.
    for (int round = 0; round < 20 && !gone; ++round) {
        for (int i = 0; i < 500; ++i) {
            broadcast(core->connections(), chat);
        }
        gone = pumpUntil([&] { return page->pageCount() == 0; },
                         std::chrono::milliseconds(3 * FloorPage::kFlushInterval));
    }
    EXPECT_TRUE(gone) << "a TLS page that reads nothing is not kept";
}

// Live pages that never read hold every ordinary place of the page, from four addresses; the
// play endpoint has places of its own, and a browser from a fifth address comes in and plays.
TEST_F(PageBounds, LivePagesThatNeverReadLeaveTheWayIntoTheWorldOpen) {
    start(false, [](Settings& settings) { settings.limits.exempt = AddressList(); });
    std::vector<std::unique_ptr<NonReader>> pages;
    pages.reserve(64);
    const char* addresses[] = {"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"};
    for (int i = 0; i < 64; ++i) {
        pages.push_back(std::make_unique<NonReader>(port, false, addresses[i / 16]));
    }
    for (auto& live : pages) {
        ASSERT_TRUE(live->ready());
        live->socket.write(kLiveHandshake);
    }
    ASSERT_TRUE(pumpUntil([&] { return page->pageCount() == 64; }));

    // QWebSocket cannot bind to an address of its own: the handshake is made by hand.
    QTcpSocket player;
    player.bind(QHostAddress(QStringLiteral("127.0.3.5")));
    player.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(pumpUntil([&] { return player.state() == QAbstractSocket::ConnectedState; }));
    player.write(
        "GET /play HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
        "\r\nOrigin: http://127.0.0.1:" + QByteArray::number(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] {
        got += player.readAll();
        return got.contains("\r\n\r\n") || player.state() != QAbstractSocket::ConnectedState;
    }));
    ASSERT_TRUE(got.startsWith("HTTP/1.1 101 ")) << got.left(40).toStdString();
    ASSERT_TRUE(pumpUntil([&] { return core->connections().isConnected(50); }));
    player.write(testing::binaryFrame("STATUS"));
    const QByteArray answer = websocket::serverFrame(websocket::Opcode::Binary, "STATUSOK");
    EXPECT_TRUE(pumpUntil([&] {
        got += player.readAll();
        return got.contains(answer);
    }));
    EXPECT_EQ(page->pageCount(), 64);
}

} // namespace
} // namespace zarvel
