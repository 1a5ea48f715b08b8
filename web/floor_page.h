#pragma once

#include "floor_model.h"

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace zarvel {

class WorldView;
class PageHub;
struct PageLimits;

// The live floor page, served by the server itself: GET / the page, GET /state.json the floor
// as JSON, GET /metrics the counters, and the WebSocket /live, which gives a snapshot and then
// the changes as the server sends them to its clients. Read-only; it shows only what every
// client sees. Its connections are bounded in number, per address, in the size of a request's
// head and in time (see PageFront and PageConnection).
//
// The world's thread only reads what goes out to all clients into the model and, a few times
// a second, hands the changes over; the page's sockets live on a thread of their own.
class FloorPage : public QObject {
    Q_OBJECT
public:
    // Changes are gathered this long and go out to the pages together.
    static constexpr int kFlushInterval = 100;

    explicit FloorPage(WorldView& core, QObject* parent = nullptr);
    ~FloorPage() override;

    // Listens on "address:port" ("[::]:8091" for IPv6; port 0 for any free one).
    bool listen(const QByteArray& address, QString* error);
    // The page's address, http://host:port/ with the port listened on.
    QByteArray url() const;
    // Live pages now; connections to the page of any kind that hold a place now.
    int pageCount() const;
    int connectionCount() const;
    // The bounds on the page's connections accepted from now on; the settings' own at first
    // and after every reload.
    void setLimits(const PageLimits& limits);

    QByteArray stateJson() const;
    QByteArray metrics() const;

private:
    void observe(const QByteArray& payload);
    void flush();

    WorldView& core_;
    FloorModel model_;
    QThread thread_;
    QObject anchor_; // lives on thread_, for calls made there
    PageHub* hub_ = nullptr;
    QByteArray host_;
    quint16 port_ = 0;
    QJsonArray lastOnline_;
    bool dirty_ = true;
    bool resync_ = false;
    QTimer flushTimer_;
};

} // namespace zarvel
