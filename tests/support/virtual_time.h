#pragma once

#include "monotonic_clock.h"
#include "timer.h"

#include <QMutex>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace zarvel::testing {

// While it lives, the server's time is virtual: the clock (monotonicMs) stands still unless the
// test moves it, and every timer started meanwhile waits on this clock instead of Qt's. A test
// steps time (advance) or runs until something holds (runUntil), jumping to the next due timer
// whenever nothing else is ready; no test waits on the wall clock for a timer.
//
// Timers fire on their own thread (the floor page's too): one that lives on another thread is
// fired by an event to it, and the test waits until it has run. Before a jump, runUntil listens
// twice for a moment (kListen) for what other threads (the password workers, the floor page)
// send back, so that time does not run ahead of their answers; that is waiting for other
// threads' work, never for a timer. A thread slower than that still sees time run ahead of it:
// tests whose waits are mostly for other threads keep the wall clock. One lives at a time.
class VirtualTime : public TimerSource {
public:
    static constexpr std::chrono::milliseconds kListen{5};

    VirtualTime();
    ~VirtualTime() override;
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    // The one that lives, or nullptr.
    static VirtualTime* current();

    qint64 now() const { return now_.load(); }

    // Time moves on by span: every timer due on the way fires at its time, in the order they
    // are due, each after the events ready before it have run.
    void advance(std::chrono::milliseconds span);
    // The same, up to the time at (none when at has passed).
    void advanceTo(qint64 at) {
        advance(std::chrono::milliseconds(std::max<qint64>(0, at - now())));
    }
    // Runs what is ready (the timers due now too) until nothing more comes for kListen, from
    // this thread or another.
    void listenUntilQuiet();
    // Runs what is ready and, whenever nothing is and done() does not hold, jumps to the next
    // timer due (no further than limit from now) and fires it; with no timer left, it waits
    // for other threads' work for at most limit. Returns done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::minutes(10));
    // How many timers wait.
    std::size_t waiting() const;

    void schedule(Timer& timer, qint64 delayMs) override;
    void cancel(Timer& timer) override;
    qint64 remainingMs(const Timer& timer) const override;

private:
    struct Waiting {
        Timer* timer;
        qint64 due;
        std::uint64_t order;
    };

    enum class Fired { None, Here, Elsewhere };
    // Fires the first timer due at or before until, on this thread or on another.
    Fired fireNext(qint64 until);
    bool isWaiting(const Timer& timer) const;
    // Runs what is ready; true when anything ran.
    static bool runReady();
    // The same, and the timers due now, as Qt runs a timer of 0 ms at the next pass of its
    // loop: time does not move for them.
    bool runReadyAndDue();
    // Lets other threads answer: true when nothing came in kListen.
    bool listen();

    mutable QMutex mutex_;
    std::vector<Waiting> waiting_;
    std::uint64_t order_ = 0;
    std::atomic<qint64> now_{1'000'000};
    ClockFunction previousClock_;
    TimerSource* previousSource_;
};

} // namespace zarvel::testing
