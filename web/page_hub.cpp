#include "page_hub.h"

#include "play_rules.h"

#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>

#include <algorithm>

namespace zarvel {
namespace {

QByteArray resource(const QString& name) {
    QFile file(QStringLiteral(":/floor/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray kLivePath = "/live";
const QByteArray kPlayPath = "/play";

} // namespace

PageHub::PageHub()
    : front_(static_cast<PageRoutes&>(*this)) {
    const QByteArray page = resource(QStringLiteral("index.html"));
    const QByteArray script = resource(QStringLiteral("floor.js"));
    const QByteArray style = resource(QStringLiteral("floor.css"));
    routes_["/"] = [page] {
        return Reply{"text/html; charset=utf-8", page};
    };
    routes_["/floor.js"] = [script] {
        return Reply{"text/javascript; charset=utf-8", script};
    };
    routes_["/floor.css"] = [style] {
        return Reply{"text/css; charset=utf-8", style};
    };
    routes_["/state.json"] = [this] {
        return Reply{"application/json", snapshot()};
    };
    routes_["/metrics"] = [this] {
        return Reply{"text/plain; version=0.0.4; charset=utf-8", metrics()};
    };
    connect(&front_, &PageFront::becameLive, this, &PageHub::accept);
}

std::optional<PageRoutes::Reply> PageHub::reply(const QByteArray& path) {
    const auto found = routes_.find(path);
    if (found == routes_.end()) {
        return std::nullopt;
    }
    return found->second();
}

int PageHub::webSocketRefusal(const HttpRequest& request) {
    const QByteArray path = request.path();
    if (path == kLivePath) {
        return 0;
    }
    if (path != kPlayPath || !play_.enabled || !handOver_) {
        return 404;
    }
    const bool allowed = play::originAllowed(request.field("origin"), request.field("host"),
                                             front_.isSecure(), play_.origins);
    return allowed ? 0 : 403;
}

PageHub::~PageHub() {
    close();
}

quint16 PageHub::listen(const QHostAddress& address, quint16 port, QString* error) {
    return front_.listen(address, port, error);
}

void PageHub::close() {
    pages_.clear();
    pageCount_ = 0;
    front_.close();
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
        const auto pages = pages_; // a page cut off leaves the list
        for (const QPointer<PageConnection>& page : pages) {
            if (page.isNull()) {
                continue;
            }
            if (page->bytesToWrite() > kMaxBacklog) {
                page->abort();
                continue;
            }
            page->sendText(changes);
        }
    }
    const QMutexLocker lock(&mutex_);
    snapshot_ = snapshot;
}

void PageHub::accept(PageConnection* connection, const HttpRequest& request) {
    if (request.path() == kPlayPath) {
        const QHostAddress counted = play::countedAddress(
            connection->peer(), request.joined("x-forwarded-for"), play_.trustedProxies);
        QByteArray early;
        QTcpSocket* socket = connection->release(&early);
        handOver_(socket, counted, early, front_.isSecure());
        return;
    }
    PageConnection* page = connection;
    connect(page, &PageConnection::closed, this, [this](PageConnection* gone) {
        pages_.erase(std::remove(pages_.begin(), pages_.end(), gone), pages_.end());
        pageCount_ = static_cast<int>(pages_.size());
    });
    pages_.emplace_back(page);
    pageCount_ = static_cast<int>(pages_.size());
    page->sendText(snapshot());
}

} // namespace zarvel
