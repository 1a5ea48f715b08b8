/*
 * Builds a RoomGrid from map text and compares the number of blocked tiles with a hand-counted
 * figure. resetFreeGrid frees the tiles first, then buildRoomMap blocks those marked with a
 * lower-case x, so the reset has to come before the build.
 */
#include "room_grid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zarvel {
namespace {

int blockedTiles(const RoomGrid& grid) {
    int blocked = 0;
    for (const auto& row : grid.freeGrid) {
        for (const bool free : row) {
            blocked += free ? 0 : 1;
        }
    }
    return blocked;
}

TEST(RoomGrid, StartFreesEveryTileAndTheBuiltInMapBlocksNone) {
    auto grid = std::make_unique<RoomGrid>();
    EXPECT_EQ(blockedTiles(*grid), 101 * 101) << "before Start every tile counts as blocked";
    grid->freeAt(3, 4) = false;
    grid->freeAt(100, 100) = false;
    resetFreeGrid(*grid);
    buildRoomMap(*grid);
    EXPECT_EQ(blockedTiles(*grid), 0);

    const std::string map = roomMapText();
    EXPECT_EQ(map.size(), 26U * 16U + 25U);
    EXPECT_EQ(map.find('x'), std::string::npos);
}

// Joins the rows with a carriage return and puts none after the last, so row r of a map 16 wide
// starts at index r * 17.
std::string mapOf(int rows, int length, char fill = '0') {
    std::string text;
    for (int row = 0; row < rows; ++row) {
        text += (row > 0 ? "\r" : "") + std::string(static_cast<std::size_t>(length), fill);
    }
    return text;
}

TEST(RoomGrid, MapBuildBlocksTheTileOfEachScannedX) {
    struct Case {
        const char* what;
        std::string text;
        int expectedBlocked;
        int x, y; // one tile that must be blocked, or -1
    };
    std::string oneX = mapOf(26, 16);
    // Index 3 * 17 + 4 is 55, the fifth character of row 3. The tile's y counts from one, so the
    // mark blocks tile (3, 5).
    oneX[3 * 17 + 4] = 'x'; // row 3, character 5
    std::string capital = oneX;
    capital[3 * 17 + 4] = 'X';
    std::string pastScan = mapOf(26, 16);
    pastScan[20 * 17 + 4] = 'x'; // row 20 lies past the scan of 16 rows
    const Case cases[] = {
        {"one x", oneX, 1, 3, 5},
        {"upper case marks nothing", capital, 0, -1, -1},
        {"rows past the first row's length are not scanned", pastScan, 0, -1, -1},
        {"empty text", "", 0, -1, -1},
        {"one short row", "x", 0, -1, -1},
        {"short rows are read to their end only", "xxxx\rx\rxxxxxxxx\rx", 6, 2, 1},
        {"a huge map stays inside the grid", mapOf(300, 300, 'x'), 100 * 101, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto grid = std::make_unique<RoomGrid>();
        // A new grid starts out fully blocked, so without the reset the count would start from
        // 10201 in each case.
        resetFreeGrid(*grid);
        buildRoomMap(*grid, c.text);
        EXPECT_EQ(blockedTiles(*grid), c.expectedBlocked);
        if (c.x >= 0) {
            EXPECT_FALSE(grid->freeAt(c.x, c.y));
        }
    }
}

} // namespace
} // namespace zarvel
