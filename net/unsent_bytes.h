#pragma once

#include <QAbstractSocket>
#include <QSslSocket>

// Everything a socket holds for its peer that the kernel has not taken yet. Over TLS that is the
// plain bytes still to be encrypted and the encrypted bytes already made from earlier ones:
// bytesToWrite() alone sees only the first, so a peer that never reads could otherwise grow the
// second without bound. Every bound on what waits for a peer reads this.
inline qint64 unsentBytes(const QAbstractSocket& socket) {
    qint64 unsent = socket.bytesToWrite();
    if (const auto* tls = qobject_cast<const QSslSocket*>(&socket)) {
        unsent += tls->encryptedBytesToWrite();
    }
    return unsent;
}
