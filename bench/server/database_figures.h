#pragma once

#include "figures.h"

namespace zarvel::bench {

// A CHAT's round trip in a world whose database answers every query 200 ms late, while ten
// LOGINs wait for it, beside the same with nothing waiting (the server ZARVEL_TEST_DATABASE
// names, behind a delaying relay; skipped without one).
bool slowDatabaseFigures(const Options& options);

} // namespace zarvel::bench
