#pragma once

#include <array>
#include <cstdint>

namespace zarvel {

// The one field of tiles that every slot and both rooms share: 101 by 101 tiles, x and y from
// 0 to 100. freeGrid says which tiles may be entered (-1 free, 0 blocked); stepGrid and
// frontierGrid are the path finder's scratch.
struct RoomGrid {
    static constexpr int kSide = 101;
    using Plane = std::array<std::array<std::int16_t, kSide>, kSide>; // [y][x]

    Plane freeGrid{};
    Plane stepGrid{};
    Plane frontierGrid{};

    static constexpr bool contains(int x, int y) {
        return x >= 0 && x < kSide && y >= 0 && y < kSide;
    }

    std::int16_t& freeAt(int x, int y) {
        return freeGrid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
    }
    std::int16_t freeAt(int x, int y) const {
        return freeGrid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
    }
};

// Marks every tile free.
void resetFreeGrid(RoomGrid& grid);

// Blocks the tiles that the built-in room map marks with "x" (it marks none).
void buildRoomMap(RoomGrid& grid);

} // namespace zarvel
