#include "admission.h"
#include "read_budget.h"
#include "world_budget.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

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

constexpr qint64 kKiB = 1024;

// Senders that always have a packet of their size ready, each sent as soon as the world's budget
// lets it, every millisecond for durationMs, visited one further on each millisecond as the
// connections' wake does. The bytes each got through.
std::vector<qint64> shareOut(WorldBudget& world, const std::vector<qint64>& packetSizes,
                             qint64 durationMs, qint64 startMs = 0) {
    std::vector<qint64> sent(packetSizes.size(), 0);
    const auto senders = static_cast<int>(packetSizes.size());
    for (qint64 now = startMs; now < startMs + durationMs; ++now) {
        for (int i = 0; i < senders; ++i) {
            const auto index = static_cast<std::size_t>((now + i) % senders);
            const auto slot = static_cast<Slot>(index + 1);
            if (world.waitMs(slot, packetSizes[index], now) == 0) {
                world.charge(slot, packetSizes[index], now);
                sent[index] += packetSizes[index];
            }
        }
    }
    return sent;
}

TEST(WorldBudget, BurstsThenRefillsAtItsRateAndZeroNeverLimits) {
    constexpr qint64 kChat = 32 * kKiB;
    WorldBudget world(64 * 1024, 256 * 1024, 0);
    int chats = 0;
    while (chats < 100 && world.waitMs(1, kChat, 0) == 0) {
        world.charge(1, kChat, 0);
        ++chats;
    }
    EXPECT_EQ(chats, 8);
    // The next big packet waits until the world has earned what it could cost, while a small
    // one, of another sender, goes as soon as the world holds its length.
    EXPECT_NEAR(world.waitMs(1, kChat, 0), 501, 1);
    EXPECT_GT(world.waitMs(2, 10, 0), 0);
    EXPECT_EQ(world.waitMs(2, 10, 16), 0);
    EXPECT_GT(world.waitMs(1, kChat, 499), 0);
    EXPECT_EQ(world.waitMs(2, kChat, 502), 0);
    // What no sender caused is owed by the world, down to half its burst and no further.
    WorldBudget announcing(64 * 1024, 256 * 1024, 0);
    announcing.charge(0, 200 * kKiB, 0);
    EXPECT_GT(announcing.waitMs(3, 200 * kKiB, 0), 900);
    EXPECT_EQ(announcing.waitMs(3, kChat, 0), 0);
    world.charge(0, 64 * kKiB, 502);
    EXPECT_EQ(world.waitMs(3, 10, 502), 0);
    // A packet longer than the burst waits only for a full bucket.
    WorldBudget small(1000, 1000, 0);
    EXPECT_EQ(small.waitMs(1, 32767, 0), 0);

    for (const auto& [rate, burst] : {std::pair{0, 1024}, std::pair{1024, 0}}) {
        WorldBudget off(rate, burst, 0);
        off.charge(1, qint64{1} << 30, 0);
        EXPECT_EQ(off.waitMs(1, kChat, 0), 0);
    }
    // Unlimited until given limits; new limits keep what is owed.
    WorldBudget later;
    EXPECT_EQ(later.waitMs(1, kChat, 0), 0);
    later.setLimits(1000, 1000, 0);
    later.charge(1, 3000, 0);
    later.setLimits(1000, 500, 0);
    EXPECT_EQ(later.waitMs(1, 0, 0), 2001);
}

// A packet's cost is held back from the moment it starts, so that packets whose bytes arrive
// side by side cannot spend the same budget; what it does not broadcast is given back.
TEST(WorldBudget, APacketReservesItsCostWhileItIsRead) {
    constexpr qint64 kChat = 32 * kKiB;
    WorldBudget world(64 * 1024, 64 * 1024, 0);
    ASSERT_EQ(world.waitMs(1, kChat, 0), 0);
    world.reserve(1, kChat, 0);
    ASSERT_EQ(world.waitMs(2, kChat, 0), 0);
    world.reserve(2, kChat, 0);
    EXPECT_GT(world.waitMs(3, kChat, 0), 400); // both reservations count before either is sent
    // The broadcasts are paid from the reservations, the bytes beyond them on top.
    world.charge(1, kChat, 0);
    world.charge(2, kChat + 100, 0);
    world.settle(1, 0);
    world.settle(2, 0);
    EXPECT_NEAR(world.waitMs(3, 1, 0), 3, 1);
    // A packet that broadcasts nothing, or nothing like its length, costs that much and no more.
    WorldBudget quiet(64 * 1024, 64 * 1024, 0);
    quiet.reserve(1, kChat, 0);
    quiet.charge(1, 100, 0);
    quiet.settle(1, 0);
    quiet.reserve(2, 6, 0);
    quiet.settle(2, 0);
    EXPECT_EQ(quiet.waitMs(3, 64 * kKiB - 100, 0), 0);
    EXPECT_GT(quiet.waitMs(3, 64 * kKiB - 99, 0), 0);
}

// However their packets are sized and however many they are, senders that all want more than
// the world can carry get the same share of it, and together no more than the world's budget.
TEST(WorldBudget, SendersShareTheWorldFairly) {
    struct Case {
        const char* what;
        std::vector<qint64> packetSizes;
    };
    const Case cases[] = {
        {"a big sender and a small one", {32 * kKiB, 512}},
        {"three sizes", {32 * kKiB, 4096, 100}},
        {"38 senders of big chats", std::vector<qint64>(38, 32 * kKiB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorldBudget world(64 * 1024, 256 * 1024, 0);
        // Past the first burst, for a minute.
        shareOut(world, c.packetSizes, 10'000);
        const std::vector<qint64> sent = shareOut(world, c.packetSizes, 60'000, 10'000);
        const qint64 total = std::accumulate(sent.begin(), sent.end(), qint64{0});
        EXPECT_LE(total, 64 * kKiB * 60 + 32 * kKiB);
        EXPECT_GE(total, 64 * kKiB * 58);
        const double fair = static_cast<double>(total) / static_cast<double>(sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_NEAR(static_cast<double>(sent[i]), fair, 0.1 * fair + 32 * kKiB)
                << "sender " << i;
        }
    }
}

// The world's own announcements (the ticks of dancers who send nothing more, say) may take more
// than its rate; the senders still get the world's refill, never a frozen world.
TEST(WorldBudget, TheWorldsOwnAnnouncementsNeverLeaveTheSendersNothing) {
    WorldBudget world(64 * 1024, 256 * 1024, 0);
    std::vector<qint64> sent(2, 0);
    for (qint64 from = 0; from < 60'000; from += 450) {
        world.charge(0, 32 * kKiB, from); // two ticks' worth: about 71 KiB a second
        const std::vector<qint64> got = shareOut(world, {4096, 100}, 450, from);
        sent[0] += got[0];
        sent[1] += got[1];
    }
    EXPECT_GE(sent[0] + sent[1], 64 * kKiB * 50);
    EXPECT_GT(sent[1], 0);
}

// A sender that has been quiet long enough gives its share back, and one that leaves at once:
// the other then has the whole world.
TEST(WorldBudget, AQuietOrGoneSenderGivesItsShareBack) {
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "gone" : "quiet");
        WorldBudget world(64 * 1024, 256 * 1024, 0);
        shareOut(world, {32 * kKiB, 32 * kKiB}, 10'000);
        EXPECT_EQ(world.activeSenders(), 2);
        if (leaves) {
            world.forget(2, 10'000);
        }
        // Sender 1 alone from here on: within a few seconds it has the world to itself.
        const std::vector<qint64> alone = shareOut(world, {32 * kKiB}, 30'000, 10'000);
        EXPECT_EQ(world.activeSenders(), 1);
        EXPECT_GE(alone[0], 64 * kKiB * 25);
    }
}

// A broadcast known before it is sent (a user's USERS line, far longer than the LOGIN that caused
// it) is paid ahead: it waits until the world holds the whole of it, however short its packet,
// and senders that repeat such broadcasts share the world as senders of big packets do.
TEST(WorldBudget, ABroadcastPaidAheadWaitsUntilTheWorldHoldsAllOfIt) {
    constexpr qint64 kLine = 32'700;
    WorldBudget world(64 * 1024, 256 * 1024, 0);
    int paid = 0;
    for (Slot sender = 1; sender <= 20 && world.broadcastWaitMs(sender, kLine, 0) == 0; ++sender) {
        world.charge(sender, kLine, 0);
        ++paid;
    }
    EXPECT_EQ(paid, 8);
    // 544 bytes are left: the next line waits until the world has earned the rest, a short one
    // goes at once; what the world's own work would broadcast waits the same.
    EXPECT_EQ(world.broadcastWaitMs(9, kLine, 0), 492);
    EXPECT_EQ(world.broadcastWaitMs(0, kLine, 0), 492);
    EXPECT_EQ(world.broadcastWaitMs(10, 500, 0), 0);
    EXPECT_EQ(world.broadcastWaitMs(9, kLine, 492), 0);
    // A line longer than the burst waits for a full bucket; without limits nothing waits.
    WorldBudget small(1000, 1000, 0);
    EXPECT_EQ(small.broadcastWaitMs(1, kLine, 0), 0);
    WorldBudget off;
    EXPECT_EQ(off.broadcastWaitMs(1, kLine, 0), 0);

    // Five senders that pay ahead for line after line, each as soon as it may, for a minute past
    // the first burst: the world's rate between them, evenly.
    WorldBudget shared(64 * 1024, 256 * 1024, 0);
    std::vector<qint64> sent(5, 0);
    for (qint64 now = 0; now < 70'000; ++now) {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto index = static_cast<std::size_t>(now + static_cast<qint64>(i)) % sent.size();
            const auto slot = static_cast<Slot>(index + 1);
            if (shared.broadcastWaitMs(slot, kLine, now) == 0) {
                shared.charge(slot, kLine, now);
                sent[index] += now >= 10'000 ? kLine : 0;
            }
        }
    }
    const qint64 total = std::accumulate(sent.begin(), sent.end(), qint64{0});
    EXPECT_LE(total, 64 * kKiB * 60 + kLine);
    EXPECT_GE(total, 64 * kKiB * 58);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(sent[i]), static_cast<double>(total) / 5, 2.0 * kLine)
            << "sender " << i;
    }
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

// Past the login deadline a connection may be closed however busy it is, the one connected
// longest first; an idle one still goes before it.
TEST(Eviction, TakesOneThatDidNotLogInByTheDeadlineWhenNoneIsIdle) {
    const std::vector<IdleConnection> busy{
        {50, 119'000, 0}, {49, 119'500, 500}, {48, 119'000, 2000}};
    EXPECT_EQ(chooseEviction(busy, 120'000, 30'000, 120'000), 50);
    EXPECT_EQ(chooseEviction(busy, 119'999, 30'000, 120'000), 0);
    EXPECT_EQ(chooseEviction(busy, 120'000, 30'000, 0), 0); // no deadline
    std::vector<IdleConnection> withIdle = busy;
    withIdle.push_back({47, 80'000, 100'000});
    EXPECT_EQ(chooseEviction(withIdle, 120'000, 30'000, 120'000), 47);
}

} // namespace
} // namespace zarvel
