#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace zarvel {

// The [limits] section: what a client may do before the server slows it down or refuses it.
// The defaults lie far beyond what a user of the world's client reaches; 0 switches a limit
// off.
struct Limits {
    int loginFailures = 10; // failed LOGINs from one address within loginWindow seconds ...
    int loginWindow = 120;  // ...
    int loginLockout = 300; // ... refuse its LOGINs for this many seconds
    int packetBurst = 40;   // packets a connection may send at once
    int packetRate = 10;    // packets a second it earns back
    int byteBurst = 64 * 1024;
    int byteRate = 32 * 1024;
    int idleUnauthenticated = 30;  // seconds before a connection that never logged in may be
                                   // closed for a newcomer when every slot is taken
    int loginDeadline = 120;       // seconds after which one that has not logged in may be
                                   // closed for a newcomer all the same, however busy
    int perAddress = 10;           // connections from one address at a time
    int registrationsPerHour = 20; // REGISTERs from one address an hour that create a folder
    QByteArray exempt = "127.0.0.0/8,::1"; // addresses the per-address limits do not apply to
    // What every receiver must take (the broadcasts), a second and at once, for the whole
    // world, shared among the senders.
    int worldByteRate = 64 * 1024;
    int worldByteBurst = 256 * 1024;
};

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
    Limits limits;
    // Where the floor page listens, as address:port ("[::]:8091" for IPv6); empty: no page.
    QByteArray webListen = "127.0.0.1:8091";
    // [control] socket: the operator's control socket, relative to the folder unless absolute;
    // empty switches it off.
    QString controlSocket = QStringLiteral("zarvel.sock");

    // The control socket's path, or an empty one when control is switched off.
    QString controlSocketPath() const;

    static QString fileName() { return QStringLiteral("zarvel.ini"); }

    // Reads the [bot], [limits], [control] and [web] sections of the settings file in folder over
    // the defaults.
    static Settings load(const QString& folder);

    // Every key of the settings file in folder ("section/key") with its value as written.
    static QMap<QString, QString> fileValues(const QString& folder);
};

} // namespace zarvel
