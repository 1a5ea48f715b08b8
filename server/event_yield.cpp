/*
 * Lets pending events run in the middle of longer work, through a replaceable function or else
 * Qt's own event processing, and counts how deeply such yields nest.
 */
#include "event_yield.h"

#include <QCoreApplication>

namespace zarvel {
namespace {

YieldFunction& currentFunction() {
    static YieldFunction function;
    return function;
}

int depth = 0;

} // namespace

void yieldToEventLoop() {
    if (depth >= kMaxYieldDepth) {
        return;
    }
    ++depth;
    // The destructor lowers depth even when the yielded work throws.
    struct Leave {
        ~Leave() { --depth; }
    } leave;
    if (const YieldFunction& function = currentFunction()) {
        function();
    } else {
        QCoreApplication::processEvents();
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

} // namespace zarvel
