/*
 * Copies the payload and overwrites the bytes between its second and third space, so `LOGIN Bo
 * plum` becomes `LOGIN Bo ****`.
 */
#include "mask_password.h"

namespace zarvel {

QByteArray maskPassword(const QByteArray& payload) {
    // Most payloads are not logins; decide that without splitting anything.
    if (!payload.startsWith("LOGIN ") && !payload.startsWith("REGISTER ")) {
        return payload;
    }
    const qsizetype first = payload.indexOf(' ');
    const qsizetype second = payload.indexOf(' ', first + 1);
    if (second < 0) {
        return payload;
    }
    // Without a third space, the field runs to the end of the payload.
    qsizetype end = payload.indexOf(' ', second + 1);
    if (end < 0) {
        end = payload.size();
    }
    QByteArray masked = payload;
    for (qsizetype i = second + 1; i < end; ++i) {
        masked[i] = '*';
    }
    return masked;
}

} // namespace zarvel
