#pragma once

#include "admission.h"
#include "page_connection.h"
#include "settings.h"
#include "slot_table.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>

#include <atomic>
#include <functional>
#include <optional>
#include <unordered_map>

class QTcpServer;

namespace zarvel {

// How many page connections are taken, and how long each may take: the settings' [web]
// bounds and [limits] exempt (a default-made one has the settings' defaults).
struct PageLimits {
    explicit PageLimits(const Settings& settings = Settings());

    int connections{}; // at once, whatever they are
    // Besides them, places that only a handshake of keptPath may use, so that however many
    // pages and plain requests hold the others, browsers can still come into the world.
    int kept = kSlotCount;
    QByteArray keptPath = "/play";
    int perAddress{}; // from one address, of both kinds, unless it is exempt; 0: no limit
    AddressList exempt;
    PageTimeouts timeouts;
};

// The page's listener: it takes at most so many connections at once and so many from one
// address, refuses the others with a line in the log (at most one a minute for each address),
// and gives each connection it takes to a PageConnection. A place is taken from the moment of
// acceptance until the connection closes, whatever it was. When the places of every kind are
// taken, a connection takes one of the kept places, and is answered only if it asks for the
// kept path.
class PageFront : public QObject {
    Q_OBJECT
public:
    using LogLine = std::function<void(const QByteArray& line)>;

    explicit PageFront(PageRoutes& routes, QObject* parent = nullptr);
    ~PageFront() override;

    void setLimits(const PageLimits& limits) { limits_ = limits; }
    void setLog(LogLine log) { log_ = std::move(log); }
    // Every connection accepted from now on speaks TLS with this configuration.
    void setTls(const QSslConfiguration& tls) { tls_ = tls; }
    bool isSecure() const { return tls_.has_value(); }

    // The port listened on, or 0 with error.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error);
    // Closes every connection and stops listening.
    void close();

    // Connections that hold a place now; read from any thread.
    int openCount() const { return openCount_.load(); }

Q_SIGNALS:
    void becameLive(zarvel::PageConnection* connection, const zarvel::HttpRequest& request);

private:
    class Listener;

    void accept(qintptr descriptor);
    void refuse(QTcpSocket* socket, const QByteArray& address, const QByteArray& why);
    void release(PageConnection* connection);

    PageRoutes& routes_;
    PageLimits limits_;
    LogLine log_;
    std::optional<QSslConfiguration> tls_;
    Listener* listener_ = nullptr;
    std::unordered_map<PageConnection*, bool> open_; // whether it holds a kept place
    int keptOpen_ = 0;
    std::atomic<int> openCount_{0};
    std::unordered_map<QByteArray, int> perAddress_;
    LogThrottle refusalLog_;
    QElapsedTimer clock_;
};

} // namespace zarvel
