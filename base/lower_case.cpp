/*
 * Goes through QString, as QByteArray::toLower() changes only A to Z.
 */
#include "lower_case.h"

#include <QString>

namespace zarvel {

QByteArray lowerCase(const QByteArray& text) {
    return QString::fromLatin1(text).toLower().toLatin1();
}

} // namespace zarvel
