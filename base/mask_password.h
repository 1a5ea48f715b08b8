#pragma once

#include <QByteArray>

namespace zarvel {

// The payload as the operator may see it: when field 0 is exactly LOGIN or REGISTER and a
// field 2 exists, that field (the password) becomes as many asterisks as it has characters.
QByteArray maskPassword(const QByteArray& payload);

} // namespace zarvel
