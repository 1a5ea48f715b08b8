#pragma once

#include "event_yield.h"
#include "path_finder.h"
#include "room_grid.h"
#include "slot_table.h"

#include <QObject>

#include <functional>

namespace zarvel {

class Outbox;
class Timer;

// One movement tick: every pending avatar takes one step towards its goal, or is announced and
// settled when it has arrived or cannot go on. Yields after every step and every slot.
void movementTick(SlotTable& slots, RoomGrid& grid, Outbox& out);
// The same with another route finder, so that finders can be compared tick for tick.
void movementTick(SlotTable& slots, RoomGrid& grid, Outbox& out, StepFinder finder);
// One dance tick: avatars with a dance mark in their status tail are announced again.
void danceTick(SlotTable& slots, Outbox& out);
// One talk tick: avatars with a talk mark in their status tail lose it and settle.
void talkTick(SlotTable& slots, Outbox& out);

// The three timers that run from program start to its end, whether the server is started or
// not. A tick never begins while the previous tick of the same timer is still running.
class Tickers : public QObject {
    Q_OBJECT
public:
    static constexpr int kMoveInterval = 450;
    static constexpr int kDanceInterval = 450;
    static constexpr int kTalkInterval = 1000;

    Tickers(SlotTable& slots, RoomGrid& grid, Outbox& out, QObject* parent = nullptr);

    // Told the duration of every movement tick, in microseconds, yields included.
    void setMovementTickWatcher(std::function<void(qint64 micros)> watcher) {
        movementTickWatcher_ = std::move(watcher);
    }

    Timer& moveTimer() { return *moveTimer_; }
    Timer& danceTimer() { return *danceTimer_; }
    Timer& talkTimer() { return *talkTimer_; }

private:
    SlotTable& slots_;
    RoomGrid& grid_;
    Outbox& out_;
    Timer* moveTimer_;
    Timer* danceTimer_;
    Timer* talkTimer_;
    std::function<void(qint64 micros)> movementTickWatcher_;
    // A tick never begins while the previous tick of the same timer is inside a yield.
    OnceAtATime moving_;
    OnceAtATime dancing_;
    OnceAtATime talking_;
};

} // namespace zarvel
