// The fast route finder against the literal pass-by-pass fill, side by side: single calls on
// open, scattered, walled-in and maze rooms, and whole movement ticks of 50 walking avatars.
// The short routes, whose cost is mostly the copy of the field that starts every search, are
// also held to a plain copy loop measured in the same run: the program fails when they take
// more of it than they did when that copy ran as a vector loop.

#include "event_yield.h"
#include "literal_path_finder.h"
#include "outbox.h"
#include "path_finder.h"
#include "test_rooms.h"
#include "tickers.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zarvel {
namespace {

// Stands in for the network: it drops each payload and reports every slot as connected, so a tick
// is timed without socket work. DoNotOptimize keeps the compiler from dropping the payload as
// unused.
class NullOutbox : public Outbox {
public:
    void sendToSlot(Slot /*slot*/, const QByteArray& payload) override {
        benchmark::DoNotOptimize(payload.constData());
    }
    bool isConnected(Slot /*slot*/) const override { return true; }
    void closeSlot(Slot /*slot*/) override {}
    quint16 listenerPort() const override { return 0; }
};

// A start, a goal and the room between them. The room is the pristine original: finders run on
// copies of it, and callOnce restores tiles from it.
struct Route {
    std::string name;
    std::shared_ptr<RoomGrid> room;
    std::int16_t x, y, goalX, goalY;
};

// The state before a tick. Each run copies both parts and leaves these untouched.
struct Scene {
    std::string name;
    std::shared_ptr<RoomGrid> room;
    std::shared_ptr<SlotTable> slots;
};

// Both entries share the StepFinder signature, so the same benchmark body times either one.
const struct {
    const char* name;
    StepFinder find;
} kFinders[] = {{"literal", testing::literalFindNextStep}, {"fast", findNextStep}};

std::shared_ptr<RoomGrid> shared(const RoomGrid& grid) {
    return std::make_shared<RoomGrid>(grid);
}

// A start near 99,99 and a goal near 0,0 that are connected in the room.
Route farRoute(std::string name, const std::shared_ptr<RoomGrid>& room) {
    // Walks the start up the diagonal from 99,99 to 81,81 and tries the goals 0,0 to 19,19 for
    // each. The first pair that yields a real step wins; Stay and an unreachable goal are passed
    // over.
    for (int x = 99; x > 80; --x) {
        for (int goal = 0; goal < 20; ++goal) {
            // A fresh copy for each try, because a finder marks its step in the grid it is given.
            RoomGrid probe = *room;
            const auto sx = static_cast<std::int16_t>(x);
            const auto g = static_cast<std::int16_t>(goal);
            if (probe.freeAt(sx, sx) &&
                findNextStep(probe, sx, sx, g, g).kind == NextStep::Kind::Step) {
                return {std::move(name), room, sx, sx, g, g};
            }
        }
    }
    // Without a route there is nothing to time, so the whole run ends here.
    std::fprintf(stderr, "no far route in %s\n", name.c_str());
    std::exit(1);
}

std::vector<Route> routes() {
    // The fixed seed repeats the same sequence on every run. The three scattered rooms and the
    // maze draw from it in turn, so adding or moving one changes those after it.
    std::mt19937 random(7);
    const auto open = shared(testing::openRoom());
    // A grid of its own, since wallIn changes it and the open routes need theirs without walls.
    auto walled = shared(testing::openRoom());
    testing::wallIn(*walled, 10, 10);
    const auto serpentine = shared(testing::serpentineRoom());
    std::vector<Route> all{
        {"open 2,0 to 10,5", open, 2, 0, 10, 5},
        {"open 99,99 to 0,0", open, 99, 99, 0, 0},
        {"walled-in goal 10,10 from 99,99", walled, 99, 99, 10, 10},
    };
    for (int n = 1; n <= 3; ++n) {
        all.push_back(farRoute("30% obstacles #" + std::to_string(n),
                               shared(testing::randomRoom(random, 300))));
    }
    all.push_back({"serpentine 50,97 to 0,0", serpentine, 50, 97, 0, 0});
    all.push_back(farRoute("random maze", shared(testing::mazeRoom(random))));
    return all;
}

// 50 avatars that have just been sent far goals; none has stepped yet, so none blocks a tile.
std::shared_ptr<SlotTable> walkers(int (*place)(int slot, int axis)) {
    // place answers for one slot and one axis: 0 and 1 give the start's x and y, 2 and 3 the
    // goal's.
    auto slots = std::make_shared<SlotTable>();
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        SlotRow& row = (*slots)[slot];
        row.userName = "walker" + QByteArray::number(slot);
        row.posX = static_cast<std::int16_t>(place(slot, 0));
        row.posY = static_cast<std::int16_t>(place(slot, 1));
        row.goalX = static_cast<std::int16_t>(place(slot, 2));
        row.goalY = static_cast<std::int16_t>(place(slot, 3));
        row.status = row.userName + " 0,0,0,0,0//dance/";
        // The movement ticker passes settled rows by, so a settled walker would add nothing to the
        // timing.
        row.settled = false;
    }
    return slots;
}

std::vector<Scene> scenes() {
    return {
        {"tick of 50 walkers, open room", shared(testing::openRoom()),
         walkers([](int slot, int axis) {
             // Slot 1 goes from 99,99 to 0,49 and slot 50 from 99,50 to 0,0; each walker starts in
             // a row of its own.
             const int at[] = {99, 100 - slot, 0, 50 - slot};
             return at[axis];
         })},
        // Spread over the 33 corridors, far apart, so that no step cuts another's way; the upper
        // half walks down to the bottom corridor, the lower half up to 0,0.
        {"tick of 50 walkers, serpentine", shared(testing::serpentineRoom()),
         walkers([](int slot, int axis) {
             const int corridor = (slot - 1) % 33;
             // Slots that share a corridor are 33 apart, so slot % 2 puts them in different rows:
             // slot 1 starts at 50,1 and slot 34 at 20,0, both bound for 0,99. Slot 17, in
             // corridor 16, starts at 50,49 and heads for 0,0.
             const int at[] = {slot <= 33 ? 50 : 20, 3 * corridor + slot % 2, 0,
                               corridor < 16 ? 99 : 0};
             return at[axis];
         })},
    };
}

void callOnce(benchmark::State& state, const Route& route, StepFinder find) {
    auto grid = std::make_unique<RoomGrid>(*route.room);
    for (auto _ : state) {
        // The start goes in as y, x but the goal as x, y; swapping either pair would still compile
        // and plan another route.
        NextStep result = find(*grid, route.y, route.x, route.goalX, route.goalY);
        benchmark::DoNotOptimize(result);
        // Undo the step, so every call plans the same route.
        if (result.kind == NextStep::Kind::Step) {
            const PathStep& step = result.step;
            // Puts back just the tile entered and the tile left. This runs inside the timed loop,
            // for both finders alike; a change to any other tile would carry over into the next
            // call.
            grid->freeAt(step.nextX, step.nextY) = route.room->freeAt(step.nextX, step.nextY);
            grid->freeAt(route.x, route.y) = route.room->freeAt(route.x, route.y);
        }
    }
}

void tickOnce(benchmark::State& state, const Scene& scene, StepFinder find) {
    auto grid = std::make_unique<RoomGrid>();
    auto slots = std::make_unique<SlotTable>();
    NullOutbox out;
    for (auto _ : state) {
        // A tick moves the walkers and changes the grid, so both are reset before each pass, with
        // the clock stopped to keep the copying out of the result.
        state.PauseTiming();
        *grid = *scene.room;
        *slots = *scene.slots;
        state.ResumeTiming();
        movementTick(*slots, *grid, out, find);
    }
}

// The reference: the field copied into 16-bit cells as the finder copied it while the room
// kept its flags as 16-bit -1 (free) and 0, a loop the compiler makes a vector loop of.
void fieldCopy(benchmark::State& state) {
    using Plane = std::array<std::array<std::int16_t, RoomGrid::kSide>, RoomGrid::kSide>;
    auto flags = std::make_unique<Plane>();
    const RoomGrid room = testing::openRoom();
    for (int y = 0; y < RoomGrid::kSide; ++y) {
        for (int x = 0; x < RoomGrid::kSide; ++x) {
            (*flags)[y][x] = room.freeAt(x, y) ? std::int16_t{-1} : std::int16_t{0};
        }
    }
    constexpr std::size_t kWidth = 102; // the field with a border all round, as the finder's
    auto cells = std::make_unique<std::array<std::int16_t, kWidth * kWidth>>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(flags->data());
        for (std::size_t y = 0; y < 100; ++y) {
            const auto& row = (*flags)[y];
            std::int16_t* out = &(*cells)[((y + 1) * kWidth) + 1];
            for (std::size_t x = 0; x < 100; ++x) {
                out[x] = row[x] == -1 ? std::int16_t{32767} : std::int16_t{-1};
            }
        }
        benchmark::ClobberMemory();
    }
}

const char* const kFieldCopy = "reference: plain copy of the field, 16-bit flags";

// What a route may cost at most, as a multiple of the plain copy of the field: what it cost at
// commit c36ba6b, where the finder's copy was a vector loop (1.83 and 1.01 times the copy, in
// three runs alternating with this benchmark, Release, one core), with a third more for the
// noise of a shared machine. With a copy that is no vector loop the two take 8 to 10 times it.
const std::map<std::string, double> kMostOfCopy = {
    {"open 2,0 to 10,5 / fast", 2.4},
    {"walled-in goal 10,10 from 99,99 / fast", 1.35},
};

// Keeps each row's CPU time per iteration, as well as printing it.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints each bounded route against the copy; false when one takes more than its bound.
    bool routesWithinBounds() const {
        const auto copy = cpu_.find(kFieldCopy);
        if (copy == cpu_.end()) {
            return true; // not run (a filter left it out)
        }
        bool ok = true;
        for (const auto& [name, most] : kMostOfCopy) {
            const auto route = cpu_.find(name);
            if (route == cpu_.end()) {
                continue;
            }
            const double share = route->second / copy->second;
            const bool within = share <= most;
            std::printf("%-40s %5.2f x the plain copy (at most %.2f)  %s\n", name.c_str(), share,
                        most, within ? "ok" : "SLOWER THAN WITH THE VECTOR COPY");
            ok = ok && within;
        }
        return ok;
    }

private:
    std::map<std::string, double> cpu_;
};

// Both finders must give the same step and leave the same room, or the timings mean nothing.
void checkAgreement(const std::vector<Route>& all, const std::vector<Scene>& ticks) {
    for (const Route& route : all) {
        RoomGrid slow = *route.room;
        RoomGrid fast = *route.room;
        const NextStep slowResult =
            testing::literalFindNextStep(slow, route.y, route.x, route.goalX, route.goalY);
        // Read straight after the literal call, because the count takes no argument that would tie
        // it to a route.
        const int passes = testing::literalPassCount();
        const NextStep fastResult = findNextStep(fast, route.y, route.x, route.goalX, route.goalY);
        const PathStep& slowStep = slowResult.step;
        const PathStep& fastStep = fastResult.step;
        // Comparing the grids as well catches a finder that returns the right step but marks the
        // room differently.
        const bool same = slowResult.kind == fastResult.kind && slowStep.nextX == fastStep.nextX &&
                          slowStep.nextY == fastStep.nextY &&
                          slowStep.nextDirection == fastStep.nextDirection &&
                          slow.freeGrid == fast.freeGrid;
        const char* kind = slowResult.kind == NextStep::Kind::Step   ? "step"
                           : slowResult.kind == NextStep::Kind::Stay ? "stay"
                                                                     : "unreachable";
        std::printf("%-34s %-11s literal passes %5d  %s\n", route.name.c_str(), kind, passes,
                    same ? "same answer" : "DIFFERENT");
        if (!same) {
            std::exit(1);
        }
    }
    for (const Scene& scene : ticks) {
        RoomGrid slowGrid = *scene.room;
        RoomGrid fastGrid = *scene.room;
        SlotTable slowSlots = *scene.slots;
        SlotTable fastSlots = *scene.slots;
        NullOutbox out;
        // Each finder gets its own grid and slots, or the second tick would start from where the
        // first one ended.
        movementTick(slowSlots, slowGrid, out, testing::literalFindNextStep);
        movementTick(fastSlots, fastGrid, out, findNextStep);
        bool same = slowGrid.freeGrid == fastGrid.freeGrid;
        int stepped = 0;
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            same = same && slowSlots[slot].status == fastSlots[slot].status;
            // Every walker starts unsettled, so one that is still unsettled after the tick is
            // counted as having stepped.
            stepped += !fastSlots[slot].settled ? 1 : 0;
        }
        std::printf("%-34s %2d of 50 stepped  %s\n", scene.name.c_str(), stepped,
                    same ? "same answer" : "DIFFERENT");
        if (!same) {
            std::exit(1);
        }
    }
}

} // namespace
} // namespace zarvel

int main(int argc, char** argv) {
    using namespace zarvel;
    setYieldFunction([] {});
    const std::vector<Route> all = routes();
    const std::vector<Scene> ticks = scenes();
    checkAgreement(all, ticks);
    for (const Route& route : all) {
        for (const auto& finder : kFinders) {
            benchmark::RegisterBenchmark((route.name + " / " + finder.name).c_str(),
                                         [&route, find = finder.find](benchmark::State& state) {
                                             callOnce(state, route, find);
                                         })
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (const Scene& scene : ticks) {
        for (const auto& finder : kFinders) {
            benchmark::RegisterBenchmark((scene.name + " / " + finder.name).c_str(),
                                         [&scene, find = finder.find](benchmark::State& state) {
                                             tickOnce(state, scene, find);
                                         })
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark(kFieldCopy, fieldCopy)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.routesWithinBounds() ? 0 : 1;
}
