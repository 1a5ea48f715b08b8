/*
 * Builds a throwaway server folder with known accounts and later tells what a run did to them.
 * create() writes the accounts and the settings; snapshot() reads all of USERS into memory, and
 * damage() compares two such readings taken before and after the load. The folder is a temporary
 * directory owned by the object, so it must outlive the server that works in it.
 */
#include "world_folder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace zarvel::load {
namespace {

// The order matters: writeAccount() pairs these names by position with its contents, so a new file
// needs an entry in both lists.
const QStringList kAccountFiles{QStringLiteral("PASSWORD.TXT"), QStringLiteral("EMAIL.TXT"),
                                QStringLiteral("PANTS.TXT"),    QStringLiteral("SHIRT.TXT"),
                                QStringLiteral("HEAD.TXT"),     QStringLiteral("MESSENGER.TXT"),
                                QStringLiteral("STRIP.TXT")};

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    // A short write counts as a failure, just like a file that cannot be opened.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

QByteArray WorldFolder::userName(int client) {
    // Client 7 becomes "load07"; from 100 on the number simply grows longer.
    return "load" + QByteArray::number(client).rightJustified(2, '0');
}

QByteArray WorldFolder::password(int client) {
    // Each client gets its own password from its number alone, so nothing has to be stored: client
    // 7 has "Pw55433".
    return "Pw" + QByteArray::number(client * 7919);
}

bool WorldFolder::create(int clients, const QByteArray& botName, const QByteArray& botPassword,
                         const QByteArray& web) {
    if (!dir_.isValid() || !QDir(dir_.path()).mkpath(QStringLiteral("USERS")) ||
        !QDir(dir_.path()).mkpath(QStringLiteral("BOTS"))) {
        return false;
    }
    for (int client = 1; client <= clients; ++client) {
        if (!writeAccount(userName(client), password(client))) {
            return false;
        }
    }
    // The web text is appended as it stands below [web], so it must consist of complete lines.
    const QByteArray ini = "[bot]\nname=" + botName + "\npassword=" + botPassword +
                           "\nlanguage=fi\nenabled=true\n[web]\n" + web;
    return writeAccount(botName, botPassword) &&
           writeFile(dir_.filePath(QStringLiteral("zarvel.ini")), ini) &&
           writeFile(dir_.filePath(QStringLiteral("BOTS/vexari-fi.txt")),
                     "# sayings\r\nthanks_message = kiitos paljon\r\n");
}

bool WorldFolder::writeAccount(const QByteArray& name, const QByteArray& password) {
    // The folder name is in lower case while the files keep the name as given;
    // incompleteAccounts() has to build the same path.
    const QString folder =
        dir_.filePath(QStringLiteral("USERS/") + QString::fromLatin1(name.toLower()));
    if (!QDir().mkpath(folder)) {
        return false;
    }
    // A plain password record, as accounts of earlier servers have; the first login upgrades it.
    const QByteArray contents[] = {password, name + "@example.invalid", "3", "5",
                                   "7",      "hello from " + name,      "0"};
    for (int i = 0; i < kAccountFiles.size(); ++i) {
        if (!writeFile(folder + u'/' + kAccountFiles[i], contents[i])) {
            return false;
        }
    }
    return true;
}

WorldFolder::Snapshot WorldFolder::snapshot() const {
    Snapshot files;
    const QDir users(dir_.filePath(QStringLiteral("USERS")));
    QDirIterator it(users.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // An unreadable file is entered as "?" rather than left out, so that damage() can report
        // it as changed instead of missing.
        files[users.relativeFilePath(path)] = file.open(QIODevice::ReadOnly) ? file.readAll() : "?";
    }
    return files;
}

QStringList WorldFolder::damage(const Snapshot& before, const Snapshot& after) {
    QStringList damaged;
    // Only files present before are looked at, so files that the run has added are not reported.
    for (const auto& [path, content] : before) {
        const auto now = after.find(path);
        if (now == after.end()) {
            // A password record may turn into an Argon2id hash, because a login upgrades it. The
            // same change in another file is damage, and so is a password record changed to
            // anything else.
            damaged << path + QStringLiteral(" is missing");
        } else if (now->second != content && !(path.endsWith(QStringLiteral("/PASSWORD.TXT")) &&
                                               now->second.startsWith("$argon2id$"))) {
            damaged << path + QStringLiteral(" changed");
        }
    }
    return damaged;
}

QStringList WorldFolder::incompleteAccounts(const QList<QByteArray>& names) const {
    QStringList incomplete;
    for (const QByteArray& name : names) {
        const QString folder =
            dir_.filePath(QStringLiteral("USERS/") + QString::fromLatin1(name.toLower()));
        for (const QString& file : kAccountFiles) {
            // Existence is all that is tested here; an empty file passes.
            if (!QFile::exists(folder + u'/' + file)) {
                incomplete << QString::fromLatin1(name) + u'/' + file;
            }
        }
    }
    return incomplete;
}

} // namespace zarvel::load
