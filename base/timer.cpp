/*
 * Waits either on a QTimer or on one process-wide time source, chosen anew at each start. While
 * source_ is set, the source holds the wait and timer_ stands stopped, keeping just the interval
 * and the single-shot flag. Both ways end in the same timeout signal.
 */
#include "timer.h"

#include <atomic>

namespace zarvel {
namespace {

// Set by tests, read by timers of any thread: each start reads it once.
std::atomic<TimerSource*> currentSource{nullptr};

} // namespace

TimerSource* setTimerSource(TimerSource* source) {
    return currentSource.exchange(source);
}

TimerSource* timerSource() {
    return currentSource.load(std::memory_order_acquire);
}

Timer::Timer(QObject* parent)
    : QObject(parent)
    , timer_(this) {
    connect(&timer_, &QTimer::timeout, this, &Timer::timeout);
}

Timer::~Timer() {
    if (source_ != nullptr) {
        source_->cancel(*this);
    }
}

void Timer::start() {
    if (TimerSource* const source = currentSource.load(std::memory_order_acquire)) {
        // A wait begun on Qt's timer before the source was set would otherwise fire as well.
        timer_.stop();
        if (source_ != nullptr && source_ != source) {
            source_->cancel(*this);
        }
        source_ = source;
        source->schedule(*this, timer_.interval());
        return;
    }
    if (source_ != nullptr) {
        // source_ is cleared before the cancel call, so the timer already counts as not waiting
        // there while cancel runs.
        std::exchange(source_, nullptr)->cancel(*this);
    }
    timer_.start();
}

void Timer::stop() {
    if (source_ != nullptr) {
        std::exchange(source_, nullptr)->cancel(*this);
    }
    timer_.stop();
}

int Timer::remainingTime() const {
    if (source_ != nullptr) {
        return static_cast<int>(source_->remainingMs(*this));
    }
    return timer_.remainingTime();
}

void Timer::fireFromSource() {
    if (source_ == nullptr) {
        return;
    }
    // The next wait is settled before the signal: a slot that restarts a single shot sets source_
    // again, and clearing it afterwards would lose that wait.
    if (timer_.isSingleShot()) {
        source_ = nullptr;
    } else {
        source_->schedule(*this, timer_.interval());
    }
    Q_EMIT timeout();
}

void Timer::leaveSource() {
    if (source_ == nullptr) {
        return;
    }
    source_ = nullptr;
    // Time already waited is not deducted: 300 ms into a 1000 ms interval, the full 1000 ms starts
    // over.
    timer_.start();
}

} // namespace zarvel
