#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <vector>

namespace zarvel::bench {

using Clock = std::chrono::steady_clock;

// How long fn takes, in seconds.
double timed(const std::function<void()>& fn);

// CPU time of the calling thread, in seconds. Waiting for a core does not move it, so on a
// loaded machine it says what the work itself costs, which the wall clock does not.
double threadSeconds();

// How much CPU time of the calling thread fn takes, in seconds.
double threadTimed(const std::function<void()>& fn);

double median(std::vector<double> values);

// The median of the rounds' values, with the lowest and the highest of them.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};
Spread spreadOf(const std::vector<double>& values);

// Runs the event loop until done() holds or the time runs out.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// One line of the figures table: what, the figure with its unit, and an optional note (the
// goal, or the reference it is set against).
void printFigure(const char* what, double value, const char* unit, const QByteArray& note = {});
// The same for a median, its spread over the rounds put before the note.
void printFigure(const char* what, const Spread& spread, const char* unit,
                 const QByteArray& note = {});
void printHeading(const QByteArray& heading);

struct Options {
    int rounds = 15; // rounds of each measurement; the median is reported
    bool quick = false;
};

} // namespace zarvel::bench

#include <QObject>
#include <QThread>

namespace zarvel::bench {

// A thread with an event loop of its own. A yield there processes only the events of the
// sockets created there, so that two measurements do not poll each other's sockets.
class EventThread {
public:
    explicit EventThread(const char* name);
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;
    ~EventThread();

    // Runs fn on the thread and waits for it.
    void run(const std::function<void()>& fn);

private:
    QThread thread_;
    QObject* context_;
};

} // namespace zarvel::bench
