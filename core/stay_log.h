#pragma once

#include "core_events.h"
#include "line_log.h"

#include <QByteArray>

namespace zarvel {

// The log's line for the end of a stay, the one line of every end (a kick's and a ban's
// included), with the slot, the name and the address: "maija on slot 7 from 10.0.0.5 was
// kicked by control (being rude)". Text from clients and operators comes escaped.
QByteArray stayEndLine(const UserOut& user);

// The end's kind as one word for the journal: leave, kick, ban, evict, behind, stop.
QByteArray stayEndEvent(ConnectionEnd::Cause cause);

// How much the end matters: a notice for a kick, a ban or a newcomer's eviction, a warning for
// a client cut off for falling behind, information for the rest.
LogPriority stayEndPriority(ConnectionEnd::Cause cause);

// Appends the line of the end to the log, with the journal's fields: the event, the user, the
// address and the slot.
void logStayEnd(LineLog& log, const UserOut& user);

} // namespace zarvel
