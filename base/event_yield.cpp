#include "event_yield.h"

#include <QCoreApplication>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zarvel {
namespace {

YieldFunction& currentFunction() {
    static YieldFunction function;
    return function;
}

int depth = 0;
std::uint64_t serials[kMaxYieldDepth + 1] = {};
std::uint64_t lastSerial = 0;
int readsUnderWay = 0;
int noYieldScopes = 0;
std::uint64_t lastPacketYield = 0; // the yield the last packet started in, if any

// A pass of the event loop looks at every socket, which costs far more than the work between
// two yields of a broadcast; a yield that comes within this long of the last pass finds
// nothing new to run and returns at once.
constexpr std::chrono::microseconds kQuantum{20};

std::chrono::steady_clock::time_point lastPass;

// The probes, each with the thread it was given on: a yield asks only its own thread's, since
// a program may run a world on more than one thread (the benchmarks do).
struct Probe {
    const void* owner;
    std::thread::id thread;
    ReadyProbe ask;
};
std::mutex probesLock;
std::vector<Probe> probes;

// Whether the thread has probes, and whether one of them says input arrived; every one is
// asked, so that each forgets what it told.
std::optional<bool> inputArrived() {
    const std::lock_guard lock(probesLock);
    std::optional<bool> arrived;
    for (const Probe& probe : probes) {
        if (probe.thread == std::this_thread::get_id()) {
            arrived = probe.ask() || arrived.value_or(false);
        }
    }
    return arrived;
}

void processPendingEvents() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPass < kQuantum) {
        return;
    }
    const std::optional<bool> arrived = inputArrived();
    if (arrived.has_value() && !*arrived &&
        now - lastPass < std::chrono::microseconds(kIdlePassUs)) {
        return;
    }
    QCoreApplication::processEvents();
    lastPass = std::chrono::steady_clock::now();
}

} // namespace

void yieldToEventLoop() {
    if (depth >= kMaxYieldDepth || noYieldScopes > 0) {
        return;
    }
    ++depth;
    serials[depth] = ++lastSerial;
    struct Leave {
        ~Leave() { --depth; }
    } leave;
    if (const YieldFunction& function = currentFunction()) {
        function();
    } else {
        processPendingEvents();
    }
}

YieldFunction setYieldFunction(YieldFunction function) {
    YieldFunction previous = std::move(currentFunction());
    currentFunction() = std::move(function);
    return previous;
}

void addReadyProbe(const void* owner, ReadyProbe probe) {
    removeReadyProbe(owner);
    const std::lock_guard lock(probesLock);
    probes.push_back(Probe{owner, std::this_thread::get_id(), std::move(probe)});
}

void removeReadyProbe(const void* owner) {
    const std::lock_guard lock(probesLock);
    std::erase_if(probes, [owner](const Probe& probe) { return probe.owner == owner; });
}

int yieldDepth() {
    return depth;
}

std::uint64_t yieldSerial() {
    return serials[depth];
}

bool PacketTurn::mayBegin() {
    return depth <= kDeepestReadingYield;
}

PacketTurn::PacketTurn()
    : limit_(depth == 0 ? kPacketsPerTurn : 1) {
    ++readsUnderWay;
}

PacketTurn::~PacketTurn() {
    --readsUnderWay;
}

bool PacketTurn::mayGoOn(bool atPacketStart) const {
    if (started_ == limit_) {
        return false;
    }
    return !(atPacketStart && depth > 0 && lastPacketYield == yieldSerial());
}

void PacketTurn::packetStarted() {
    ++started_;
    lastPacketYield = yieldSerial();
}

NoYield::NoYield() {
    ++noYieldScopes;
}

NoYield::~NoYield() {
    --noYieldScopes;
}

bool maySweep() {
    return readsUnderWay == 0 && depth == 0;
}

} // namespace zarvel
