#pragma once

#include <QByteArray>
#include <QString>

namespace zarvel {

// What the operator can set: on the command line, and in zarvel.ini in the program folder
// (a missing file or key means the default).
struct Settings {
    static constexpr quint16 kDefaultPort = 91;

    QString folder; // the program folder: USERS, BOTS and zarvel.ini live here
    quint16 port = kDefaultPort;
    QByteArray botName = "Vexari";
    QByteArray botPassword = "plum";
    QByteArray botLanguage = "fi"; // the initial language code of the bot window
    bool botEnabled = true;        // false: Start does not connect the bot

    static QString fileName() { return QStringLiteral("zarvel.ini"); }

    // Reads the [bot] section of the settings file in folder over the defaults.
    static Settings load(const QString& folder);
};

} // namespace zarvel
