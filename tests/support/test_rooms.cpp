/*
 * Builds 100 by 100 tile grids for tests. The builders start from openRoom() and then block or
 * carve tiles through freeAt(), while wallIn() changes a grid the caller already holds. Randomness
 * comes from the caller's generator, so the same seed and order of calls give the same room.
 */
#include "test_rooms.h"

#include <utility>
#include <vector>

namespace zarvel::testing {

RoomGrid openRoom() {
    RoomGrid grid;
    resetFreeGrid(grid);
    return grid;
}

RoomGrid randomRoom(std::mt19937& random, int permille) {
    RoomGrid grid = openRoom();
    for (int x = 0; x < 100; ++x) {
        for (int y = 0; y < 100; ++y) {
            // A draw is 0 to 999, so permille 0 blocks nothing and 1000 blocks the whole field.
            // Each tile takes one draw, whatever its outcome.
            if (static_cast<int>(random() % 1000) < permille) {
                grid.freeAt(x, y) = false;
            }
        }
    }
    return grid;
}

RoomGrid serpentineRoom() {
    RoomGrid grid = openRoom();
    bool gapRight = true;
    for (int y = 2; y < 100; y += 3) {
        for (int x = 0; x < 100; ++x) {
            const bool gap = gapRight ? x >= 98 : x <= 1;
            if (!gap) {
                grid.freeAt(x, y) = false;
            }
        }
        gapRight = !gapRight;
    }
    return grid;
}

RoomGrid mazeRoom(std::mt19937& random) {
    RoomGrid grid = openRoom();
    for (int x = 0; x < 100; ++x) {
        for (int y = 0; y < 100; ++y) {
            grid.freeAt(x, y) = false;
        }
    }
    constexpr int kCells = 50; // maze cells at x, y = 0, 2, ... 98
    const auto cell = [](int x, int y) {
        return static_cast<std::size_t>(x) * kCells + static_cast<std::size_t>(y);
    };
    // cell(50, 0) is 2500, one past the index of the last cell (49, 49).
    std::vector<bool> visited(cell(kCells, 0), false);
    std::vector<std::pair<int, int>> stack{{0, 0}};
    visited[0] = true;
    grid.freeAt(0, 0) = true;
    while (!stack.empty()) {
        const auto [cx, cy] = stack.back();
        std::vector<std::pair<int, int>> options;
        for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const int nx = cx + dx;
            const int ny = cy + dy;
            if (nx >= 0 && nx < kCells && ny >= 0 && ny < kCells && !visited[cell(nx, ny)]) {
                options.emplace_back(nx, ny);
            }
        }
        // A dead end steps back to the cell before it, which may still have unvisited neighbours;
        // the walk ends once the start cell is popped too.
        if (options.empty()) {
            stack.pop_back();
            continue;
        }
        const auto [nx, ny] = options[random() % options.size()];
        visited[cell(nx, ny)] = true;
        // The sum is the midpoint of the doubled coordinates: from cell (3, 4) to (4, 4) the tiles
        // are (6, 8) and (8, 8), and (7, 8) opens between them.
        grid.freeAt(cx + nx, cy + ny) = true; // the wall between the two cells
        grid.freeAt(2 * nx, 2 * ny) = true;
        stack.emplace_back(nx, ny);
    }
    return grid;
}

void wallIn(RoomGrid& grid, int x, int y) {
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            // At the edge there are fewer neighbours: in the corner (0, 0) three tiles are
            // blocked.
            if ((dx != 0 || dy != 0) && RoomGrid::contains(x + dx, y + dy)) {
                grid.freeAt(x + dx, y + dy) = false;
            }
        }
    }
}

} // namespace zarvel::testing
