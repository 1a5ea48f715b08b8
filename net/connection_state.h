#pragma once

#include <cstdint>

namespace zarvel {

// A connection's life as the connection layer sees it: what it is doing with its input (its
// phase), whether a handler holds its reading, and how far its end has come. It changes only
// through the events below, one function each; each checks in debug builds that its event can
// happen in the state it finds (permits), and tells the caller what to do next where that
// depends on the state. The connection layer does the work; this type only decides.
class ConnectionState {
public:
    enum class Phase : std::uint8_t {
        Closed,  // no connection: none was accepted, or its transport has been dropped
        Idle,    // connected, nothing left unread: read as soon as data arrives
        Reading, // a read is under way: its packets are handled, and their handlers may yield
        Waiting, // data is left unread while the others get their turn: the wake timer comes back
        Paced,   // data is left unread until its budget, or its share of the world's, has refilled
        Leaving, // its leave is running
    };

    // Independent of the phase: how far the end of a connection that is still read has come.
    enum class Ending : std::uint8_t {
        None,   // the connection goes on
        Queued, // the peer has gone, or the server cut it off: the leave is queued or under way
        Waits,  // the leave waits until what is left has been read, or until a resume
    };

    // What the connection layer does on a visit (the wake timer's, or the one after a resume).
    enum class Next : std::uint8_t { Read, Leave };

    enum class Event : std::uint8_t {
        Accepted,
        DataArrived,
        TurnOver,
        BudgetSpent,
        ReadEnded,
        BudgetRefilled,
        Hold,
        Resume,
        Resumed,
        PeerClosed,
        LeaveDue,
        Evicted,
        LeaveDone,
        Dispose,
    };

    ConnectionState() = default;
    ConnectionState(Phase phase, bool held, Ending ending)
        : phase_(phase)
        , held_(held)
        , ending_(ending) {}

    // Whether the event can happen in this state.
    bool permits(Event event) const;

    // A transport was accepted into the slot.
    void accepted();
    // Data arrived, or the connection is to be read again: true when a read starts now.
    bool dataArrived();
    // The read stops with data left, until the wake timer comes back ...
    void turnOver();
    // ... or until its budget, or its share of the world's budget, has refilled.
    void budgetSpent();
    // The read stops because nothing is left to read, or because a handler held the reading.
    void readEnded();
    // The wake timer comes back to a waiting or paced connection: the leave that waited runs
    // now, or the connection is read.
    Next budgetRefilled();
    // A handler holds the reading until it resumes it.
    void hold();
    // True when reading was held and a visit is now due (Resumed).
    bool resume();
    // The visit after a resume: the leave that waited for it, or a read.
    Next resumed();
    // The transport closed or was cut off: true when the leave is to be queued now.
    bool peerClosed();
    // The leave's turn, after what arrived before the close has been read as far as it can be:
    // true when the leave runs now. What a paced connection sent beyond its budget is dropped:
    // there is nobody left to slow down, and waiting for it would hold the slot for as long as
    // the backlog lasts.
    bool leaveDue();
    // The connection is closed, without a yield, to make room for a newcomer; its leave runs.
    void evicted();
    // The leave has run.
    void leaveDone();
    // The transport is dropped: Stop, a close by a handler, the end of a leave.
    void disposed();

    Phase phase() const { return phase_; }
    bool held() const { return held_; }
    Ending ending() const { return ending_; }

    // Connected and not ending: what is sent reaches the peer.
    bool isConnected() const;
    // Left with data unread for the wake timer.
    bool awaitsWake() const;
    // Doing nothing at all: neither read, nor held, nor ending. Only such a connection may be
    // closed for a newcomer.
    bool isQuiet() const;

    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;

private:
    Phase phase_ = Phase::Closed;
    bool held_ = false;
    Ending ending_ = Ending::None;
};

} // namespace zarvel
