#pragma once

#include "figures.h"

namespace zarvel::bench {

// A world of 25 browser-transport and 25 TCP clients against one of 50 TCP clients: the
// movement tick and the broadcast rate, in interleaved rounds.
bool browserTransportFigures(const Options& options);

} // namespace zarvel::bench
