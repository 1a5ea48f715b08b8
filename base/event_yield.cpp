#include "event_yield.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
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

std::vector<std::pair<const void*, ReadyProbe>>& probes() {
    static std::vector<std::pair<const void*, ReadyProbe>> list;
    return list;
}

// Whether a probe says input arrived; every probe is asked, so that each forgets what it told.
bool inputArrived() {
    bool arrived = false;
    for (const auto& [owner, probe] : probes()) {
        arrived = probe() || arrived;
    }
    return arrived;
}

void processPendingEvents() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPass < kQuantum) {
        return;
    }
    if (!probes().empty() && !inputArrived() &&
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
    probes().emplace_back(owner, std::move(probe));
}

void removeReadyProbe(const void* owner) {
    std::erase_if(probes(), [owner](const auto& entry) { return entry.first == owner; });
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
