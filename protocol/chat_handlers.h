/*
 * Declares two handlers that take the shared context, payload and slot.
 */
#pragma once

#include "context.h"

#include <QByteArray>

namespace zarvel {

void handleChat(Context& ctx, const QByteArray& payload, Slot slot);
void handleShout(Context& ctx, const QByteArray& payload, Slot slot);

} // namespace zarvel
