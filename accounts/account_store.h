#pragma once

#include "account_files.h"
#include "slot_table.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zarvel {

// Accounts as folders of small text files: USERS/<lower-cased name>/PASSWORD.TXT and friends,
// in the program folder. Nothing is kept in memory; every call goes to the files.
class AccountStore {
public:
    AccountStore(QString programFolder, const SlotTable& slots);

    static bool validUserName(const QByteArray& name);
    static QByteArray normalisePassword(const QByteArray& password);

    // Safe on any thread: it only reads the account's record, and replaces a plain one. Every
    // refusal costs one full check, whether the account exists or not.
    bool checkPassword(const QByteArray& name, const QByteArray& password);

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

    QString programFolder_;
    const SlotTable& slots_;
};

} // namespace zarvel
