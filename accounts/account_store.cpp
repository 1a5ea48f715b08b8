#include "account_store.h"

namespace zarvel {

AccountStore::AccountStore(QString programFolder, const SlotTable& slots)
    : programFolder_(std::move(programFolder))
    , slots_(slots) {}

bool AccountStore::validUserName(const QByteArray& name) {
    return !name.isEmpty();
}

QByteArray AccountStore::normalisePassword(const QByteArray& password) {
    return password;
}

bool AccountStore::checkPassword(const QByteArray& /*name*/, const QByteArray& /*password*/) {
    return false;
}

void AccountStore::registerAccount(const QByteArray& /*payload*/) {}

std::optional<QByteArray> AccountStore::readAppFile(const QByteArray& /*relativePath*/) const {
    return QByteArray();
}

std::optional<QByteArray> AccountStore::readPants(Slot /*slot*/) const {
    return QByteArray();
}
std::optional<QByteArray> AccountStore::readShirt(Slot /*slot*/) const {
    return QByteArray();
}
std::optional<QByteArray> AccountStore::readHead(Slot /*slot*/) const {
    return QByteArray();
}
std::optional<QByteArray> AccountStore::readMessenger(Slot /*slot*/) const {
    return QByteArray();
}

} // namespace zarvel
