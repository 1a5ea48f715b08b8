#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <utility>

namespace zarvel {

// An address as it is compared and shown: an IPv4 peer that reached the dual-stack listener
// as an IPv4-mapped IPv6 address is the IPv4 address.
QHostAddress plainAddress(const QHostAddress& address);

// A list of subnets such as "127.0.0.0/8,::1" (a bare address is a subnet of one); entries
// that do not parse are left out. Parsed once, when the settings are read.
class AddressList {
public:
    AddressList() = default;
    explicit AddressList(const QByteArray& text);

    bool contains(const QHostAddress& address) const;
    // The list as it was given, its items joined by ",".
    const QByteArray& text() const { return text_; }

private:
    QByteArray text_;
    QList<std::pair<QHostAddress, int>> subnets_;
};

} // namespace zarvel
