#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace zarvel {

// One record per line: CR as \r, LF as \n, any other byte below 32 as \xHH and a backslash
// as \\; every other byte stays as it is.
QByteArray escapeControl(QByteArrayView text);

// Client text placed inside a message to other clients: every "#" and every byte below 32
// becomes a space, so that no client can end a frame early or forge lines.
QByteArray blankFrameBreakers(const QByteArray& text);

} // namespace zarvel
