#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace zarvel::names {

// Whether a name may name an account: it makes a folder name inside USERS and nothing else
// (not empty, no "/" or "\", no "..", not "."), holds no byte below 32 and none of
// : * ? " < > | #, the last of which would end a frame inside a message to other clients.
bool valid(QByteArrayView name);

// The name as a reader sees it: the invisible characters (no-break space 0xA0, soft hyphen
// 0xAD) gone, letters in lower case and each accented Latin-1 letter as its base letter
// ("V\xCBxari" and "vexari" look alike).
QByteArray lookAlike(QByteArrayView name);

// Whether a newcomer may register the name: a valid one with no control byte either (DEL,
// 0x80 to 0x9F), that does not look like the host's name. Accounts that exist already are
// not judged by it.
bool registrable(QByteArrayView name, QByteArrayView hostName);

} // namespace zarvel::names
