/*
 * Holds two step finders to the same answers: a literal one that serves as the reference, and the
 * fast one. The parameterised tests run hand-worked cases against both, through find and
 * countsFor, which hide the differences in how the two are called. Differential then feeds random
 * rooms, mazes and corridors to both and compares the results, the flags and the counts. A search
 * that finds a step also changes its grid, freeing the tile left and blocking the tile entered, so
 * a test that needs an untouched room has to set it up again.
 */
#include "literal_path_finder.h"
#include "path_finder.h"
#include "test_rooms.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zarvel {
namespace {

using testing::literalFindNextStep;

using Kind = NextStep::Kind;
using FinderFunction = NextStep (*)(RoomGrid&, std::int16_t, std::int16_t, std::int16_t,
                                    std::int16_t);

struct Finder {
    const char* name;
    FinderFunction find;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const Finder& finder, std::ostream* os) {
    *os << finder.name;
}

// The names become part of the test names, so they must stay letters, digits or underscores, and
// countsFor picks its branch by the name literal.
const Finder kFinders[] = {{"literal", literalFindNextStep}, {"fast", findNextStep}};

class BothFinders : public ::testing::TestWithParam<Finder> {
protected:
    // What the finder answers; a step found is kept in `step`.
    Kind find(int posX, int posY, int goalX, int goalY) {
        // The finders take the start as y, x but the goal as x, y; the swap is made here so that
        // the tests can give x first throughout.
        const NextStep next =
            GetParam().find(*grid, static_cast<std::int16_t>(posY), static_cast<std::int16_t>(posX),
                            static_cast<std::int16_t>(goalX), static_cast<std::int16_t>(goalY));
        // Any other answer leaves step alone, so a test can tell from the 77s that no step came
        // back.
        if (next.kind == Kind::Step) {
            step = next.step;
        }
        return next.kind;
    }

    // The counts the fill leaves for this start and goal.
    RoomGrid::Plane countsFor(int posX, int posY, int goalX, int goalY) {
        auto counts = std::make_unique<RoomGrid::Plane>();
        if (std::string(GetParam().name) == "literal") {
            // The literal search writes its counts into the grid it is given and can change the
            // flags too, so it runs on a copy and a later find starts from the untouched room.
            RoomGrid copy = *grid;
            literalFindNextStep(copy, static_cast<std::int16_t>(posY),
                                static_cast<std::int16_t>(posX), static_cast<std::int16_t>(goalX),
                                static_cast<std::int16_t>(goalY));
            *counts = copy.stepGrid;
        } else {
            fillCountsAtStop(*grid, static_cast<std::int16_t>(posX),
                             static_cast<std::int16_t>(posY), static_cast<std::int16_t>(goalX),
                             static_cast<std::int16_t>(goalY), *counts);
        }
        return *counts;
    }

    std::unique_ptr<RoomGrid> grid = std::make_unique<RoomGrid>(testing::openRoom());
    PathStep step{77, 77, 77};
};

INSTANTIATE_TEST_SUITE_P(PathFinder, BothFinders, ::testing::ValuesIn(kFinders),
                         [](const ::testing::TestParamInfo<Finder>& param) {
                             return std::string(param.param.name);
                         });

// Only the nine tiles with x and y from 0 to 2 are free.
void keepOnlyCorner(RoomGrid& grid) {
    for (auto& row : grid.freeGrid) {
        row.fill(0);
    }
    for (int x = 0; x <= 2; ++x) {
        for (int y = 0; y <= 2; ++y) {
            grid.freeAt(x, y) = true;
        }
    }
}

// The table is read as [y][x], and each tile outside the corner must hold 0, so a fill that leaks
// past the free tiles is caught too.
void expectCornerCounts(const RoomGrid::Plane& counts, const int (&expected)[3][3]) {
    for (int y = 0; y < RoomGrid::kSide; ++y) {
        for (int x = 0; x < RoomGrid::kSide; ++x) {
            const int want = x <= 2 && y <= 2 ? expected[y][x] : 0;
            EXPECT_EQ(counts[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], want)
                << "tile " << x << "," << y;
        }
    }
}

TEST_P(BothFinders, WorkedExampleTowardsLargerXAndY) {
    keepOnlyCorner(*grid);
    // The start holds 1 and each step adds 1: tile 2,1 is three steps away and holds 4, the goal
    // is four away and holds 5.
    const int counts[3][3] = {{1, 2, 3}, {2, 3, 4}, {3, 4, 5}}; // [y][x]
    expectCornerCounts(countsFor(0, 0, 2, 2), counts);

    ASSERT_EQ(find(0, 0, 2, 2), Kind::Step);
    EXPECT_EQ(step.nextX, 1);
    EXPECT_EQ(step.nextY, 0);
    EXPECT_EQ(step.nextDirection, 2);
    EXPECT_FALSE(grid->freeAt(1, 0));
    EXPECT_TRUE(grid->freeAt(0, 0));
}

TEST_P(BothFinders, WorkedExampleTowardsSmallerXAndY) {
    keepOnlyCorner(*grid);
    const int counts[3][3] = {{5, 4, 3}, {4, 3, 2}, {3, 2, 1}};
    expectCornerCounts(countsFor(2, 2, 0, 0), counts);

    ASSERT_EQ(find(2, 2, 0, 0), Kind::Step);
    EXPECT_EQ(step.nextX, 1);
    EXPECT_EQ(step.nextY, 2);
    EXPECT_EQ(step.nextDirection, 6);
}

TEST(LiteralPathFinder, WorkedExamplesTakeTheirPassesAndTraceCodes) {
    auto grid = std::make_unique<RoomGrid>();
    keepOnlyCorner(*grid);
    literalFindNextStep(*grid, 0, 0, 2, 2);
    EXPECT_EQ(testing::literalPassCount(), 1);
    EXPECT_EQ(testing::literalTraceCode(), 3);
    // The first search has changed the flags, so the corner is set up anew. The way back crosses
    // the same nine tiles but takes four passes instead of one.
    keepOnlyCorner(*grid);
    literalFindNextStep(*grid, 2, 2, 0, 0);
    EXPECT_EQ(testing::literalPassCount(), 4);
    EXPECT_EQ(testing::literalTraceCode(), 4);
}

struct Walk {
    int fromX, fromY, goalX, goalY;
    std::vector<PathStep> steps;
};

// Runs x and then y, as in an open room.
std::vector<PathStep> straightWalk(int fromX, int fromY, int goalX, int goalY) {
    std::vector<PathStep> steps;
    for (int x = fromX; x != goalX;) {
        x += goalX > x ? 1 : -1;
        // The direction compares the goal with the start, not with x: x has already moved and
        // equals goalX on the last step, where the comparison would give 6 even for a walk towards
        // larger x.
        steps.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(fromY),
                         static_cast<std::int16_t>(goalX > fromX ? 2 : 6)});
    }
    for (int y = fromY; y != goalY;) {
        y += goalY > y ? 1 : -1;
        steps.push_back({static_cast<std::int16_t>(goalX), static_cast<std::int16_t>(y),
                         static_cast<std::int16_t>(goalY > fromY ? 4 : 0)});
    }
    return steps;
}

TEST_P(BothFinders, OpenRoomWalksRunAlongXThenAlongY) {
    const Walk walks[] = {
        {2, 0, 10, 5, straightWalk(2, 0, 10, 5)},
        {10, 10, 3, 2, straightWalk(10, 10, 3, 2)},
        {99, 99, 0, 0, straightWalk(99, 99, 0, 0)},
        {0, 99, 99, 0, straightWalk(0, 99, 99, 0)},
    };
    // Eight steps from x 2 to 10, then five from y 0 to 5; this checks the helper that the rest of
    // the test relies on.
    ASSERT_EQ(walks[0].steps.size(), 13U);
    for (const Walk& walk : walks) {
        SCOPED_TRACE(::testing::Message() << walk.fromX << "," << walk.fromY << " to " << walk.goalX
                                          << "," << walk.goalY);
        *grid = testing::openRoom();
        int x = walk.fromX;
        int y = walk.fromY;
        for (const PathStep& want : walk.steps) {
            ASSERT_EQ(find(x, y, walk.goalX, walk.goalY), Kind::Step);
            EXPECT_EQ(step.nextX, want.nextX);
            EXPECT_EQ(step.nextY, want.nextY);
            EXPECT_EQ(step.nextDirection, want.nextDirection);
            EXPECT_TRUE(grid->freeAt(x, y));
            EXPECT_FALSE(grid->freeAt(step.nextX, step.nextY));
            x = step.nextX;
            y = step.nextY;
        }
        EXPECT_EQ(find(x, y, walk.goalX, walk.goalY), Kind::Stay);
        EXPECT_TRUE(grid->freeAt(x, y)) << "arriving frees the goal";
    }
}

TEST_P(BothFinders, GoalsThatCannotBeReachedChangeNothing) {
    struct Case {
        const char* what;
        int posX, posY, goalX, goalY;
    };
    // A coordinate of 100 fails here just as one far outside does, for the start as for the goal;
    // the walks above show that 99 can still be used.
    const Case cases[] = {
        {"blocked goal", 5, 5, 8, 5},
        {"walled-in goal", 5, 5, 40, 40},
        {"goal on x = 100", 5, 5, 100, 5},
        {"goal on y = 100", 5, 5, 5, 100},
        {"goal below 0", 5, 5, -1, 5},
        {"goal past 100", 5, 5, 5, 101},
        {"goal far outside", 5, 5, 32767, -32768},
        {"start outside", -3, 5, 6, 5},
        {"start on x = 100", 100, 5, 99, 5},
        {"start on y = 100", 5, 100, 5, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *grid = testing::openRoom();
        grid->freeAt(8, 5) = false;
        testing::wallIn(*grid, 40, 40);
        const RoomGrid::Flags before = grid->freeGrid;
        EXPECT_EQ(find(c.posX, c.posY, c.goalX, c.goalY), Kind::Unreachable);
        EXPECT_EQ(grid->freeGrid, before);
        EXPECT_EQ(step.nextX, 77) << "a failed search gives no step";
    }
}

TEST_P(BothFinders, StartOnTheGoalFreesTheStartOnly) {
    grid->freeAt(7, 7) = false;
    EXPECT_EQ(find(7, 7, 7, 7), Kind::Stay);
    EXPECT_TRUE(grid->freeAt(7, 7));
    EXPECT_EQ(step.nextX, 77);
}

TEST_P(BothFinders, StepOffABlockedStartAroundBlockedTiles) {
    grid->freeAt(5, 5) = false; // the avatar's own tile
    grid->freeAt(6, 5) = false; // an avatar in the way
    ASSERT_EQ(find(5, 5, 7, 5), Kind::Step);
    EXPECT_TRUE(grid->freeAt(5, 5));
    EXPECT_FALSE(grid->freeAt(step.nextX, step.nextY));
    // x and y are packed into one number, 6005 for tile 6,5, so the step may share one coordinate
    // with the blocked tile but not both.
    EXPECT_NE(step.nextX * 1000 + step.nextY, 6 * 1000 + 5);
    // Two equally short ways round; the fill stops before the one through y = 4 is counted.
    EXPECT_EQ(step.nextY, 6);
    EXPECT_EQ(step.nextDirection, 4);
}

// The fast finder against the literal fill, on rooms of every density, mazes and corridors.
class Differential : public ::testing::Test {
protected:
    // Out of 100 picks about 70 fall anywhere from 0 to 99, 12 on the edges 0 or 99, 10 on exactly
    // 100 and 8 on values outside, the 16-bit extremes among them.
    std::int16_t coordinate() {
        const unsigned pick = random() % 100;
        if (pick < 70) {
            return static_cast<std::int16_t>(random() % 100);
        }
        if (pick < 82) {
            return static_cast<std::int16_t>(random() % 2 == 0 ? 0 : 99);
        }
        if (pick < 92) {
            return 100;
        }
        const std::int16_t outside[] = {-1, 101, -32768, 32767, 250};
        return outside[random() % 5];
    }

    // One call of each finder on its own copy of the room; then the same again for up to
    // `walk` further steps along the found route.
    void compare(const RoomGrid& room, std::int16_t x, std::int16_t y, std::int16_t goalX,
                 std::int16_t goalY, int walk) {
        *slow = room;
        *fast = room;
        // Both grids keep their flags from step to step, so a walk also tests the room as the
        // earlier steps left it. With walk 3 there are at most four calls.
        for (int n = 0; n <= walk; ++n) {
            SCOPED_TRACE(::testing::Message() << "case " << cases << " step " << n << ": " << x
                                              << "," << y << " to " << goalX << "," << goalY);
            ++cases;
            if (RoomGrid::contains(x, y) && RoomGrid::contains(goalX, goalY)) {
                // The counts are taken before findNextStep changes the flags, so that they start
                // from the same room as the literal search. The same condition guards the
                // comparison below; without it, counts could still hold an earlier case.
                fillCountsAtStop(*fast, x, y, goalX, goalY, *counts);
            }
            const NextStep slowResult = literalFindNextStep(*slow, y, x, goalX, goalY);
            const NextStep fastResult = findNextStep(*fast, y, x, goalX, goalY);
            const PathStep& slowStep = slowResult.step;
            const PathStep& fastStep = fastResult.step;
            ASSERT_EQ(fastResult.kind, slowResult.kind);
            ASSERT_EQ(fastStep.nextX, slowStep.nextX);
            ASSERT_EQ(fastStep.nextY, slowStep.nextY);
            ASSERT_EQ(fastStep.nextDirection, slowStep.nextDirection);
            ASSERT_EQ(fast->freeGrid, slow->freeGrid);
            if (RoomGrid::contains(x, y) && RoomGrid::contains(goalX, goalY)) {
                ASSERT_EQ(*counts, slow->stepGrid) << "counts when the fill stops";
            }
            if (slowResult.kind != Kind::Step) {
                return;
            }
            ++steps;
            x = slowStep.nextX;
            y = slowStep.nextY;
        }
    }

    void randomCases(const RoomGrid& room, int count) {
        // A failed ASSERT only leaves compare, so the loop has to look for it and stop.
        for (int n = 0; n < count && !HasFatalFailure(); ++n) {
            const std::int16_t x = coordinate();
            const std::int16_t y = coordinate();
            std::int16_t goalX = coordinate();
            std::int16_t goalY = coordinate();
            const unsigned shape = random() % 10;
            if (shape == 0) {
                goalX = x;
                goalY = y;
            } else if (shape == 1 && RoomGrid::contains(x, y)) {
                // Puts the goal a little towards smaller x and y, one to six tiles in x and up to
                // five in y, cut off at 0: x 3 with a draw of 5 gives 3 - 1 - 5 = -3, so 0.
                goalX =
                    static_cast<std::int16_t>(std::max(0, x - 1 - static_cast<int>(random() % 6)));
                goalY = static_cast<std::int16_t>(std::max(0, y - static_cast<int>(random() % 6)));
            }
            compare(room, x, y, goalX, goalY, static_cast<int>(random() % 4));
        }
    }

    // The seed is fixed, so a failing case comes back on the next run.
    std::mt19937 random{20240611};
    std::unique_ptr<RoomGrid> slow = std::make_unique<RoomGrid>();
    std::unique_ptr<RoomGrid> fast = std::make_unique<RoomGrid>();
    std::unique_ptr<RoomGrid::Plane> counts = std::make_unique<RoomGrid::Plane>();
    int cases = 0;
    int steps = 0;
};

TEST_F(Differential, RandomRoomsOfEveryDensity) {
    auto room = std::make_unique<RoomGrid>();
    for (int round = 0; round < 40 && !HasFatalFailure(); ++round) {
        for (const int permille : {0, 50, 100, 200, 300, 350, 400, 450, 500}) {
            *room = testing::randomRoom(random, permille);
            randomCases(*room, 4);
        }
    }
    // Without this, two finders that agreed on finding nothing could pass.
    EXPECT_GT(steps, 300) << "enough cases found a route";
}

TEST_F(Differential, MazesCorridorsAndPockets) {
    auto room = std::make_unique<RoomGrid>();
    for (int round = 0; round < 6 && !HasFatalFailure(); ++round) {
        *room = testing::mazeRoom(random);
        randomCases(*room, 10);
    }
    *room = testing::serpentineRoom();
    randomCases(*room, 10);
    compare(*room, 50, 97, 0, 0, 3);
    compare(*room, 0, 0, 99, 99, 3);
    // Pockets next to the start and the goal, with the rest of the room open or scattered.
    for (int round = 0; round < 30 && !HasFatalFailure(); ++round) {
        *room = testing::randomRoom(random, static_cast<int>(random() % 300));
        const auto x = static_cast<std::int16_t>(random() % 100);
        const auto y = static_cast<std::int16_t>(random() % 100);
        const auto goalX = static_cast<std::int16_t>(random() % 100);
        const auto goalY = static_cast<std::int16_t>(random() % 100);
        // Even rounds close off the goal, odd rounds the start.
        testing::wallIn(*room, round % 2 == 0 ? goalX : x, round % 2 == 0 ? goalY : y);
        // The goal is freed again because the random room, or the wall around a start next to it,
        // may have blocked it; the search should fail on the pocket, not on a blocked goal.
        room->freeAt(goalX, goalY) = true;
        compare(*room, x, y, goalX, goalY, 1);
    }
}

} // namespace
} // namespace zarvel
