#include "account_admin.h"

#include "lower_case.h"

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

QByteArray AccountAdmin::registration(const QByteArray& name, const QByteArray& password) {
    const QByteArrayList fields{"REGISTER", name, password, "", ",,", "", "", "", "", "", ""};
    return fields.join(' ');
}

AccountAdmin::AccountAdmin(QString programFolder)
    : programFolder_(std::move(programFolder))
    , store_(programFolder_, slots_) {}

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

bool AccountAdmin::canAdd(const QByteArray& name, QString* error) const {
    if (!checkName(name, error) || !haveUsersFolder(error)) {
        return false;
    }
    if (hasAccount(name)) {
        *error = QStringLiteral("an account named '%1' exists already").arg(shown(name));
        return false;
    }
    return true;
}

bool AccountAdmin::canSetPassword(const QByteArray& name, QString* error) const {
    if (!checkName(name, error) || !haveUsersFolder(error)) {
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
    const QByteArray normal = AccountStore::normalisePassword(password);
    const QByteArray payload = registration(name, normal);
    files::NewFolder made = files::NewFolder::Failed;
    workers_.runAndWait([&] { made = store_.createAccount({name, normal}); });
    if (made == files::NewFolder::Created) {
        store_.writeProfile(payload);
    }
    bool works = false;
    workers_.runAndWait([&] { works = store_.checkPassword(name, normal); });
    if (!QFileInfo::exists(
            QDir(usersFolder()).filePath(folderName(name) + QStringLiteral("/STRIP.TXT"))) ||
        !works) {
        *error = QStringLiteral("could not write the files of the account '%1' in %2")
                     .arg(shown(name), QDir::toNativeSeparators(usersFolder()));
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
                     .arg(shown(name), QDir::toNativeSeparators(usersFolder()));
        return false;
    }
    return true;
}

std::optional<QStringList> AccountAdmin::listAccounts(QString* error) const {
    if (!haveUsersFolder(error)) {
        return std::nullopt;
    }
    QStringList names =
        QDir(usersFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    // A registration cut short by a crash may leave its folder under a temporary name.
    names.removeIf(
        [](const QString& name) { return name.startsWith(QLatin1Char(files::kTemporaryPrefix)); });
    return names;
}

} // namespace zarvel
