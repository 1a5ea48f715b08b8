#include "world_budget.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zarvel {
namespace {

// Milliseconds until a bucket at level, refilled at rate a millisecond, holds at least need
// (and more than nothing): by the next whole millisecond after it has earned it.
qint64 untilHolding(double level, double need, double rate) {
    return level > 0 && level >= need ? 0
                                      : static_cast<qint64>(std::ceil((need - level) / rate + 1));
}

} // namespace

WorldBudget::WorldBudget(int bytesPerSecond, int burst, qint64 nowMs)
    : burst_(burst)
    , rate_(bytesPerSecond / 1000.0)
    , level_(burst)
    , at_(nowMs) {}

void WorldBudget::setLimits(int bytesPerSecond, int burst, qint64 nowMs) {
    refill(nowMs);
    const bool wasLimited = limits();
    burst_ = burst;
    rate_ = bytesPerSecond / 1000.0;
    level_ = wasLimited ? std::min(level_, burst_) : burst_;
}

void WorldBudget::refill(qint64 nowMs) {
    // A clock read that goes back earns nothing; time is counted on from there.
    const auto elapsed = static_cast<double>(std::max<qint64>(0, nowMs - at_));
    at_ = nowMs;
    if (!limits()) {
        return;
    }
    level_ = std::min(burst_, level_ + elapsed * rate_);
    if (active_ == 0) {
        return;
    }
    const double cap = shareBurst(active_);
    const double earned = elapsed * rate_ / active_;
    int stillActive = 0;
    for (Share& share : shares_) {
        if (!share.active) {
            continue;
        }
        share.level = std::min(cap, share.level + earned);
        // Caught up and quiet: the share goes back to the world, and the others' grow.
        share.active = share.level < cap || nowMs - share.seenMs < kQuietMs;
        stillActive += share.active ? 1 : 0;
    }
    active_ = stillActive;
}

WorldBudget::Share& WorldBudget::join(Slot sender, qint64 nowMs) {
    Share& share = shares_[static_cast<std::size_t>(sender)];
    share.seenMs = nowMs;
    if (!share.active) {
        share.active = true;
        ++active_;
        share.level = shareBurst(active_);
    }
    return share;
}

qint64 WorldBudget::waitMs(Slot sender, qint64 length, qint64 nowMs) {
    refill(nowMs);
    if (!limits()) {
        return 0;
    }
    qint64 wait = untilHolding(level_, std::min(static_cast<double>(length), burst_), rate_);
    if (!SlotTable::isClientSlot(sender)) {
        return wait;
    }
    Share& share = shares_[static_cast<std::size_t>(sender)];
    if (wait > 0) {
        // A sender that waits for the world takes part in sharing it.
        join(sender, nowMs);
    }
    if (share.active) {
        wait = std::max(wait, untilHolding(share.level, 0, rate_ / active_));
    }
    return wait;
}

qint64 WorldBudget::broadcastWaitMs(Slot sender, qint64 bytes, qint64 nowMs) {
    refill(nowMs);
    if (!limits()) {
        return 0;
    }
    const double cost = std::min(static_cast<double>(bytes), burst_);
    const qint64 wait = untilHolding(level_, cost, rate_);
    if (!SlotTable::isClientSlot(sender)) {
        return wait;
    }
    const Share& share = join(sender, nowMs);
    return std::max(
        wait, untilHolding(share.level, std::min(cost, shareBurst(active_)), rate_ / active_));
}

void WorldBudget::spend(Slot sender, double bytes, qint64 nowMs) {
    if (SlotTable::isClientSlot(sender)) {
        level_ -= bytes;
        join(sender, nowMs).level -= bytes;
        return;
    }
    // What no sender caused takes the bucket down to half its burst and no further, so that
    // the world's own announcements, however many, never leave the senders nothing.
    level_ = std::max(std::min(level_, burst_ / 2), level_ - bytes);
}

void WorldBudget::reserve(Slot sender, qint64 length, qint64 nowMs) {
    refill(nowMs);
    if (!limits() || !SlotTable::isClientSlot(sender)) {
        return;
    }
    const double bytes = std::min(static_cast<double>(length), burst_);
    spend(sender, bytes, nowMs);
    shares_[static_cast<std::size_t>(sender)].reserved += bytes;
}

void WorldBudget::charge(Slot sender, qint64 bytes, qint64 nowMs) {
    refill(nowMs);
    if (!limits()) {
        return;
    }
    double cost = static_cast<double>(bytes);
    if (SlotTable::isClientSlot(sender)) {
        double& reserved = shares_[static_cast<std::size_t>(sender)].reserved;
        const double covered = std::min(cost, reserved);
        reserved -= covered;
        cost -= covered;
    }
    spend(sender, cost, nowMs);
}

void WorldBudget::settle(Slot sender, qint64 nowMs) {
    if (!SlotTable::isClientSlot(sender)) {
        return;
    }
    refill(nowMs);
    Share& share = shares_[static_cast<std::size_t>(sender)];
    const double left = std::exchange(share.reserved, 0.0);
    level_ = std::min(burst_, level_ + left);
    if (share.active) {
        share.level = std::min(shareBurst(active_), share.level + left);
    }
}

void WorldBudget::forget(Slot sender, qint64 nowMs) {
    if (!SlotTable::isClientSlot(sender)) {
        return;
    }
    settle(sender, nowMs);
    Share& share = shares_[static_cast<std::size_t>(sender)];
    if (share.active) {
        share.active = false;
        --active_;
    }
    share.level = 0;
}

} // namespace zarvel
