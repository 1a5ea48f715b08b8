#pragma once

#include "context.h"

#include <QByteArray>

namespace zarvel {

// Handles one client payload: lists it in the packet viewer, then runs the action of its
// command word (exact, case-sensitive, first match wins), or logs the unknown word.
void dispatchPacket(Context& ctx, const QByteArray& payload, Slot slot);

} // namespace zarvel
