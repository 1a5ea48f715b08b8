/*
 * Splits an operator's command line into words and checks it against a fixed table of commands,
 * without running anything. A caller passes what splitCommand returns to usageError, which looks
 * the first word up, then checks the number of arguments and, for who and log, their form. The
 * same table supplies the usage texts for the refusals and the summary.
 */
#include "command_syntax.h"

#include <array>
#include <string_view>

namespace zarvel::control {
namespace {

struct Syntax {
    std::string_view word;
    int minArguments;
    int maxArguments; // -1: any number (the rest of the line)
    std::string_view usage;
};

constexpr std::array<Syntax, 13> kCommands{{
    {"status", 0, 0, "status"},
    {"who", 0, 1, "who [--json]"},
    {"kick", 1, -1, "kick NAME|#SLOT [REASON]"},
    {"ban", 1, -1, "ban NAME|ADDRESS[/BITS] [DURATION] [REASON]"},
    {"unban", 1, 1, "unban NAME|ADDRESS[/BITS]"},
    {"bans", 0, 0, "bans"},
    {"broadcast", 0, -1, "broadcast TEXT"},
    {"language", 1, 1, "language CODE"},
    {"start", 0, 0, "start"},
    {"stop", 0, 0, "stop"},
    {"reload", 0, 0, "reload"},
    {"log", 0, 1, "log [N | --follow]"},
    {"help", 0, 0, "help"},
}};

} // namespace

CommandLine splitCommand(const QByteArray& line) {
    CommandLine command;
    const qsizetype space = line.indexOf(' ');
    command.word = space < 0 ? line : line.left(space);
    command.rest = space < 0 ? QByteArray() : line.mid(space + 1);
    // Runs of spaces leave empty parts, which are dropped from the arguments but kept in rest, so
    // a free text keeps its spacing as typed.
    for (const QByteArray& part : command.rest.split(' ')) {
        if (!part.isEmpty()) {
            command.arguments.append(part);
        }
    }
    return command;
}

std::optional<QByteArray> usageError(const CommandLine& command) {
    const std::string_view word(command.word.constData(),
                                static_cast<std::size_t>(command.word.size()));
    for (const Syntax& syntax : kCommands) {
        if (syntax.word != word) {
            continue;
        }
        const auto count = command.arguments.size();
        // A maximum of -1 switches off the upper test, so kick with ten words passes while unban
        // with two gets its usage back.
        if (count < syntax.minArguments ||
            (syntax.maxArguments >= 0 && count > syntax.maxArguments)) {
            return "usage: " + QByteArray(syntax.usage.data(), qsizetype(syntax.usage.size()));
        }
        if (word == "who" && count == 1 && command.arguments.front() != "--json") {
            return QByteArray("usage: who [--json]");
        }
        if (word == "log" && count == 1 && command.arguments.front() != "--follow") {
            bool number = false;
            const int lines = command.arguments.front().toInt(&number);
            // Zero lines is allowed; "log -1" and "log ten" are not.
            if (!number || lines < 0) {
                return QByteArray("usage: log [N | --follow]");
            }
        }
        return std::nullopt;
    }
    QByteArray shown = command.word.left(40);
    for (char& c : shown) {
        // Bytes, not characters, are replaced, so a two-byte UTF-8 letter shows as two question
        // marks.
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127) {
            c = '?'; // the word goes to a terminal
        }
    }
    return "unknown command '" + shown + "'; commands: " + commandSummary();
}

QByteArray commandSummary() {
    QByteArray summary;
    for (const Syntax& syntax : kCommands) {
        if (!summary.isEmpty()) {
            summary += ", ";
        }
        summary += QByteArray(syntax.usage.data(), qsizetype(syntax.usage.size()));
    }
    return summary;
}

} // namespace zarvel::control
