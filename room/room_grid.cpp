#include "room_grid.h"

namespace zarvel {

void resetFreeGrid(RoomGrid& grid) {
    for (auto& row : grid.freeGrid) {
        row.fill(-1);
    }
}

void buildRoomMap(RoomGrid& /*grid*/) {}

} // namespace zarvel
