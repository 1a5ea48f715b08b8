/*
 * Tracks one connection through reading, waiting, holds and its leave, and does no input or output
 * itself. Each transition asserts permits(), so the caller must raise an event only in a state
 * that allows it. The return values tell the caller what to do next. A close by the peer queues a
 * leave, leaveDue() starts it or puts it off, and leaveDone() returns the state to closed.
 */
#include "connection_state.h"

#include <QtGlobal>

namespace zarvel {

namespace {

using Phase = ConnectionState::Phase;
using Ending = ConnectionState::Ending;
using Event = ConnectionState::Event;

// Still read, or about to be: a connection that neither is closed nor has begun its leave.
bool isRead(Phase phase) {
    return phase != Phase::Closed && phase != Phase::Leaving;
}

} // namespace

bool ConnectionState::permits(Event event) const {
    switch (event) {
    case Event::Accepted:
        return phase_ == Phase::Closed;
    case Event::DataArrived:
    case Event::PeerClosed:
        return phase_ != Phase::Closed;
    case Event::TurnOver:
    case Event::BudgetSpent:
        return phase_ == Phase::Reading && !held_;
    case Event::ReadEnded:
        return phase_ == Phase::Reading;
    case Event::BudgetRefilled:
        return awaitsWake();
    case Event::Resumed:
        return phase_ != Phase::Closed && !held_;
    case Event::LeaveDue:
        return ending_ == Ending::Queued && isRead(phase_);
    case Event::Evicted:
        return isQuiet();
    case Event::LeaveDone:
        // Closed is allowed too, since disposed() can reset the state while a leave is under way.
        return phase_ == Phase::Leaving || phase_ == Phase::Closed;
    // Permitted in every state, because the methods themselves cope: hold() ignores a closed or
    // leaving connection, and resume() returns false when there is no hold.
    case Event::Hold:
    case Event::Resume:
    case Event::Dispose:
        return true;
    }
    return false;
}

void ConnectionState::accepted() {
    Q_ASSERT(permits(Event::Accepted));
    *this = ConnectionState(Phase::Idle, false, Ending::None);
}

// True tells the caller to start reading. Data that arrives during a wait ends the wait, but a
// hold keeps it unread.
bool ConnectionState::dataArrived() {
    Q_ASSERT(permits(Event::DataArrived));
    if (held_ || phase_ == Phase::Reading || phase_ == Phase::Leaving) {
        return false;
    }
    phase_ = Phase::Reading;
    return true;
}

void ConnectionState::turnOver() {
    Q_ASSERT(permits(Event::TurnOver));
    phase_ = Phase::Waiting;
}

// Unlike Waiting, this phase does not make leaveDue() put the leave off.
void ConnectionState::budgetSpent() {
    Q_ASSERT(permits(Event::BudgetSpent));
    phase_ = Phase::Paced;
}

void ConnectionState::readEnded() {
    Q_ASSERT(permits(Event::ReadEnded));
    phase_ = Phase::Idle;
}

// Serves Waiting as well as Paced. Neither is held here, which resumed() requires.
ConnectionState::Next ConnectionState::budgetRefilled() {
    Q_ASSERT(permits(Event::BudgetRefilled));
    phase_ = Phase::Idle;
    return resumed();
}

void ConnectionState::hold() {
    Q_ASSERT(permits(Event::Hold));
    if (isRead(phase_)) {
        held_ = true;
    }
}

// Lifts the hold only; resumed() then decides between reading and leaving.
bool ConnectionState::resume() {
    Q_ASSERT(permits(Event::Resume));
    if (!held_) {
        return false;
    }
    held_ = false;
    return true;
}

ConnectionState::Next ConnectionState::resumed() {
    Q_ASSERT(permits(Event::Resumed));
    // Only a leave that was put off is queued again; one already queued needs no second request.
    if (ending_ != Ending::Waits) {
        return Next::Read;
    }
    ending_ = Ending::Queued;
    return Next::Leave;
}

// True at most once per connection, so a repeated close queues no second leave. The phase stays,
// so packets already received can still be read.
bool ConnectionState::peerClosed() {
    Q_ASSERT(permits(Event::PeerClosed));
    if (phase_ == Phase::Leaving || ending_ != Ending::None) {
        return false;
    }
    ending_ = Ending::Queued;
    return true;
}

// A close during a hold runs like this: the ending is Queued, this call turns it into Waits and
// returns false, resumed() queues it again, and the next call starts the leave.
bool ConnectionState::leaveDue() {
    Q_ASSERT(permits(Event::LeaveDue));
    if (held_ || phase_ == Phase::Waiting) {
        // A packet read just now holds the connection again, or some are left for their turn:
        // the leave comes after them.
        ending_ = Ending::Waits;
        return false;
    }
    *this = ConnectionState(Phase::Leaving, false, Ending::None);
    return true;
}

// Skips the queue: isQuiet() has ruled out a hold and a pending ending, so only the phase changes.
void ConnectionState::evicted() {
    Q_ASSERT(permits(Event::Evicted));
    phase_ = Phase::Leaving;
}

void ConnectionState::leaveDone() {
    Q_ASSERT(permits(Event::LeaveDone));
    *this = ConnectionState();
}

void ConnectionState::disposed() {
    Q_ASSERT(permits(Event::Dispose));
    *this = ConnectionState();
}

// False from the peer's close on, even while its last packets are still being read.
bool ConnectionState::isConnected() const {
    return isRead(phase_) && ending_ == Ending::None;
}

bool ConnectionState::awaitsWake() const {
    return (phase_ == Phase::Waiting || phase_ == Phase::Paced) && !held_;
}

bool ConnectionState::isQuiet() const {
    return (phase_ == Phase::Idle || phase_ == Phase::Waiting || phase_ == Phase::Paced) &&
           !held_ && ending_ == Ending::None;
}

} // namespace zarvel
