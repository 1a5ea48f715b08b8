#include "connections.h"
#include "live_server.h"
#include "loopback_client.h"
#include "websocket_transport.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace zarvel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

QByteArray fileBytes(const char* path) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A listener whose accepted sockets speak TLS with the test certificate, as the page's does.
class TlsListener : public QTcpServer {
public:
    QSslSocket* accepted = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(
            QSslCertificate(fileBytes(ZARVEL_TEST_TLS "/certificate.pem"), QSsl::Pem));
        socket->setPrivateKey(QSslKey(fileBytes(ZARVEL_TEST_TLS "/key.pem"), QSsl::Ec));
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
        accepted = socket;
    }
};

using WssCut = testing::LiveServer;

// Over TLS most of what waits for the peer is already encrypted; a browser that stops reading
// must be cut at the same bound as any client, with the same line.
TEST_F(WssCut, ABrowserThatNeverReadsIsCutOffWithHowFarBehind) {
    TlsListener listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QSslSocket browser;
    QObject::connect(&browser, &QSslSocket::sslErrors, &browser,
                     [&browser] { browser.ignoreSslErrors(); });
    browser.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
    ASSERT_TRUE(pumpUntil([&] {
        return browser.isEncrypted() && listener.accepted != nullptr &&
               listener.accepted->isEncrypted();
    }));
    browser.setReadBufferSize(1); // it reads nothing more

    listener.accepted->setParent(nullptr);
    core.connections().admit(new WebSocketTransport(listener.accepted,
                                                    QHostAddress(QStringLiteral("127.0.0.1")), {},
                                                    "wss", Connections::kReadAhead));
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));

    // 12 MB at most: far beyond the bound, and far below what would hurt the machine.
    const QByteArray big(30000, 'x');
    for (int i = 0; i < 400 && core.connections().isConnected(50); ++i) {
        core.connections().sendToSlot(50, big);
        pumpFor(std::chrono::milliseconds(1));
    }
    QByteArray line;
    ASSERT_TRUE(pumpUntil([&] {
        for (const LineLog::Line& logged : core.operatorLog().lines()) {
            if (logged.text.contains("was cut off")) {
                line = logged.text;
            }
        }
        return !line.isEmpty();
    }));
    ASSERT_TRUE(line.startsWith("Slot 50 from 127.0.0.1 was cut off, ")) << line.constData();
    ASSERT_TRUE(line.endsWith(" bytes behind")) << line.constData();
    const qint64 behind = line.mid(36).chopped(13).toLongLong();
    EXPECT_GT(behind, Connections::kMaxPendingOutput);
    EXPECT_LT(behind, Connections::kMaxPendingOutput + 2 * big.size() + qint64{16} * 1024);
}

} // namespace
} // namespace zarvel
