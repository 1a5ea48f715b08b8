#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zarvel {

// What the program does besides serving: each of these runs without a window and exits.
enum class Task {
    Serve,
    Init,           // prepare the program folder
    AddAccount,     // accountName, password from standard input
    SetPassword,    // accountName, password from standard input
    ListAccounts,   // the accounts in USERS, one a line
    CheckConfig,    // zarvel.ini checked: each problem, and whether it is sound
    ExportAccounts, // the database's accounts into transferFolder's USERS
    ImportAccounts, // transferFolder's USERS into the database
    ImportBans,     // BANS.TXT into the network's bans
};

struct CommandLine {
    Task task = Task::Serve;
    QString accountName;
    QString transferFolder; // --export-accounts DIR, --import-accounts DIR
    bool headless = false;
    bool trace = false;
    bool help = false;
    bool version = false;
    bool freePorts = false; // with --init: a new zarvel.ini takes free ports of port_range
    std::optional<quint16> port;
    QString folder; // empty: the folder that holds the program
};

// Parses the arguments after the program name. On a bad option, error gets one line.
std::optional<CommandLine> parseCommandLine(const QStringList& arguments, QString* error);

// The --help text of the program of that name; windows: it has the operator window (and so
// --headless).
QString usageText(const QString& program, bool windows);

} // namespace zarvel
