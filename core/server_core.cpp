/*
 * Builds the server's shared state and wires the parts that work on it to each other through
 * callbacks. A packet goes from the connections to dispatchPacket with the shared context, and a
 * connection that ends comes back through leave, which clears the slot and then emits userOut.
 * Start and Stop are guarded by started_ and announce themselves through events_, while a reload
 * swaps settings_ and hands the changed parts on. The bot is made on demand by ensureBot, so
 * several calls here can create it as a side effect.
 */
#include "server_core.h"

#include "admission.h"
#include "dispatcher.h"
#include "event_yield.h"
#include "leave.h"
#include "stay_log.h"
#include "websocket_frames.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>

namespace zarvel {

ServerCore::ServerCore(Settings settings, QObject* parent)
    : ServerCore(std::move(settings), std::make_unique<PooledPasswordWork>(), nullptr, parent) {}

ServerCore::ServerCore(Settings settings, PasswordWork& passwordWork, QObject* parent)
    : ServerCore(std::move(settings), nullptr, &passwordWork, parent) {}

// The two public constructors end here with exactly one of ownWork and otherWork set. The
// initialisers run in the header's order of declaration, so ownWork_ is filled before
// passwordWork_ refers to it and settings_ before accounts_ reads its folder. The parameters have
// been moved from by then, which is why the later initialisers read the members.
ServerCore::ServerCore(Settings settings, std::unique_ptr<PooledPasswordWork> ownWork,
                       PasswordWork* otherWork, QObject* parent)
    : QObject(parent)
    , ownWork_(std::move(ownWork))
    , passwordWork_(otherWork != nullptr ? *otherWork : *ownWork_)
    , settings_(std::move(settings))
    , connections_(slots_, operatorLog_, packetLog_)
    , accounts_(settings_.folder, slots_)
    , sayings_([this] { return sayingsPath(); }, [this](const QByteArray& line) { logLine(line); })
    , botProxy_(*this)
    , loginLimits_(settings_.limits, operatorLog_,
                   [this](const QByteArray& address) {
                       // Looks in settings_ at each call, so an exempt list changed by a reload
                       // counts from the next question on. Comparing as QHostAddress matches the
                       // address and not its spelling.
                       return settings_.limits.exempt.contains(
                           QHostAddress(QString::fromLatin1(address)));
                   })
    , context_{slots_,    grid_,    connections_, operatorLog_,  packetLog_,
               accounts_, sayings_, botProxy_,    passwordWork_, &loginLimits_}
    , tickers_(slots_, grid_, connections_)
    , fileSettings_(settings_.fileMissing ? Settings() : settings_) {
    // What the file said, read once by the program: without a file, every default.
    fileSettings_.folder = settings_.folder;
    // The port in force may differ from the file's. If the server runs on 7000 and the file says
    // 6000, 6000 is kept here, so that a reload compares the file with the file.
    fileSettings_.port = settings_.portInFile.value_or(fileSettings_.port);
    context_.stats = &stats_;
    // The checks are looked up at each LOGIN, so one added after construction counts too.
    context_.loginBarred = [this](const QByteArray& name) {
        return barsLogin(name);
    };
    context_.loggedIn = [this](Slot slot, const QByteArray& name) {
        Q_EMIT events_.userIn(UserIn{slot, name, connections_.peerAddress(slot)});
    };
    context_.hostName = settings_.botName;
    connections_.setPacketHandler(
        [this](const QByteArray& payload, Slot slot) { dispatchPacket(context_, payload, slot); });
    connections_.setLeaveHandler([this](Slot slot, const ConnectionEnd& end) { leave(slot, end); });
    connections_.setAdmission([this](const QHostAddress& peer) { return admits(peer); });
    connect(&connections_, &Connections::refused, &events_, &CoreEvents::connectionRefused);
    connections_.setLimits(settings_.limits);
    connections_.setStats(&stats_);
    // Address and port must both match, as other clients may share the bot's address. Port 0 is
    // ruled out first, or an unknown peer port would match a bot that has no local port yet.
    connections_.setOwnClientTest([this](const QHostAddress& peer, quint16 peerPort) {
        // The bot's connection is the one whose far end is the bot's own socket.
        return bot_ != nullptr && peerPort != 0 && bot_->localPort() == peerPort &&
               plainAddress(bot_->localAddress()) == plainAddress(peer);
    });
    // Counted before the signal, so a receiver that reads the stats finds this broadcast included.
    connections_.setBroadcastWatcher([this](const QByteArray& payload) {
        ++stats_.broadcasts;
        Q_EMIT events_.broadcastSent(payload);
    });
    // Keeps the sum beside the count, so that a mean can be had: ticks of 200 and 300 µs give a
    // total of 500 over 2 ticks, 250 each.
    tickers_.setMovementTickWatcher([this](qint64 micros) {
        ++stats_.movementTicks;
        stats_.lastMovementTickUs = micros;
        stats_.totalMovementTickUs += micros;
    });
    // Both leave and stopServer emit userOut, so this one connection logs the stays ended either
    // way.
    connect(&events_, &CoreEvents::userOut, this,
            [this](const UserOut& user) { logStayEnd(operatorLog_, user); });
}

// Members go in reverse order of declaration, so ownWork_, declared first, would outlive the
// accounts and connections its work uses. Hence the reset by hand, which does nothing when the
// caller supplied the password work.
ServerCore::~ServerCore() {
    // Work under way finishes before anything it uses goes; work not begun is dropped.
    ownWork_.reset();
}

// The accounts get a copy of the shared pointer first, because the watch then takes it by move.
void ServerCore::useDatabase(std::shared_ptr<db::SharedDatabase> database, QByteArray worldName) {
    accounts_.useDatabase(database, std::move(worldName));
    stats_.databaseUp = 0;
    databaseWatch_ = std::make_unique<db::DatabaseWatch>(
        std::move(database), [this](const QByteArray& line) { logLine(line); });
    // Connected before the first check below, so that its result is not missed.
    connect(databaseWatch_.get(), &db::DatabaseWatch::changed, this, [this](bool up) {
        stats_.databaseUp = up ? 1 : 0;
        // A host whose LOGIN came while the database was gone logs in once it is back.
        if (!up || bot_ == nullptr || !bot_->isConnected()) {
            return;
        }
        // A bot connection with an empty user name is connected but not logged in. One already in
        // the room has a name, so a database that comes back sends it no second LOGIN.
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            if (connections_.isBotConnection(slot) && slots_[slot].userName.isEmpty()) {
                bot_->botSend("LOGIN " + settings_.botName + ' ' + settings_.botPassword);
            }
        }
    });
    databaseWatch_->check();
}

QByteArray ServerCore::databaseProblem() const {
    if (!accounts_.keptInDatabase()) {
        return {};
    }
    const db::SharedDatabase::Health health = accounts_.database()->health();
    return health.up ? QByteArray() : health.reason;
}

// The owner is held in a QPointer, which turns null when the owner is destroyed. The entry stays
// in the list but is skipped from then on, and a check added with a null owner is never asked.
void ServerCore::addConnectionCheck(QObject* owner, ConnectionCheck check) {
    connectionChecks_.push_back({owner, std::move(check)});
}

void ServerCore::addLoginCheck(QObject* owner, LoginCheck check) {
    loginChecks_.push_back({owner, std::move(check)});
}

// Asks in the order the checks were added and stops at the first refusal; with no checks, everyone
// is admitted.
bool ServerCore::admits(const QHostAddress& peer) {
    for (const OwnedCheck<ConnectionCheck>& each : connectionChecks_) {
        if (each.owner && !each.check(peer)) {
            return false;
        }
    }
    return true;
}

bool ServerCore::barsLogin(const QByteArray& name) {
    for (const OwnedCheck<LoginCheck>& each : loginChecks_) {
        if (each.owner && each.check(name)) {
            return true;
        }
    }
    return false;
}

// The peer is told before the connection ends, while there is still someone to tell. The cause is
// read before end is moved away, and any cause but Banned is told with the kick code.
void ServerCore::endStay(Slot slot, ConnectionEnd end, const QByteArray& told) {
    connections_.sayWhy(
        slot, end.cause == ConnectionEnd::Cause::Banned ? websocket::kBanned : websocket::kKicked,
        told);
    connections_.endConnection(slot, std::move(end));
}

// Reads the live slot, so it must run before the slot is cleared or its connection cut.
UserOut ServerCore::stayOf(Slot slot, ConnectionEnd end) const {
    UserOut user;
    user.slot = slot;
    user.name = slots_[slot].userName;
    user.address = connections_.peerAddress(slot);
    user.end = std::move(end);
    return user;
}

void ServerCore::leave(Slot slot, const ConnectionEnd& end) {
    // Who it was and from where, before the leave forgets both.
    const UserOut user = stayOf(slot, end);
    leaveSlot(context_, slot);
    Q_EMIT events_.userOut(user);
}

QString ServerCore::sayingsPath() {
    const QByteArray code = ensureBot().languageCode();
    // A language code names a file in BOTS and nothing else: one that would lead out of the
    // folder names no file, like a mistyped one.
    if (code.contains('/') || code.contains('\\') || code.contains('\0')) {
        return QString();
    }
    // The code "en" gives BOTS/vexari-en.txt under the settings folder.
    return QDir(settings_.folder)
        .filePath(QStringLiteral("BOTS/vexari-") + QString::fromLatin1(code) +
                  QStringLiteral(".txt"));
}

QByteArray ServerCore::bannerTitle() {
    return QByteArrayLiteral("Zarvel dance club server");
}

QByteArray ServerCore::bannerContact() {
    return QByteArrayLiteral("Run by the Zarvel developers, see the README for help");
}

// Clearing comes first, so lines logged before this call are lost.
void ServerCore::writeBanner() {
    operatorLog_.clear();
    operatorLog_.append("<< Zarvel >>");
    operatorLog_.append(bannerTitle());
    operatorLog_.append(bannerContact());
}

void ServerCore::startServer() {
    if (started_) {
        return;
    }
    sayings_.loadSayings();
    // Only before the process's first Start: a registration still running across a Stop keeps
    // its temporary folder.
    if (!everStarted_) {
        everStarted_ = true;
        accounts_.removeUnfinishedRegistrations();
    }
    logLine("Starting Server");
    connections_.createAcceptSockets();
    logLine("Created Accept Sockets, Starting listener");
    QString reason;
    bool lacksPrivilege = false;
    // A failed listen takes the accept sockets back and leaves started_ false, so Start can be
    // tried again.
    if (!connections_.listen(settings_.port, &reason, &lacksPrivilege)) {
        logLine("Could not listen on port " + QByteArray::number(settings_.port) + ": " +
                reason.toLatin1());
        connections_.destroyAcceptSockets();
        Q_EMIT events_.listenFailed(reason, lacksPrivilege);
        return;
    }
    logLine("Listening on port " + QByteArray::number(connections_.listenerPort()));
    // Set before startedChanged, so receivers see a started server and a nested Start returns at
    // once. They run before the grid and rows are reset below.
    started_ = true;
    stats_.startedAtMs = QDateTime::currentMSecsSinceEpoch();
    Q_EMIT events_.startedChanged(true);
    resetFreeGrid(grid_);
    buildRoomMap(grid_);
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        SlotRow& row = slots_[slot];
        // Goal and position are the same square, so the row is settled, with no walk left over
        // from an earlier run.
        row.goalX = 0;
        row.goalY = 2;
        row.posX = 0;
        row.posY = 2;
        row.settled = true;
        row.steppedX = -1;
        row.steppedY = -1;
        yieldToEventLoop();
    }
    // The bot connects last, since the loop above would overwrite the place of a user already in
    // the room.
    if (settings_.botEnabled) {
        ensureBot().connectToServer(connections_.listenerPort());
    }
}

void ServerCore::stopServer() {
    if (!started_) {
        return;
    }
    ensureBot().closeConnection();
    // Stop cuts every connection without a leave: each stay ends here.
    std::vector<UserOut> cut;
    // Names and addresses are collected, and the peers told, while the connections still exist.
    // The signals wait until started_ is false.
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (connections_.isConnected(slot)) {
            cut.push_back(stayOf(slot, ConnectionEnd{ConnectionEnd::Cause::Stopped}));
            connections_.sayWhy(slot, websocket::kGoingAway, "the server is stopping");
        }
    }
    logLine("Shutting down server");
    connections_.destroyAcceptSockets();
    logLine("Destroyed Accept Sockets, Closing listener");
    connections_.closeListener();
    const QLocale locale;
    const QDateTime now = QDateTime::currentDateTime();
    logLine("Server shutdown at " + locale.toString(now.date(), QLocale::ShortFormat).toLatin1() +
            ' ' + locale.toString(now.time(), QLocale::LongFormat).toLatin1());
    started_ = false;
    stats_.startedAtMs = 0;
    for (const UserOut& user : cut) {
        Q_EMIT events_.userOut(user);
    }
    Q_EMIT events_.startedChanged(false);
}

void ServerCore::operatorBroadcast(const QByteArray& text) {
    broadcast(connections_, text);
}

// A failure returns before anything is assigned, so the old settings stay whole.
SettingsReload ServerCore::reloadSettings() {
    const SettingsFile file = SettingsFile::read(settings_.folder);
    SettingsReload reload = reloadedSettings(settings_, fileSettings_, file);
    if (!reload.failure.isEmpty()) {
        return reload;
    }
    fileSettings_ = reload.read;
    // Swaps in the new settings but keeps the old ones, so each step below acts only on a real
    // change.
    const Settings old = std::exchange(settings_, reload.inForce);
    context_.hostName = settings_.botName;
    if (settings_.botName != old.botName || settings_.botPassword != old.botPassword) {
        ensureBot().setAccount(settings_.botName, settings_.botPassword);
    }
    // The operator may have chosen another language since the start; a reload changes it
    // only when the file now says something else.
    if (settings_.botLanguage != old.botLanguage) {
        ensureBot().setLanguageCode(settings_.botLanguage);
    }
    // While stopped, a changed botEnabled needs nothing here, because the next Start reads it.
    if (settings_.botEnabled != old.botEnabled && started_) {
        if (!settings_.botEnabled) {
            ensureBot().closeConnection();
        } else if (!ensureBot().isConnected()) {
            ensureBot().connectToServer(connections_.listenerPort());
        }
    }
    connections_.setLimits(settings_.limits);
    // Sent last, so receivers find the new values already in force.
    Q_EMIT events_.settingsReloaded(settings_);
    return reload;
}

// bot_ is set before botCreated goes out, so a receiver that calls ensureBot gets this same bot.
BotClient& ServerCore::ensureBot() {
    if (!bot_) {
        bot_ = std::make_unique<BotClient>(settings_.botName, settings_.botPassword,
                                           settings_.botLanguage);
        Q_EMIT events_.botCreated(bot_.get());
    }
    return *bot_;
}

// References from ensureBot are dead after this; the next call makes a new bot from the current
// settings and emits botCreated again.
void ServerCore::discardBot() {
    bot_.reset();
}

} // namespace zarvel
