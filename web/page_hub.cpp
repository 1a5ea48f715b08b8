/*
 * Answers the page's plain requests and sends the world's changes to live pages, while play
 * sockets are handed on to another owner. Sockets and the list of pages belong to the hub's
 * thread; the texts arrive from other threads under the mutex. When nobody watches, the world may
 * mark the texts as behind and stop making them. The next request for the snapshot or metrics then
 * wakes it and waits a bounded time for publish().
 */
#include "page_hub.h"

#include "play_rules.h"
#include "thread_handoff.h"

#include <QFile>
#include <QHostAddress>

#include <algorithm>
#include <chrono>

namespace zarvel {
namespace {

// A resource that can't be opened yields an empty body; its path is still answered.
QByteArray resource(const QString& name) {
    QFile file(QStringLiteral(":/floor/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray kLivePath = "/live";
const QByteArray kPlayPath = "/play";

} // namespace

PageHub::PageHub()
    : front_(static_cast<PageRoutes&>(*this)) {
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
        {"/worlds.js", "worlds.js", "text/javascript; charset=utf-8"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        // Asked for by browsers whatever the page names; the same picture.
        {"/favicon.ico", "favicon.svg", "image/svg+xml"},
    };
    for (const auto& file : files) {
        // Files are read once, here; replies share the bytes, since copying a QByteArray doesn't
        // copy its data.
        routes_[file.path] = [type = file.type, body = resource(QString::fromLatin1(file.file))] {
            return Reply{type, body};
        };
    }
    routes_["/state.json"] = [this] {
        return Reply{"application/json", snapshot()};
    };
    routes_["/metrics"] = [this] {
        return Reply{"text/plain; version=0.0.4; charset=utf-8", metrics()};
    };
    // A page that hears nothing for a while takes its connection for lost; this keeps a quiet
    // world from looking like one.
    beat_.setInterval(kBeatInterval);
    connect(&beat_, &Timer::timeout, this,
            [this] { sendToPages(QByteArrayLiteral(R"({"t":"beat"})")); });
    connect(&front_, &PageFront::becameLive, this, &PageHub::accept);
}

std::optional<PageRoutes::Reply> PageHub::reply(const QByteArray& path) {
    // Kept out of the table because it needs no waiting: the list of worlds isn't among the texts
    // that fall behind.
    if (path == "/worlds.json") {
        const std::lock_guard lock(mutex_);
        return Reply{"application/json",
                     worlds_.isEmpty() ? QByteArrayLiteral(R"({"worlds":[]})") : worlds_};
    }
    const auto found = routes_.find(path);
    if (found == routes_.end()) {
        return std::nullopt;
    }
    return found->second();
}

int PageHub::webSocketRefusal(const HttpRequest& request, const QHostAddress& peer) {
    const QByteArray path = request.path();
    if (path == kLivePath) {
        return 0;
    }
    // Without a receiver the path counts as absent, so accept() never has a play socket with
    // nobody to hand it to.
    if (path != kPlayPath || !play_.enabled || !handOver_) {
        return 404;
    }
    if (!play::originAllowed(request.field("origin"), identity_, play_.origins)) {
        return 403;
    }
    // Counted by the same rule as in accept(), so the address tested here is the one handed over
    // later.
    const QHostAddress counted =
        play::countedAddress(peer, request.joined("x-forwarded-for"), play_.trustedProxies);
    return full_ && full_(counted) ? 429 : 0;
}

bool PageHub::knowsHost(const HttpRequest& request) {
    return play::hostKnown(request.authority(), identity_);
}

void PageHub::setPlay(const Play& play) {
    play_ = play;
    // The hosts of allowed origins also become names the page answers to. Only this field is
    // replaced; what listen() found out about the address stays.
    identity_.hosts = play.hosts + play::originHosts(play.origins);
}

PageHub::~PageHub() {
    close();
}

quint16 PageHub::listen(const QHostAddress& address, quint16 port, QString* error) {
    const quint16 listened = front_.listen(address, port, error);
    if (listened != 0) {
        beat_.start();
        identity_.secure = front_.isSecure();
        // The port actually bound, which differs from the one asked for when that was 0.
        identity_.port = listened;
        identity_.anyAddress = address == QHostAddress::Any || address == QHostAddress::AnyIPv4 ||
                               address == QHostAddress::AnyIPv6;
        identity_.loopback = address.isLoopback();
        const QByteArray text = address.toString().toLower().toLatin1();
        // IPv6 addresses stand in brackets in a URL or Host field: ::1 becomes [::1].
        identity_.listenHost =
            address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + text + ']' : text;
    }
    return listened;
}

void PageHub::close() {
    beat_.stop();
    pages_.clear();
    pageCount_ = 0;
    front_.close();
}

void PageHub::publish(const QByteArray& changes, const QByteArray& snapshot) {
    {
        // At once, not in turn on the hub's thread, which may be waiting for it.
        const std::lock_guard lock(mutex_);
        // Stored before the changes are queued: a page opening in between gets these changes
        // twice, which it can skip. In the reverse order it could miss them altogether. Metrics
        // belonging to this turn must be set before this call, as it lets the waiting readers go.
        snapshot_ = snapshot;
        behind_ = false;
        woken_ = false;
    }
    fresh_.notify_all();
    if (!changes.isEmpty()) {
        queueTo(this, [this, changes] { sendToPages(changes); });
    }
}

void PageHub::setMetrics(const QByteArray& metrics) {
    const std::lock_guard lock(mutex_);
    metrics_ = metrics;
}

bool PageHub::sleepIfUnwatched() {
    const std::lock_guard lock(mutex_);
    // The check and the mark share one lock. A connection is counted before it can ask for a text,
    // so it is either seen here or finds the texts behind and wakes the world.
    if (front_.openCount() > 0 || pageCount_.load() > 0) {
        return false;
    }
    behind_ = true;
    woken_ = false;
    return true;
}

bool PageHub::isBehind() const {
    const std::lock_guard lock(mutex_);
    return behind_;
}

void PageHub::awaitFresh(std::unique_lock<std::mutex>& lock) const {
    if (!behind_) {
        return;
    }
    // Only the first request in a sleep calls the wake. It runs with the mutex held, so it must
    // pass the request on to another thread and not call publish() itself, which would deadlock.
    if (!woken_ && wake_) {
        woken_ = true;
        wake_();
    }
    // The wait releases the mutex, so publish() can get in. After 500 ms without it the old texts
    // are used; they stay marked as behind, so the next request waits again.
    fresh_.wait_for(lock, std::chrono::milliseconds(kFreshWait), [this] { return !behind_; });
}

void PageHub::setWorlds(const QByteArray& worlds) {
    const std::lock_guard lock(mutex_);
    worlds_ = worlds;
}

QByteArray PageHub::snapshot() const {
    std::unique_lock lock(mutex_);
    awaitFresh(lock);
    return snapshot_;
}

QByteArray PageHub::metrics() const {
    std::unique_lock lock(mutex_);
    awaitFresh(lock);
    return metrics_;
}

void PageHub::sendToPages(const QByteArray& message) {
    // abort() and sendText() can close a page and so change the list during the loop; the copy
    // keeps the walk valid, and its pointers turn null if a page is destroyed.
    const auto pages = pages_; // a page cut off leaves the list
    for (const QPointer<PageConnection>& page : pages) {
        if (page.isNull()) {
            continue;
        }
        // A backlog of exactly 262144 bytes still passes; one byte more cuts the page off.
        if (page->bytesToWrite() > kMaxBacklog) {
            page->abort();
            continue;
        }
        page->sendText(message);
    }
}

void PageHub::accept(PageConnection* connection, const HttpRequest& request) {
    if (request.path() == kPlayPath) {
        const QHostAddress counted = play::countedAddress(
            connection->peer(), request.joined("x-forwarded-for"), play_.trustedProxies);
        QByteArray early;
        QTcpSocket* socket = connection->release(&early);
        // Handed over from the event loop, not from inside the socket's own signal, which
        // still has work to do with the socket on this thread when it returns. Until then what
        // arrives waits in the socket.
        queueTo(this, [this, flight = SocketInFlight(socket), counted, early,
                       secure = front_.isSecure()]() mutable {
            handOver_(flight.take(), counted, early, secure);
        });
        return;
    }
    acceptPage(connection);
}

void PageHub::acceptPage(PageConnection* page) {
    // Connected and listed before the first send, because that send may already close the page.
    connect(page, &PageConnection::closed, this, [this](PageConnection* gone) {
        pages_.erase(std::remove(pages_.begin(), pages_.end(), gone), pages_.end());
        pageCount_ = static_cast<int>(pages_.size());
    });
    pages_.emplace_back(page);
    pageCount_ = static_cast<int>(pages_.size());
    // snapshot() may block this thread. Changes published meanwhile are queued to the same thread,
    // so the page gets them after its snapshot, never before.
    page->sendText(snapshot());
}

} // namespace zarvel
