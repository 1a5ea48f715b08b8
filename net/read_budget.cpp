/*
 * Paces one connection by crediting two buckets for elapsed time whenever a question is asked.
 * Charges only lower the levels, and the longer of the two waits decides. Both buckets share one
 * timestamp.
 */
#include "read_budget.h"

#include <algorithm>
#include <cmath>

namespace zarvel {

ReadBudget::ReadBudget(const Limits& limits, qint64 nowMs)
    : at_(nowMs) {
    packets_.burst = limits.packetBurst;
    packets_.rate = limits.packetRate / 1000.0;
    packets_.level = packets_.burst;
    bytes_.burst = limits.byteBurst;
    bytes_.rate = limits.byteRate / 1000.0;
    bytes_.level = bytes_.burst;
}

void ReadBudget::refill(qint64 nowMs) {
    const auto elapsed = static_cast<double>(std::max<qint64>(0, nowMs - at_));
    // Keeps the latest time seen, so a clock that steps back earns nothing and no span is credited
    // twice.
    at_ = std::max(at_, nowMs);
    for (Bucket* bucket : {&packets_, &bytes_}) {
        if (bucket->limits()) {
            bucket->level = std::min(bucket->burst, bucket->level + elapsed * bucket->rate);
        }
    }
}

bool ReadBudget::mayRead(qint64 nowMs) {
    return waitMs(nowMs) == 0;
}

qint64 ReadBudget::waitMs(qint64 nowMs) {
    refill(nowMs);
    double wait = 0;
    // With a level of 0.25 and 0.02 packets a millisecond, the wait is 0.75 / 0.02 = 37.5, rounded
    // up to 38.
    if (packets_.limits() && packets_.level < 1) {
        wait = std::max(wait, (1 - packets_.level) / packets_.rate);
    }
    if (bytes_.limits() && bytes_.level <= 0) {
        // Positive again by the next whole millisecond after the debt is paid.
        wait = std::max(wait, -bytes_.level / bytes_.rate + 1);
    }
    return static_cast<qint64>(std::ceil(wait));
}

} // namespace zarvel
