#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zarvel {

struct CommandLine {
    bool headless = false;
    bool trace = false;
    bool help = false;
    bool version = false;
    std::optional<quint16> port;
    QString folder; // empty: the folder that holds the program
};

// Parses the arguments after the program name. On a bad option, error gets one line.
std::optional<CommandLine> parseCommandLine(const QStringList& arguments, QString* error);

QString usageText();

} // namespace zarvel
