#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace zarvel {

// One record per line that a terminal shows and never acts on: CR as \r, LF as \n, any other
// byte below 32, DEL and the bytes 0x80 to 0x9F as \xHH, and a backslash as \\; every other
// byte (printable ASCII and 160 and above) stays as it is.
QByteArray escapeControl(QByteArrayView text);

// Client text placed inside a message to other clients: every "#" and every byte below 32
// becomes a space, so that no client can end a frame early or forge lines.
QByteArray blankFrameBreakers(const QByteArray& text);

} // namespace zarvel
