#pragma once

#include "timer.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace zarvel {

class ControlAccess;

namespace db {
class Connection;
class SharedDatabase;
} // namespace db

namespace control {

// One world of the network as the directory lists it.
struct ListedWorld {
    QByteArray name;
    QByteArray address; // where players connect, with port
    int port = 0;
    QByteArray page; // the floor page's URL, or empty
    int users = 0;   // logged in
    int slots = 0;
    QByteArray version;
    QDateTime heartbeat;
};

// The directory of a network's worlds, in its database: every world with a database writes
// its own row (name, address and port, page, users, slots, version) and a heartbeat every
// kBeatSeconds, and lists the worlds whose heartbeat is at most kGoneSeconds old, so that a
// world that vanished leaves the list by then; a world that stops takes its row away at once.
// The queries run on a worker of its own; the list is kept on the event loop's thread for the
// worlds command and the page's /worlds.json.
class WorldDirectory : public QObject {
    Q_OBJECT
public:
    static constexpr int kBeatSeconds = 10;
    static constexpr int kGoneSeconds = 30;
    static constexpr int kReadMs = 2000;

    struct Self {
        QByteArray name; // empty: the address and the port
        QByteArray address;
        QByteArray page;
        QByteArray version;
    };

    WorldDirectory(std::shared_ptr<db::SharedDatabase> database, ControlAccess& core, Self self,
                   QObject* parent = nullptr);
    ~WorldDirectory() override;
    WorldDirectory(const WorldDirectory&) = delete;
    WorldDirectory& operator=(const WorldDirectory&) = delete;

    // From now on: a beat and a reading at once, then the timer's.
    void start();
    // The page's URL, when the settings give none and the page is known only once it listens.
    void setPage(const QByteArray& page) { self_.page = page; }
    // Takes this world off the list, waiting for it at most 2 s: when the server stops.
    void leave();

    const QList<ListedWorld>& worlds() const { return worlds_; }
    // {"worlds":[{"name":...,"address":...,"port":N,"page":...,"users":N,"slots":N,
    // "version":...,"heartbeat":"...Z"}]}, the texts as Latin-1.
    QByteArray json() const;
    // The worlds command's table.
    QByteArray table() const;

    // The table's SQL, for the tools: made when missing.
    static bool prepare(db::Connection& connection, QByteArray* why);

Q_SIGNALS:
    // Each new reading of the list, as json().
    void listed(const QByteArray& json);

private:
    void tick();

    std::shared_ptr<db::SharedDatabase> database_;
    ControlAccess& core_;
    Self self_;
    QThreadPool worker_;
    Timer timer_;
    QDateTime lastBeat_;
    QByteArray lastRow_;
    QByteArray name_; // the name of the row last written
    std::atomic<bool> busy_ = false;
    QList<ListedWorld> worlds_;
};

} // namespace control
} // namespace zarvel
