#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <utility>

namespace zarvel {

class Timer;

// Where timers wait. Every timer of the server is a Timer (or a singleShot below), and waits on
// Qt's own timers unless a TimerSource is set: then the timers started from then on wait on the
// source's time instead, which tests step (tests/support/virtual_time.h), as they step the
// clock (monotonic_clock.h) and replace the yields (event_yield.h). The source reads its time
// from monotonicMs(), so the clock and the timers never disagree.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    // The timer is due delayMs from now; a timer already waiting here waits anew.
    virtual void schedule(Timer& timer, qint64 delayMs) = 0;
    // The timer no longer waits here.
    virtual void cancel(Timer& timer) = 0;
    // How long until the timer is due; 0 when it is due now.
    virtual qint64 remainingMs(const Timer& timer) const = 0;
};

// Replaces the source of the timers started from now on and returns the previous one; nullptr
// is Qt's timers. A source that goes hands the timers still waiting on it back to Qt's
// (Timer::leaveSource).
TimerSource* setTimerSource(TimerSource* source);
TimerSource* timerSource();

// A QTimer's face for what the server uses of it. Without a TimerSource it is a QTimer, and
// costs a QTimer; with one, start() waits on the source's time, and the source fires it.
class Timer : public QObject {
    Q_OBJECT
public:
    explicit Timer(QObject* parent = nullptr);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setInterval(int ms) { timer_.setInterval(ms); }
    void setInterval(std::chrono::milliseconds ms) { timer_.setInterval(ms); }
    int interval() const { return timer_.interval(); }
    void setSingleShot(bool singleShot) { timer_.setSingleShot(singleShot); }
    bool isSingleShot() const { return timer_.isSingleShot(); }
    void setTimerType(Qt::TimerType type) { timer_.setTimerType(type); }

    void start(int ms) {
        timer_.setInterval(ms);
        start();
    }
    void start(std::chrono::milliseconds ms) { start(static_cast<int>(ms.count())); }
    void start();
    void stop();
    bool isActive() const { return source_ != nullptr || timer_.isActive(); }
    // Milliseconds until it is due: -1 when it is not active.
    int remainingTime() const;

    // For a TimerSource: the timer is due now. A single shot stops waiting, a repeating timer
    // waits its interval again; then timeout() is emitted, on the timer's own thread.
    void fireFromSource();
    // For a TimerSource that goes while the timer waits there: it waits its interval anew, on
    // Qt's timers.
    void leaveSource();

Q_SIGNALS:
    void timeout();

private:
    QTimer timer_;                  // a child, so that it moves to another thread with the timer
    TimerSource* source_ = nullptr; // where it waits, when not on timer_
};

// QTimer::singleShot through the same seam: work runs once, delay from now, in context's thread,
// unless context goes first. A delay of 0 is no timer but a call queued to the event loop, and
// stays one.
template <typename Context, typename Work>
void singleShot(std::chrono::milliseconds delay, Context* context, Work&& work) {
    if (timerSource() == nullptr || delay.count() == 0) {
        QTimer::singleShot(delay, context, std::forward<Work>(work));
        return;
    }
    auto* timer = new Timer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &Timer::timeout, context, std::forward<Work>(work));
    QObject::connect(timer, &Timer::timeout, timer, &QObject::deleteLater);
    timer->start(delay);
}

template <typename Context, typename Work>
void singleShot(int delayMs, Context* context, Work&& work) {
    singleShot(std::chrono::milliseconds(delayMs), context, std::forward<Work>(work));
}

} // namespace zarvel
