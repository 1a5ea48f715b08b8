#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <span>
#include <string_view>

namespace zarvel::control {

// An operator command line: its first word and the words after it. The text of broadcast
// and the reasons of kick and ban are the rest of the line as typed.
struct CommandLine {
    QByteArray word;
    QList<QByteArray> arguments; // split at single spaces, empty words left out
    QByteArray rest;             // everything after the word and its space
};

CommandLine splitCommand(const QByteArray& line);

// What a command gives back. Quit and Follow ask the place it came from to do what only that
// place can: end the program, or send the operator log as it grows.
struct Answer {
    enum class Outcome { Ok, Failed, Usage, Quit, Follow };
    Outcome outcome = Outcome::Ok;
    QByteArray text;     // lines separated by LF, without a final one; the reason on failure
    bool logged = false; // the operator log already holds what the text says

    bool ok() const { return outcome == Outcome::Ok; }
};

// Where a command line comes from: standard input of the headless program, or the control
// socket (zarvel-ctl).
enum class Place : unsigned { Console = 1U, Socket = 2U };

// A command line as its handler gets it: the words after the command's name, and where it
// came from.
struct Request {
    CommandLine line;
    Place place = Place::Console;

    // Who asked, as the log names them: "console" or "control".
    QByteArray by() const;
};

// The work behind each command, done by the server's OperatorCommands. The table below names
// these members; a pointer to a virtual member is a place in the virtual table, not the
// address of code, so zarvel-ctl shares the table without linking the server.
class CommandHandlers {
public:
    virtual Answer status(const Request& request) = 0;
    virtual Answer who(const Request& request) = 0;
    virtual Answer kick(const Request& request) = 0;
    virtual Answer ban(const Request& request) = 0;
    virtual Answer unban(const Request& request) = 0;
    virtual Answer listBans(const Request& request) = 0;
    virtual Answer broadcast(const Request& request) = 0;
    virtual Answer language(const Request& request) = 0;
    virtual Answer start(const Request& request) = 0;
    virtual Answer stop(const Request& request) = 0;
    virtual Answer reloadFiles(const Request& request) = 0;
    virtual Answer log(const Request& request) = 0;
    virtual Answer follow(const Request& request) = 0;
    virtual Answer worlds(const Request& request) = 0;
    virtual Answer help(const Request& request) = 0;
    virtual Answer quit(const Request& request) = 0;

protected:
    ~CommandHandlers() = default;
};

// One operator command: everything the server, zarvel-ctl, the console's help and both
// programs' --help know of it.
struct Command {
    using Handler = Answer (CommandHandlers::*)(const Request& request);
    // Why the arguments, already within their count, are not the command's; nothing when
    // they are.
    using Check = std::optional<QByteArray> (*)(const QList<QByteArray>& arguments);

    std::string_view name;      // one word, or two where a word after it makes another command
    std::string_view arguments; // as the help shows them
    int minArguments = 0;
    int maxArguments = 0; // -1: any number (the rest of the line)
    Check check = nullptr;
    unsigned places = 0; // Place bits
    std::string_view help;
    Handler handler = nullptr;

    bool usableAt(Place place) const { return (places & static_cast<unsigned>(place)) != 0; }
    // The name and the arguments: "kick NAME|#SLOT [REASON]".
    QByteArray usage() const;
};

// Every command, in the order the help lists them.
std::span<const Command> commands();

// The command a line names, and the line with that command's words taken off the front;
// nothing when no command has that name.
struct FoundCommand {
    const Command* command = nullptr;
    CommandLine line;
};
std::optional<FoundCommand> findCommand(const QByteArray& line);

// Why the line is not a command of the place's set, or nothing when it is one.
std::optional<QByteArray> usageError(const QByteArray& line, Place place);

// Runs the line's command with the handlers, or answers Usage with the reason it is none.
Answer runCommand(CommandHandlers& handlers, const QByteArray& line, Place place);

// The commands of the place, one usage a line after indent spaces, each followed by its help
// line indented further and wrapped to fit 79 columns.
QByteArray helpText(Place place, int indent = 0);

// The usages of the place's commands on one line, as an error message names them.
QByteArray commandSummary(Place place);

// What goes over the control socket: one request line, then the answer, whose first line is
// one of these words (with the reason after FAILED and USAGE), then the answer's lines.
inline constexpr char kAnswerOk[] = "OK";
inline constexpr char kAnswerFailed[] = "FAILED";
inline constexpr char kAnswerUsage[] = "USAGE";

} // namespace zarvel::control
