#pragma once

#include "room_grid.h"

#include <cstdint>

namespace zarvel {

// The tile to step onto next and the facing of that step.
struct PathStep {
    std::int16_t nextX = 0;
    std::int16_t nextY = 0;
    std::int16_t nextDirection = 0;
};

// Direction codes of a single step.
inline constexpr std::int16_t kTowardsLargerX = 2;
inline constexpr std::int16_t kTowardsSmallerX = 6;
inline constexpr std::int16_t kTowardsLargerY = 4;
inline constexpr std::int16_t kTowardsSmallerY = 0;

// What findNextStep answers: a step onto the next tile, or none, because the start is the
// goal (stay) or because the goal cannot be reached from it (unreachable).
struct NextStep {
    enum class Kind : std::uint8_t { Step, Stay, Unreachable };
    Kind kind = Kind::Unreachable;
    PathStep step; // the tile stepped onto and the facing; only with Kind::Step

    static NextStep onto(PathStep step) { return {Kind::Step, step}; }
    static NextStep stay() { return {Kind::Stay, {}}; }
    static NextStep unreachable() { return {Kind::Unreachable, {}}; }
};

// 2, 6, 4 for a move to larger x, smaller x, larger y; 0 for anything else.
std::int16_t stepDirection(int fromY, int toY, int fromX, int toX);

// The next tile on the way from (posX, posY) to (goalX, goalY), chosen among equally short
// routes exactly as the room's pass-by-pass step-count fill and its trace back from the goal
// choose it (column by column in the fill, preferring moves along y in the trace, so routes end
// with their moves along y). On a step, the tile stepped onto is blocked and the start tile is
// free. A start on the goal gives stay and frees the start tile. Goals that are blocked, walled
// in, on x or y = 100 or outside the grid, and starts outside the grid, are unreachable, and
// nothing changes.
//
// The start is given y first, the goal x first.
NextStep findNextStep(RoomGrid& grid, std::int16_t posY, std::int16_t posX, std::int16_t goalX,
                      std::int16_t goalY);

// findNextStep or a stand-in with the same answers.
using StepFinder = NextStep (*)(RoomGrid& grid, std::int16_t posY, std::int16_t posX,
                                std::int16_t goalX, std::int16_t goalY);

// The step counts that the pass-by-pass fill leaves in stepGrid when it stops, derived from one
// breadth-first search; tiles without a count hold 0. Start and goal must lie on the grid.
void fillCountsAtStop(const RoomGrid& grid, std::int16_t posX, std::int16_t posY,
                      std::int16_t goalX, std::int16_t goalY, RoomGrid::Plane& counts);

} // namespace zarvel
