#pragma once

#include "timer.h"

#include <QByteArray>
#include <QObject>

#include <chrono>

namespace zarvel {

class WorldView;

// Tells systemd how a server that runs as its service (Type=notify) is doing: READY once the
// port listens, RELOADING and READY again around a reload, STOPPING when it ends, a STATUS line
// with the users online, and the watchdog's heartbeat from the event loop, so that a server
// whose loop hangs is noticed and restarted. Outside a service (no NOTIFY_SOCKET) nothing is
// sent.
class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    explicit ServiceNotifier(QObject* parent = nullptr);

    // Whether a service manager listens (NOTIFY_SOCKET is set).
    bool active() const { return active_; }

    // Follows core: READY at its first Start that listens, then STATUS as it changes.
    void follow(WorldView& core);

    void reloading();
    void reloaded();
    void stopping();

    // The heartbeat's interval: half the watchdog's time, or zero without a watchdog.
    std::chrono::milliseconds heartbeatInterval() const;
    // One heartbeat; the timer sends it on its own.
    void heartbeat();
    // The STATUS line now, sent when it differs from the last one (and once READY has gone).
    void updateStatus();

    // Whether the floor page is off although [web] listen names an address (it could not
    // listen there): the STATUS line says so.
    void setPageOff(bool off);

    static QByteArray statusText(const WorldView& core, bool pageOff = false);

private:
    void send(const QByteArray& state);

    bool active_ = false;
    bool ready_ = false;
    bool stopping_ = false; // from here on the status stays as it was
    bool pageOff_ = false;
    WorldView* core_ = nullptr;
    QByteArray status_;
    Timer heartbeat_;
    Timer statusTimer_;
};

} // namespace zarvel
