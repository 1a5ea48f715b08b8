/*
 * Builds a world's folder in steps that leave existing files and folders alone and end the run at
 * the first failure, keeping what earlier steps made. Default files are copied from the program's
 * resources; zarvel.ini gets its password and ports in memory before it is saved. The account step
 * comes last because it works from zarvel.ini as read back from disk, so a new file and one edited
 * by its owner are treated alike.
 */
#include "world_init.h"

#include "account_admin.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTcpServer>

#include <sodium.h>

#include <optional>

namespace zarvel {
namespace {

constexpr int kBotPasswordLength = 16;

// The default files, built into the program from dist/.
const char* const kDefaultFiles[] = {"BOTS/vexari-fi.txt", "BOTS/vexari-en.txt", "zarvel.ini"};

bool makeFolder(const QDir& root, const QString& name,
                const std::function<void(const QString&)>& note, QString* error) {
    // A plain file of this name is not a folder, so it falls through to mkdir, which fails and
    // reports it.
    if (QFileInfo(root.filePath(name)).isDir()) {
        return true;
    }
    if (!root.mkdir(name)) {
        *error = QStringLiteral("could not create the folder %1")
                     .arg(QDir::toNativeSeparators(root.filePath(name)));
        return false;
    }
    note(QStringLiteral("created %1/").arg(name));
    return true;
}

// Sixteen letters and digits from the system's secure random source. Passwords are compared
// without regard to case, so lower-case letters alone carry all of their strength (about 82
// bits).
std::optional<QByteArray> randomPassword() {
    static constexpr char kSymbols[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // sodium_init gives 0 the first time and 1 when it has run before; only a negative value means
    // failure.
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    QByteArray password(kBotPasswordLength, '\0');
    for (char& c : password) {
        // sizeof counts the closing zero byte: 37 less 1 leaves 36 symbols, so the index runs from
        // 0 to 35. randombytes_uniform picks each with equal chance, which the remainder of a
        // random byte would not.
        c = kSymbols[randombytes_uniform(sizeof kSymbols - 1)];
    }
    return password;
}

// Every world gets its own bot password: the default file's published one is replaced.
bool giveBotPassword(QByteArray& settings, QString* error) {
    // The newlines on both sides make the match a whole line, so a longer key or value that merely
    // contains this text is not taken for it.
    static constexpr QByteArrayView kDefaultLine = "\npassword=plum\n";
    const qsizetype at = settings.indexOf(kDefaultLine);
    const std::optional<QByteArray> password = randomPassword();
    if (at < 0 || !password) {
        *error = at < 0 ? QStringLiteral("the program's default %1 names no bot password")
                              .arg(Settings::fileName())
                        : QStringLiteral("no secure random source for the bot's password");
        return false;
    }
    settings.replace(at, kDefaultLine.size(), "\npassword=" + *password + '\n');
    return true;
}

// The ports that the other worlds beside folder name in their zarvel.ini, for the world and
// for its page.
QList<quint16> portsOfOtherWorlds(const QString& folder) {
    QList<quint16> ports;
    // folder must come without a closing slash, as QDir::absolutePath gives it; with one,
    // absoluteDir would be the folder itself and not the one that holds the worlds.
    const QFileInfo self(folder);
    const QDir worlds = self.absoluteDir();
    for (const QFileInfo& other : worlds.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (other.absoluteFilePath() == self.absoluteFilePath() ||
            !QFileInfo::exists(QDir(other.absoluteFilePath()).filePath(Settings::fileName()))) {
            continue;
        }
        const Settings settings = Settings::load(other.absoluteFilePath());
        ports.append(settings.port);
        const qsizetype colon = settings.webListen.lastIndexOf(':');
        if (colon > 0) {
            ports.append(settings.webListen.sliced(colon + 1).toUShort());
        }
    }
    return ports;
}

bool listenable(quint16 port, const QHostAddress& address) {
    QTcpServer probe;
    return probe.listen(address, port);
}

// Gives a new world's settings the first free port of the range for the world and the next
// for its page, on the page's own address.
bool giveFreePorts(const QString& folder, QByteArray& settings,
                   const std::function<void(const QString&)>& note, QString* error) {
    static constexpr QByteArrayView kPortLine = "\nport=91\n";
    static constexpr QByteArrayView kListenLine = "\nlisten=127.0.0.1:8091\n";
    // For a folder /srv/z/worlds/beta this names /srv/z.
    const QString home =
        QDir(QFileInfo(folder).absoluteFilePath()).absoluteFilePath(QStringLiteral("../.."));
    const QByteArray range = QFileInfo::exists(QDir(home).filePath(Settings::fileName()))
                                 ? Settings::load(home).portRange
                                 : Settings().portRange;
    const std::optional<std::pair<quint16, quint16>> ends = parsePortRange(range);
    const qsizetype portAt = settings.indexOf(kPortLine);
    const qsizetype listenAt = settings.indexOf(kListenLine);
    if (!ends || portAt < 0 || listenAt < 0) {
        *error = QStringLiteral("the program's default %1 names no port or page address to replace")
                     .arg(Settings::fileName());
        return false;
    }
    const QList<quint16> taken = portsOfOtherWorlds(folder);
    QList<quint16> found;
    // The counter is wider than a port: a quint16 would wrap from 65535 to 0 and never pass a
    // range that ends there. With 8100 to 8105, 8100 named by another world and 8102 in use, found
    // becomes 8101 and 8103; the two need not be neighbours.
    for (uint port = ends->first; port <= ends->second && found.size() < 2; ++port) {
        const auto candidate = static_cast<quint16>(port);
        // The port is tried on all addresses and on the loopback address, where the page listens;
        // a refusal on either rules it out.
        if (!taken.contains(candidate) && listenable(candidate, QHostAddress::Any) &&
            listenable(candidate, QHostAddress::LocalHost)) {
            found.append(candidate);
        }
    }
    if (found.size() < 2) {
        *error = QStringLiteral("[server] port_range=%1 holds no two free ports for a new world "
                                "and its floor page")
                     .arg(QString::fromLatin1(range));
        return false;
    }
    const QByteArray page = "127.0.0.1:" + QByteArray::number(found[1]);
    // The later line first, so that the earlier one's place stays where it was found.
    if (listenAt > portAt) {
        // Putting 8101 in place of 91 makes the text two bytes longer, which would move a later
        // line away from its index.
        settings.replace(listenAt, kListenLine.size(), "\nlisten=" + page + '\n');
        settings.replace(portAt, kPortLine.size(), "\nport=" + QByteArray::number(found[0]) + '\n');
    } else {
        settings.replace(portAt, kPortLine.size(), "\nport=" + QByteArray::number(found[0]) + '\n');
        settings.replace(listenAt, kListenLine.size(), "\nlisten=" + page + '\n');
    }
    note(QStringLiteral("took port %1 and, for the floor page, %2 from [server] port_range=%3")
             .arg(found[0])
             .arg(QString::fromLatin1(page), QString::fromLatin1(range)));
    return true;
}

bool writeDefault(const QDir& root, const QString& name,
                  const std::function<void(const QString&)>& note, QString* error, bool freePorts) {
    const QString path = root.filePath(name);
    if (QFileInfo::exists(path)) {
        return true;
    }
    QFile source(QStringLiteral(":/defaults/") + name);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the program lacks its default %1").arg(name);
        return false;
    }
    QByteArray content = source.readAll();
    // Password and ports are changed in memory, so a failure here returns before any zarvel.ini is
    // on disk. A file saved without them would count as existing in the next run and stay that
    // way.
    if (name == Settings::fileName() &&
        (!giveBotPassword(content, error) ||
         (freePorts && !giveFreePorts(root.absolutePath(), content, note, error)))) {
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place only at commit, so a failed write
    // leaves no half-written default that the next run would skip as existing.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
        *error = QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    // The settings hold the bot's password: only their owner may read them.
    if (name == Settings::fileName() &&
        !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error = QStringLiteral("could not restrict %1 to its owner")
                     .arg(QDir::toNativeSeparators(path));
        return false;
    }
    note(QStringLiteral("wrote %1").arg(name));
    return true;
}

} // namespace

bool initWorld(const QString& folder, const std::function<void(const QString&)>& note,
               QString* error, bool freePorts) {
    if (!QFileInfo(folder).isDir()) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("could not create the folder %1")
                         .arg(QDir::toNativeSeparators(folder));
            return false;
        }
        note(QStringLiteral("created %1").arg(QDir::toNativeSeparators(folder)));
    }
    const QDir root(folder);
    if (!makeFolder(root, QStringLiteral("USERS"), note, error) ||
        !makeFolder(root, QStringLiteral("BOTS"), note, error)) {
        return false;
    }
    // Asked before the loop, which writes a missing zarvel.ini; afterwards the answer would be
    // false in every case and an outlived account would keep its old password.
    const bool newSettings = !QFileInfo::exists(root.filePath(Settings::fileName()));
    for (const char* name : kDefaultFiles) {
        if (!writeDefault(root, QString::fromLatin1(name), note, error, freePorts)) {
            return false;
        }
    }

    // The bot's account as the settings name it, which may differ from the defaults; never
    // the defaults in place of values that could not be read.
    const SettingsFile file = SettingsFile::read(folder);
    if (!file.usable()) {
        *error = QStringLiteral("%1 cannot be used: %2")
                     .arg(Settings::fileName(), QString::fromLocal8Bit(file.failure()));
        return false;
    }
    for (const char* key : {"bot/name", "bot/password"}) {
        if (file.holdsBadValue(key)) {
            *error = QStringLiteral("%1 holds a %2 that cannot be used (see --check-config)")
                         .arg(Settings::fileName(), QLatin1String(key));
            return false;
        }
    }
    // Built from the file already read and checked, not read anew, so the values used are the ones
    // that passed.
    const Settings settings = Settings::fromFile(folder, file);
    AccountAdmin accounts(folder);
    // A missing account is registered. One that stands beside a zarvel.ini made in this run gets
    // that file's password, and one beside an older zarvel.ini is left alone, even if the
    // passwords differ.
    if (!accounts.hasAccount(settings.botName)) {
        QString why;
        if (!accounts.addAccount(settings.botName, settings.botPassword, &why)) {
            *error = QStringLiteral("could not register the bot's account from %1: %2")
                         .arg(Settings::fileName(), why);
            return false;
        }
        note(QStringLiteral("registered the bot's account %1")
                 .arg(QString::fromLatin1(settings.botName)));
    } else if (newSettings) {
        // The account outlived its settings: the password they now hold is the bot's.
        QString why;
        if (!accounts.setPassword(settings.botName, settings.botPassword, &why)) {
            *error = QStringLiteral("could not give the bot's account the password of %1: %2")
                         .arg(Settings::fileName(), why);
            return false;
        }
        note(QStringLiteral("gave the bot's account %1 the new password of %2")
                 .arg(QString::fromLatin1(settings.botName), Settings::fileName()));
    }
    return true;
}

} // namespace zarvel
