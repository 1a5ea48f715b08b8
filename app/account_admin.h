#pragma once

#include "account_store.h"
#include "password_work.h"
#include "slot_table.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace zarvel {

// The operator's account commands, done through the account store so that an account made
// here is the same as one a client registers: in USERS, or in the database when the world's
// [accounts] store is postgresql. Names and passwords are the world's 8-bit
// text. On failure, error gets one line that says why.
class AccountAdmin {
public:
    explicit AccountAdmin(QString programFolder);

    // Whether the name could be added, or given a new password, before a password is asked for.
    bool canAdd(const QByteArray& name, QString* error) const;
    bool canSetPassword(const QByteArray& name, QString* error) const;

    bool addAccount(const QByteArray& name, const QByteArray& password, QString* error);
    bool setPassword(const QByteArray& name, const QByteArray& password, QString* error);
    std::optional<QStringList> listAccounts(QString* error) const;

    bool hasAccount(const QByteArray& name) const;

    // A REGISTER payload with every field a client sends: the e-mail, the three looks (field
    // 4), fields 5 to 9 that nobody reads, and the messenger text, all empty.
    static QByteArray registration(const QByteArray& name, const QByteArray& password);

private:
    QString usersFolder() const;
    bool checkName(const QByteArray& name, QString* error) const;
    bool haveUsersFolder(QString* error) const;
    // The store can be used: USERS exists, or the database answers.
    bool haveStore(QString* error) const;
    // Where the accounts are, for a message.
    QString where() const;

    QString programFolder_;
    SlotTable slots_; // the store wants one; no slot is in use here
    AccountStore store_;
    bool inDatabase_ = false; // [accounts] store = postgresql
    QString databaseError_;   // why its settings name no usable database
    // Hashes and checks run on the server's kind of workers here too, one at a time.
    PooledPasswordWork workers_;
};

} // namespace zarvel
