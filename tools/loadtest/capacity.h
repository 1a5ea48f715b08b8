#pragma once

#include <QString>

namespace zarvel::load {

// How many worlds one machine holds: N servers side by side, each with 49 clients and its bot
// (50 users) that set out for another tile every second and chat every 2 s. Each world's clients
// run in a process of their own (this program with --walkers), which measures the world's movement
// tick as its clients see it: the time from the first step of one tick to the first of the next.
// The run prints every world's tick (median, 5th and 95th percentile, worst) and the CPU and memory
// of its server, and holds when every world's ticks from the 5th to the 95th percentile lie within
// 450 +- 25 ms.
struct CapacityOptions {
    QString server; // the zarvel-serverd program
    QString self;   // this program, to start the walkers
    int worlds = 1;
    int seconds = 30; // the measured time, after every world's clients are in
    // A libpq connection string: every world keeps its accounts and bans there, the network's
    // one database (the accounts are imported from each world's folder first); empty: USERS.
    QByteArray database;
};

// The number of worlds that did not hold; -1 when the run could not be set up.
int runCapacity(const CapacityOptions& options);

// One world's clients, on the server at port: they log in, walk and chat for seconds, then
// print one line of the ticks they saw. The exit status is 0 when every client logged in.
int runWalkers(quint16 port, int clients, int seconds);

} // namespace zarvel::load
