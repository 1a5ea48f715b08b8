#pragma once

#include "account_store.h"
#include "bot_client.h"
#include "bot_link.h"
#include "bot_sayings.h"
#include "connections.h"
#include "context.h"
#include "core_access.h"
#include "core_events.h"
#include "line_log.h"
#include "login_limits.h"
#include "password_work.h"
#include "room_grid.h"
#include "server_stats.h"
#include "settings.h"
#include "shared_database.h"
#include "slot_table.h"
#include "tickers.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace zarvel {

// The whole server without any window: the shared state, the connections, the tickers and
// the bot, with Start and Stop in their fixed order. It publishes what happens through
// events(); the parts above it each use the narrow face they need (core_access.h), and only
// the program that puts them together, and tests, hold the core itself.
class ServerCore : public QObject,
                   public BotHost,
                   public WorldView,
                   public WorldEntry,
                   public OperatorFront,
                   public ControlAccess {
    Q_OBJECT
public:
    // Asked about every new connection before it takes a slot: false closes it as banned.
    using ConnectionCheck = std::function<bool(const QHostAddress& peer)>;
    // Asked at every LOGIN: true refuses it like a wrong password (the password is checked
    // all the same, so that the answer takes no less time).
    using LoginCheck = std::function<bool(const QByteArray& name)>;

    // With the server's own workers for password work.
    explicit ServerCore(Settings settings, QObject* parent = nullptr);
    // With password work of the caller's (an inline one for tests), which outlives the core.
    ServerCore(Settings settings, PasswordWork& passwordWork, QObject* parent = nullptr);
    ~ServerCore() override;
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    CoreEvents& events() override { return events_; }

    // Checks that the parts above the core add, any number, each asked until one refuses;
    // a check goes when its owner does.
    void addConnectionCheck(QObject* owner, ConnectionCheck check);
    void addLoginCheck(QObject* owner, LoginCheck check);

    // Keeps the accounts in the network's database from now on (before Start), with a watch
    // that logs its failures, brings it back and keeps stats().databaseUp.
    void useDatabase(std::shared_ptr<db::SharedDatabase> database, QByteArray worldName);
    // Why the database is down; empty while it is up, or without one.
    QByteArray databaseProblem() const override;

    // The log as the program starts: emptied, then the three banner lines.
    void writeBanner();

    void startServer() override;
    void stopServer() override;
    bool isStarted() const override { return started_; }

    void operatorBroadcast(const QByteArray& text) override;

    void admit(Transport* transport) override { connections_.admit(transport); }

    void logLine(const QByteArray& text) override { operatorLog_.append(text); }

    // Ends the stay of the slot's connection, if it has one, for an operator's kick or ban:
    // its leave runs as for any, and its end is told as given; told is what a peer that can be
    // told hears of it.
    void endStay(Slot slot, ConnectionEnd end, const QByteArray& told) override;

    // Reads zarvel.ini again and puts into effect what can change while the server runs: the
    // bot's account, language and whether it connects, the limits. The folder, the port, the
    // control socket and the floor page's address stay as they were, and so does every key
    // whose new value is bad; a file that cannot be used changes nothing. Gives what changed
    // in the file and a line for each problem.
    SettingsReload reloadSettings() override;

    const Settings& settings() const override { return settings_; }
    Context& context() { return context_; }
    SlotTable& slots() { return slots_; }
    const SlotTable& slots() const override { return slots_; }
    RoomGrid& grid() { return grid_; }
    Connections& connections() { return connections_; }
    const Connections& connections() const override { return connections_; }
    AccountStore& accounts() { return accounts_; }
    BotSayings& sayings() { return sayings_; }
    LineLog& operatorLog() override { return operatorLog_; }
    const LineLog& operatorLog() const override { return operatorLog_; }
    LineLog& packetLog() override { return packetLog_; }
    Tickers& tickers() { return tickers_; }
    const ServerStats& stats() const override { return stats_; }

    BotClient& ensureBot() override;
    bool hasBot() const override { return bot_ != nullptr; }
    void discardBot() override;
    BotHost& botHost() override { return *this; }

    // The sayings file of the bot's language code, or an empty path when the code names none.
    QString sayingsPath() override;
    void reloadSayings() override { sayings_.loadSayings(); }

    static QByteArray bannerTitle();
    static QByteArray bannerContact();

private:
    // Forwards to whichever bot exists at the moment of the call.
    class BotProxy : public BotLink {
    public:
        explicit BotProxy(ServerCore& core)
            : core_(core) {}
        bool botSend(const QByteArray& text) override { return core_.ensureBot().botSend(text); }

    private:
        ServerCore& core_;
    };

    template <typename Check> struct OwnedCheck {
        QPointer<QObject> owner;
        Check check;
    };

    ServerCore(Settings settings, std::unique_ptr<PooledPasswordWork> ownWork,
               PasswordWork* otherWork, QObject* parent);

    // The slot's connection ended: its leave runs, then its end is told.
    void leave(Slot slot, const ConnectionEnd& end);
    // Who is on the slot and from where, with the end of the stay.
    UserOut stayOf(Slot slot, ConnectionEnd end) const;
    bool admits(const QHostAddress& peer);
    bool barsLogin(const QByteArray& name);

    // The server's own workers, when the core has them; they go first of all (see the
    // destructor), as their work and what finishes it use everything below.
    std::unique_ptr<PooledPasswordWork> ownWork_;
    PasswordWork& passwordWork_;
    CoreEvents events_;
    Settings settings_;
    SlotTable slots_;
    RoomGrid grid_;
    LineLog operatorLog_;
    LineLog packetLog_;
    Connections connections_;
    AccountStore accounts_;
    BotSayings sayings_;
    BotProxy botProxy_;
    LoginLimits loginLimits_;
    Context context_;
    Tickers tickers_;
    ServerStats stats_;
    std::vector<OwnedCheck<ConnectionCheck>> connectionChecks_;
    std::vector<OwnedCheck<LoginCheck>> loginChecks_;
    std::unique_ptr<BotClient> bot_;
    std::unique_ptr<db::DatabaseWatch> databaseWatch_;
    bool started_ = false;
    bool everStarted_ = false; // a first Start clears what a crash left of registrations
    Settings fileSettings_;    // zarvel.ini as last read, to tell what a reload changed
};

} // namespace zarvel
