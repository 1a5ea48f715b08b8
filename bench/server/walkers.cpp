/*
 * Gives the benchmarks a repeatable walk: the grid is rebuilt and every slot's row is overwritten
 * with a start, a goal and cleared step fields, so it can be called again between rounds.
 */
#include "walkers.h"

#include "avatar_status.h"

#include <cstdint>

namespace zarvel::bench {

QByteArray dancer(Slot slot) {
    return "dancer" + QByteArray::number(slot);
}

void startWalks(SlotTable& slots, RoomGrid& grid, const QByteArray& action) {
    resetFreeGrid(grid);
    buildRoomMap(grid);
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        SlotRow& row = slots[slot];
        row.userName = dancer(slot);
        // Slot 7 goes from (1, 2) to (14, 23), slot 50 from (4, 10) to (11, 15).
        row.posX = static_cast<std::int16_t>((slot - 1) % 5);
        row.posY = static_cast<std::int16_t>(1 + (slot - 1) / 5);
        row.goalX = static_cast<std::int16_t>(15 - (slot - 1) % 5);
        row.goalY = static_cast<std::int16_t>(24 - (slot - 1) / 5);
        row.direction = 2;
        row.status = status::rebuilt(row.userName, row.posX, row.posY, 2, action);
        row.settled = false;
        row.steppedX = -1;
        row.steppedY = -1;
    }
}

} // namespace zarvel::bench
