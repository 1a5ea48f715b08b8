#pragma once

#include "figures.h"

namespace zarvel::bench {

// Broadcasts per second to 50 loopback clients: the server's broadcast beside plain Qt writes
// with a yield per socket and a plain loop of send calls, measured in turn in every round.
bool broadcastFigures(const Options& options);

} // namespace zarvel::bench
