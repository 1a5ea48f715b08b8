#pragma once

#include "account_database.h"
#include "account_files.h"
#include "slot_table.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace zarvel {

namespace db {
class SharedDatabase;
}

// Accounts as folders of small text files: USERS/<lower-cased name>/PASSWORD.TXT and friends,
// in the program folder. Nothing is kept in memory; every call goes to the files.
//
// Or, once useDatabase() was called, as rows of a PostgreSQL database that the worlds of a
// network share, with the same answers. Every call that goes to the database blocks its
// thread, so the event loop makes none: LOGIN and REGISTER go to the database from the
// password workers, and the look and messenger texts of a user who logged in come with its
// password check and are kept for its slot.
class AccountStore {
public:
    AccountStore(QString programFolder, const SlotTable& slots);

    static bool validUserName(const QByteArray& name);
    static QByteArray normalisePassword(const QByteArray& password);

    // From now on the accounts are the database's; world names this world in what it makes.
    void useDatabase(std::shared_ptr<db::SharedDatabase> database, QByteArray world);
    bool keptInDatabase() const { return database_ != nullptr; }
    const std::shared_ptr<db::SharedDatabase>& database() const { return database_; }

    // Safe on any thread: it only reads the account's record, and replaces a plain one. Every
    // refusal costs one full check, whether the account exists or not.
    bool checkPassword(const QByteArray& name, const QByteArray& password);

    // The look and messenger texts that other users see of an account.
    struct Profile {
        QByteArray pants;
        QByteArray shirt;
        QByteArray head;
        QByteArray messenger;
    };
    enum class Answer { Accepted, Refused, StoreDown };
    struct LoginCheck {
        Answer answer = Answer::Refused;
        Profile profile; // accepted from the database: the account's
    };
    // checkPassword, telling also a store that could not answer (the database is down; no
    // check is made then), and bringing the profile from the database. Any thread.
    LoginCheck checkLogin(const QByteArray& name, const QByteArray& password);
    // Keeps the profile that a LOGIN from the database brought, for the slot while its user
    // name is name (the event loop's thread). The folder needs none.
    void rememberProfile(Slot slot, const QByteArray& name, Profile profile);

    // A whole registration into the database at once, from a REGISTER payload (any thread):
    // the row holds what the account's folder would, and Created comes only once it is
    // committed. A taken name costs no hash.
    enum class Registration { Created, Exists, Failed, StoreDown };
    Registration registerInDatabase(const QByteArray& payload);
    // The row a registration makes, with the password record already made from field 2.
    static accountdb::Record recordOfRegistration(const QByteArray& payload,
                                                  const QByteArray& passwordRecord);

    // Whether the account's folder exists (the name is then taken).
    bool accountExists(const QByteArray& name) const;

    // Replaces the password record of an existing account with a hashed record, atomically.
    bool setPassword(const QByteArray& name, const QByteArray& password);

    // Creates an account from a whole REGISTER payload; yields twice while it writes.
    void registerAccount(const QByteArray& payload);

    // The same registration in its two parts, for a caller that hashes beside the event loop:
    // createAccount (any thread) hashes the password and makes the folder with its whole
    // PASSWORD.TXT at once; writeProfile (the event loop's thread) writes the rest, yielding
    // twice. A name that fails the rule, or no name, gives no account.
    struct NewAccount {
        QByteArray name;
        std::optional<QByteArray> password; // field 2; none: PASSWORD.TXT stays empty
    };
    static std::optional<NewAccount> newAccountOf(const QByteArray& payload);
    files::NewFolder createAccount(const NewAccount& account) const;
    void writeProfile(const QByteArray& payload);

    // Removes what writes cut short by a crash left in USERS: folders under a temporary
    // name, which no account can have, and files under one inside the account folders. Only
    // while nothing is being written. Returns how many went.
    int removeUnfinishedRegistrations() const;

    // The whole content of a file below the program folder: empty when the file does not
    // exist, nothing when it exists but cannot be read.
    std::optional<QByteArray> readAppFile(const QByteArray& relativePath) const;

    std::optional<QByteArray> readPants(Slot slot) const;
    std::optional<QByteArray> readShirt(Slot slot) const;
    std::optional<QByteArray> readHead(Slot slot) const;
    std::optional<QByteArray> readMessenger(Slot slot) const;

    const QString& programFolder() const { return programFolder_; }

private:
    // "USERS/<lower-cased name>", relative to the program folder.
    static QByteArray accountPath(const QByteArray& name);
    QString absolute(const QByteArray& relativePath) const;
    bool writeFile(const QString& path, const QByteArray& content) const;
    std::optional<QByteArray> readProfileFile(Slot slot, const char* fileName) const;

    LoginCheck checkInDatabase(const QByteArray& name, const QByteArray& typed);

    QString programFolder_;
    const SlotTable& slots_;
    std::shared_ptr<db::SharedDatabase> database_;
    QByteArray world_;
    struct Remembered {
        QByteArray key; // the folded name
        Profile profile;
    };
    std::array<Remembered, kSlotCount + 1> profiles_{};
};

} // namespace zarvel
