/*
 * Reads the command line into one Options value and runs the eight groups of figures one after
 * another. The exit code is 0 when all of them succeeded, 1 when one failed and 2 for arguments it
 * does not know.
 */
#include "broadcast_figures.h"
#include "database_figures.h"
#include "figures.h"
#include "floor_figures.h"
#include "play_figures.h"
#include "room_figures.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

// Prints the server's performance figures, each beside a reference measured in the same run.
// Usage: zarvel-bench-server [--quick] [--rounds N]
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zarvel::bench::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            options.quick = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // Zero, a negative number or a word without digits ends up as 1 round; --rounds as the
            // last argument falls through to the usage line.
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: zarvel-bench-server [--quick] [--rounds N]\n");
            return 2;
        }
    }
    bool ok = true;
    // The call stands left of && so that a failed group does not keep the later ones from running.
    ok = zarvel::bench::broadcastFigures(options) && ok;
    ok = zarvel::bench::movementTickFigures(options) && ok;
    ok = zarvel::bench::loginStallFigures(options) && ok;
    ok = zarvel::bench::databaseLoginStallFigures(options) && ok;
    ok = zarvel::bench::slowDatabaseFigures(options) && ok;
    ok = zarvel::bench::startFigures(options) && ok;
    ok = zarvel::bench::floorPageFigures(options) && ok;
    ok = zarvel::bench::browserTransportFigures(options) && ok;
    return ok ? 0 : 1;
}
