#pragma once

#include "room_grid.h"
#include "slot_table.h"

#include <QByteArray>

namespace zarvel::bench {

// The name of the avatar in slot: "dancer" and the slot's number.
QByteArray dancer(Slot slot);

// Every slot's avatar on its own tile of the room's left half, walking to the far corner
// region, its status showing action.
void startWalks(SlotTable& slots, RoomGrid& grid, const QByteArray& action);

} // namespace zarvel::bench
