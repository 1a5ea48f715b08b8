#pragma once

#include "admission.h"
#include "page_front.h"
#include "play_rules.h"
#include "timer.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace zarvel {

// The page's side of the network, on a thread of its own so that the server's yields never
// poll its sockets: the page's listener, the live pages, and the latest snapshot and
// metrics the world's thread handed over. It reads nothing of the world itself.
class PageHub : public QObject, private PageRoutes {
    Q_OBJECT
public:
    // The play endpoint: whether it is open, the origins besides the page's own that may open
    // it, and the proxies whose X-Forwarded-For is believed; and the names besides its address
    // that the page answers to ([web] hosts).
    struct Play {
        bool enabled = true;
        QList<QByteArray> origins;
        AddressList trustedProxies;
        QList<QByteArray> hosts;
    };
    // Given, on the hub's thread, each socket of the play endpoint whose handshake was
    // answered, without a parent: the address it counts as, what came after the handshake,
    // and whether it is TLS.
    using HandOver = std::function<void(QTcpSocket* socket, const QHostAddress& counted,
                                        const QByteArray& early, bool secure)>;

    // Unsent changes beyond this cut a page off, as a client that stops reading is cut off.
    static constexpr qint64 kMaxBacklog = qint64{256} * 1024;
    // How often every page hears from the hub when nothing else happens.
    static constexpr int kBeatInterval = 5000;

    PageHub();
    ~PageHub() override;

    // On the hub's thread: the limits for connections accepted from now on.
    void setLimits(const PageLimits& limits) { front_.setLimits(limits); }
    void setLog(PageFront::LogLine log) { front_.setLog(std::move(log)); }
    void setTls(const QSslConfiguration& tls) { front_.setTls(tls); }
    void setPlay(const Play& play);
    void setHandOver(HandOver handOver) { handOver_ = std::move(handOver); }
    // Whether the world takes no more connections from an address now; called on the hub's
    // thread, for each play handshake.
    void setPlayGate(std::function<bool(const QHostAddress&)> full) { full_ = std::move(full); }
    // On the hub's thread: listens on the address; the port listened on, or 0 with error.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error);
    // On the hub's thread: cuts every page and stops listening.
    void close();

    // From any thread: the changes go to every page, and the snapshot to every page that opens
    // from now on (a page skips the changes its snapshot holds already).
    void publish(const QByteArray& changes, const QByteArray& snapshot);
    void setMetrics(const QByteArray& metrics);
    // The network's worlds as JSON, served at /worlds.json (a world of no network lists none).
    void setWorlds(const QByteArray& worlds);

    // From the world's thread, before it makes the texts: true when nothing can ask for them
    // now (no connection of any kind holds a place). The snapshot and the metrics are then
    // behind the world until its next publish; whatever asks for them first calls the wake
    // (on the hub's thread) and waits for that publish, at most kFreshWait. Either a page's
    // connection is counted before the world asks, and the world stays awake, or the page
    // finds the texts behind, and waits: no page starts from a snapshot older than the
    // changes it is sent.
    bool sleepIfUnwatched();
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
    // From any thread: whether the texts are behind the world now.
    bool isBehind() const;
    // How long a page waits for the world's fresh texts before it takes the last ones: a
    // bound for the rare turn in which the world itself waits for the hub (a reload's limits).
    static constexpr int kFreshWait = 500;

    int pageCount() const { return pageCount_.load(); }
    // From any thread: the connections that hold a place, live pages or not.
    int openCount() const { return front_.openCount(); }

private:
    using Handler = std::function<Reply()>;

    std::optional<Reply> reply(const QByteArray& path) override;
    int webSocketRefusal(const HttpRequest& request, const QHostAddress& peer) override;
    bool knowsHost(const HttpRequest& request) override;

    void sendToPages(const QByteArray& message);
    void acceptPage(PageConnection* page);
    void accept(PageConnection* connection, const HttpRequest& request);
    QByteArray snapshot() const;
    QByteArray metrics() const;
    // With the mutex held: waits, when the texts are behind, for the world's fresh ones.
    void awaitFresh(std::unique_lock<std::mutex>& lock) const;

    std::map<QByteArray, Handler> routes_;
    Play play_;
    play::PageIdentity identity_;
    HandOver handOver_;
    std::function<bool(const QHostAddress&)> full_;
    PageFront front_;
    std::vector<QPointer<PageConnection>> pages_;
    std::atomic<int> pageCount_{0};
    Timer beat_;
    std::function<void()> wake_;
    // Guards the texts and the marks below. The standard library's, not Qt's: a wait on Qt's
    // condition unlocks inside Qt, where ThreadSanitizer cannot see it.
    mutable std::mutex mutex_;
    mutable std::condition_variable fresh_;
    QByteArray snapshot_;
    QByteArray metrics_;
    QByteArray worlds_;
    bool behind_ = false;        // the texts are behind the world: it sleeps
    mutable bool woken_ = false; // the world has been asked for fresh texts
};

} // namespace zarvel
