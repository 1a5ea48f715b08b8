/*
 * Times one round of a world's work on the thread that runs it. The avatars are set walking once,
 * then movement ticks alternate with bursts of chat, and a longer run of broadcasts follows. Wall
 * clock and the thread's CPU clock are read over the same spans, and medians keep one slow tick
 * from dominating the figures.
 */
#include "world_round.h"

#include "figures.h"
#include "messages.h"
#include "outbox.h"
#include "server_core.h"
#include "tickers.h"
#include "walkers.h"

#include <vector>

namespace zarvel::bench {
namespace {

constexpr int kTicksPerRound = 4;
constexpr int kChatsPerTick = 10;
constexpr int kBroadcastsPerRound = 200;

} // namespace

WorldRound measureWorldRound(ServerCore& core) {
    WorldRound round;
    startWalks(core.slots(), core.grid(), "");
    std::vector<double> ticks;
    std::vector<double> cpu;
    for (int tick = 0; tick < kTicksPerRound; ++tick) {
        const double cpuStart = threadSeconds();
        ticks.push_back(1000 * timed([&] {
                            // The tick is one turn: what it gathered is written as it ends.
                            movementTick(core.slots(), core.grid(), core.connections());
                            core.connections().flushGathered();
                        }));
        cpu.push_back(1000 * (threadSeconds() - cpuStart));
        for (int chat = 0; chat < kChatsPerTick; ++chat) {
            broadcast(core.connections(), messages::chat(dancer(chat + 1), " hello floor"));
        }
        // The chats are written out here, outside the timed part, so the next tick's figure does
        // not carry their writes.
        core.connections().flushGathered();
    }
    round.tickMs = median(ticks);
    round.tickCpuMs = median(cpu);
    double broadcastCpu = 0;
    round.broadcastsPerSecond =
        kBroadcastsPerRound / timed([&] {
            broadcastCpu = threadTimed([&] {
                for (int i = 0; i < kBroadcastsPerRound; ++i) {
                    broadcast(core.connections(), messages::chat(dancer(i % 50 + 1), " la la"));
                    core.connections().flushGathered(); // each broadcast's writes in its time
                }
            });
        });
    // Seconds for the whole run become microseconds per broadcast: 0.01 s over 200 broadcasts
    // gives 50.
    round.broadcastCpuUs = 1e6 * broadcastCpu / kBroadcastsPerRound;
    return round;
}

} // namespace zarvel::bench
