#pragma once

#include "core_events.h"

#include <QByteArray>

namespace zarvel {

class LineLog;

// The log's line for the end of a stay, one for every end, with the slot, the name and the
// address: "maija on slot 7 from 10.0.0.5 was kicked by control (being rude)". Text from
// clients and operators comes escaped.
QByteArray stayEndLine(const UserOut& user);

// The end's kind as one word for the journal: leave, kick, ban, evict, behind, stop.
QByteArray stayEndEvent(StayEnd end);

// Appends the line of the end to the log.
void logStayEnd(LineLog& log, const UserOut& user);

} // namespace zarvel
