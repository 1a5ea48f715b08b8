/*
 * Turns the user's choice of a server into a connected control socket, in two steps. resolve finds
 * the folder, reads its settings for the socket's path and returns it with a name for messages;
 * connectTo takes that pair, checks the path and the file behind it, and connects. Both explain a
 * failure through problem, which they leave alone on success, so a caller reads it only after a
 * failed step. Most of the code tells causes of failure apart, since each needs different advice.
 */
#include "ctl_target.h"

#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvel::ctl {
namespace {

const QString kOtherFolder =
    QStringLiteral("Name the world's folder with --folder DIR, --world NAME or ZARVEL_FOLDER");

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// strerror answers in the encoding of the locale, hence the conversion from local 8-bit text.
QString plainError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString permissionText(const QString& what) {
    return QStringLiteral("may not use %1 (permission denied): it belongs to the server's "
                          "user; run zarvel-ctl as root or as that user")
        .arg(what);
}

} // namespace

QString serviceFolder() {
    return QStringLiteral(ZARVEL_SERVICE_FOLDER);
}

QString worldFolder(const QString& name) {
    return serviceFolder() + QStringLiteral("/worlds/") + name;
}

// Both paths are made canonical, so a build folder reached through a symbolic link still matches.
// canonicalFilePath gives an empty string for a path that does not exist; without the isEmpty
// check, two missing folders would compare equal and an installed program could pick the build's
// world.
QString defaultFolder(const QString& programDir) {
    const QString built = QFileInfo(QStringLiteral(ZARVEL_BUILD_DIR)).canonicalFilePath();
    if (!built.isEmpty() && QFileInfo(programDir).canonicalFilePath() == built) {
        return QStringLiteral(ZARVEL_BUILD_WORLD);
    }
    return serviceFolder();
}

std::optional<Target> resolve(const Choice& choice, const QString& programDir, QString* problem,
                              bool* badUsage) {
    *badUsage = false;
    // A socket named outright needs no folder and no settings; whether it exists is left to
    // connectTo.
    if (choice.kind == Choice::Kind::Socket) {
        return Target{choice.value, native(choice.value)};
    }
    QString folder;
    QString where;
    switch (choice.kind) {
    case Choice::Kind::World:
        // The name becomes one component of a path, so it must not lead elsewhere: ".." would give
        // the service's own folder and "a/b" a folder two levels down. Only this failure sets
        // badUsage, as the name is wrong whatever is on the disk.
        if (choice.value.isEmpty() || choice.value.contains(QLatin1Char('/')) ||
            choice.value == QStringLiteral(".") || choice.value == QStringLiteral("..")) {
            *problem = QStringLiteral("'%1' cannot name a world: a world's name is a folder's "
                                      "name below %2/worlds")
                           .arg(choice.value, serviceFolder());
            *badUsage = true;
            return std::nullopt;
        }
        folder = worldFolder(choice.value);
        where = QStringLiteral("the world %1 (%2)").arg(choice.value, folder);
        break;
    case Choice::Kind::Folder:
        folder = QDir(choice.value).absolutePath();
        where = native(folder);
        break;
    // Socket has returned above and stands here only to complete the switch.
    case Choice::Kind::Default:
    case Choice::Kind::Socket:
        folder = defaultFolder(programDir);
        where = native(folder);
        break;
    }

    struct stat info = {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        const int error = errno;
        // EACCES means that a folder on the way may not be searched. It does not tell whether the
        // world exists, so it must not be reported as a missing one.
        if (error == EACCES) {
            *problem = permissionText(native(folder));
        } else if (choice.kind == Choice::Kind::World) {
            *problem = QStringLiteral("there is no world %1: %2 does not exist; its first "
                                      "'systemctl start zarvel-server@%1' prepares it")
                           .arg(choice.value, native(folder));
        } else {
            *problem = QStringLiteral("no server is running at %1 (there is no such folder); is "
                                      "the folder right? %2")
                           .arg(where, kOtherFolder);
        }
        return std::nullopt;
    }
    const Settings settings = Settings::load(folder);
    const QString socketPath = settings.controlSocketPath();
    // An empty setting means there is no socket to look for, so the message points to the settings
    // file instead of a path.
    if (socketPath.isEmpty()) {
        *problem = QStringLiteral("the control socket is switched off in %1 ([control] socket= "
                                  "is empty), so nothing can reach the server there")
                       .arg(native(QDir(folder).filePath(Settings::fileName())));
        return std::nullopt;
    }
    return Target{socketPath, where};
}

bool connectTo(const Target& target, QLocalSocket& socket, QString* problem) {
    const QByteArray path = QFile::encodeName(target.socketPath);
    const QString shown = native(target.socketPath);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The comparison keeps one byte for the closing zero: where sun_path holds 108 bytes, as on
    // Linux, 107 fit and 108 are refused. The memcpy below relies on this limit, and on the zeroed
    // address for the terminator.
    if (path.isEmpty() || path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        *problem = QStringLiteral("the control socket's path %1 is too long for a Unix socket "
                                  "(%2 bytes, at most %3); set a shorter [control] socket= in "
                                  "zarvel.ini")
                       .arg(shown)
                       .arg(path.size())
                       .arg(sizeof address.sun_path - 1);
        return false;
    }
    struct stat info = {};
    if (::stat(path.constData(), &info) != 0) {
        // errno is copied at once because building the message may change it.
        const int error = errno;
        if (error == EACCES) {
            *problem = permissionText(shown);
        } else if (error == ENOENT) {
            *problem = QStringLiteral("no server is running at %1 (there is no control socket "
                                      "%2); is the folder right? %3")
                           .arg(target.where, shown, kOtherFolder);
        } else {
            *problem = QStringLiteral("cannot reach the server at %1 through %2: %3")
                           .arg(target.where, shown, plainError(error));
        }
        return false;
    }
    // This needs its own test because Linux answers a connect to an ordinary file with
    // ECONNREFUSED, which below is read as a socket left behind by an ended server.
    if (!S_ISSOCK(info.st_mode)) {
        *problem = QStringLiteral("no server is running at %1: %2 is not a socket")
                       .arg(target.where, shown);
        return false;
    }
    // The connection is made with plain system calls so that the exact errno is at hand for the
    // messages below.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = QStringLiteral("cannot make a socket: %1").arg(plainError(errno));
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        // The file is known to be a socket by now, so a refusal means that no process listens on
        // it any more.
        if (error == ECONNREFUSED) {
            *problem = QStringLiteral("no server is running at %1: its control socket %2 is "
                                      "left from a server that has ended")
                           .arg(target.where, shown);
        } else if (error == EACCES || error == EPERM) {
            *problem = permissionText(QStringLiteral("the control socket ") + shown);
        } else if (error == EAGAIN) {
            *problem = QStringLiteral("the server at %1 is too busy to take another "
                                      "connection; try again")
                           .arg(target.where);
        } else {
            *problem = QStringLiteral("cannot reach the server at %1 through %2: %3")
                           .arg(target.where, shown, plainError(error));
        }
        return false;
    }
    // From here the QLocalSocket owns the descriptor and closes it, so there is no close on this
    // path. It takes the connected state at once, which the caller's read loop tests.
    socket.setSocketDescriptor(fd);
    return true;
}

} // namespace zarvel::ctl
