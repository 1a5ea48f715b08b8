#pragma once

namespace zarvel {
class ServerCore;
}

namespace zarvel::bench {

// One round of a world's work as its clients cause it: a few movement ticks of 50 walking
// avatars with chat between them, then a run of chat broadcasts.
struct WorldRound {
    double tickMs = 0;              // the median tick, wall clock
    double broadcastsPerSecond = 0; // of the run
    double tickCpuMs = 0;           // the median tick, CPU time of the world's thread
    double broadcastCpuUs = 0;      // per broadcast of the run, CPU time of the world's thread
};

// Measures one round on the calling thread, which is the world's.
WorldRound measureWorldRound(ServerCore& core);

} // namespace zarvel::bench
