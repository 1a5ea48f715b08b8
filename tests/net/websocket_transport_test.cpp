#include "connections.h"
#include "live_server.h"
#include "loopback_client.h"
#include "websocket_client.h"
#include "websocket_frames.h"
#include "websocket_transport.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zarvel {
namespace {

using testing::binaryFrame;
using testing::clientFrame;
using testing::pumpUntil;
using Lines = std::vector<QByteArray>;

// A browser's end of a connection whose handshake is behind it, and the server's end as a
// transport: the test reads the transport as the connection layer does.
struct BrowserPair {
    BrowserPair() {
        listener.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&browser, &QTcpSocket::readyRead, &browser,
                         [this] { received += browser.readAll(); });
        browser.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        pumpUntil([this] { return listener.hasPendingConnections(); });
    }
    ~BrowserPair() { delete transport.data(); }
    BrowserPair(const BrowserPair&) = delete;
    BrowserPair& operator=(const BrowserPair&) = delete;

    // The transport over the accepted socket; early as if it had come with the handshake.
    void open(const QByteArray& early = {}) {
        transport = new WebSocketTransport(listener.nextPendingConnection(),
                                           QHostAddress(QStringLiteral("192.0.2.4")), early, "ws",
                                           Connections::kReadAhead);
        QObject::connect(transport, &Transport::closed, transport, [this] { closed = true; });
    }

    // Reads whatever has arrived, one step at a time, as the connection layer does, until want
    // packets have come or the transport closed.
    void readUntil(std::size_t want) {
        pumpUntil([&] {
            while (!transport.isNull() && transport->hasInput()) {
                const Transport::Arrival arrival = transport->read();
                if (arrival.kind == Transport::Arrival::Kind::Packet) {
                    packets.push_back(arrival.payload);
                }
                if (arrival.kind == Transport::Arrival::Kind::Discarded) {
                    ++discarded;
                }
            }
            return packets.size() >= want || closed;
        });
    }

    void sendFromBrowser(const QByteArray& bytes) {
        browser.write(bytes);
        browser.flush();
    }

    QTcpServer listener;
    QTcpSocket browser;
    QByteArray received;
    QPointer<WebSocketTransport> transport;
    Lines packets;
    int discarded = 0;
    bool closed = false;
};

class WebSocketTransportTest : public ::testing::Test, protected BrowserPair {};

TEST_F(WebSocketTransportTest, EachBinaryMessageIsOnePacketInOrderBytesUnchanged) {
    open(binaryFrame("LOGIN ada pw")); // came right behind the handshake
    QByteArray every;
    for (int value = 0; value < 256; ++value) {
        every.append(static_cast<char>(value));
    }
    sendFromBrowser(binaryFrame("STATUS") + clientFrame(0x02, "CHAT ") + clientFrame(0x89, "p") +
                    clientFrame(0x80, "hi") + binaryFrame(every) + binaryFrame(""));
    readUntil(5);
    EXPECT_EQ(packets, (Lines{"LOGIN ada pw", "STATUS", "CHAT hi", every, ""}));
    EXPECT_FALSE(closed);
    EXPECT_EQ(transport->peerAddress(), QHostAddress(QStringLiteral("192.0.2.4")));
    EXPECT_EQ(transport->kind(), "ws");
    // The ping in the middle is answered.
    ASSERT_TRUE(pumpUntil([&] { return received.size() >= 3; }));
    EXPECT_EQ(received, websocket::serverFrame(websocket::Opcode::Pong, "p"));
}

// Each payload one binary message, gathered until the flush and then written in one go, in
// order; a pong the peer asks for meanwhile goes out after what gathered before it.
TEST_F(WebSocketTransportTest, EachPayloadGoesOutAsOneBinaryMessageGatheredUntilTheFlush) {
    open();
    QByteArray expected;
    for (const QByteArray& payload : {QByteArray("STATUSOK"), QByteArray(""), QByteArray("x")}) {
        transport->send(OutgoingPacket(payload));
        expected += websocket::serverFrame(websocket::Opcode::Binary, payload);
    }
    EXPECT_EQ(transport->bytesPending(), expected.size());
    testing::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(received, "") << "nothing is written before the flush";
    sendFromBrowser(clientFrame(0x89, "p"));
    ASSERT_TRUE(pumpUntil([&] {
        while (transport->hasInput()) {
            transport->read();
        }
        return transport->bytesPending() == 0;
    }));
    expected += websocket::serverFrame(websocket::Opcode::Pong, "p");
    // Beyond what a turn keeps, what has gathered is written at once.
    const QByteArray large(70000, '\xe4'); // longer than any packet: the 64-bit length form
    transport->send(OutgoingPacket(large));
    expected += websocket::serverFrame(websocket::Opcode::Binary, large);
    ASSERT_TRUE(pumpUntil([&] { return received.size() >= expected.size(); }));
    EXPECT_EQ(received, expected);
    transport->send(OutgoingPacket("after"));
    transport->flush();
    expected += websocket::serverFrame(websocket::Opcode::Binary, "after");
    ASSERT_TRUE(pumpUntil([&] { return received.size() >= expected.size(); }));
    EXPECT_EQ(received, expected);
}

// What ends the WebSocket, with the Close code the browser is told, and what was read before.
TEST(WebSocketTransport, EndsWithTheCloseCodeThatSaysWhy) {
    const struct {
        const char* name;
        QByteArray bytes;
        Lines packets;
        quint16 code;
    } cases[] = {
        {"a close in the middle",
         binaryFrame("one") + clientFrame(0x88, QByteArray("\x03\xe8", 2)) + binaryFrame("two"),
         {"one"},
         websocket::kNormalClosure},
        {"the largest packet, then one byte more",
         binaryFrame(QByteArray(32767, 'a')) + binaryFrame(QByteArray(32768, 'b')),
         {QByteArray(32767, 'a')},
         websocket::kMessageTooBig},
        {"a text message", clientFrame(0x81, "STATUS"), {}, websocket::kUnsupportedData},
        {"an unmasked frame", clientFrame(0x82, "STATUS", false), {}, websocket::kProtocolError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserPair fresh;
        fresh.open();
        fresh.sendFromBrowser(c.bytes);
        fresh.readUntil(c.packets.size() + 1);
        EXPECT_EQ(fresh.packets, c.packets);
        EXPECT_TRUE(fresh.closed);
        EXPECT_FALSE(fresh.transport->isConnected());
        EXPECT_FALSE(fresh.transport->hasInput()); // nothing after the end is read
        const QByteArray close = websocket::closeFrame(c.code);
        EXPECT_TRUE(pumpUntil([&] { return fresh.received.endsWith(close); }))
            << fresh.received.toHex().constData();
        EXPECT_TRUE(
            pumpUntil([&] { return fresh.browser.state() != QAbstractSocket::ConnectedState; }));
    }
}

// The server closing a browser's slot, as a kick or Stop does: a Close frame, then the end.
TEST_F(WebSocketTransportTest, ClosesAfterWhatWasSent) {
    open();
    transport->send(OutgoingPacket("CHAT \rbye"));
    transport->closeAfterSending();
    EXPECT_FALSE(transport->isConnected());
    const QByteArray expected = websocket::serverFrame(websocket::Opcode::Binary, "CHAT \rbye") +
                                websocket::closeFrame(websocket::kNormalClosure);
    ASSERT_TRUE(pumpUntil([&] { return received.size() >= expected.size(); }));
    EXPECT_EQ(received, expected);
    transport->send(OutgoingPacket("late"));
    EXPECT_TRUE(pumpUntil([&] { return closed; }));
    EXPECT_EQ(received, expected);
}

} // namespace
} // namespace zarvel
