/*
 * Checks a world's connection string and hands out a shared database whose preparation makes the
 * tables, and the host's account if asked. That preparation is only stored here; it runs later, on
 * a connection the shared database gives it. checkWorldDatabase uses the same string check but
 * then opens a connection of its own and reads the schema version, without running any
 * preparation.
 */
#include "world_database.h"

#include "account_admin.h"
#include "account_database.h"
#include "account_store.h"
#include "ban_table.h"
#include "lower_case.h"
#include "password_hash.h"
#include "pg_connection.h"
#include "shared_database.h"
#include "world_directory.h"

#include <QSysInfo>

namespace zarvel {

QList<QByteArray> checkWorldDatabase(const Settings& settings, QByteArray* ok) {
    QString error;
    // Called for its checks of the connection string alone: the database it returns is dropped at
    // once.
    if (!openWorldDatabase(settings, &error, HostAccount::Leave)) {
        return {error.toLocal8Bit()};
    }
    const QByteArray shown = db::describe(settings.accountsDatabase);
    QByteArray why;
    const std::unique_ptr<db::Connection> connection =
        db::Connection::open(settings.accountsDatabase, &why);
    if (!connection) {
        return {"the database " + shown + " cannot be reached: " + why};
    }
    const std::optional<int> version = accountdb::schemaVersion(*connection, &why);
    if (!version) {
        return {"the database " + shown + " cannot be read: " + why};
    }
    // Only a newer version is a problem. With kSchemaVersion at 3, say, 4 is refused, while 2
    // passes and is named in ok.
    if (*version > accountdb::kSchemaVersion) {
        return {"the database " + shown + " holds accounts of version " +
                QByteArray::number(*version) + ", newer than this server's " +
                QByteArray::number(accountdb::kSchemaVersion)};
    }
    *ok = "the database " + shown +
          (*version == 0 ? QByteArrayLiteral(" answers; its tables are made at the first start")
                         : " answers, its accounts of version " + QByteArray::number(*version));
    // An empty list means no problem, and only this path writes ok.
    return {};
}

QByteArray worldName(const Settings& settings) {
    if (!settings.networkName.isEmpty()) {
        return settings.networkName;
    }
    // A machine named alpha on port 91 gives alpha:91, which tells apart two worlds on one
    // machine.
    return QSysInfo::machineHostName().toUtf8() + ':' + QByteArray::number(settings.port);
}

std::shared_ptr<db::SharedDatabase> openWorldDatabase(const Settings& settings, QString* error,
                                                      HostAccount host) {
    if (settings.accountsDatabase.isEmpty()) {
        *error = QStringLiteral("[accounts] store = postgresql needs [accounts] database, a "
                                "connection string such as host=/run/postgresql dbname=zarvel");
        return nullptr;
    }
    QByteArray why;
    if (!db::parsable(settings.accountsDatabase, &why)) {
        *error = QStringLiteral("[accounts] database cannot be read as a connection string: ") +
                 QString::fromLocal8Bit(why);
        return nullptr;
    }
    auto database = std::make_shared<db::SharedDatabase>(settings.accountsDatabase);
    if (host == HostAccount::Leave) {
        // Every table of the network, so that an owner's account command makes them all.
        database->setPreparation([](db::Connection& connection, QByteArray* problem) {
            // The first failure ends the chain: later steps are not tried and cannot overwrite
            // problem.
            return accountdb::prepare(connection, problem) &&
                   control::bantable::prepare(connection, problem) &&
                   control::WorldDirectory::prepare(connection, problem);
        });
        return database;
    }
    // Copied into the callback, since it may run after settings is gone.
    const QByteArray botName = settings.botName;
    const QByteArray botPassword = AccountStore::normalisePassword(settings.botPassword);
    database->setPreparation(
        [botName, botPassword](db::Connection& connection, QByteArray* problem) {
            if (!accountdb::prepare(connection, problem)) {
                return false;
            }
            // Any outcome but Missing leaves the account as it is, so a changed bot password in
            // the settings does not reach an account that exists.
            if (accountdb::exists(connection, lowerCase(botName)) != accountdb::Outcome::Missing) {
                return true;
            }
            // The host logs in like anybody: a world whose bot has no account there makes it.
            const std::optional<QByteArray> hashed = passwords::hashPassword(botPassword);
            if (!hashed) {
                *problem = "the bot's password cannot be hashed";
                return false;
            }
            const accountdb::Record record = AccountStore::recordOfRegistration(
                AccountAdmin::registration(botName, botPassword), *hashed);
            // Any result but Failed counts as done.
            return accountdb::insert(connection, record, "the host") != accountdb::Insert::Failed;
        });
    return database;
}

} // namespace zarvel
