#include "admission.h"
#include "read_budget.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

Limits pacing(int packetBurst, int packetRate, int byteBurst, int byteRate) {
    Limits limits;
    limits.packetBurst = packetBurst;
    limits.packetRate = packetRate;
    limits.byteBurst = byteBurst;
    limits.byteRate = byteRate;
    return limits;
}

// Reads packets of the given size as fast as the budget lets them through, without the clock
// moving, and tells how many passed.
int burstOf(ReadBudget& budget, qint64 now, int packetBytes) {
    int passed = 0;
    while (passed < 1000 && budget.mayRead(now)) {
        budget.chargePacket();
        budget.chargeBytes(packetBytes);
        ++passed;
    }
    return passed;
}

TEST(ReadBudget, BurstsThenRefillsAtItsRate) {
    struct Case {
        const char* what;
        Limits limits;
        int packetBytes;
        int burst;       // packets at once
        qint64 refillMs; // wait for the next packet after the burst
    };
    const Case cases[] = {
        {"packets run out first", pacing(40, 10, 64 * 1024, 32 * 1024), 10, 40, 100},
        // A packet may overdraw the byte bucket; the next waits until the debt is paid.
        {"bytes run out first", pacing(40, 10, 64 * 1024, 32 * 1024), 32 * 1024, 2, 1},
        {"a packet larger than the byte burst", pacing(40, 10, 1000, 1000), 3000, 1, 2001},
        {"packets off", pacing(0, 10, 100, 100), 10, 10, 1},
        {"bytes off", pacing(3, 1, 0, 0), 1 << 20, 3, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadBudget budget(c.limits, 1000);
        EXPECT_EQ(burstOf(budget, 1000, c.packetBytes), c.burst);
        EXPECT_EQ(budget.waitMs(1000), c.refillMs);
        EXPECT_FALSE(budget.mayRead(1000 + c.refillMs - 1));
        EXPECT_TRUE(budget.mayRead(1000 + c.refillMs));
    }
}

TEST(ReadBudget, RefillStopsAtTheBurstAndUnlimitedNeverWaits) {
    ReadBudget budget(pacing(5, 10, 0, 0), 0);
    EXPECT_EQ(burstOf(budget, 0, 1), 5);
    // A long silence earns back one burst, not more.
    EXPECT_EQ(burstOf(budget, 3'600'000, 1), 5);
    // A clock read that goes back earns nothing and costs nothing.
    EXPECT_EQ(burstOf(budget, 3'599'000, 1), 0);

    ReadBudget unlimited;
    EXPECT_EQ(burstOf(unlimited, 0, 1 << 20), 1000);
    EXPECT_EQ(unlimited.waitMs(0), 0);
}

TEST(AddressList, MatchesSubnetsAndMappedAddresses) {
    const AddressList exempt("127.0.0.0/8, ::1,10.1.2.3,not-an-address,fe80::/10");
    struct Case {
        const char* address;
        bool contained;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.200.3.4", true},  {"::ffff:127.0.0.1", true},
        {"::1", true},       {"10.1.2.3", true},     {"::ffff:10.1.2.3", true},
        {"10.1.2.4", false}, {"128.0.0.1", false},   {"::2", false},
        {"fe80::1", true},   {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(exempt.contains(QHostAddress(QString::fromLatin1(c.address))), c.contained);
    }
    EXPECT_FALSE(AddressList("").contains(QHostAddress::LocalHost));
    EXPECT_EQ(plainAddress(QHostAddress(QStringLiteral("::ffff:192.0.2.7"))),
              QHostAddress(QStringLiteral("192.0.2.7")));
}

TEST(LogThrottle, OneLineAnAddressAMinute) {
    LogThrottle throttle;
    EXPECT_TRUE(throttle.allow("192.0.2.1", 0));
    EXPECT_FALSE(throttle.allow("192.0.2.1", 59'999));
    EXPECT_TRUE(throttle.allow("192.0.2.2", 59'999));
    EXPECT_TRUE(throttle.allow("192.0.2.1", 60'000));
    EXPECT_FALSE(throttle.allow("192.0.2.1", 100'000));
}

TEST(LogThrottle, RemembersBoundedlyManyAddresses) {
    LogThrottle throttle;
    for (std::size_t i = 0; i < LogThrottle::kMaxAddresses; ++i) {
        EXPECT_TRUE(throttle.allow("a" + QByteArray::number(static_cast<qulonglong>(i)), 0));
    }
    // Full of fresh entries: a new address goes unlogged rather than growing the table.
    EXPECT_FALSE(throttle.allow("new", 1000));
    // Once the old ones expire they make room.
    EXPECT_TRUE(throttle.allow("new", 60'000));
    EXPECT_FALSE(throttle.allow("new", 60'001));
}

TEST(Eviction, ChoosesTheLongestIdleOnceIdleLongEnough) {
    const std::vector<IdleConnection> idle{{50, 5000}, {49, 1000}, {48, 3000}};
    EXPECT_EQ(chooseEviction(idle, 30'999, 30'000), 0); // nobody idle for 30 s yet
    EXPECT_EQ(chooseEviction(idle, 31'000, 30'000), 49);
    EXPECT_EQ(chooseEviction({{50, 5000}, {48, 3000}}, 40'000, 30'000), 48);
    EXPECT_EQ(chooseEviction({}, 100'000, 30'000), 0);
}

} // namespace
} // namespace zarvel
