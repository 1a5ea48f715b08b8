#pragma once

#include "room_grid.h"

#include <cstdint>
#include <random>

namespace zarvel::testing {

// A room with every tile free, as after Start.
RoomGrid openRoom();

// Field tiles blocked at random, each with the chance permille / 1000.
RoomGrid randomRoom(std::mt19937& random, int permille);

// Corridors two tiles wide running along x, between walls at y = 2, 5, 8 ... 98 that each leave
// a two-tile gap at alternating ends (x = 98, 99 first, then x = 0, 1), so a route from the
// bottom corridor to 0,0 runs the whole width of the room about thirty times.
RoomGrid serpentineRoom();

// A random maze of one-tile corridors: cells on even x and y, carved by a depth-first walk.
RoomGrid mazeRoom(std::mt19937& random);

// Blocks the eight tiles around (x, y), leaving (x, y) itself free.
void wallIn(RoomGrid& grid, int x, int y);

} // namespace zarvel::testing
