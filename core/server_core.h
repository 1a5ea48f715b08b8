#pragma once

#include "account_store.h"
#include "bot_client.h"
#include "bot_link.h"
#include "bot_sayings.h"
#include "connections.h"
#include "context.h"
#include "line_log.h"
#include "login_limits.h"
#include "password_work.h"
#include "room_grid.h"
#include "server_stats.h"
#include "settings.h"
#include "slot_table.h"
#include "tickers.h"

#include <QObject>

#include <functional>
#include <memory>

namespace zarvel {

// The whole server without any window: the shared state, the connections, the tickers and
// the bot, with Start and Stop in their fixed order. Windows and the headless console are
// views over it.
class ServerCore : public QObject {
    Q_OBJECT
public:
    // With the server's own workers for password work.
    explicit ServerCore(Settings settings, QObject* parent = nullptr);
    // With password work of the caller's (an inline one for tests), which outlives the core.
    ServerCore(Settings settings, PasswordWork& passwordWork, QObject* parent = nullptr);
    ~ServerCore() override;
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // The log as the program starts: emptied, then the three banner lines.
    void writeBanner();

    void startServer();
    void stopServer();
    bool isStarted() const { return started_; }

    // The operator's raw message to every connected client.
    void operatorBroadcast(const QByteArray& text);

    void logLine(const QByteArray& text) { operatorLog_.append(text); }

    // Reads zarvel.ini again and puts into effect what can change while the server runs: the
    // bot's account, language and whether it connects, the limits. The folder, the port, the
    // control socket and the floor page's address stay as they were, and so does every key
    // whose new value is bad; a file that cannot be used changes nothing. Gives what changed
    // in the file and a line for each problem.
    SettingsReload reloadSettings();

    const Settings& settings() const { return settings_; }
    Context& context() { return context_; }
    SlotTable& slots() { return slots_; }
    RoomGrid& grid() { return grid_; }
    Connections& connections() { return connections_; }
    AccountStore& accounts() { return accounts_; }
    BotSayings& sayings() { return sayings_; }
    LineLog& operatorLog() { return operatorLog_; }
    LineLog& packetLog() { return packetLog_; }
    Tickers& tickers() { return tickers_; }
    ServerStats& stats() { return stats_; }

    // Told every payload that goes out to all clients, once, before its first send: for
    // views that follow the world as its clients see it.
    void watchBroadcasts(std::function<void(const QByteArray& payload)> watcher) {
        broadcastWatcher_ = std::move(watcher);
    }

    // The bot, created with its initial state on first use.
    BotClient& ensureBot();
    bool hasBot() const { return bot_ != nullptr; }
    // The bot window was closed: the bot goes, and its connection with it.
    void discardBot();

    // The sayings file of the bot's language code, or an empty path when the code names none.
    QString sayingsPath();

    static QByteArray bannerTitle();
    static QByteArray bannerContact();

Q_SIGNALS:
    void startedChanged(bool started);
    void botCreated(zarvel::BotClient* bot);
    // Start could not listen; lacksPrivilege: the port needs a privilege the process lacks.
    void listenFailed(const QString& reason, bool lacksPrivilege);
    // After a reload: every part that keeps settings of its own takes the new ones here.
    void settingsReloaded(const zarvel::Settings& settings);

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

    ServerCore(Settings settings, std::unique_ptr<PooledPasswordWork> ownWork,
               PasswordWork* otherWork, QObject* parent);

    // The server's own workers, when the core has them; they go first of all (see the
    // destructor), as their work and what finishes it use everything below.
    std::unique_ptr<PooledPasswordWork> ownWork_;
    PasswordWork& passwordWork_;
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
    std::function<void(const QByteArray& payload)> broadcastWatcher_;
    std::unique_ptr<BotClient> bot_;
    bool started_ = false;
    bool everStarted_ = false; // a first Start clears what a crash left of registrations
    Settings fileSettings_;    // zarvel.ini as last read, to tell what a reload changed
    bool fileMissing_;         // there was no zarvel.ini at the last reading
};

} // namespace zarvel
