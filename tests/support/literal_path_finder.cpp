/*
 * Finds the next step of a walk by numbering cells outwards from the start and following falling
 * numbers back from the goal. The last move of that trace, turned round, is the first move of the
 * walk. A step found is also booked in freeGrid, so searches change the grid that later searches
 * read. The pass count and trace code describe the latest call and are reset at its beginning.
 */
#include "literal_path_finder.h"

namespace zarvel::testing {
namespace {

constexpr int kLast = 99; // the fill expands x and y from 0 to 99

int passCount = 0;
int traceCode = 0;

template <typename Grid> auto& at(Grid& plane, int x, int y) {
    // The grids are stored row by row, so y is the first index although callers name x first.
    return plane[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
}

void clearSearchGrids(RoomGrid& grid) {
    for (int x = 0; x < RoomGrid::kSide; ++x) {
        for (int y = 0; y < RoomGrid::kSide; ++y) {
            at(grid.frontierGrid, x, y) = false;
            at(grid.stepGrid, x, y) = 0;
        }
    }
}

// Cells offered ahead of the scan are expanded in the same pass, those behind it in the next. On
// an open field from (5,5), the goal (5,8) gets count 4 in pass 1, while (3,5) needs pass 2,
// because (4,5) was already behind the scan.
void fillSteps(RoomGrid& grid, int startX, int startY, int goalX, int goalY) {
    at(grid.frontierGrid, startX, startY) = true;
    at(grid.stepGrid, startX, startY) = 1;
    passCount = 0;
    for (;;) {
        ++passCount;
        bool foundFrontier = false;
        for (int x = 0; x <= kLast; ++x) {
            for (int y = 0; y <= kLast; ++y) {
                if (!at(grid.frontierGrid, x, y)) {
                    continue;
                }
                foundFrontier = true;
                at(grid.frontierGrid, x, y) = false;
                const int m = at(grid.stepGrid, x, y);
                const auto offer = [&](int nx, int ny) {
                    const int count = at(grid.stepGrid, nx, ny);
                    // A count of 0 means not reached yet. The scan does not go by distance, so a
                    // cell may first be reached by a detour; a shorter way lowers its count and
                    // puts it back on the frontier.
                    if (at(grid.freeGrid, nx, ny) && (count == 0 || count > m + 1)) {
                        at(grid.stepGrid, nx, ny) = static_cast<std::int16_t>(m + 1);
                        at(grid.frontierGrid, nx, ny) = true;
                    }
                };
                if (y >= 1) {
                    offer(x, y - 1);
                }
                if (x >= 1) {
                    offer(x - 1, y);
                }
                if (x <= kLast - 1) {
                    offer(x + 1, y);
                }
                if (y <= kLast - 1) {
                    offer(x, y + 1);
                }
            }
        }
        // The goal is looked at only after a whole pass, so other cells may have counts beyond the
        // goal's. A pass without a frontier cell means that nothing more can be reached.
        if (at(grid.stepGrid, goalX, goalY) != 0 || !foundFrontier) {
            return;
        }
    }
}

int traceBack(RoomGrid& grid, int startX, int startY, int goalX, int goalY) {
    int x = goalX;
    int y = goalY;
    int minimum = at(grid.stepGrid, goalX, goalY);
    int code = 0;
    // Every iteration finds a count one lower, so the trace is never longer than the field.
    for (int moves = 0; moves <= RoomGrid::kSide * RoomGrid::kSide; ++moves) {
        const auto consider = [&](int nx, int ny, int neighbourCode) {
            const int count = at(grid.stepGrid, nx, ny);
            // The strict comparison lets the first of equal neighbours win, so the order of the
            // four calls decides between routes of the same length.
            if (count > 0 && count < minimum) {
                code = neighbourCode;
                minimum = count;
            }
        };
        if (y >= 1) {
            consider(x, y - 1, 1);
        }
        if (y <= kLast - 1) {
            consider(x, y + 1, 2);
        }
        if (x >= 1) {
            consider(x - 1, y, 3);
        }
        if (x <= kLast - 1) {
            consider(x + 1, y, 4);
        }
        switch (code) {
        case 1:
            --y;
            break;
        case 2:
            ++y;
            break;
        case 3:
            --x;
            break;
        case 4:
            ++x;
            break;
        default:
            break;
        }
        // For a goal at (5,8) and a start at (5,5) on an open field, code 1 leads through (5,7)
        // and (5,6) to the start. When both are the same cell, no neighbour is below 1 and the
        // code stays 0.
        if (x == startX && y == startY) {
            return code;
        }
        if (!RoomGrid::contains(x, y)) {
            return -1;
        }
    }
    return -1;
}

} // namespace

// The position comes as y, x but the goal as x, y; swapped arguments would still compile.
NextStep literalFindNextStep(RoomGrid& grid, std::int16_t posY, std::int16_t posX,
                             std::int16_t goalX, std::int16_t goalY) {
    passCount = 0;
    traceCode = 0;
    if (!RoomGrid::contains(posX, posY) || !RoomGrid::contains(goalX, goalY)) {
        return NextStep::unreachable();
    }
    clearSearchGrids(grid);
    fillSteps(grid, posX, posY, goalX, goalY);
    if (at(grid.stepGrid, goalX, goalY) == 0) {
        return NextStep::unreachable();
    }
    traceCode = traceBack(grid, posX, posY, goalX, goalY);
    // The trace walks from goal to start, so each code is applied in reverse: 1 went to a lower y,
    // and the walker therefore goes to a higher one.
    PathStep next{posX, posY, 0};
    switch (traceCode) {
    case 1:
        ++next.nextY;
        break;
    case 2:
        --next.nextY;
        break;
    case 3:
        ++next.nextX;
        break;
    case 4:
        --next.nextX;
        break;
    case 0:
        at(grid.freeGrid, posX, posY) = true;
        return NextStep::stay();
    default:
        return NextStep::unreachable(); // the trace lost its way: the fill broke its own rule
    }
    next.nextDirection = stepDirection(posY, next.nextY, posX, next.nextX);
    // The walker takes the new cell and gives up the old one, so the next search goes round it
    // where it now stands.
    at(grid.freeGrid, next.nextX, next.nextY) = false;
    at(grid.freeGrid, posX, posY) = true;
    return NextStep::onto(next);
}

int literalPassCount() {
    return passCount;
}

int literalTraceCode() {
    return traceCode;
}

} // namespace zarvel::testing
