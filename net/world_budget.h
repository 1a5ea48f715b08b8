#pragma once

#include "slot_table.h"

#include <QtGlobal>

#include <array>

namespace zarvel {

// What every receiver must take (the broadcasts), bounded for the whole world: a bucket of
// bytes, full at its burst and refilled at its rate per second, charged with the frame of every
// broadcast, and shared fairly among the senders whose packets caused them.
//
// Every sender that has charged it, or waited for it, lately has a share of its own: the world's
// burst and rate divided among all such senders, so that however big its packets a sender gets
// no more than the others. A sender that has been quiet for kQuietMs, and whose share has filled
// up again, gives it back to the others. A sender may start a packet when the world's bucket
// holds at least what the packet could cost (its length: what a broadcast of it would be) and the
// sender's share holds budget. That much is reserved as the packet starts, however long its
// bytes take to arrive, so that packets read side by side cannot spend the same budget; what it
// broadcasts is paid from the reservation and beyond it, and what is left is given back once the
// packet has been handled. A packet may overdraw the share, and the sender's next one waits until
// the debt is paid back. Packets that broadcast little go on while the world's budget refills for
// big ones. A broadcast whose size is known before it is sent, and may be far beyond its packet's
// length (the line that announces a user entering a room), is paid before it goes: it waits until
// the world's bucket holds all of it and the sender's share its part. Nothing is dropped: what
// waits is read or sent later. Broadcasts that no sender's packet caused (the ticks, leaves, the
// operator's) are charged to the world alone, and only down to half the burst: however much the
// world announces of its own accord, the senders keep its refill. A rate or a burst of 0 never
// limits.
class WorldBudget {
public:
    static constexpr qint64 kQuietMs = 4000;

    // Unlimited.
    WorldBudget() = default;
    WorldBudget(int bytesPerSecond, int burst, qint64 nowMs);

    // The limits from now on; what the world and its senders owe is kept.
    void setLimits(int bytesPerSecond, int burst, qint64 nowMs);

    // Milliseconds until the sender may start a packet of this length; 0 when it may now.
    qint64 waitMs(Slot sender, qint64 length, qint64 nowMs);
    // Milliseconds until the sender may broadcast this many bytes, paid before they are sent
    // (charge): the world's bucket holds them all, and the sender's share as much of them as a
    // share can hold; 0 when it may now. The sender takes part in sharing from here on.
    qint64 broadcastWaitMs(Slot sender, qint64 bytes, qint64 nowMs);
    // The sender's packet of this length starts now: its cost is reserved.
    void reserve(Slot sender, qint64 length, qint64 nowMs);
    // Charges what every receiver is about to be sent, to a sender, from its reservation first,
    // or, for sender 0, to the world alone.
    void charge(Slot sender, qint64 bytes, qint64 nowMs);
    // The sender's packet has been handled (or thrown away): what is left of its reservation is
    // given back.
    void settle(Slot sender, qint64 nowMs);
    // The sender's connection is gone; the next one in its slot starts with a full share.
    void forget(Slot sender, qint64 nowMs);

    int activeSenders() const { return active_; }

private:
    struct Share {
        double level = 0;
        bool active = false;
        qint64 seenMs = 0;   // when it last charged or waited
        double reserved = 0; // for the packet under way
    };

    bool limits() const { return burst_ > 0 && rate_ > 0; }
    void refill(qint64 nowMs);
    // The sender takes part from now on, with a full share if it did not already.
    Share& join(Slot sender, qint64 nowMs);
    void spend(Slot sender, double bytes, qint64 nowMs);
    double shareBurst(int senders) const { return burst_ / senders; }

    double burst_ = 0;
    double rate_ = 0; // per millisecond
    double level_ = 0;
    qint64 at_ = 0;
    int active_ = 0;
    std::array<Share, kSlotCount + 1> shares_{};
};

} // namespace zarvel
