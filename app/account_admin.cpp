/*
 * Changes accounts only after a chain of checks and then, for a new account, proves the result by
 * reading it back. The constructor settles once where the accounts live, and the later methods
 * branch on that choice. canAdd and canSetPassword can be called ahead of a password prompt;
 * addAccount and setPassword run them again, since things may have changed by then. Hashing goes
 * to workers_ through runAndWait, which blocks, so the lambdas can capture locals by reference. A
 * method that fails leaves its reason in error.
 */
#include "account_admin.h"

#include "lower_case.h"
#include "pg_connection.h"
#include "settings.h"
#include "shared_database.h"
#include "world_database.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace zarvel {
namespace {

// The store names account folders so; Latin-1 has a lower case for every one of its letters.
QString folderName(const QByteArray& name) {
    return QString::fromLatin1(lowerCase(name));
}

QString shown(const QByteArray& name) {
    return QString::fromLatin1(name);
}

bool checkPassword(const QByteArray& password, QString* error) {
    // The rules look at the normalised form because that is what addAccount stores: a password
    // that normalises to nothing counts as empty, even if bytes were typed.
    const QByteArray normal = AccountStore::normalisePassword(password);
    if (normal.isEmpty()) {
        *error = QStringLiteral("the password is empty");
        return false;
    }
    // The client sends the password as one space-separated field.
    if (normal.contains(' ')) {
        *error = QStringLiteral("a password cannot hold a space");
        return false;
    }
    return true;
}

} // namespace

// Fields are told apart by single spaces, so name and password must hold none, or every later
// field would shift; addAccount makes sure of that with checkName and checkPassword. For bob and
// pw the result is "REGISTER bob pw", two spaces, ",," and six more spaces: eleven fields, the
// empty ones kept.
QByteArray AccountAdmin::registration(const QByteArray& name, const QByteArray& password) {
    const QByteArrayList fields{"REGISTER", name, password, "", ",,", "", "", "", "", "", ""};
    return fields.join(' ');
}

// Members are initialised in the order the class declares them, so programFolder_ and slots_ are
// ready when store_ receives them. workers_ is declared last and so is destroyed first, before the
// store its work uses.
AccountAdmin::AccountAdmin(QString programFolder)
    : programFolder_(std::move(programFolder))
    , store_(programFolder_, slots_) {
    // Where the world keeps them: the commands never fall back to USERS from a database.
    const Settings settings = Settings::load(programFolder_);
    if (settings.accountsInDatabase()) {
        if (std::shared_ptr<db::SharedDatabase> database =
                openWorldDatabase(settings, &databaseError_, HostAccount::Leave)) {
            store_.useDatabase(std::move(database), worldName(settings));
        }
        // Set even when no database could be opened: haveStore then reports databaseError_ rather
        // than turning to USERS.
        inDatabase_ = true;
    }
}

bool AccountAdmin::haveStore(QString* error) const {
    if (!inDatabase_) {
        return haveUsersFolder(error);
    }
    if (!store_.keptInDatabase()) {
        *error = databaseError_;
        return false;
    }
    const std::shared_ptr<db::SharedDatabase>& database = store_.database();
    // The constructor may have run some time ago, so an empty piece of work finds out whether the
    // database can be used now.
    if (!database->run([](db::Connection&) {})) {
        *error = QStringLiteral("the database %1 cannot be used: %2")
                     .arg(QString::fromLocal8Bit(database->shown()),
                          QString::fromLocal8Bit(database->health().reason));
        return false;
    }
    return true;
}

QString AccountAdmin::where() const {
    return inDatabase_ && store_.keptInDatabase()
               ? QStringLiteral("the database ") +
                     QString::fromLocal8Bit(store_.database()->shown())
               : QDir::toNativeSeparators(usersFolder());
}

QString AccountAdmin::usersFolder() const {
    return QDir(programFolder_).filePath(QStringLiteral("USERS"));
}

bool AccountAdmin::hasAccount(const QByteArray& name) const {
    return store_.accountExists(name);
}

bool AccountAdmin::checkName(const QByteArray& name, QString* error) const {
    // A name with a space could be stored but never sent in a LOGIN.
    if (!AccountStore::validUserName(name) || name.contains(' ')) {
        *error = QStringLiteral("'%1' cannot be a user name: it must not be empty or \".\", nor "
                                "hold a space, \"..\", a control character, a backslash or "
                                "any of / : * ? \" < > | #")
                     .arg(shown(name));
        return false;
    }
    return true;
}

bool AccountAdmin::haveUsersFolder(QString* error) const {
    if (!QFileInfo(usersFolder()).isDir()) {
        *error = QStringLiteral("there is no USERS folder in %1 (zarvel-server --init makes one)")
                     .arg(QDir::toNativeSeparators(programFolder_));
        return false;
    }
    return true;
}

// The order matters: the name is judged before it is looked up, and the store before hasAccount,
// since an unusable store cannot tell whether a name is free. The first check to fail stops the
// chain, so error holds its reason.
bool AccountAdmin::canAdd(const QByteArray& name, QString* error) const {
    if (!checkName(name, error) || !haveStore(error)) {
        return false;
    }
    if (hasAccount(name)) {
        *error = QStringLiteral("an account named '%1' exists already").arg(shown(name));
        return false;
    }
    return true;
}

bool AccountAdmin::canSetPassword(const QByteArray& name, QString* error) const {
    if (!checkName(name, error) || !haveStore(error)) {
        return false;
    }
    if (!hasAccount(name)) {
        *error = QStringLiteral("there is no account named '%1'").arg(shown(name));
        return false;
    }
    return true;
}

bool AccountAdmin::addAccount(const QByteArray& name, const QByteArray& password, QString* error) {
    if (!canAdd(name, error) || !checkPassword(password, error)) {
        return false;
    }
    // Creation and the closing check both use this one form, so they cannot disagree about what
    // the password is.
    const QByteArray normal = AccountStore::normalisePassword(password);
    const QByteArray payload = registration(name, normal);
    bool whole = false;
    if (store_.keptInDatabase()) {
        workers_.runAndWait([&] {
            whole = store_.registerInDatabase(payload) == AccountStore::Registration::Created;
        });
    } else {
        // The profile is written only once createAccount reports a new folder. If the name was
        // taken after canAdd looked, the result is Exists and that account's profile is left
        // alone.
        files::NewFolder made = files::NewFolder::Failed;
        workers_.runAndWait([&] { made = store_.createAccount({name, normal}); });
        if (made == files::NewFolder::Created) {
            store_.writeProfile(payload);
        }
        // No result is taken from writeProfile, so the file on disk has to show that the profile
        // arrived. An account added as Bob is looked for in USERS/bob.
        whole = QFileInfo::exists(
            QDir(usersFolder()).filePath(folderName(name) + QStringLiteral("/STRIP.TXT")));
    }
    // For both kinds of store, the new account must also accept its password before the command
    // reports success.
    bool works = false;
    workers_.runAndWait([&] { works = store_.checkPassword(name, normal); });
    if (!whole || !works) {
        *error = QStringLiteral("could not write the account '%1' in %2").arg(shown(name), where());
        return false;
    }
    return true;
}

bool AccountAdmin::setPassword(const QByteArray& name, const QByteArray& password, QString* error) {
    if (!canSetPassword(name, error) || !checkPassword(password, error)) {
        return false;
    }
    bool done = false;
    workers_.runAndWait([&] { done = store_.setPassword(name, password); });
    if (!done) {
        *error = QStringLiteral("could not write the new password of '%1' in %2")
                     .arg(shown(name), where());
        return false;
    }
    return true;
}

// nullopt means the accounts could not be read; an empty list means that there are none.
std::optional<QStringList> AccountAdmin::listAccounts(QString* error) const {
    if (!haveStore(error)) {
        return std::nullopt;
    }
    if (store_.keptInDatabase()) {
        // Stays without a value if the lambda never runs or if accountdb::all fails, so one test
        // below covers both.
        std::optional<QList<accountdb::Record>> records;
        store_.database()->run([&](db::Connection& c) { records = accountdb::all(c); });
        if (!records) {
            *error = QStringLiteral("the accounts cannot be read from %1").arg(where());
            return std::nullopt;
        }
        QStringList names;
        for (const accountdb::Record& record : *records) {
            names.append(QString::fromLatin1(record.key));
        }
        return names;
    }
    // Without QDir::Hidden, a folder such as .bob would be missing from the list where a leading
    // dot hides a file.
    QStringList names =
        QDir(usersFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    // A registration cut short by a crash may leave its folder under a temporary name.
    names.removeIf(
        [](const QString& name) { return name.startsWith(QLatin1Char(files::kTemporaryPrefix)); });
    return names;
}

} // namespace zarvel
