#pragma once

#include "core_events.h"
#include "slot_table.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace zarvel {

class BotClient;
class Connections;
class LineLog;
class Outbox;
class Transport;
struct ServerStats;
struct Settings;
struct SettingsReload;

// The faces the server core shows the parts that use it, each as narrow as its user needs:
// they follow the core through its events and change the world only through these calls.

// The bot and its window: the bot exists from its first use until its window is closed.
class BotHost {
public:
    // The bot, created with its initial state on first use.
    virtual BotClient& ensureBot() = 0;
    virtual bool hasBot() const = 0;
    // The bot window was closed: the bot goes, and its connection with it.
    virtual void discardBot() = 0;

protected:
    ~BotHost() = default;
};

// What the views of the world read (the live floor page, the service manager's status): the
// world as every client sees it, and the counters.
class WorldView {
public:
    virtual CoreEvents& events() = 0;
    virtual const Settings& settings() const = 0;
    virtual const SlotTable& slots() const = 0;
    // Who is connected on which slot.
    virtual const Outbox& connections() const = 0;
    virtual bool isStarted() const = 0;
    virtual const ServerStats& stats() const = 0;
    virtual void logLine(const QByteArray& text) = 0;

protected:
    ~WorldView() = default;
};

// The way into the world for connections that the core's own listener did not accept: the
// browsers of the play endpoint.
class WorldEntry {
public:
    // Takes a new connection through admission (bans, the per-address limit, a slot) into the
    // world, or refuses it; it is the world's from here on.
    virtual void admit(Transport* transport) = 0;

protected:
    ~WorldEntry() = default;
};

// What the operator's own fronts work with, the windows and the headless console: the logs,
// Start, Stop, the operator's broadcast and the bot.
class OperatorFront {
public:
    virtual CoreEvents& events() = 0;
    virtual const LineLog& operatorLog() const = 0;
    // The packet viewer's lines, which go when it closes.
    virtual LineLog& packetLog() = 0;
    virtual void logLine(const QByteArray& text) = 0;
    virtual bool isStarted() const = 0;
    virtual void startServer() = 0;
    virtual void stopServer() = 0;
    // The operator's raw message to every connected client.
    virtual void operatorBroadcast(const QByteArray& text) = 0;
    virtual BotHost& botHost() = 0;

protected:
    ~OperatorFront() = default;
};

// What the operator's commands see of the server and do with it, from the console, the
// control socket or a signal.
class ControlAccess {
public:
    virtual const Settings& settings() const = 0;
    virtual bool isStarted() const = 0;
    virtual const ServerStats& stats() const = 0;
    // Why the network's database is down; empty while it is up, or when there is none.
    virtual QByteArray databaseProblem() const = 0;
    virtual const SlotTable& slots() const = 0;
    // Who is connected on which slot, from where and for how long.
    virtual const Connections& connections() const = 0;
    virtual LineLog& operatorLog() = 0;
    virtual void logLine(const QByteArray& text) = 0;
    virtual void startServer() = 0;
    virtual void stopServer() = 0;
    virtual void operatorBroadcast(const QByteArray& text) = 0;
    // Ends the stay on the slot for an operator's kick or ban: end says who asked and why,
    // and is the stay's end as its user out and its log line tell it; told is what a peer that
    // can be told hears of it ("kicked: ...", "banned until ...").
    virtual void endStay(Slot slot, ConnectionEnd end, const QByteArray& told) = 0;
    // zarvel.ini again: what changed, and a line for each value that could not be taken.
    virtual SettingsReload reloadSettings() = 0;
    // The sayings file of the bot's language code (empty when it names none), and reading it
    // again.
    virtual QString sayingsPath() = 0;
    virtual void reloadSayings() = 0;
    virtual BotClient& ensureBot() = 0;
    virtual bool hasBot() const = 0;

protected:
    ~ControlAccess() = default;
};

} // namespace zarvel
