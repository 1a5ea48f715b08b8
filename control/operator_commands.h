#pragma once

#include "ban_list.h"
#include "core_events.h"

#include <QByteArray>
#include <QObject>

namespace zarvel {

class ServerCore;

namespace control {

// The operator's commands, the same whether they come from the headless console, the control
// socket or a signal. Each runs on the event loop's thread and gives its answer; what changes
// the world (kick, ban, unban, reload) is also logged with who asked for it.
class OperatorCommands : public QObject {
    Q_OBJECT
public:
    struct Answer {
        enum class Outcome { Ok, Failed, Usage };
        Outcome outcome = Outcome::Ok;
        QByteArray text;     // lines separated by LF, without a final one; the reason on failure
        bool logged = false; // the operator log already holds what the text says

        bool ok() const { return outcome == Outcome::Ok; }
    };

    explicit OperatorCommands(ServerCore& core, QObject* parent = nullptr);

    // Reads BANS.TXT, with a log line for every line that is not a ban (at program start).
    void readBans();

    // One command line; by names who asked ("console", "control"). log --follow only tells
    // whether it may run: the control socket does the following itself.
    Answer run(const QByteArray& line, const QByteArray& by);

    // zarvel.ini, the bot's sayings and BANS.TXT again, with one log line of what was read.
    Answer reload(const QByteArray& by);

    BanList& bans() { return bans_; }

    // The bans' checks, which the program gives the core for every new connection and LOGIN:
    // whether an address may connect, and whether a name is barred (logged when it is).
    bool admits(const QHostAddress& peer) const;
    bool barsLogin(const QByteArray& name);

private:
    Answer status();
    Answer who(bool json);
    Answer kick(const QList<QByteArray>& arguments, const QByteArray& by);
    Answer ban(const QList<QByteArray>& arguments, const QByteArray& by);
    Answer unban(const QByteArray& target, const QByteArray& by);
    Answer listBans();
    Answer language(const QByteArray& code);
    Answer start();
    Answer stop();
    Answer log(const QList<QByteArray>& arguments);

    // The slot of a connected user by name (any letter case) or "#SLOT"; 0 when none.
    int findSlot(const QByteArray& target) const;
    // Closes the connection of the slot, its leave running as for any; logs the kick. end:
    // kicked, or banned (a ban without a reason is logged as the reason "banned").
    void kickSlot(int slot, const QByteArray& reason, const QByteArray& by, StayEnd end);
    QByteArray nameOf(int slot) const;

    ServerCore& core_;
    BanList bans_;
};

// "45s", "3m05s", "2h03m", "4d02h": a length of time as the operator reads it.
QByteArray formatDuration(qint64 milliseconds);

} // namespace control
} // namespace zarvel
