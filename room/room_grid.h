#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvel {

// The one field of tiles that every slot and both rooms share: 101 by 101 tiles, x and y from
// 0 to 100. freeGrid says which tiles may be entered (true) and which are blocked, by the room
// map or by an avatar that stepped onto them; stepGrid and frontierGrid are the scratch of the
// path finder's fill.
struct RoomGrid {
    static constexpr int kSide = 101;
    using Plane = std::array<std::array<std::int16_t, kSide>, kSide>; // [y][x]
    using Flags = std::array<std::array<bool, kSide>, kSide>;         // [y][x]

    Flags freeGrid{};
    Plane stepGrid{};
    Flags frontierGrid{};

    static constexpr bool contains(int x, int y) {
        return x >= 0 && x < kSide && y >= 0 && y < kSide;
    }

    bool& freeAt(int x, int y) {
        return freeGrid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
    }
    bool freeAt(int x, int y) const {
        return freeGrid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
    }
};

// Marks every tile free.
void resetFreeGrid(RoomGrid& grid);

// The built-in room map: 26 rows of 16 characters joined by CR, with no "x" in it.
std::string roomMapText();

// Blocks the tiles that the built-in room map marks with "x" (it marks none).
void buildRoomMap(RoomGrid& grid);

// Blocks the tile of every "x" that the scan of mapText visits: character c (counted from 1,
// c up to the number of rows minus 2) of row r (r up to the length of the first row) blocks
// tile x = r, y = c. Characters and rows that do not exist, and tiles outside the grid, are
// passed over.
void buildRoomMap(RoomGrid& grid, std::string_view mapText);

} // namespace zarvel
