/*
 * Times work by the wall clock and by the thread's CPU clock, reduces the rounds to medians and
 * spreads, and prints them as table lines, flushed at once. EventThread gives a measurement its
 * own event loop, and pumpUntil() runs the loop of whichever thread calls it.
 */
#include "figures.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zarvel::bench {

double timed(const std::function<void()>& fn) {
    const Clock::time_point start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double threadTimed(const std::function<void()>& fn) {
    const double start = threadSeconds();
    fn();
    return threadSeconds() - start;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2 and
    // so 3.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

Spread spreadOf(const std::vector<double>& values) {
    if (values.empty()) {
        return {};
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {median(values), *low, *high};
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    // done() is asked again after it has held, and once more after the deadline, so it must stay
    // true once true. A million passes end the wait too.
    for (int round = 0; round < 1000000 && !done(); ++round) {
        if (deadline.hasExpired()) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

void printFigure(const char* what, double value, const char* unit, const QByteArray& note) {
    std::printf("  %-52s %10.1f %-4s %s\n", what, value, unit, note.constData());
    std::fflush(stdout);
}

void printFigure(const char* what, const Spread& spread, const char* unit, const QByteArray& note) {
    const QByteArray rounds = "rounds " + QByteArray::number(spread.low, 'f', 1) + "-" +
                              QByteArray::number(spread.high, 'f', 1);
    printFigure(what, spread.median, unit, note.isEmpty() ? rounds : rounds + "; " + note);
}

void printHeading(const QByteArray& heading) {
    std::printf("\n%s\n", heading.constData());
    std::fflush(stdout);
}

} // namespace zarvel::bench

namespace zarvel::bench {

EventThread::EventThread(const char* name)
    : context_(new QObject) {
    thread_.setObjectName(QString::fromLatin1(name));
    // Moved before the start, so that whatever is queued to context_ runs on thread_.
    context_->moveToThread(&thread_);
    thread_.start();
}

EventThread::~EventThread() {
    // A QObject is deleted on its own thread, so this has to come before the loop quits.
    run([this] { delete context_; });
    thread_.quit();
    thread_.wait();
}

void EventThread::run(const std::function<void()>& fn) {
    // Blocks until fn returns, so fn may capture the caller's locals; a call from thread_ itself
    // would deadlock.
    QMetaObject::invokeMethod(context_, fn, Qt::BlockingQueuedConnection);
}

} // namespace zarvel::bench
