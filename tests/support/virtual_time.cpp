#include "virtual_time.h"

#include "thread_handoff.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

namespace zarvel::testing {
namespace {

VirtualTime* living = nullptr;

// A test that hangs fails instead: no run goes on for longer than this on the wall clock.
constexpr std::chrono::seconds kWallBound{60};

// Queues call to the thread of object; the semaphore is released once it has run, or once
// object went without running it.
template <typename Call> std::shared_ptr<QSemaphore> post(QObject* object, Call call) {
    auto done = std::make_shared<QSemaphore>();
    struct Release {
        std::shared_ptr<QSemaphore> semaphore;
        ~Release() { semaphore->release(); }
    };
    auto release = std::shared_ptr<Release>(new Release{done});
    queueTo(object, [call, release] { call(); });
    return done;
}

// Listens without a sound before time may jump, after anything ran.
constexpr int kQuietListens = 2;

// What another thread is asked to run is waited for at most this long.
constexpr int kThreadWaitMs = 10'000;

} // namespace

VirtualTime::VirtualTime()
    : previousClock_(setMonotonicClock([this] { return now_.load(); }))
    , previousSource_(setTimerSource(this)) {
    living = this;
}

VirtualTime::~VirtualTime() {
    setTimerSource(previousSource_);
    setMonotonicClock(std::move(previousClock_));
    living = nullptr;
    std::vector<Waiting> left;
    {
        const QMutexLocker lock(&mutex_);
        left = std::exchange(waiting_, {});
    }
    for (const Waiting& waiting : left) {
        Timer* const timer = waiting.timer;
        if (timer->thread() == QThread::currentThread()) {
            timer->leaveSource();
        } else {
            post(timer, [timer] { timer->leaveSource(); })->tryAcquire(1, kThreadWaitMs);
            handoff::acquire();
        }
    }
}

VirtualTime* VirtualTime::current() {
    return living;
}

void VirtualTime::schedule(Timer& timer, qint64 delayMs) {
    const QMutexLocker lock(&mutex_);
    std::erase_if(waiting_, [&](const Waiting& waiting) { return waiting.timer == &timer; });
    waiting_.push_back({&timer, now_.load() + std::max<qint64>(0, delayMs), ++order_});
}

void VirtualTime::cancel(Timer& timer) {
    const QMutexLocker lock(&mutex_);
    std::erase_if(waiting_, [&](const Waiting& waiting) { return waiting.timer == &timer; });
}

qint64 VirtualTime::remainingMs(const Timer& timer) const {
    const QMutexLocker lock(&mutex_);
    for (const Waiting& waiting : waiting_) {
        if (waiting.timer == &timer) {
            return std::max<qint64>(0, waiting.due - now_.load());
        }
    }
    return 0; // being fired
}

bool VirtualTime::isWaiting(const Timer& timer) const {
    const QMutexLocker lock(&mutex_);
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const Waiting& waiting) { return waiting.timer == &timer; });
}

std::size_t VirtualTime::waiting() const {
    const QMutexLocker lock(&mutex_);
    return waiting_.size();
}

VirtualTime::Fired VirtualTime::fireNext(qint64 until) {
    Timer* timer = nullptr;
    bool elsewhere = false;
    std::shared_ptr<QSemaphore> done;
    {
        const QMutexLocker lock(&mutex_);
        const auto next = std::min_element(
            waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
        if (next == waiting_.end() || next->due > until) {
            return Fired::None;
        }
        timer = next->timer;
        now_ = std::max(now_.load(), next->due);
        waiting_.erase(next);
        elsewhere = timer->thread() != QThread::currentThread();
        if (elsewhere) {
            // Posted while the lock is held, so the timer cannot go in between (its destructor
            // cancels it here first); one started again on its thread meanwhile waits anew.
            done = post(timer, [this, timer] {
                if (!isWaiting(*timer)) {
                    timer->fireFromSource();
                }
            });
        }
    }
    if (elsewhere) {
        done->tryAcquire(1, kThreadWaitMs);
        handoff::acquire(); // what the timer's thread did comes before what follows here
        return Fired::Elsewhere;
    }
    timer->fireFromSource();
    return Fired::Here;
}

bool VirtualTime::runReady() {
    QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
    bool any = false;
    for (int round = 0; round < 100'000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (!dispatcher->processEvents(QEventLoop::AllEvents)) {
            break;
        }
        any = true;
    }
    return any;
}

bool VirtualTime::runReadyAndDue() {
    bool any = false;
    for (int round = 0; round < 10'000; ++round) {
        any = runReady() || any;
        if (fireNext(now_.load()) == Fired::None) {
            break;
        }
        any = true;
    }
    return any;
}

bool VirtualTime::listen() {
    if (runReadyAndDue()) {
        return false;
    }
    bool listened = false;
    QTimer listen; // a real timer of the test's own, not one of the server's
    listen.setSingleShot(true);
    QObject::connect(&listen, &QTimer::timeout, [&listened] { listened = true; });
    listen.start(kListen);
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents |
                                                        QEventLoop::WaitForMoreEvents);
    if (!listened) {
        return false;
    }
    return !runReadyAndDue();
}

void VirtualTime::advance(std::chrono::milliseconds span) {
    const qint64 until = now_.load() + span.count();
    const QDeadlineTimer wall(kWallBound);
    do {
        runReady();
    } while (fireNext(until) != Fired::None && !wall.hasExpired());
    now_ = std::max(now_.load(), until);
}

void VirtualTime::listenUntilQuiet() {
    const QDeadlineTimer wall(kWallBound);
    while (!listen() && !wall.hasExpired()) {
    }
}

bool VirtualTime::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const qint64 until = now_.load() + limit.count();
    const QDeadlineTimer wall(kWallBound);
    // Once anything ran, or a timer fired on another thread, time stands until kQuietListens
    // listens in a row have heard nothing.
    int listensNeeded = kQuietListens;
    std::optional<QDeadlineTimer> lastWait;
    while (!done() && !wall.hasExpired()) {
        if (runReadyAndDue()) {
            listensNeeded = kQuietListens;
            continue;
        }
        if (listensNeeded > 0) {
            listensNeeded = listen() ? listensNeeded - 1 : kQuietListens;
            continue;
        }
        if (done()) {
            break;
        }
        const Fired fired = fireNext(until);
        if (fired == Fired::None) {
            // No timer is left to wait for, only other threads' work: that is waited for, on
            // the wall clock, for as long as the limit (at most kThreadWaitMs).
            if (!lastWait.has_value()) {
                lastWait = QDeadlineTimer(std::min<qint64>(limit.count(), kThreadWaitMs));
            }
            if (lastWait->hasExpired()) {
                break;
            }
            listensNeeded = 1;
            continue;
        }
        lastWait.reset();
        listensNeeded = fired == Fired::Elsewhere ? kQuietListens : 0;
    }
    return done();
}

} // namespace zarvel::testing
