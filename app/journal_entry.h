#pragma once

#include "line_log.h"

#include <QByteArray>

namespace zarvel {

// One log line as the journal's native protocol takes it: a datagram of FIELD=value lines
// (a value that holds a line break in the protocol's length-prefixed form). It carries the
// priority, the program's name (SYSLOG_IDENTIFIER), the message, and for a line about a user's
// stay the fields ZARVEL_EVENT, ZARVEL_USER, ZARVEL_ADDRESS and ZARVEL_SLOT. The journal shows
// text as UTF-8, so the world's 8-bit text is given as its UTF-8 form; message is written as
// the console writes it, control bytes escaped.
QByteArray journalEntry(const QByteArray& identifier, const LineLog::Line& line,
                        const QByteArray& message);

} // namespace zarvel
