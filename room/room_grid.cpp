/*
 * Resets the shared tile field and turns a text map into blocked tiles; building only ever sets
 * tiles to blocked, so a rebuild needs resetFreeGrid first or earlier blocks remain.
 */
#include "room_grid.h"

#include <vector>

namespace zarvel {

void resetFreeGrid(RoomGrid& grid) {
    for (auto& row : grid.freeGrid) {
        row.fill(true);
    }
}

std::string roomMapText() {
    constexpr int kRows = 26;
    std::string text;
    for (int row = 0; row < kRows; ++row) {
        if (row > 0) {
            text += '\r';
        }
        text += "0000000000000000";
    }
    return text;
}

void buildRoomMap(RoomGrid& grid) {
    buildRoomMap(grid, roomMapText());
}

void buildRoomMap(RoomGrid& grid, std::string_view mapText) {
    std::vector<std::string_view> rows;
    for (std::size_t begin = 0;;) {
        const std::size_t end = mapText.find('\r', begin);
        // Without a further CR the count is npos, which takes the rest; an empty map thus still
        // gives one empty row, and rows.front() below is valid.
        rows.push_back(mapText.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) {
            break;
        }
        begin = end + 1;
    }
    const int lastRow = static_cast<int>(rows.front().size());
    // With the built-in 26 rows of 16, c runs to 24 and r to 16; fewer than three rows scan
    // nothing.
    const int lastColumn = static_cast<int>(rows.size()) - 2;
    for (int c = 1; c <= lastColumn; ++c) {
        for (int r = 0; r <= lastRow && r < static_cast<int>(rows.size()); ++r) {
            const std::string_view row = rows[static_cast<std::size_t>(r)];
            if (c <= static_cast<int>(row.size()) && row[static_cast<std::size_t>(c - 1)] == 'x' &&
                RoomGrid::contains(r, c)) {
                grid.freeAt(r, c) = false;
            }
        }
    }
}

} // namespace zarvel
