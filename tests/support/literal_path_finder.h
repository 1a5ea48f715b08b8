#pragma once

#include "path_finder.h"
#include "room_grid.h"

#include <cstdint>

namespace zarvel::testing {

// The route finder written out the slow way, as the reference the fast one must match: clear
// both scratch grids, fill stepGrid pass by pass over the field (x outer, y inner), then trace
// back from the goal. Goals and starts off the grid are unreachable and touch nothing.
NextStep literalFindNextStep(RoomGrid& grid, std::int16_t posY, std::int16_t posX,
                             std::int16_t goalX, std::int16_t goalY);

// The number of passes of the last fill.
int literalPassCount();

// The trace code of the last successful fill (0 when the trace made no move).
int literalTraceCode();

} // namespace zarvel::testing
