#pragma once

#include <QString>

#include <optional>

class QLocalSocket;

namespace zarvel::ctl {

// What the command line names: a program folder, an installed world, the socket itself, or
// nothing (the default folder).
struct Choice {
    enum class Kind { Default, Folder, World, Socket };
    Kind kind = Kind::Default;
    QString value;
};

// The control socket to reach, and how to name the server in a message.
struct Target {
    QString socketPath;
    QString where; // "/var/lib/zarvel", "the world blue (/var/lib/zarvel/worlds/blue)"
};

// The folder of the service's world, and of the worlds its template unit runs.
QString serviceFolder();
QString worldFolder(const QString& name);

// The folder reached when the command line names none and ZARVEL_FOLDER is not set: from the
// build folder, the world that scripts/serve runs; installed, the service's world.
QString defaultFolder(const QString& programDir);

// The target of choice; on failure, problem says in plain words what was tried and what to
// check, and badUsage tells a name that cannot be a world's from a world that is not there.
std::optional<Target> resolve(const Choice& choice, const QString& programDir, QString* problem,
                              bool* badUsage);

// Connects socket to the target's server; on failure, problem says why in plain words.
bool connectTo(const Target& target, QLocalSocket& socket, QString* problem);

} // namespace zarvel::ctl
