#pragma once

#include <QString>

namespace zarvel::load {

struct LoginRateOptions {
    QString server;   // the zarvel-serverd program
    QString postgres; // scripts/test-postgres, for the PostgreSQL store's database server
    int seconds = 10; // how long each store is measured
};

// LOGINs a second with each account store: a world on its folder, then one on a PostgreSQL
// server of the run's own, each under 16 lanes of LOGINs, every one on a new connection that
// closes once answered, as many as the server answers. Every account has logged in once before
// (its plain record upgraded), so that each LOGIN is one argon2id check and its store's reads.
// The number of failed checks (a LOGIN refused); -1 when the run could not be set up.
int runLoginRate(const LoginRateOptions& options);

} // namespace zarvel::load
