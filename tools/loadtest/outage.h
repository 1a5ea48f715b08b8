#pragma once

#include <QString>

namespace zarvel::load {

struct OutageOptions {
    QString server;   // the zarvel-serverd program
    QString postgres; // scripts/test-postgres, which starts, kills and restarts the database
    int seconds = 5;  // how long the database stays away
};

// The load test with the database killed: a world that keeps its accounts in a PostgreSQL
// server of the run's own, under chatting clients, a STATUS probe and a stream of
// registrations, while that server is ended with SIGKILL and started again. It checks that the
// STATUS probe is answered as quickly throughout, that the chat goes on, that a LOGIN is
// refused while the database is away and accepted within 10 s of its return, and that every
// registration answered as made (its LOGIN accepted) is there afterwards. The number of failed
// checks; -1 when the run could not be set up.
int runOutage(const OutageOptions& options);

} // namespace zarvel::load
