/*
 * Sends sd_notify messages about the server given to follow. The first startedChanged(true) sets
 * ready_, sends READY with the first status and starts the one-second status timer; until then
 * status and reload messages are held back. Afterwards the timer, start and stop events and
 * setPageOff all meet in updateStatus, which sends only a difference from status_. The heartbeat
 * has its own timer, which runs from the constructor on.
 */
#include "service_notifier.h"

#include "core_access.h"
#include "outbox.h"
#include "server_stats.h"
#include "slot_table.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <ctime>

namespace zarvel {
namespace {

// How often the STATUS line is looked at; it is sent only when it changed.
constexpr std::chrono::seconds kStatusInterval{1};

} // namespace

ServiceNotifier::ServiceNotifier(QObject* parent)
    : QObject(parent)
    , active_(std::getenv("NOTIFY_SOCKET") != nullptr) {
    if (!active_) {
        return;
    }
    connect(&heartbeat_, &Timer::timeout, this, &ServiceNotifier::heartbeat);
    if (const std::chrono::milliseconds interval = heartbeatInterval(); interval.count() > 0) {
        heartbeat_.start(interval);
    }
    connect(&statusTimer_, &Timer::timeout, this, &ServiceNotifier::updateStatus);
}

std::chrono::milliseconds ServiceNotifier::heartbeatInterval() const {
    uint64_t usec = 0;
    // WATCHDOG_USEC and WATCHDOG_PID as systemd sets them; they stay for later calls.
    if (!active_ || sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::milliseconds(0);
    }
    // Dividing by 2000 turns microseconds into milliseconds and halves them: 30000000 gives 15000.
    // A value below 2000 would give 0, which the constructor takes as no watchdog, so the result
    // is at least 1.
    return std::chrono::milliseconds(std::max<uint64_t>(usec / 2000, 1));
}

void ServiceNotifier::send(const QByteArray& state) {
    if (active_) {
        // The 0 leaves NOTIFY_SOCKET in the environment, so later messages still find it.
        sd_notify(0, state.constData());
    }
}

void ServiceNotifier::follow(WorldView& core) {
    core_ = &core;
    connect(&core.events(), &CoreEvents::startedChanged, this, [this](bool started) {
        // ready_ is never cleared, so a later stop and start change only STATUS.
        if (started && !ready_) {
            ready_ = true;
            status_ = statusText(*core_, pageOff_);
            send("READY=1\nSTATUS=" + status_);
            statusTimer_.start(kStatusInterval);
            return;
        }
        updateStatus();
    });
}

void ServiceNotifier::setPageOff(bool off) {
    pageOff_ = off;
    updateStatus();
}

QByteArray ServiceNotifier::statusText(const WorldView& core, bool pageOff) {
    const QByteArray page = pageOff ? "; the floor page is off" : "";
    if (!core.isStarted()) {
        return "Stopped; zarvel-ctl start starts it" + page;
    }
    int inUse = 0;
    int loggedIn = 0;
    // A user name counts only in a connected slot, so the users never exceed the slots in use.
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (core.connections().isConnected(slot)) {
            ++inUse;
            loggedIn += core.slots()[slot].userName.isEmpty() ? 0 : 1;
        }
    }
    return "Port " + QByteArray::number(core.connections().listenerPort()) + ": " +
           QByteArray::number(loggedIn) + (loggedIn == 1 ? " user" : " users") + " logged in, " +
           QByteArray::number(inUse) + " of " + QByteArray::number(kSlotCount) + " slots in use" +
           page + (core.stats().databaseUp == 0 ? "; the database is down" : "");
}

void ServiceNotifier::updateStatus() {
    if (!ready_ || stopping_ || core_ == nullptr) {
        return;
    }
    QByteArray status = statusText(*core_, pageOff_);
    if (status != status_) {
        status_ = std::move(status);
        send("STATUS=" + status_);
    }
}

void ServiceNotifier::reloading() {
    if (!ready_) {
        return;
    }
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // systemd wants the monotonic time of the reload in microseconds: 2 s and 500000 ns give
    // 2000500.
    const quint64 usec =
        static_cast<quint64>(now.tv_sec) * 1000000U + static_cast<quint64>(now.tv_nsec) / 1000U;
    send("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(usec));
}

void ServiceNotifier::reloaded() {
    if (ready_) {
        send("READY=1");
    }
}

void ServiceNotifier::stopping() {
    stopping_ = true;
    send("STOPPING=1");
}

void ServiceNotifier::heartbeat() {
    send("WATCHDOG=1");
}

} // namespace zarvel
