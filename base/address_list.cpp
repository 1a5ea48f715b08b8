/*
 * Turns comma-separated text into subnets once and tests addresses by scanning them; bare entries
 * and tested addresses both go through plainAddress, so an IPv4-mapped peer matches an IPv4 entry.
 */
#include "address_list.h"

#include <QString>

namespace zarvel {

QHostAddress plainAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

AddressList::AddressList(const QByteArray& text)
    : text_(text) {
    for (const QByteArray& entry : text.split(',')) {
        const QString item = QString::fromLatin1(entry.trimmed());
        if (item.isEmpty()) {
            continue;
        }
        std::pair<QHostAddress, int> subnet;
        if (item.contains(QLatin1Char('/'))) {
            subnet = QHostAddress::parseSubnet(item);
        } else {
            const QHostAddress single = plainAddress(QHostAddress(item));
            subnet = {single, single.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
        }
        if (subnet.first.isNull()) {
            continue;
        }
        subnets_.push_back(subnet);
    }
}

bool AddressList::contains(const QHostAddress& address) const {
    const QHostAddress plain = plainAddress(address);
    for (const auto& subnet : subnets_) {
        if (plain.isInSubnet(subnet)) {
            return true;
        }
    }
    return false;
}

} // namespace zarvel
