#include "world_init.h"

#include "account_admin.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sodium.h>

#include <optional>

namespace zarvel {
namespace {

constexpr int kBotPasswordLength = 16;

// The default files, built into the program from dist/.
const char* const kDefaultFiles[] = {"BOTS/vexari-fi.txt", "BOTS/vexari-en.txt", "zarvel.ini"};

bool makeFolder(const QDir& root, const QString& name,
                const std::function<void(const QString&)>& note, QString* error) {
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
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    QByteArray password(kBotPasswordLength, '\0');
    for (char& c : password) {
        c = kSymbols[randombytes_uniform(sizeof kSymbols - 1)];
    }
    return password;
}

// Every world gets its own bot password: the default file's published one is replaced.
bool giveBotPassword(QByteArray& settings, QString* error) {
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

bool writeDefault(const QDir& root, const QString& name,
                  const std::function<void(const QString&)>& note, QString* error) {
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
    if (name == Settings::fileName() && !giveBotPassword(content, error)) {
        return false;
    }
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
               QString* error) {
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
    const bool newSettings = !QFileInfo::exists(root.filePath(Settings::fileName()));
    for (const char* name : kDefaultFiles) {
        if (!writeDefault(root, QString::fromLatin1(name), note, error)) {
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
    const Settings settings = Settings::fromFile(folder, file);
    AccountAdmin accounts(folder);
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
