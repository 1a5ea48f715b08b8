/*
 * Copies accounts between a USERS folder and the world's database, in either direction, and bans
 * from a text file into that database. Each of the three functions opens its own connection
 * through open, then handles one entry at a time. An entry reported as present at the destination
 * is skipped and counted, so a run can be repeated. say receives the notes and the closing totals,
 * while error receives the reason when a function returns false. A failure ends the run at once,
 * and nothing here takes back the entries already copied.
 */
#include "network_transfer.h"

#include "account_database.h"
#include "account_files.h"
#include "account_store.h"
#include "ban_list.h"
#include "ban_table.h"
#include "pg_connection.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <memory>

namespace zarvel {
namespace {

constexpr std::array<const char*, 7> kFileNames{"PASSWORD.TXT", "EMAIL.TXT", "PANTS.TXT",
                                                "SHIRT.TXT",    "HEAD.TXT",  "MESSENGER.TXT",
                                                "STRIP.TXT"};

// The pointers lead into r itself, so they hold only while that record lives, and writing through
// them fills it. A field without a value stands for a file that does not exist, which differs from
// an empty file.
std::array<std::optional<QByteArray>*, 7> filesOf(accountdb::Record& r) {
    return {&r.password, &r.email, &r.pants, &r.shirt, &r.head, &r.messenger, &r.strip};
}

QString shown(const QByteArray& name) {
    return QString::fromLatin1(name);
}

// The world's database, with its accounts' tables made when they are missing.
std::unique_ptr<db::Connection> open(const QString& folder, QString* error,
                                     bool (*prepare)(db::Connection&, QByteArray*)) {
    // Only the connection string is required. Whether the world keeps its accounts in the database
    // is not asked, so accounts can be imported before the world is switched over.
    const Settings settings = Settings::load(folder);
    if (settings.accountsDatabase.isEmpty()) {
        *error = QStringLiteral("%1 names no database: set [accounts] database to a connection "
                                "string such as host=/run/postgresql dbname=zarvel")
                     .arg(QDir::toNativeSeparators(QDir(folder).filePath(Settings::fileName())));
        return nullptr;
    }
    QByteArray why;
    std::unique_ptr<db::Connection> connection =
        db::Connection::open(settings.accountsDatabase, &why);
    // prepare makes the tables the caller needs: the accounts' for the two account transfers, the
    // bans' for importBans. If it fails the connection is given up, so both kinds of failure reach
    // the one message below, with why holding the cause.
    if (connection && !prepare(*connection, &why)) {
        connection.reset();
    }
    if (!connection) {
        *error = QStringLiteral("the database %1 cannot be used: %2")
                     .arg(QString::fromLocal8Bit(db::describe(settings.accountsDatabase)),
                          QString::fromLocal8Bit(why));
    }
    return connection;
}

} // namespace

bool exportAccounts(const QString& folder, const QString& dir, const Say& say, QString* error) {
    const std::unique_ptr<db::Connection> connection = open(folder, error, accountdb::prepare);
    if (!connection) {
        return false;
    }
    // All the records are read before anything is made on disk, so a failed read leaves no new
    // folder behind.
    const std::optional<QList<accountdb::Record>> records = accountdb::all(*connection);
    if (!records) {
        *error = QStringLiteral("the accounts cannot be read from the database");
        return false;
    }
    const QString users = QDir(dir).filePath(QStringLiteral("USERS"));
    if (!QDir().mkpath(users)) {
        *error = QStringLiteral("%1 cannot be made").arg(QDir::toNativeSeparators(users));
        return false;
    }
    // Taken after mkpath, so that dir exists by now even on a first export.
    const files::Owner owner = files::Owner::of(dir);
    int copied = 0;
    int skipped = 0;
    // A copy, not a reference, because filesOf needs a record it may point into for writing.
    for (accountdb::Record record : *records) {
        // The key becomes a path below, so one that the store would not accept as a user name is
        // passed over before it touches the disk.
        if (!AccountStore::validUserName(record.key)) {
            say(QStringLiteral("'%1' cannot name a folder: skipped").arg(shown(record.key)));
            ++skipped;
            continue;
        }
        const QString name = QString::fromLatin1(record.key);
        const std::array<std::optional<QByteArray>*, 7> files = filesOf(record);
        // The folder comes into being whole with its first file, and so it is never seen half
        // made; the other files follow.
        const files::NewFolder made =
            files::createFolderWithFile(users, name, QStringLiteral("PASSWORD.TXT"),
                                        record.password.value_or(QByteArray()), owner);
        // A folder that is already there is left as it is, even if its contents differ from the
        // record.
        if (made == files::NewFolder::Exists) {
            say(QStringLiteral("%1 exists in %2: skipped")
                    .arg(name, QDir::toNativeSeparators(users)));
            ++skipped;
            continue;
        }
        // From here on, whole turns false at the first step that fails, and the steps after it are
        // not tried.
        bool whole = made == files::NewFolder::Created;
        const QString account = QDir(users).filePath(name);
        // The folder could only be made together with a file, so a record without a password got
        // an empty PASSWORD.TXT. Removing it keeps "no password file" distinct from "empty
        // password file".
        if (whole && !record.password) {
            whole = QFile::remove(QDir(account).filePath(QStringLiteral("PASSWORD.TXT")));
        }
        // Starts at 1 because index 0, PASSWORD.TXT, is dealt with above. Fields without a value
        // produce no file.
        for (std::size_t i = 1; i < kFileNames.size() && whole; ++i) {
            if (*files[i]) {
                whole = files::writeWholeFile(
                    QDir(account).filePath(QString::fromLatin1(kFileNames[i])), **files[i], owner);
            }
        }
        if (!whole) {
            *error = QStringLiteral("the account %1 cannot be written in %2")
                         .arg(name, QDir::toNativeSeparators(users));
            return false;
        }
        ++copied;
    }
    say(QStringLiteral("exported %1 accounts to %2, %3 skipped")
            .arg(copied)
            .arg(QDir::toNativeSeparators(users))
            .arg(skipped));
    return true;
}

bool importAccounts(const QString& folder, const QString& dir, const Say& say, QString* error) {
    const QString users = QDir(dir).filePath(QStringLiteral("USERS"));
    if (!QFileInfo(users).isDir()) {
        *error =
            QStringLiteral("there is no USERS folder in %1").arg(QDir::toNativeSeparators(dir));
        return false;
    }
    const std::unique_ptr<db::Connection> connection = open(folder, error, accountdb::prepare);
    if (!connection) {
        return false;
    }
    // Links are left out, so only real folders under USERS are imported; hidden ones are included,
    // since a name may begin with a dot.
    const QStringList names = QDir(users).entryList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    int copied = 0;
    int skipped = 0;
    for (const QString& name : names) {
        // Characters outside Latin-1 are lost in this conversion, so converting back and comparing
        // finds them: a folder named with a Greek omega does not come back the same and is passed
        // over. Folders passed over here are not counted as skipped.
        const QByteArray key = name.toLatin1();
        // A registration cut short leaves a temporary name; a name the store would not make is
        // nobody's account.
        if (QString::fromLatin1(key) != name || !AccountStore::validUserName(key) ||
            name.startsWith(QLatin1Char(files::kTemporaryPrefix))) {
            continue;
        }
        accountdb::Record record;
        record.key = key;
        const std::array<std::optional<QByteArray>*, 7> files = filesOf(record);
        for (std::size_t i = 0; i < kFileNames.size(); ++i) {
            QFile file(QDir(users).filePath(name + u'/' + QString::fromLatin1(kFileNames[i])));
            // A missing file leaves its field without a value, whereas an empty file gives an
            // empty value, so an export can later restore the same set of files.
            if (!file.exists()) {
                continue;
            }
            // A file that exists but cannot be opened stops the import before this record is
            // inserted, rather than storing the account without that part.
            if (!file.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("%1 cannot be read: %2")
                             .arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
                return false;
            }
            *files[i] = file.readAll();
        }
        // The database decides whether the name is taken, so there is no separate lookup before
        // the insert. Only Failed ends the run.
        switch (accountdb::insert(*connection, record, "imported")) {
        case accountdb::Insert::Inserted:
            ++copied;
            break;
        case accountdb::Insert::Exists:
            say(QStringLiteral("%1 exists in the database: skipped").arg(name));
            ++skipped;
            break;
        case accountdb::Insert::Failed:
            *error = QStringLiteral("the account %1 cannot be written to the database").arg(name);
            return false;
        }
    }
    say(QStringLiteral("imported %1 accounts from %2, %3 skipped")
            .arg(copied)
            .arg(QDir::toNativeSeparators(users))
            .arg(skipped));
    return true;
}

bool importBans(const QString& folder, const Say& say, QString* error) {
    const std::unique_ptr<db::Connection> connection =
        open(folder, error, control::bantable::prepare);
    if (!connection) {
        return false;
    }
    control::BanList list(QDir(folder).filePath(QStringLiteral("BANS.TXT")));
    // Problems found while loading are passed on but do not stop the import; the bans that current
    // returns are still copied.
    for (const QByteArray& problem : list.load()) {
        say(QStringLiteral("BANS.TXT: ") + QString::fromLocal8Bit(problem));
    }
    int copied = 0;
    int skipped = 0;
    for (const control::Ban& ban : list.current()) {
        // Two answers come back from put: its result says whether the database call succeeded, and
        // written whether this ban was added. Success with written still false means that the ban
        // was there already, which counts as skipped and not as an error.
        bool written = false;
        if (!control::bantable::put(*connection, ban, "imported", false, &written)) {
            *error = QStringLiteral("the ban of %1 cannot be written to the database")
                         .arg(shown(ban.target));
            return false;
        }
        if (written) {
            ++copied;
        } else {
            say(QStringLiteral("%1 is banned in the network already: skipped")
                    .arg(shown(ban.target)));
            ++skipped;
        }
    }
    say(QStringLiteral("imported %1 bans from BANS.TXT, %2 skipped").arg(copied).arg(skipped));
    return true;
}

} // namespace zarvel
