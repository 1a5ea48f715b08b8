#pragma once

#include "floor_model.h"
#include "page_hub.h"
#include "play_gate.h"
#include "timer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <vector>

namespace zarvel {

class WorldView;
class WorldEntry;

// The live floor page, served by the server itself: GET / the page, GET /state.json the floor
// as JSON, GET /metrics the counters, and the WebSocket /live, which gives a snapshot and then
// the changes as the server sends them to its clients. Read-only; it shows only what every
// client sees. On the same address, the WebSocket /play is the browser's way into the world:
// each of its connections is handed to the world's connection layer as one more transport. Its
// connections are bounded in number, per address, in the size of a request's head and in time (see
// PageFront and PageConnection).
//
// The world's thread only reads what goes out to all clients into the model and, a few times
// a second while anyone has the page open, hands the changes over; the page's sockets live on a
// thread of their own.
class FloorPage : public QObject {
    Q_OBJECT
public:
    // Changes are gathered this long and go out to the pages together.
    static constexpr int kFlushInterval = 100;

    // With an entry, the WebSocket /play is open and its browsers enter the world there;
    // without one, /play is no WebSocket.
    explicit FloorPage(WorldView& core, WorldEntry* entry = nullptr, QObject* parent = nullptr);
    ~FloorPage() override;

    // Listens on "address:port" ("[::]:8091" for IPv6; port 0 for any free one), over TLS when
    // the settings name a certificate (and never without it when it cannot be read).
    bool listen(const QByteArray& address, QString* error);
    // The page's address, http://host:port/ (https over TLS) with the port listened on.
    QByteArray url() const;
    // Live pages now; connections to the page of any kind that hold a place now.
    int pageCount() const;
    int connectionCount() const;
    // The bounds on the page's connections accepted from now on; the settings' own at first
    // and after every reload.
    void setLimits(const PageLimits& limits);

    // The network's worlds, for /worlds.json.
    void setWorlds(const QByteArray& json) { hub_->setWorlds(json); }
    // Whether the page sleeps: no connection of any kind holds a place, and it makes nothing
    // of the world's changes until someone asks.
    bool isAsleep() const { return hub_->isBehind(); }

    QByteArray stateJson() const;
    QByteArray metrics() const;

private:
    void setPlay(const PageHub::Play& play);
    void handOver(QTcpSocket* socket, const QHostAddress& counted, const QByteArray& early,
                  bool secure);
    void logCleartextWarning();
    void observe(const QByteArray& payload);
    void flush();
    void recountGate();

    WorldView& core_;
    WorldEntry* entry_;
    std::vector<QPointer<QObject>> browsers_; // the play endpoint's transports handed over
    FloorModel model_;
    PlayGate gate_; // the addresses at the world's limit, for the play handshakes
    QThread thread_;
    QObject anchor_; // lives on thread_, for calls made there
    PageHub* hub_ = nullptr;
    QByteArray host_;
    quint16 port_ = 0;
    bool secure_ = false;
    bool loopback_ = true;
    QJsonArray lastOnline_;
    bool dirty_ = true;
    bool resync_ = false;
    Timer flushTimer_;
};

} // namespace zarvel
