#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <vector>

class QWebSocket;

namespace zarvel {

class PageListener;

// Answers GET on a few fixed paths and leaves the WebSocket /live to the base class.
class PageServer : public QAbstractHttpServer {
public:
    struct Reply {
        QByteArray type;
        QByteArray body;
    };
    using Handler = std::function<Reply()>;

    using QAbstractHttpServer::QAbstractHttpServer;
    void route(const QString& path, Handler handler) { routes_[path] = std::move(handler); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    std::map<QString, Handler> routes_;
};

// The page's side of the network, on a thread of its own so that the server's yields never
// poll its sockets: the HTTP server, the page connections, and the latest snapshot and
// metrics the world's thread handed over. It reads nothing of the world itself.
class PageHub : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 64;
    // Unsent changes beyond this cut a page off, as a client that stops reading is cut off.
    static constexpr qint64 kMaxBacklog = qint64{256} * 1024;
    // How often every page hears from the hub when nothing else happens.
    static constexpr int kBeatInterval = 5000;

    PageHub();
    ~PageHub() override;

    // On the hub's thread: listens on the address; the port listened on, or 0 with error.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error);
    // On the hub's thread: cuts every page and stops listening.
    void close();

    // From any thread: the changes go to every page, and the snapshot after them to every
    // page that opens from now on.
    void publish(const QByteArray& changes, const QByteArray& snapshot);
    void setMetrics(const QByteArray& metrics);

    int pageCount() const { return pageCount_.load(); }

private:
    void send(const QByteArray& changes, const QByteArray& snapshot);
    void sendToPages(const QByteArray& message);
    void acceptPages();
    QByteArray snapshot() const;
    QByteArray metrics() const;

    PageServer http_;
    PageListener* listener_ = nullptr;
    std::vector<QPointer<QWebSocket>> pages_;
    std::atomic<int> pageCount_{0};
    QTimer beat_;
    mutable QMutex mutex_; // guards the two texts below
    QByteArray snapshot_;
    QByteArray metrics_;
};

} // namespace zarvel
