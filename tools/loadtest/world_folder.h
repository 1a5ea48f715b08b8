#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>

namespace zarvel::load {

// The server's program folder for one run: USERS with an account for every client and for the
// bot, BOTS with the bot's sayings, and zarvel.ini with the bot's account and the [web] section
// given (by default no floor page: a run listens on no fixed port).
class WorldFolder {
public:
    using Snapshot = std::map<QString, QByteArray>; // path below USERS -> content

    static QByteArray userName(int client);
    static QByteArray password(int client);

    bool create(int clients, const QByteArray& botName, const QByteArray& botPassword,
                const QByteArray& web = "listen=\n");
    QString path() const { return dir_.path(); }

    Snapshot snapshot() const;
    // What was lost or damaged in USERS since before: missing files, changed profiles, and
    // password records that are neither the one written nor a hashed one.
    static QStringList damage(const Snapshot& before, const Snapshot& after);
    // Accounts named in names that lack any of the seven files.
    QStringList incompleteAccounts(const QList<QByteArray>& names) const;

private:
    bool writeAccount(const QByteArray& name, const QByteArray& password);

    QTemporaryDir dir_;
};

} // namespace zarvel::load
