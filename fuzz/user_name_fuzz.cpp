#include "account_store.h"
#include "event_yield.h"
#include "user_names.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

using zarvel::AccountStore;

// A REGISTER with a name and no password creates the account's folder and an empty password
// file, without the cost of a hash. Whatever the name, nothing may appear outside USERS, and a
// name that fails the rule creates nothing at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir program;
    static zarvel::SlotTable slots;
    static AccountStore store(program.path(), slots);
    static const bool ready = (zarvel::setYieldFunction([] {}),
                               QDir(program.path()).mkpath(QStringLiteral("USERS/keep")));
    const QByteArray name(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (!ready || name.contains(' ')) {
        return 0; // a space would end the name field
    }
    // A name REGISTER may take is a valid one that does not read as the host's, and no name
    // may be taken beside a host of that very name.
    if ((zarvel::names::registrable(name, "Vexari") &&
         (!AccountStore::validUserName(name) ||
          zarvel::names::lookAlike(name) == zarvel::names::lookAlike("Vexari"))) ||
        zarvel::names::registrable(name, name)) {
        std::abort();
    }
    store.registerAccount("REGISTER " + name);

    const QDir root(program.path());
    const QDir users(root.filePath(QStringLiteral("USERS")));
    const QStringList top = root.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QStringList accounts =
        users.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QStringList kept = users.entryList({QStringLiteral("keep")}, QDir::Dirs);
    if (top != QStringList{QStringLiteral("USERS")} || kept.size() != 1 ||
        accounts.size() > (AccountStore::validUserName(name) ? 2 : 1)) {
        std::abort();
    }
    for (const QString& account : accounts) {
        if (account != QStringLiteral("keep")) {
            const QDir folder(users.filePath(account));
            if (!QFileInfo(users.filePath(account)).isDir() ||
                folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) !=
                    QStringList{QStringLiteral("PASSWORD.TXT")}) {
                std::abort();
            }
            QDir(users.filePath(account)).removeRecursively();
        }
    }
    return 0;
}
