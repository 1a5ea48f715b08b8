/*
 * Looks up, checks and runs operator command lines from one constant table, and builds the help
 * from the same rows. A line goes through splitCommand into findCommand, which picks a row;
 * usageError then tests that row's place, its argument count and its own check, in that order.
 * runCommand calls the handler only after usageError has found nothing to object to. helpText and
 * commandSummary walk the same table and leave out rows that the given place cannot use. The table
 * never changes, so calls share no state that one could spoil for another.
 */
#include "command_table.h"

#include "ban_duration.h"

#include <array>

namespace zarvel::control {
namespace {

// Each place is one bit, so a row's places can be tested with a single AND: console 1, socket 2,
// both 3.
constexpr unsigned kConsole = static_cast<unsigned>(Place::Console);
constexpr unsigned kSocket = static_cast<unsigned>(Place::Socket);
constexpr unsigned kEverywhere = kConsole | kSocket;

// Copies the view by its length, since a string_view need not end in a zero byte.
QByteArray bytes(std::string_view text) {
    return {text.data(), static_cast<qsizetype>(text.size())};
}

// A word of the line as an error message shows it: it goes to a terminal.
QByteArray printable(const QByteArray& word) {
    // The cut is at 40 bytes, not 40 characters, so an unknown word of 100 bytes cannot flood the
    // message.
    QByteArray shown = word.left(40);
    for (char& c : shown) {
        // The cast matters where char is signed: bytes from 128 up would otherwise be negative.
        // Bytes outside printable ASCII turn into a question mark, so a two-byte UTF-8 letter
        // shows as two of them.
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127) {
            c = '?';
        }
    }
    return shown;
}

// Looks at the first argument only, because usageError has already refused more than the one that
// the row allows.
std::optional<QByteArray> checkWho(const QList<QByteArray>& arguments) {
    if (!arguments.isEmpty() && arguments.front() != "--json") {
        return QByteArray("usage: who [--json]");
    }
    return std::nullopt;
}

std::optional<QByteArray> checkWorlds(const QList<QByteArray>& arguments) {
    if (!arguments.isEmpty() && arguments.front() != "--json") {
        return QByteArray("usage: worlds [--json]");
    }
    return std::nullopt;
}

// No argument is valid and leaves the number of lines to the handler. "log abc" fails the
// conversion, as does a number too large for int, and "log -5" converts but is below 0. "log
// --follow" does not come here: findCommand gives it a row of its own.
std::optional<QByteArray> checkLog(const QList<QByteArray>& arguments) {
    if (arguments.isEmpty()) {
        return std::nullopt;
    }
    bool number = false;
    const int lines = arguments.front().toInt(&number);
    if (!number || lines < 0) {
        return QByteArray("usage: log [N] (N lines, a number from 0), or log --follow");
    }
    return std::nullopt;
}

std::optional<QByteArray> checkBan(const QList<QByteArray>& arguments) {
    // The second word may be a duration or the start of the reason. It is refused only when it is
    // meant as a duration yet does not parse; otherwise the line passes. The size is tested first,
    // so arguments[1] exists when it is read.
    if (arguments.size() < 2 || !meantAsBanDuration(arguments[1]) ||
        parseBanDuration(arguments[1])) {
        return std::nullopt;
    }
    return "not a duration: " + printable(arguments[1]) + "; " + kBanDurationForms;
}

using H = CommandHandlers;

// In the order of the help.
constexpr std::array kCommands{
    Command{"status", "", 0, 0, nullptr, kEverywhere,
            "the server's state, its port, the slots in use, the bot and counts since start",
            &H::status},
    Command{"who", "[--json]", 0, 1, checkWho, kEverywhere,
            "one line a connection: slot, name, address, room, place, how long connected and "
            "idle; --json as a JSON array",
            &H::who},
    Command{"kick", "NAME|#SLOT [REASON]", 1, -1, nullptr, kEverywhere,
            "close a user's connection; the leave runs as for any", &H::kick},
    Command{"ban", "NAME|ADDRESS[/BITS] [DURATION] [REASON]", 1, -1, checkBan, kEverywhere,
            "refuse a name's LOGIN or an address's connections and kick who matches; DURATION "
            "is N followed by s, m, h, d or w, or forever (the default)",
            &H::ban},
    Command{"unban", "NAME|ADDRESS[/BITS]", 1, 1, nullptr, kEverywhere, "lift a ban", &H::unban},
    Command{"bans", "", 0, 0, nullptr, kEverywhere, "the bans in force", &H::listBans},
    Command{"broadcast", "TEXT", 0, -1, nullptr, kEverywhere,
            "send TEXT to everybody, as the window's Broadcast line", &H::broadcast},
    Command{"language", "CODE", 1, 1, nullptr, kEverywhere,
            "choose the bot's sayings file, BOTS/vexari-CODE.txt, read at the next reload",
            &H::language},
    Command{"start", "", 0, 0, nullptr, kEverywhere, "start the server", &H::start},
    Command{"stop", "", 0, 0, nullptr, kEverywhere, "stop the server: every connection is cut",
            &H::stop},
    Command{"reload", "", 0, 0, nullptr, kEverywhere,
            "read zarvel.ini, the bot's sayings and BANS.TXT again, as SIGHUP does",
            &H::reloadFiles},
    Command{"log", "[N]", 0, 1, checkLog, kEverywhere,
            "the last N lines of the operator log (50 without N)", &H::log},
    Command{"log --follow", "", 0, 0, nullptr, kSocket,
            "every new line of the operator log, until interrupted", &H::follow},
    Command{"worlds", "[--json]", 0, 1, checkWorlds, kEverywhere,
            "the worlds of the network: name, address, users, free slots, version and page; "
            "--json as JSON",
            &H::worlds},
    Command{"help", "", 0, 0, nullptr, kEverywhere, "this list", &H::help},
    Command{"quit", "", 0, 0, nullptr, kConsole, "stop the server and end the program", &H::quit},
};

// The first word of a name, and the second (empty when it has one word).
std::pair<std::string_view, std::string_view> nameWords(std::string_view name) {
    // "log --follow" gives "log" and "--follow"; "who" gives "who" and an empty second word, which
    // findCommand takes as a plain one-word name.
    const std::size_t space = name.find(' ');
    if (space == std::string_view::npos) {
        return {name, {}};
    }
    return {name.substr(0, space), name.substr(space + 1)};
}

} // namespace

QByteArray Request::by() const {
    return place == Place::Console ? QByteArray("console") : QByteArray("control");
}

QByteArray Command::usage() const {
    return arguments.empty() ? bytes(name) : bytes(name) + ' ' + bytes(arguments);
}

// The span points into the constant table, so it and the Command pointers in FoundCommand stay
// valid for the whole run.
std::span<const Command> commands() {
    return kCommands;
}

// For "kick bob  too loud" the word is "kick", rest is "bob  too loud" with both spaces kept, and
// the arguments are "bob", "too" and "loud". A line that begins with a space has an empty word,
// which matches no command. Tabs do not separate words.
CommandLine splitCommand(const QByteArray& line) {
    CommandLine command;
    const qsizetype space = line.indexOf(' ');
    command.word = space < 0 ? line : line.left(space);
    command.rest = space < 0 ? QByteArray() : line.mid(space + 1);
    for (const QByteArray& part : command.rest.split(' ')) {
        if (!part.isEmpty()) {
            command.arguments.append(part);
        }
    }
    return command;
}

std::optional<FoundCommand> findCommand(const QByteArray& line) {
    const CommandLine split = splitCommand(line);
    std::optional<FoundCommand> found;
    for (const Command& command : kCommands) {
        const auto [first, second] = nameWords(command.name);
        if (split.word != bytes(first)) {
            continue;
        }
        // A one-word match is only remembered, since a two-word row may fit the line better. "log
        // 5" ends with the row of log, while "log --follow" passes that row and returns at its
        // own, so the order of the two rows does not matter.
        if (second.empty()) {
            found = FoundCommand{&command, split};
            continue;
        }
        if (!split.arguments.isEmpty() && split.arguments.front() == bytes(second)) {
            // The two words as one name, the rest after them.
            CommandLine rest;
            rest.word = bytes(command.name);
            rest.arguments = split.arguments.mid(1);
            // Only spaces can stand before the second word in rest, so the first hit is that word
            // itself. For "log  --follow x", rest is " --follow x": the hit is at 1, after is 1 +
            // 8 = 9, and mid(10) leaves "x". With nothing behind the word, mid starts past the end
            // and gives an empty array.
            const qsizetype after =
                split.rest.indexOf(bytes(second)) + static_cast<qsizetype>(second.size());
            rest.rest = split.rest.mid(after + 1);
            return FoundCommand{&command, rest};
        }
    }
    return found;
}

std::optional<QByteArray> usageError(const QByteArray& line, Place place) {
    const std::optional<FoundCommand> found = findCommand(line);
    if (!found) {
        return "unknown command '" + printable(splitCommand(line).word) +
               "'; commands: " + commandSummary(place);
    }
    const Command& command = *found->command;
    if (!command.usableAt(place)) {
        return place == Place::Console
                   ? bytes(command.name) + " needs the control socket (zarvel-ctl)"
                   : bytes(command.name) + " works on the headless program's standard input only";
    }
    // Counts words, not bytes of rest. For kick, with 1 and -1, "kick" alone gets the usage text
    // and "kick bob a b c" passes, since a negative maximum sets no upper limit.
    const auto count = found->line.arguments.size();
    if (count < command.minArguments ||
        (command.maxArguments >= 0 && count > command.maxArguments)) {
        return "usage: " + command.usage();
    }
    // Runs last, so a check function can rely on the argument count being within the row's limits.
    if (command.check != nullptr) {
        return command.check(found->line.arguments);
    }
    return std::nullopt;
}

Answer runCommand(CommandHandlers& handlers, const QByteArray& line, Place place) {
    if (const std::optional<QByteArray> error = usageError(line, place)) {
        return {Answer::Outcome::Usage, *error};
    }
    // The dereference is sound because usageError returns nothing only for a line that findCommand
    // has matched. The call goes through a pointer to a virtual member, so the override in the
    // object behind handlers runs.
    const FoundCommand found = *findCommand(line);
    return (handlers.*(found.command->handler))(Request{found.line, place});
}

QByteArray helpText(Place place, int indent) {
    constexpr qsizetype kWidth = 79;
    QByteArray text;
    const QByteArray margin(indent, ' ');
    for (const Command& command : kCommands) {
        if (!command.usableAt(place)) {
            continue;
        }
        text += margin + command.usage() + '\n';
        // The help line under it, indented further and wrapped at spaces.
        QByteArray line = margin + "    ";
        // The length of an empty line with its indent; a longer line already holds a word and
        // needs a space before the next.
        const qsizetype bare = line.size();
        for (const QByteArray& word : bytes(command.help).split(' ')) {
            // With 70 bytes on the line, a word of 8 makes 70 + 1 + 8 = 79 and fits, while one of
            // 9 wraps. A word too long for any line still goes alone on one, because a bare line
            // is never broken.
            if (line.size() > bare && line.size() + 1 + word.size() > kWidth) {
                text += line + '\n';
                line = margin + "    ";
            }
            line += (line.size() > bare ? " " : "") + word;
        }
        text += line + '\n';
    }
    return text;
}

QByteArray commandSummary(Place place) {
    QByteArray summary;
    for (const Command& command : kCommands) {
        if (!command.usableAt(place)) {
            continue;
        }
        // Tests the text so far, not the row's index, so skipped rows leave no stray comma.
        if (!summary.isEmpty()) {
            summary += ", ";
        }
        summary += command.usage();
    }
    return summary;
}

} // namespace zarvel::control
