#include "event_yield.h"

#include <QCoreApplication>

#include <chrono>

namespace zarvel {
namespace {

YieldFunction& currentFunction() {
    static YieldFunction function;
    return function;
}

int depth = 0;
std::uint64_t serials[kMaxYieldDepth + 1] = {};
std::uint64_t lastSerial = 0;

// A pass of the event loop looks at every socket, which costs far more than the work between
// two yields of a broadcast; a yield that comes within this long of the last pass finds
// nothing new to run and returns at once.
constexpr std::chrono::microseconds kQuantum{20};

std::chrono::steady_clock::time_point lastPass;

void processPendingEvents() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPass < kQuantum) {
        return;
    }
    QCoreApplication::processEvents();
    lastPass = std::chrono::steady_clock::now();
}

} // namespace

void yieldToEventLoop() {
    if (depth >= kMaxYieldDepth) {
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

int yieldDepth() {
    return depth;
}

std::uint64_t yieldSerial() {
    return serials[depth];
}

} // namespace zarvel
