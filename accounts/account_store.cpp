/*
 * Answers logins, registrations, password changes and profile reads from folders under USERS or,
 * once a database is set, from its rows. Names are checked against the name rule and folded to
 * lower case before they serve as a path or a key. With the database, checkLogin brings the
 * profile along, the caller hands it to rememberProfile, and the read methods then answer from
 * that copy. With folders, createAccount has to come first and writeProfile adds the other files
 * afterwards. Registration and login normalise passwords in the same way, so the two can be
 * compared.
 */
#include "account_store.h"

#include "event_yield.h"
#include "lower_case.h"
#include "password_hash.h"
#include "payload_fields.h"
#include "pg_connection.h"
#include "shared_database.h"
#include "user_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarvel {

AccountStore::AccountStore(QString programFolder, const SlotTable& slots)
    : programFolder_(std::move(programFolder))
    , slots_(slots) {}

bool AccountStore::validUserName(const QByteArray& name) {
    return names::valid(name);
}

// Strips spaces at both ends, not tabs or line ends, then folds case. For "  AbC " begin stops at
// 2 and end at 5, so three bytes remain and give "abc". A password of spaces alone gives an empty
// one, as begin meets end.
QByteArray AccountStore::normalisePassword(const QByteArray& password) {
    qsizetype begin = 0;
    qsizetype end = password.size();
    while (begin < end && password.at(begin) == ' ') {
        ++begin;
    }
    while (end > begin && password.at(end - 1) == ' ') {
        --end;
    }
    return lowerCase(password.sliced(begin, end - begin));
}

// Does not check the name itself: callers run validUserName first, so that only a valid name
// becomes part of a path.
QByteArray AccountStore::accountPath(const QByteArray& name) {
    return QByteArrayLiteral("USERS/") + lowerCase(name);
}

// Latin-1 maps each byte to one character, so 8-bit names pass into the path without a decoding
// step that could fail.
QString AccountStore::absolute(const QByteArray& relativePath) const {
    return QDir(programFolder_).filePath(QString::fromLatin1(relativePath));
}

bool AccountStore::writeFile(const QString& path, const QByteArray& content) const {
    return files::writeWholeFile(path, content, files::Owner::of(programFolder_));
}

// Neither member is guarded by a lock, so this has to be done before other threads use the store.
void AccountStore::useDatabase(std::shared_ptr<db::SharedDatabase> database, QByteArray world) {
    database_ = std::move(database);
    world_ = std::move(world);
}

bool AccountStore::accountExists(const QByteArray& name) const {
    if (!validUserName(name)) {
        return false;
    }
    if (database_) {
        // Starts as Failed, so if the lambda never runs the answer is false. A database that
        // cannot answer therefore looks like a free name here; registerInDatabase makes its own
        // query to tell the two apart.
        accountdb::Outcome found = accountdb::Outcome::Failed;
        database_->run([&](db::Connection& c) { found = accountdb::exists(c, lowerCase(name)); });
        return found == accountdb::Outcome::Done;
    }
    return QFileInfo(absolute(accountPath(name))).isDir();
}

bool AccountStore::setPassword(const QByteArray& name, const QByteArray& password) {
    if (!accountExists(name)) {
        return false;
    }
    const std::optional<QByteArray> hashed = passwords::hashPassword(normalisePassword(password));
    if (!hashed) {
        return false;
    }
    if (database_) {
        // std::nullopt as the expected value replaces whatever password is stored, unlike the
        // upgrade after a login.
        accountdb::Outcome set = accountdb::Outcome::Failed;
        database_->run([&](db::Connection& c) {
            set = accountdb::setPassword(c, lowerCase(name), *hashed, std::nullopt);
        });
        return set == accountdb::Outcome::Done;
    }
    return writeFile(absolute(accountPath(name) + "/PASSWORD.TXT"), *hashed);
}

bool AccountStore::checkPassword(const QByteArray& name, const QByteArray& password) {
    return checkLogin(name, password).answer == Answer::Accepted;
}

// typed must already be normalised, as checkLogin does it; it is compared and hashed here without
// further change.
AccountStore::LoginCheck AccountStore::checkInDatabase(const QByteArray& name,
                                                       const QByteArray& typed) {
    const QByteArray key = lowerCase(name);
    accountdb::Record record;
    accountdb::Outcome found = accountdb::Outcome::Failed;
    // Both a run that fails and a query that fails end as StoreDown, so that an outage is not
    // shown to the user as a wrong password.
    if (!database_->run([&](db::Connection& c) { found = accountdb::find(c, key, &record); }) ||
        found == accountdb::Outcome::Failed) {
        return {Answer::StoreDown, {}};
    }
    // Spends one full hash check and ignores its result, so that a refusal made without a real
    // check takes as long as one with it.
    const auto refuse = [&typed]() -> LoginCheck {
        passwords::verifyPassword(passwords::dummyRecord(), typed);
        return {Answer::Refused, {}};
    };
    // An account whose password is NULL or empty exists, and its name is taken, but nobody can log
    // in to it, not even with an empty password.
    if (found == accountdb::Outcome::Missing || !record.password || record.password->isEmpty()) {
        return refuse();
    }
    const Profile profile{record.pants.value_or(QByteArray()), record.shirt.value_or(QByteArray()),
                          record.head.value_or(QByteArray()),
                          record.messenger.value_or(QByteArray())};
    if (passwords::isHashedRecord(*record.password)) {
        // No dummy check on this refusal: verifying against the real record has already cost the
        // time.
        if (!passwords::verifyPassword(*record.password, typed)) {
            return {Answer::Refused, {}};
        }
        return {Answer::Accepted, profile};
    }
    // A plain record is normalised like the typed password, so " Secret" in the store matches a
    // typed "SECRET": both become "secret". A mismatch goes through refuse because this comparison
    // costs almost nothing.
    if (normalisePassword(*record.password) != typed) {
        return refuse();
    }
    // As with a file: replaced once, and the login stands if the new record cannot be written.
    if (const std::optional<QByteArray> hashed = passwords::hashPassword(typed)) {
        // The plain record just read is passed as the expected value. If another world has changed
        // the password since, the update matches no row and the newer password stays.
        database_->run(
            [&](db::Connection& c) { accountdb::setPassword(c, key, *hashed, record.password); });
    }
    return {Answer::Accepted, profile};
}

AccountStore::LoginCheck AccountStore::checkLogin(const QByteArray& name,
                                                  const QByteArray& password) {
    const QByteArray typed = normalisePassword(password);
    // An invalid name skips the database and is refused below, where it still costs the dummy
    // check.
    if (database_ && validUserName(name)) {
        return checkInDatabase(name, typed);
    }
    const auto refuse = [&typed]() -> LoginCheck {
        passwords::verifyPassword(passwords::dummyRecord(), typed);
        return {Answer::Refused, {}};
    };
    if (!validUserName(name)) {
        return refuse();
    }
    const QString path = absolute(accountPath(name) + "/PASSWORD.TXT");
    if (!QFileInfo::exists(path)) {
        return refuse();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return refuse();
    }
    const QByteArray record = file.readAll();
    // readAll returns what it got before an error, so the error is tested too; a partly read
    // record must not be compared. An empty file means an account without a password, which nobody
    // can log in to.
    if (file.error() != QFileDevice::NoError || record.isEmpty()) {
        return refuse();
    }
    file.close();

    if (passwords::isHashedRecord(record)) {
        return {passwords::verifyPassword(record, typed) ? Answer::Accepted : Answer::Refused, {}};
    }
    if (normalisePassword(record) != typed) {
        return refuse();
    }
    // A plain record is replaced once; the login stands even if the new record cannot be
    // written, and then the old one stays.
    if (const std::optional<QByteArray> hashed = passwords::hashPassword(typed)) {
        writeFile(path, *hashed);
    }
    return {Answer::Accepted, {}};
}

// The folded name is stored beside the profile because slots are reused: readProfileFile compares
// it with the slot's present user, so a later user does not show the look of an earlier one.
void AccountStore::rememberProfile(Slot slot, const QByteArray& name, Profile profile) {
    if (SlotTable::isClientSlot(slot)) {
        profiles_[slot] = {lowerCase(name), std::move(profile)};
    }
}

// Mirrors writeProfile and has to change together with it. Each early return leaves the later
// fields none, just as the folder would lack those files.
accountdb::Record AccountStore::recordOfRegistration(const QByteArray& payload,
                                                     const QByteArray& passwordRecord) {
    // What the folder's steps leave, step for step: a file that a step would not reach is none.
    accountdb::Record record;
    record.key = lowerCase(fields::field(payload, 1).value_or(QByteArray()));
    record.password = passwordRecord;
    if (!fields::field(payload, 2)) {
        return record;
    }
    const std::optional<QByteArray> email = fields::field(payload, 3);
    // Set before the test: a missing field 3 still leaves an empty email, as writeProfile leaves
    // an empty EMAIL.TXT, and only then do the steps end.
    record.email = email.value_or(QByteArray());
    if (!email) {
        return record;
    }
    const std::optional<QByteArray> looks = fields::field(payload, 4);
    if (!looks) {
        return record;
    }
    // "12,7,3" gives pants 12, shirt 7 and head 3; parts after the third are ignored. "12,7" has
    // only two parts, so all three stay none and messenger and strip are not reached either.
    const QList<QByteArray> parts = looks->split(',');
    if (parts.size() < 3) {
        return record;
    }
    record.pants = parts.at(0);
    record.shirt = parts.at(1);
    record.head = parts.at(2);
    const std::optional<QByteArray> messenger = fields::field(payload, 10);
    record.messenger = messenger.value_or(QByteArray());
    if (!messenger) {
        return record;
    }
    record.strip = QByteArrayLiteral("0");
    return record;
}

AccountStore::Registration AccountStore::registerInDatabase(const QByteArray& payload) {
    const std::optional<NewAccount> account = newAccountOf(payload);
    if (!account || !database_) {
        return Registration::Failed;
    }
    const QByteArray key = lowerCase(account->name);
    accountdb::Outcome found = accountdb::Outcome::Failed;
    // Asked before hashing, so that a taken name costs one short query and no hash.
    if (!database_->run([&](db::Connection& c) { found = accountdb::exists(c, key); }) ||
        found == accountdb::Outcome::Failed) {
        return Registration::StoreDown;
    }
    if (found == accountdb::Outcome::Done) {
        return Registration::Exists;
    }
    // Stays empty for a missing or empty password; the account is still made, but checkInDatabase
    // refuses its logins.
    QByteArray passwordRecord;
    if (account->password && !account->password->isEmpty()) {
        std::optional<QByteArray> hashed =
            passwords::hashPassword(normalisePassword(*account->password));
        if (!hashed) {
            return Registration::Failed;
        }
        passwordRecord = std::move(*hashed);
    }
    const accountdb::Record record = recordOfRegistration(payload, passwordRecord);
    accountdb::Insert inserted = accountdb::Insert::Failed;
    if (!database_->run(
            [&](db::Connection& c) { inserted = accountdb::insert(c, record, world_); })) {
        return Registration::StoreDown;
    }
    // Exists can still come out here although the name was free above: another world may have
    // inserted it while the password was being hashed.
    switch (inserted) {
    case accountdb::Insert::Inserted:
        return Registration::Created;
    case accountdb::Insert::Exists:
        return Registration::Exists;
    case accountdb::Insert::Failed:
        break;
    }
    return Registration::Failed;
}

void AccountStore::registerAccount(const QByteArray& payload) {
    if (database_) {
        registerInDatabase(payload);
        return;
    }
    const std::optional<NewAccount> account = newAccountOf(payload);
    // Only the call that created the folder writes the profile, so registering a taken name cannot
    // overwrite the files of the account that has it.
    if (account && createAccount(*account) == files::NewFolder::Created) {
        writeProfile(payload);
    }
}

// Only the name decides whether there is an account. A missing field 2 is passed on as none, and
// createAccount then makes an empty PASSWORD.TXT.
std::optional<AccountStore::NewAccount> AccountStore::newAccountOf(const QByteArray& payload) {
    std::optional<QByteArray> name = fields::field(payload, 1);
    if (!name || !validUserName(*name)) {
        return std::nullopt;
    }
    return NewAccount{std::move(*name), fields::field(payload, 2)};
}

int AccountStore::removeUnfinishedRegistrations() const {
    if (database_) {
        return 0; // a registration is one transaction there
    }
    const QString users = absolute(QByteArrayLiteral("USERS"));
    // Half-built folders go first, so that the listing below is left with the account folders.
    int removed = files::removeTemporaryFolders(users);
    // The account folders themselves, not what a link in USERS points at.
    const QStringList accounts =
        QDir(users).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& account : accounts) {
        removed += files::removeTemporaryFiles(QDir(users).filePath(account));
    }
    return removed;
}

files::NewFolder AccountStore::createAccount(const NewAccount& account) const {
    // The hash comes first, so that PASSWORD.TXT is never seen without its record; a missing
    // or empty password leaves it empty, as such accounts have always been.
    QByteArray record;
    if (account.password && !account.password->isEmpty()) {
        std::optional<QByteArray> hashed =
            passwords::hashPassword(normalisePassword(*account.password));
        if (!hashed) {
            return files::NewFolder::Failed;
        }
        record = std::move(*hashed);
    }
    return files::createFolderWithFile(
        absolute(QByteArrayLiteral("USERS")), QString::fromLatin1(lowerCase(account.name)),
        QStringLiteral("PASSWORD.TXT"), record, files::Owner::of(programFolder_));
}

// Writes the files in a fixed order and stops at the first failed write or missing field; files
// already written stay. recordOfRegistration follows the same order for the database.
void AccountStore::writeProfile(const QByteArray& payload) {
    const std::optional<QByteArray> name = fields::field(payload, 1);
    if (!name || !validUserName(*name) || !fields::field(payload, 2)) {
        return;
    }
    const QByteArray folder = accountPath(*name);
    const auto file = [&](const char* fileName) {
        return absolute(folder + '/' + fileName);
    };

    // Other events may run during the yield. payload is a reference and is read again afterwards,
    // so the caller has to keep it alive and unchanged until this method returns.
    yieldToEventLoop();

    const std::optional<QByteArray> email = fields::field(payload, 3);
    // The write comes before the test of email, so a missing field 3 leaves an empty EMAIL.TXT and
    // then ends the profile.
    if (!writeFile(file("EMAIL.TXT"), email.value_or(QByteArray())) || !email) {
        return;
    }

    yieldToEventLoop();

    const std::optional<QByteArray> looks = fields::field(payload, 4);
    if (!looks) {
        return;
    }
    const QList<QByteArray> parts = looks->split(',');
    if (parts.size() < 3) {
        return;
    }
    // The parts are checked before the first write, so too short a list makes none of the three
    // files. The || stops at the first write that fails.
    if (!writeFile(file("PANTS.TXT"), parts.at(0)) || !writeFile(file("SHIRT.TXT"), parts.at(1)) ||
        !writeFile(file("HEAD.TXT"), parts.at(2))) {
        return;
    }

    const std::optional<QByteArray> messenger = fields::field(payload, 10);
    if (!writeFile(file("MESSENGER.TXT"), messenger.value_or(QByteArray())) || !messenger) {
        return;
    }

    writeFile(file("STRIP.TXT"), QByteArrayLiteral("0"));
}

// The two empty answers differ: an empty array means no file or an empty file, std::nullopt means
// the file could not be opened or read.
std::optional<QByteArray> AccountStore::readAppFile(const QByteArray& relativePath) const {
    // A LOGIN in a full room reads 200 of these small files while the event loop waits, so
    // they are read with plain system calls rather than through QFile.
    const QByteArray path = QFile::encodeName(absolute(relativePath));
    // O_CLOEXEC keeps the descriptor from passing to a program that the process may start
    // meanwhile.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR comes when a part of the path is not a folder; the file cannot exist then
        // either, so it counts as missing.
        if (errno == ENOENT || errno == ENOTDIR) {
            return QByteArray(); // no such file
        }
        return std::nullopt;
    }
    QByteArray content;
    char buffer[4096];
    bool failed = false;
    // Reads until read gives 0, since one call may return less than the whole file. A file of 5000
    // bytes typically takes three calls: 4096, 904 and 0.
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // A signal interrupted the call before any data came; that is no read error, so it is
            // tried again.
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        content.append(buffer, static_cast<qsizetype>(got));
    }
    ::close(fd);
    // Content read before the error is dropped, so the caller does not take part of a file for the
    // whole.
    if (failed) {
        return std::nullopt;
    }
    return content;
}

std::optional<QByteArray> AccountStore::readProfileFile(Slot slot, const char* fileName) const {
    if (!SlotTable::isClientSlot(slot)) {
        return QByteArray();
    }
    // The name comes from the slot table at each call, so the answer follows whoever holds the
    // slot now.
    const QByteArray& name = slots_[slot].userName;
    if (!validUserName(name)) {
        return QByteArray();
    }
    if (database_) {
        const Remembered& remembered = profiles_[slot];
        // No profile is kept for this user, or the one kept belongs to an earlier user of the
        // slot; the answer is empty, as for a missing file.
        if (remembered.key != lowerCase(name)) {
            return QByteArray();
        }
        const Profile& p = remembered.profile;
        // Any name other than the first three selects messenger, so a further profile file needs
        // its own branch here.
        const QByteArray file(fileName);
        return file == "PANTS.TXT"   ? p.pants
               : file == "SHIRT.TXT" ? p.shirt
               : file == "HEAD.TXT"  ? p.head
                                     : p.messenger;
    }
    return readAppFile(accountPath(name) + '/' + fileName);
}

// This and the three readers below differ only in the file name, which picks the file or, with the
// database, the kept field. std::nullopt can come only from the folder store.
std::optional<QByteArray> AccountStore::readPants(Slot slot) const {
    return readProfileFile(slot, "PANTS.TXT");
}
std::optional<QByteArray> AccountStore::readShirt(Slot slot) const {
    return readProfileFile(slot, "SHIRT.TXT");
}
std::optional<QByteArray> AccountStore::readHead(Slot slot) const {
    return readProfileFile(slot, "HEAD.TXT");
}
std::optional<QByteArray> AccountStore::readMessenger(Slot slot) const {
    return readProfileFile(slot, "MESSENGER.TXT");
}

} // namespace zarvel
