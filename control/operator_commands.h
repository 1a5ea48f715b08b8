#pragma once

#include "ban_list.h"
#include "command_table.h"
#include "core_events.h"
#include "network_bans.h"
#include "world_directory.h"

#include <QByteArray>
#include <QObject>

namespace zarvel {

class ControlAccess;

namespace control {

// The operator's commands, the same whether they come from the headless console, the control
// socket or a signal; the table of command_table.h says which there are. Each runs on the
// event loop's thread and gives its answer; what changes the world (kick, ban, unban, reload)
// is also logged with who asked for it.
class OperatorCommands : public QObject, private CommandHandlers {
    Q_OBJECT
public:
    using Answer = control::Answer;

    explicit OperatorCommands(ControlAccess& core, QObject* parent = nullptr);

    // Reads BANS.TXT, with a log line for every line that is not a ban (at program start);
    // false when the file could not be read and the bans in force stayed. With the network's
    // bans, nothing: they come from its database.
    bool readBans();

    // The bans are the network's from now on ([bans] store = postgresql): a ban or unban made
    // here goes to its database, and every list it reads replaces the one in force, kicking
    // whoever a ban covers.
    void useNetwork(NetworkBans* network);
    void networkBansRead(const QList<Ban>& bans);
    // The network's directory of worlds, for the worlds command.
    void useDirectory(const WorldDirectory* directory) { directory_ = directory; }

    // One command line from the place. Quit and log --follow answer Quit and Follow: the
    // console ends the program, the control socket does the following itself.
    Answer run(const QByteArray& line, Place place);

    // zarvel.ini, the bot's sayings and BANS.TXT again, with one log line of what was read.
    Answer reload(const QByteArray& by);

    BanList& bans() { return bans_; }

    // What status says of the floor page: where it is open, or that it is off and why.
    void setPageState(QByteArray state) { pageState_ = std::move(state); }

    // The bans' checks, which the program gives the core for every new connection and LOGIN:
    // whether an address may connect, and whether a name is barred (logged when it is).
    bool admits(const QHostAddress& peer) const;
    bool barsLogin(const QByteArray& name);

Q_SIGNALS:
    // Around every reload, whoever asked for it: ok is false when zarvel.ini held a value that
    // could not be read.
    void reloadStarted();
    void reloadFinished(bool ok);

private:
    Answer status(const Request& request) override;
    Answer who(const Request& request) override;
    Answer kick(const Request& request) override;
    Answer ban(const Request& request) override;
    Answer unban(const Request& request) override;
    Answer listBans(const Request& request) override;
    Answer broadcast(const Request& request) override;
    Answer language(const Request& request) override;
    Answer start(const Request& request) override;
    Answer stop(const Request& request) override;
    Answer reloadFiles(const Request& request) override;
    Answer log(const Request& request) override;
    Answer follow(const Request& request) override;
    Answer worlds(const Request& request) override;
    Answer help(const Request& request) override;
    Answer quit(const Request& request) override;

    // The slot of a connected user by name (any letter case) or "#SLOT"; 0 when none.
    int findSlot(const QByteArray& target) const;
    QByteArray nameOf(int slot) const;
    // Ends the stay of every connection the ban covers (the server's own bot aside); how many.
    int kickCovered(const Ban& ban, const QByteArray& by);
    // Whether the bot's own connection has a user logged in.
    bool botLoggedIn() const;

    ControlAccess& core_;
    BanList bans_;
    NetworkBans* network_ = nullptr;
    const WorldDirectory* directory_ = nullptr;
    QByteArray pageState_ = "off";
};

// "45s", "3m05s", "2h03m", "4d02h": a length of time as the operator reads it.
QByteArray formatDuration(qint64 milliseconds);

} // namespace control
} // namespace zarvel
