#pragma once

#include <QByteArray>

namespace zarvel {

// The text in lower case. Bytes are Latin-1, so every Latin-1 letter has a lower case, not only
// A to Z.
QByteArray lowerCase(const QByteArray& text);

} // namespace zarvel
