#pragma once

#include "settings.h"

#include <QtGlobal>

namespace zarvel {

// How much one connection may send: a bucket of packets and one of bytes, each full at its
// burst and refilled at its rate per second. The connection is read only while both hold
// budget; a packet may take the byte bucket below zero, and the next one then waits until it
// is paid back. A bucket whose burst or rate is 0 never limits.
class ReadBudget {
public:
    // Unlimited.
    ReadBudget() = default;
    ReadBudget(const Limits& limits, qint64 nowMs);

    // Whether the next packet may be read.
    bool mayRead(qint64 nowMs);
    // Milliseconds until mayRead holds; 0 when it holds now.
    qint64 waitMs(qint64 nowMs);

    void chargePacket() { packets_.level -= 1; }
    void chargeBytes(qint64 bytes) { bytes_.level -= static_cast<double>(bytes); }

private:
    struct Bucket {
        double burst = 0;
        double rate = 0; // per millisecond
        double level = 0;
        bool limits() const { return burst > 0 && rate > 0; }
    };

    void refill(qint64 nowMs);

    Bucket packets_;
    Bucket bytes_;
    qint64 at_ = 0;
};

} // namespace zarvel
