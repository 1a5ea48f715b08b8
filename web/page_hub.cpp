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
    using Reply = PageServer::Reply;
    const struct {
        const char* path;
        const char* file;
        QByteArray type;
    } files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/play", "play.html", "text/html; charset=utf-8"},
        {"/floor.css", "floor.css", "text/css; charset=utf-8"},
        {"/render.js", "render.js", "text/javascript; charset=utf-8"},
        {"/live.js", "live.js", "text/javascript; charset=utf-8"},
        {"/floor.js", "floor.js", "text/javascript; charset=utf-8"},
        {"/play.js", "play.js", "text/javascript; charset=utf-8"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        // Asked for by browsers whatever the page names; the same picture.
        {"/favicon.ico", "favicon.svg", "image/svg+xml"},
    };
    for (const auto& file : files) {
        const Reply reply{file.type, resource(QString::fromLatin1(file.file))};
        http_.route(QString::fromLatin1(file.path), [reply] { return reply; });
    }
    http_.route(QStringLiteral("/state.json"), [this] {
        return Reply{"application/json", snapshot()};
    });
    http_.route(QStringLiteral("/metrics"), [this] {
        return Reply{"text/plain; version=0.0.4; charset=utf-8", metrics()};
    });
    connect(&http_, &QAbstractHttpServer::newWebSocketConnection, this, &PageHub::acceptPages);
    // A page that hears nothing for a while takes its connection for lost; this keeps a quiet
    // world from looking like one.
    beat_.setInterval(kBeatInterval);
    connect(&beat_, &QTimer::timeout, this,
            [this] { sendToPages(QByteArrayLiteral(R"({"t":"beat"})")); });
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
    beat_.start();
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
    beat_.stop();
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
        sendToPages(changes);
    }
    const QMutexLocker lock(&mutex_);
    snapshot_ = snapshot;
}

void PageHub::sendToPages(const QByteArray& message) {
    const QString text = QString::fromUtf8(message);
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
