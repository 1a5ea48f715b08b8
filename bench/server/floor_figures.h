#pragma once

#include "figures.h"

namespace zarvel::bench {

// What the floor page costs the world: the movement tick and the broadcast rate with 50
// loopback clients, 50 avatars walking and the chat flowing, with no page and with ten pages
// following it live, measured in turn in every round.
bool floorPageFigures(const Options& options);

} // namespace zarvel::bench
