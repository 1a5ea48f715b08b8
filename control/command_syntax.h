#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace zarvel::control {

// An operator command line: its first word and the words after it. The text of broadcast
// and the reasons of kick and ban are the rest of the line as typed.
struct CommandLine {
    QByteArray word;
    QList<QByteArray> arguments; // split at single spaces, empty words left out
    QByteArray rest;             // everything after the word and its space
};

CommandLine splitCommand(const QByteArray& line);

// Why the line is not a command of the operator's set, or nothing when it is one.
std::optional<QByteArray> usageError(const CommandLine& command);

// One line a command, as the help shows them.
QByteArray commandSummary();

// What goes over the control socket: one request line, then the answer, whose first line is
// one of these words (with the reason after FAILED and USAGE), then the answer's lines.
inline constexpr char kAnswerOk[] = "OK";
inline constexpr char kAnswerFailed[] = "FAILED";
inline constexpr char kAnswerUsage[] = "USAGE";

} // namespace zarvel::control
