#include "world_database.h"

#include "account_admin.h"
#include "account_database.h"
#include "account_store.h"
#include "lower_case.h"
#include "password_hash.h"
#include "pg_connection.h"
#include "shared_database.h"

#include <QSysInfo>

namespace zarvel {

QByteArray worldName(const Settings& settings) {
    return QSysInfo::machineHostName().toUtf8() + ':' + QByteArray::number(settings.port);
}

std::shared_ptr<db::SharedDatabase> openWorldDatabase(const Settings& settings, QString* error) {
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
    const QByteArray botName = settings.botName;
    const QByteArray botPassword = AccountStore::normalisePassword(settings.botPassword);
    database->setPreparation(
        [botName, botPassword](db::Connection& connection, QByteArray* problem) {
            if (!accountdb::prepare(connection, problem)) {
                return false;
            }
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
            return accountdb::insert(connection, record, "the host") != accountdb::Insert::Failed;
        });
    return database;
}

} // namespace zarvel
