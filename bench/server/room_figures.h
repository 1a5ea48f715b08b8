#pragma once

#include "figures.h"

namespace zarvel::bench {

// One whole movement tick with 50 loopback clients connected and 50 avatars walking, beside
// the tick's own broadcasts and yields alone.
bool movementTickFigures(const Options& options);

// The stall of one LOGIN in a full room, beside its password check and its profile reads alone.
bool loginStallFigures(const Options& options);

// The same with the accounts in PostgreSQL (the server ZARVEL_TEST_DATABASE names; skipped
// without one).
bool databaseLoginStallFigures(const Options& options);

// Start's duration, beside a bare listen and close.
bool startFigures(const Options& options);

} // namespace zarvel::bench
