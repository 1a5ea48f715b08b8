#pragma once

#include "admission.h"
#include "page_front.h"
#include "play_rules.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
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

    // From any thread: the changes go to every page, and the snapshot after them to every
    // page that opens from now on.
    void publish(const QByteArray& changes, const QByteArray& snapshot);
    void setMetrics(const QByteArray& metrics);

    int pageCount() const { return pageCount_.load(); }
    // From any thread: the connections that hold a place, live pages or not.
    int openCount() const { return front_.openCount(); }

private:
    using Handler = std::function<Reply()>;

    std::optional<Reply> reply(const QByteArray& path) override;
    int webSocketRefusal(const HttpRequest& request, const QHostAddress& peer) override;
    bool knowsHost(const HttpRequest& request) override;

    void send(const QByteArray& changes, const QByteArray& snapshot);
    void sendToPages(const QByteArray& message);
    void acceptPage(PageConnection* page);
    void accept(PageConnection* connection, const HttpRequest& request);
    QByteArray snapshot() const;
    QByteArray metrics() const;

    std::map<QByteArray, Handler> routes_;
    Play play_;
    play::PageIdentity identity_;
    HandOver handOver_;
    std::function<bool(const QHostAddress&)> full_;
    PageFront front_;
    std::vector<QPointer<PageConnection>> pages_;
    std::atomic<int> pageCount_{0};
    QTimer beat_;
    mutable QMutex mutex_; // guards the two texts below
    QByteArray snapshot_;
    QByteArray metrics_;
};

} // namespace zarvel
