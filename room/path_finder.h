#pragma once

#include "room_grid.h"

#include <cstdint>
#include <string_view>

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

// The answers of findNextStep.
inline constexpr std::string_view kStepFound{};
inline constexpr std::string_view kNoStep = "-1";

// 2, 6, 4 for a move to larger x, smaller x, larger y; 0 for anything else.
std::int16_t stepDirection(int fromY, int toY, int fromX, int toX);

// The next tile on the way from (posX, posY) to (goalX, goalY), chosen among equally short
// routes exactly as the room's pass-by-pass step-count fill and its trace back from the goal
// choose it (column by column in the fill, preferring moves along y in the trace, so routes end
// with their moves along y). On "" the step is in `step`, the tile stepped onto is blocked and
// the start tile is free. On "-1" nothing changed and `step` is untouched, except that a start
// equal to the goal frees the start tile. Goals that are blocked, walled in, on x or y = 100 or
// outside the grid, and starts outside the grid, give "-1".
//
// The start is given y first, the goal x first.
std::string_view findNextStep(RoomGrid& grid, std::int16_t posY, std::int16_t posX,
                              std::int16_t goalX, std::int16_t goalY, PathStep& step);

// findNextStep or a stand-in with the same answers.
using StepFinder = std::string_view (*)(RoomGrid& grid, std::int16_t posY, std::int16_t posX,
                                        std::int16_t goalX, std::int16_t goalY, PathStep& step);

// The step counts that the pass-by-pass fill leaves in stepGrid when it stops, derived from one
// breadth-first search; tiles without a count hold 0. Start and goal must lie on the grid.
void fillCountsAtStop(const RoomGrid& grid, std::int16_t posX, std::int16_t posY,
                      std::int16_t goalX, std::int16_t goalY, RoomGrid::Plane& counts);

} // namespace zarvel
