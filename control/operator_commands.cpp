/*
 * Carries out the operator's command lines against the running server and words the answers. A
 * line enters at run, passes through the command table and comes back to one of the handlers here,
 * which reads or changes the server through core_ and returns an outcome with its text. The ban
 * list is shared state: ban, unban, reload and the network's lists change it, while admits and
 * barsLogin consult it for newcomers. After useNetwork, the network's database takes the place of
 * BANS.TXT in these paths. Slots and connections are read without locks, so calls belong on the
 * event loop's thread.
 */
#include "operator_commands.h"

#include "ban_duration.h"
#include "bot_client.h"
#include "connections.h"
#include "core_access.h"
#include "line_log.h"
#include "server_stats.h"
#include "settings.h"
#include "text_escape.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zarvel::control {
namespace {

using Answer = OperatorCommands::Answer;

// Leaves the third field of Answer at its default, where logged sets it, so the two kinds of
// success can be told apart by whoever receives the answer.
Answer done(QByteArray text) {
    return {Answer::Outcome::Ok, std::move(text)};
}

// An action that wrote its own log line.
Answer logged(QByteArray text) {
    return {Answer::Outcome::Ok, std::move(text), true};
}

Answer failed(QByteArray reason) {
    return {Answer::Outcome::Failed, std::move(reason)};
}

// Goes through QString so that accented Latin-1 letters are folded as well as A to Z. Names are
// compared in this form in findSlot and kickCovered.
QByteArray lowerCased(const QByteArray& text) {
    return QString::fromLatin1(text).toLower().toLatin1();
}

// A reason goes into the log and into BANS.TXT, one line each.
QByteArray oneLine(const QByteArray& text) {
    QByteArray line = text;
    for (char& c : line) {
        // The cast matters where char is signed: a Latin-1 letter such as 0xE9 would otherwise be
        // negative, count as less than 32 and be blanked. Line breaks and tabs become one space
        // each, so the length stays the same.
        if (static_cast<unsigned char>(c) < 32) {
            c = ' ';
        }
    }
    return line;
}

// With the reason "spam" this gives "WHAT (spam) by WHO"; with an empty reason the brackets are
// left out altogether: "WHAT by WHO".
QByteArray withReason(const QByteArray& what, const QByteArray& reason, const QByteArray& by) {
    return what + (reason.isEmpty() ? QByteArray() : " (" + reason + ')') + " by " + by;
}

// The clock starts at the first call and is never restarted, so the first call decides what uptime
// is counted from. The constructor of OperatorCommands makes a call for that purpose.
const QElapsedTimer& programClock() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

} // namespace

QByteArray formatDuration(qint64 milliseconds) {
    // A negative length, as after the wall clock was set back, counts as zero and reads "0s".
    // Fractions of a second are cut, not rounded: 1999 ms is "1s".
    const qint64 seconds = std::max<qint64>(milliseconds, 0) / 1000;
    const auto two = [](qint64 n) {
        return QByteArray::number(n).rightJustified(2, '0');
    };
    if (seconds < 60) {
        return QByteArray::number(seconds) + 's';
    }
    // Two units are shown at most, and the smaller is padded to two digits. 3725 seconds fall in
    // the hours branch: 3725 / 3600 is 1, the remaining 125 / 60 is 2, so the text is "1h02m" and
    // the last 5 seconds are dropped.
    if (seconds < 3600) {
        return QByteArray::number(seconds / 60) + 'm' + two(seconds % 60) + 's';
    }
    if (seconds < 86400) {
        return QByteArray::number(seconds / 3600) + 'h' + two(seconds % 3600 / 60) + 'm';
    }
    return QByteArray::number(seconds / 86400) + 'd' + two(seconds % 86400 / 3600) + 'h';
}

OperatorCommands::OperatorCommands(ControlAccess& core, QObject* parent)
    : QObject(parent)
    , core_(core)
    , bans_(QDir(core.settings().folder).filePath(QStringLiteral("BANS.TXT"))) {
    // Starts the uptime clock now; without this call it would start only when status first asks,
    // and the first uptime shown would be about zero.
    programClock();
}

// The pointer is kept but not owned. Its being set is the switch that readBans, ban, unban and
// reload test to leave BANS.TXT alone.
void OperatorCommands::useNetwork(NetworkBans* network) {
    network_ = network;
    connect(network, &NetworkBans::read, this, &OperatorCommands::networkBansRead);
}

void OperatorCommands::networkBansRead(const QList<Ban>& bans) {
    // The new list is in force before anyone is kicked, so a player who reconnects at once is
    // already checked against it.
    bans_.replace(bans);
    // Every ban of the list is gone through each time, not just the new ones. That does no harm to
    // a ban already carried out, since it finds no connection left to end.
    for (const Ban& ban : bans) {
        kickCovered(ban, ban.world.isEmpty() ? QByteArray("the network")
                                             : "the network (" + ban.world + ')');
    }
}

int OperatorCommands::kickCovered(const Ban& ban, const QByteArray& by) {
    int kicked = 0;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (!core_.connections().isConnected(slot)) {
            // Slots without a connection are passed over, so an old name left in a row could not
            // count as a kick.
            continue;
        }
        // The server's own bot stays whatever address it shares with those banned.
        const bool matches =
            ban.kind == Ban::Kind::Name
                ? lowerCased(core_.slots()[slot].userName) == ban.target
                : ban.covers(
                      QHostAddress(QString::fromLatin1(core_.connections().peerAddress(slot)))) &&
                      !core_.connections().isBotConnection(slot);
        if (matches) {
            // What the player is told: banned, how long, and the operator's reason.
            QByteArray told =
                "banned " + (ban.until.isValid()
                                 ? "until " + ban.until.toUTC().toString(Qt::ISODate).toLatin1()
                                 : QByteArray("forever"));
            if (!ban.reason.isEmpty()) {
                told += ": " + ban.reason;
            }
            core_.endStay(slot, ConnectionEnd::asked(ConnectionEnd::Cause::Banned, by, ban.reason),
                          told);
            ++kicked;
        }
    }
    return kicked;
}

bool OperatorCommands::readBans() {
    // Answers true although nothing was read, so that a reload in a network does not count as
    // failed for want of a file.
    if (network_ != nullptr) {
        return true;
    }
    bool read = false;
    // Every problem gets its own log line, but only the flag decides the result: a file with some
    // bad lines may still count as read.
    for (const QByteArray& problem : bans_.load(&read)) {
        core_.logLine("BANS.TXT: " + problem);
    }
    return read;
}

bool OperatorCommands::admits(const QHostAddress& peer) const {
    return !bans_.addressBanned(peer); // the connection layer logs the refusal
}

bool OperatorCommands::barsLogin(const QByteArray& name) {
    if (!bans_.nameBanned(name)) {
        return false;
    }
    // The name comes from the client, so it is escaped before it enters the log; the second
    // argument goes with text already escaped, which log then prints as it stands.
    core_.operatorLog().append("Refused the LOGIN of the banned name " + escapeControl(name), true);
    return true;
}

Answer OperatorCommands::run(const QByteArray& line, Place place) {
    // The handlers are overrides of a private base class, so only a member such as this one can
    // pass the object on as CommandHandlers.
    return runCommand(*this, line, place);
}

Answer OperatorCommands::status(const Request& /*request*/) {
    const ServerStats& stats = core_.stats();
    int inUse = 0;
    int loggedIn = 0;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (core_.connections().isConnected(slot)) {
            ++inUse;
            // A connection counts as in use from the start, but as logged in only once its slot
            // has a name. With 5 connections of which 2 have no name, status says 5 in use and 3
            // logged in.
            loggedIn += core_.slots()[slot].userName.isEmpty() ? 0 : 1;
        }
    }
    // Asking must not make a bot (nor its window) that does not exist yet.
    const bool hasBot = core_.hasBot();
    // As the server sees it: connected is not logged in (a password the account does not
    // have keeps the bot connected, and out of the world).
    QByteArray bot = "not connected";
    // The order of the tests matters: the setting wins over the connection, and hasBot is asked
    // before ensureBot because ensureBot would create the bot.
    if (!core_.settings().botEnabled) {
        bot = "switched off";
    } else if (hasBot && core_.ensureBot().isConnected()) {
        bot = botLoggedIn() ? "logged in" : "connected, not logged in";
    }
    const QByteArray language =
        hasBot ? core_.ensureBot().languageCode() : core_.settings().botLanguage;
    QByteArray text;
    const auto add = [&text](const char* key, const QByteArray& value) {
        text += QByteArray(key) + ": " + value + '\n';
    };
    const auto count = [](quint64 n) {
        return QByteArray::number(n);
    };
    if (core_.isStarted()) {
        add("state", "started " +
                         formatDuration(QDateTime::currentMSecsSinceEpoch() - stats.startedAtMs) +
                         " ago");
    } else {
        add("state", "stopped");
    }
    // While started, the port is the one really listened on. The setting may differ from it after
    // a reload, because a new port is taken only at a restart.
    add("port", QByteArray::number(core_.isStarted() ? core_.connections().listenerPort()
                                                     : core_.settings().port));
    add("page", pageState_);
    add("uptime", formatDuration(programClock().elapsed()));
    add("slots in use", QByteArray::number(inUse) + " of " + QByteArray::number(kSlotCount));
    add("users logged in", QByteArray::number(loggedIn));
    add("bot", bot + ", language " + escapeControl(language));
    add("connections", count(stats.connections));
    add("logins", count(stats.logins));
    add("failed logins", count(stats.failedLogins));
    add("packets in", count(stats.packetsIn));
    add("packets out", count(stats.packetsOut));
    add("bytes in", count(stats.bytesIn));
    add("bytes out", count(stats.bytesOut));
    add("refused connections", count(stats.refusedConnections));
    // A negative databaseUp leaves the line out altogether, so a missing database line is not the
    // same as one that says down.
    if (stats.databaseUp >= 0) {
        const QByteArray problem = core_.databaseProblem();
        add("database", problem.isEmpty() ? QByteArray("up") : "down: " + escapeControl(problem));
    }
    // Each add ends its line with a newline; the last one is taken off, since answers carry none
    // at their end.
    text.chop(1);
    return done(text);
}

bool OperatorCommands::botLoggedIn() const {
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (core_.connections().isConnected(slot) && core_.connections().isBotConnection(slot)) {
            return !core_.slots()[slot].userName.isEmpty();
        }
    }
    return false;
}

// Someone who has not logged in is given as "#7" for slot 7, the same form that findSlot accepts.
QByteArray OperatorCommands::nameOf(int slot) const {
    const QByteArray& name = core_.slots()[static_cast<Slot>(slot)].userName;
    return name.isEmpty() ? QByteArray("#") + QByteArray::number(slot) : name;
}

Answer OperatorCommands::who(const Request& request) {
    // The word itself is not looked at here: any argument at all selects JSON over the table.
    const bool json = !request.line.arguments.isEmpty();
    const Connections& connections = core_.connections();
    QJsonArray rows;
    QByteArray text =
        "SLOT NAME             ADDRESS                 ROOM POSITION CONNECTED IDLE      VIA";
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (!connections.isConnected(slot)) {
            continue;
        }
        const SlotRow& row = core_.slots()[slot];
        const QByteArray address = connections.peerAddress(slot);
        const qint64 connectedMs = connections.connectedForMs(slot);
        const qint64 idleMs = connections.idleForMs(slot);
        const QByteArray via = connections.transportKind(slot);
        // Without a login the name is null in JSON and "-" in the table, so a reader of the JSON
        // need not tell a placeholder from a real name. With nobody connected the answer is "[]"
        // or the heading alone.
        if (json) {
            rows.append(QJsonObject{
                {QStringLiteral("slot"), slot},
                {QStringLiteral("name"), row.userName.isEmpty()
                                             ? QJsonValue()
                                             : QJsonValue(QString::fromLatin1(row.userName))},
                {QStringLiteral("address"), QString::fromLatin1(address)},
                {QStringLiteral("room"), row.room},
                {QStringLiteral("x"), row.posX},
                {QStringLiteral("y"), row.posY},
                {QStringLiteral("connected_seconds"), connectedMs / 1000},
                {QStringLiteral("idle_seconds"), idleMs / 1000},
                {QStringLiteral("transport"), QString::fromLatin1(via)},
            });
            continue;
        }
        const QByteArray name = row.userName.isEmpty() ? QByteArray("-") : row.userName;
        // The widths follow the heading: 4, 16, 23, 4, 8, 9 and 9, with a space between.
        // leftJustified pads but does not cut, so an overlong value pushes the rest of its line to
        // the right rather than losing characters. A change to one width needs the heading changed
        // too.
        text +=
            '\n' + QByteArray::number(slot).leftJustified(4) + ' ' +
            escapeControl(name).leftJustified(16) + ' ' + address.leftJustified(23) + ' ' +
            QByteArray::number(row.room).leftJustified(4) + ' ' +
            (QByteArray::number(row.posX) + ',' + QByteArray::number(row.posY)).leftJustified(8) +
            ' ' + formatDuration(connectedMs).leftJustified(9) + ' ' +
            formatDuration(idleMs).leftJustified(9) + ' ' + via;
    }
    if (json) {
        return done(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    }
    return done(text);
}

int OperatorCommands::findSlot(const QByteArray& target) const {
    // A leading # always means a slot number, so "#abc" gives 0 and is never tried as a name. This
    // form is also the way to reach a connection that has no name yet.
    if (target.startsWith('#')) {
        bool ok = false;
        const int slot = target.mid(1).toInt(&ok);
        return ok && SlotTable::isClientSlot(static_cast<Slot>(slot)) &&
                       core_.connections().isConnected(static_cast<Slot>(slot))
                   ? slot
                   : 0;
    }
    const QByteArray lower = lowerCased(target);
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (core_.connections().isConnected(slot) &&
            lowerCased(core_.slots()[slot].userName) == lower) {
            return slot;
        }
    }
    return 0;
}

Answer OperatorCommands::kick(const Request& request) {
    const QList<QByteArray>& arguments = request.line.arguments;
    const int slot = findSlot(arguments.front());
    if (slot == 0) {
        return failed("no connected user " + escapeControl(arguments.front()));
    }
    // Taken before the stay ends, so that the answer does not depend on what endStay leaves in the
    // slot's row.
    const QByteArray name = nameOf(slot);
    // The stay's end is its one line in the log, written when its leave has run; the player's
    // page is told the reason.
    const QByteArray reason = oneLine(arguments.mid(1).join(' '));
    core_.endStay(static_cast<Slot>(slot),
                  ConnectionEnd::asked(ConnectionEnd::Cause::Kicked, request.by(), reason),
                  reason.isEmpty() ? QByteArray("kicked") : "kicked: " + reason);
    return logged("kicked " + escapeControl(name));
}

Answer OperatorCommands::ban(const Request& request) {
    const QList<QByteArray>& arguments = request.line.arguments;
    const QByteArray by = request.by();
    std::optional<Ban> ban = parseTarget(arguments.front());
    if (!ban) {
        return {Answer::Outcome::Usage,
                "not a name or an address: " + escapeControl(arguments.front())};
    }
    // The table's check has refused a word meant as a duration that is none.
    qsizetype next = 1;
    if (arguments.size() > 1 && meantAsBanDuration(arguments[1])) {
        // The outer result is used without a test, which relies on the table's check having run. A
        // duration without a number of seconds leaves until invalid, which is a ban forever.
        if (const std::optional<qint64> seconds = parseBanDuration(arguments[1])->seconds) {
            ban->until = bans_.now().addSecs(*seconds);
        }
        next = 2;
    }
    ban->reason = oneLine(arguments.mid(next).join(' '));
    const QByteArray until = ban->until.isValid()
                                 ? "until " + ban->until.toUTC().toString(Qt::ISODate).toLatin1()
                                 : QByteArray("forever");
    // Logged ahead of the kicks, so the log shows the ban before the departures it causes.
    core_.operatorLog().append(withReason("Banned " + escapeControl(ban->target) + ' ' + until,
                                          escapeControl(ban->reason), by),
                               true);
    // The ban is moved into the list on the next line, yet kicking, publishing and the summary
    // still need it; they use this copy.
    const Ban added = *ban;
    bans_.add(std::move(*ban));
    QString error;
    const bool saved = network_ != nullptr || bans_.save(&error);
    // Comes after the ban is in the list, or a kicked player could reconnect in between. It runs
    // even when the file could not be written, because the ban is in force in memory all the same.
    const int kicked = kickCovered(added, by);
    if (network_ != nullptr) {
        network_->publish(added);
    }
    const QByteArray summary = "banned " + escapeControl(added.target) + ' ' + until + ", kicked " +
                               QByteArray::number(kicked);
    if (!saved) {
        const QByteArray reason = "BANS.TXT could not be written (" + error.toLocal8Bit() +
                                  "): the ban holds only until the program ends";
        core_.logLine(reason);
        return failed(summary + "; " + reason);
    }
    return logged(summary);
}

Answer OperatorCommands::unban(const Request& request) {
    const QByteArray& text = request.line.arguments.front();
    const std::optional<Ban> target = parseTarget(text);
    // The removal is also the check: a target that parses but has no ban gets the same answer as
    // one that cannot be parsed.
    if (!target || !bans_.remove(*target)) {
        return failed("no ban of " + escapeControl(text));
    }
    core_.operatorLog().append("Unbanned " + escapeControl(target->target) + " by " + request.by(),
                               true);
    if (network_ != nullptr) {
        network_->lift(*target);
        return logged("unbanned " + escapeControl(target->target) + " in the network");
    }
    QString error;
    // The ban is already out of the list in memory at this point, so a failure here speaks of the
    // file alone.
    if (!bans_.save(&error)) {
        const QByteArray reason = "BANS.TXT could not be written (" + error.toLocal8Bit() + ")";
        core_.logLine(reason);
        return failed(reason);
    }
    return logged("unbanned " + escapeControl(target->target));
}

Answer OperatorCommands::listBans(const Request& /*request*/) {
    QByteArray text;
    for (const Ban& ban : bans_.current()) {
        text += escapeControl(ban.line());
        // Only a ban that carries a world's name gets the note of who made it and when.
        if (!ban.world.isEmpty()) {
            text += " (by " + escapeControl(ban.world) + " at " +
                    ban.made.toUTC().toString(Qt::ISODate).toLatin1() + ')';
        }
        text += '\n';
    }
    // With no bans at all the text is empty, chop leaves it so, and the answer is an empty
    // success.
    text.chop(1);
    return done(text);
}

Answer OperatorCommands::worlds(const Request& request) {
    // directory_ stays null until useDirectory is called, so this is the normal case for a world
    // on its own.
    if (directory_ == nullptr) {
        return failed("this world is in no network: it lists its worlds only with [accounts] "
                      "store or [bans] store = postgresql");
    }
    return done(request.line.arguments.isEmpty() ? directory_->table() : directory_->json());
}

Answer OperatorCommands::broadcast(const Request& request) {
    core_.operatorBroadcast(request.line.rest);
    return logged("sent");
}

Answer OperatorCommands::language(const Request& request) {
    const QByteArray& code = request.line.arguments.front();
    // Unlike status, this creates the bot if there is none yet. The code is set before the path is
    // asked for, and the sayings themselves are not read until a reload.
    core_.ensureBot().setLanguageCode(code);
    const QString path = core_.sayingsPath();
    QByteArray line;
    if (path.isEmpty()) {
        line = "Language " + escapeControl(code) +
               " names no sayings file: reloadlan or reload leaves the bot without sayings";
    } else {
        line = "Language " + escapeControl(code) + ": reloadlan or reload reads the sayings of " +
               escapeControl(QDir::toNativeSeparators(path).toLocal8Bit());
    }
    core_.operatorLog().append(line, true);
    return logged(line);
}

Answer OperatorCommands::start(const Request& /*request*/) {
    if (core_.isStarted()) {
        return done("already started");
    }
    core_.startServer();
    // Whether the start worked is learned by asking the state again, not from startServer itself.
    if (!core_.isStarted()) {
        return failed("could not listen on port " + QByteArray::number(core_.settings().port));
    }
    return logged("started, listening on port " +
                  QByteArray::number(core_.connections().listenerPort()));
}

Answer OperatorCommands::stop(const Request& /*request*/) {
    if (!core_.isStarted()) {
        return done("already stopped");
    }
    core_.stopServer();
    return logged("stopped");
}

Answer OperatorCommands::log(const Request& request) {
    const QList<QByteArray>& arguments = request.line.arguments;
    const qsizetype wanted = arguments.isEmpty() ? 50 : arguments.front().toInt();
    const std::deque<LineLog::Line>& lines = core_.operatorLog().lines();
    // Keeps the iterator below from going before the beginning: with 50 lines wanted and 12 kept,
    // count is 12 and all of them are shown, oldest first.
    const qsizetype count = std::min<qsizetype>(wanted, static_cast<qsizetype>(lines.size()));
    QByteArray text;
    for (auto it = lines.end() - count; it != lines.end(); ++it) {
        // Lines stored as already escaped are taken as they are, since escaping them again would
        // alter the escapes they contain.
        text += (it->escaped ? it->text : escapeControl(it->text)) + '\n';
    }
    text.chop(1);
    return done(text);
}

Answer OperatorCommands::follow(const Request& /*request*/) {
    return {Answer::Outcome::Follow, {}};
}

Answer OperatorCommands::help(const Request& request) {
    QByteArray text = helpText(request.place);
    text.chop(1);
    return done(text);
}

Answer OperatorCommands::quit(const Request& /*request*/) {
    return {Answer::Outcome::Quit, {}};
}

Answer OperatorCommands::reloadFiles(const Request& request) {
    return reload(request.by());
}

Answer OperatorCommands::reload(const QByteArray& by) {
    // Paired with reloadFinished at the end; no path through this method returns between the two,
    // even when the settings are refused.
    Q_EMIT reloadStarted();
    const SettingsReload settings = core_.reloadSettings();
    // Each value that could not be taken, before the line of what the reload did.
    QByteArray text;
    for (const QByteArray& problem : settings.lines) {
        core_.logLine(problem);
        text += escapeControl(problem) + '\n';
    }
    // The settings come first, so the sayings and their path are asked for only after any new
    // values have been taken.
    core_.reloadSayings();
    const QString sayings = core_.sayingsPath();
    const bool bansRead = readBans();
    QByteArray line = "Reloaded by " + by + ": zarvel.ini (";
    // The failure is tested before the list of changes, so a file that was not used is never
    // reported merely as unchanged.
    if (!settings.failure.isEmpty()) {
        line += "not used: " + settings.failure + "; nothing changed";
    } else if (settings.changed.isEmpty()) {
        line += "nothing changed";
    } else {
        line += "changed " + settings.changed.join(", ");
    }
    line += "), the sayings of ";
    line += sayings.isEmpty() ? QByteArray("no file") : QFileInfo(sayings).fileName().toLocal8Bit();
    // A path that exists but is, say, a folder is told apart from one that is not there.
    if (!sayings.isEmpty() && !QFileInfo(sayings).isFile()) {
        line += QFileInfo::exists(sayings) ? " (not a regular file)" : " (missing)";
    }
    // The count is taken after the read, so after a failed read it is the number of bans still in
    // force.
    line += (network_ != nullptr ? " and the network's bans (" : " and BANS.TXT (") +
            QByteArray::number(bans_.current().size()) +
            (bansRead ? " bans)" : " bans in force, the file not read)");
    line += "; the port, the folder, the control socket and the floor page's address change only "
            "at a restart";
    core_.operatorLog().append(escapeControl(line), true);
    // A zarvel.ini that cannot be used, a value in it that cannot, a file cut short or a
    // BANS.TXT that could not be read fails the reload, so
    // that whoever asked for it (systemctl reload among them) hears of it; what could be
    // taken is in force.
    const bool ok = settings.failure.isEmpty() && settings.lines.isEmpty() && bansRead;
    Q_EMIT reloadFinished(ok);
    return ok ? logged(text + line) : failed(text + line);
}

} // namespace zarvel::control
