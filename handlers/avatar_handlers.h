#pragma once

#include "context.h"

#include <QByteArray>

namespace zarvel {

void handleMove(Context& ctx, const QByteArray& payload, Slot slot);
void handleDance(Context& ctx, const QByteArray& payload, Slot slot);
void handleStop(Context& ctx, const QByteArray& payload, Slot slot);
void handleCarryDrink(Context& ctx, const QByteArray& payload, Slot slot);
void handleDropDrink(Context& ctx, const QByteArray& payload, Slot slot);

// Takes the first carried drink's marks out of the status and broadcasts the bare status.
void dropDrink(Context& ctx, Slot slot);

} // namespace zarvel
