#include "page_hub.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

namespace zarvel {

// Takes at most kMaxConnections page connections at once, HTTP and WebSocket together; the
// ones beyond are closed at once. A connection that is not a live page and has been quiet for
// kIdleTimeout is closed, so that idle ones cannot keep the places taken.
class PageListener : public QTcpServer {
public:
    static constexpr int kIdleTimeout = 30000;

    using QTcpServer::QTcpServer;

    // The connection from this peer port became a live page: it may be quiet from now on.
    void becamePage(quint16 peerPort) {
        for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
            if (socket->peerPort() == peerPort) {
                if (auto* idle = socket->findChild<QTimer*>()) {
                    idle->stop();
                    idle->disconnect();
                }
            }
        }
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (open_ >= PageHub::kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++open_;
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, &QAbstractSocket::abort);
        connect(socket, &QIODevice::readyRead, idle, qOverload<>(&QTimer::start));
        idle->start(kIdleTimeout);
        addPendingConnection(socket);
    }

private:
    int open_ = 0;
};

namespace {

QByteArray resource(const QString& name) {
    QFile file(QStringLiteral(":/floor/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool PageServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        // Taken: the base class makes it a WebSocket. Anywhere else it gets a 404.
        return request.url().path() == QStringLiteral("/live");
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    const auto found = routes_.find(request.url().path());
    if (found == routes_.end()) {
        responder.write(QHttpServerResponder::StatusCode::NotFound);
        return true;
    }
    if (request.method() != QHttpServerRequest::Method::Get) {
        // Nothing here changes anything.
        responder.write({{"Allow", "GET"}}, QHttpServerResponder::StatusCode::MethodNotAllowed);
        return true;
    }
    const Reply reply = found->second();
    responder.write(reply.body,
                    {{"Content-Type", reply.type},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Content-Security-Policy",
                      "default-src 'self'; connect-src 'self'; frame-ancestors 'none'"}});
    return true;
}

void PageServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

PageHub::PageHub() {
    const QByteArray page = resource(QStringLiteral("index.html"));
    const QByteArray script = resource(QStringLiteral("floor.js"));
    const QByteArray style = resource(QStringLiteral("floor.css"));
    using Reply = PageServer::Reply;
    http_.route(QStringLiteral("/"), [page] { return Reply{"text/html; charset=utf-8", page}; });
    http_.route(QStringLiteral("/floor.js"), [script] {
        return Reply{"text/javascript; charset=utf-8", script};
    });
    http_.route(QStringLiteral("/floor.css"), [style] {
        return Reply{"text/css; charset=utf-8", style};
    });
    http_.route(QStringLiteral("/state.json"), [this] {
        return Reply{"application/json", snapshot()};
    });
    http_.route(QStringLiteral("/metrics"), [this] {
        return Reply{"text/plain; version=0.0.4; charset=utf-8", metrics()};
    });
    connect(&http_, &QAbstractHttpServer::newWebSocketConnection, this, &PageHub::acceptPages);
}

PageHub::~PageHub() {
    close();
}

quint16 PageHub::listen(const QHostAddress& address, quint16 port, QString* error) {
    listener_ = new PageListener(this);
    if (!listener_->listen(address, port)) {
        *error = listener_->errorString();
        delete listener_;
        listener_ = nullptr;
        return 0;
    }
    http_.bind(listener_);
    return listener_->serverPort();
}

void PageHub::close() {
    // The pages before the sockets under them, and both before the server that made them.
    for (const QPointer<QWebSocket>& page : pages_) {
        if (!page.isNull()) {
            page->disconnect(this);
            page->abort();
            delete page.data();
        }
    }
    pages_.clear();
    pageCount_ = 0;
    delete listener_;
    listener_ = nullptr;
}

void PageHub::publish(const QByteArray& changes, const QByteArray& snapshot) {
    QMetaObject::invokeMethod(
        this, [this, changes, snapshot] { send(changes, snapshot); }, Qt::QueuedConnection);
}

void PageHub::setMetrics(const QByteArray& metrics) {
    const QMutexLocker lock(&mutex_);
    metrics_ = metrics;
}

QByteArray PageHub::snapshot() const {
    const QMutexLocker lock(&mutex_);
    return snapshot_;
}

QByteArray PageHub::metrics() const {
    const QMutexLocker lock(&mutex_);
    return metrics_;
}

void PageHub::send(const QByteArray& changes, const QByteArray& snapshot) {
    if (!changes.isEmpty()) {
        const QString text = QString::fromUtf8(changes);
        const auto pages = pages_; // a page cut off leaves the list
        for (const QPointer<QWebSocket>& page : pages) {
            if (page.isNull()) {
                continue;
            }
            if (page->bytesToWrite() > kMaxBacklog) {
                page->abort();
                continue;
            }
            page->sendTextMessage(text);
        }
    }
    const QMutexLocker lock(&mutex_);
    snapshot_ = snapshot;
}

void PageHub::acceptPages() {
    while (http_.hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = http_.nextPendingWebSocketConnection();
        if (!socket) {
            continue;
        }
        QWebSocket* page = socket.release();
        page->setParent(this);
        // The page only listens; it has nothing to say that needs more than a few bytes.
        page->setMaxAllowedIncomingFrameSize(1024);
        page->setMaxAllowedIncomingMessageSize(1024);
        connect(page, &QWebSocket::disconnected, this, [this, page] {
            pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
            pageCount_ = static_cast<int>(pages_.size());
            page->deleteLater();
        });
        if (listener_ != nullptr) {
            listener_->becamePage(page->peerPort());
        }
        pages_.emplace_back(page);
        pageCount_ = static_cast<int>(pages_.size());
        page->sendTextMessage(QString::fromUtf8(snapshot()));
    }
}

} // namespace zarvel
