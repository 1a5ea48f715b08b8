#include "figures.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstdio>

namespace zarvel::bench {

double timed(const std::function<void()>& fn) {
    const Clock::time_point start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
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

void printHeading(const QByteArray& heading) {
    std::printf("\n%s\n", heading.constData());
    std::fflush(stdout);
}

} // namespace zarvel::bench

namespace zarvel::bench {

EventThread::EventThread(const char* name)
    : context_(new QObject) {
    thread_.setObjectName(QString::fromLatin1(name));
    context_->moveToThread(&thread_);
    thread_.start();
}

EventThread::~EventThread() {
    run([this] { delete context_; });
    thread_.quit();
    thread_.wait();
}

void EventThread::run(const std::function<void()>& fn) {
    QMetaObject::invokeMethod(context_, fn, Qt::BlockingQueuedConnection);
}

} // namespace zarvel::bench
