/*
 * Runs the movement, dance and talk ticks over a test world of slots, grid and outbox, and
 * compares the exact STATUS payloads that one connected observer receives. Most tests prepare a
 * slot row, call a tick function directly and then check the row, the blocked tiles and the
 * messages; the last two go through Tickers and its timers. The settled flag links the ticks:
 * movement works on rows where it is false, a dance announcement clears it, and a talk tick that
 * removes a mark sets it. A yield hook lets a test change state in the middle of a tick.
 */
#include "account_store.h"
#include "avatar_status.h"
#include "bot_link.h"
#include "bot_sayings.h"
#include "event_yield.h"
#include "fake_outbox.h"
#include "leave.h"
#include "line_log.h"
#include "test_context.h"
#include "test_rooms.h"
#include "tickers.h"
#include "timer.h"
#include "virtual_time.h"
#include "yield_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using Messages = std::vector<QByteArray>;

QByteArray prefixed(const char* status) {
    return QByteArray("STATUS \r") + status;
}

class TickerTest : public ::testing::Test, protected testing::TestWorld {
protected:
    // No test puts a walker, dancer or talker in this slot, so it only listens.
    static constexpr Slot kObserver = 50;

    TickerTest() {
        grid = testing::openRoom();
        bot.up = false;
        // The outbox drops payloads for unconnected slots, so with one listener each broadcast is
        // recorded once.
        out.connect(kObserver);
    }

    // An avatar that has just been sent a Move: pending, with a status built on its tile.
    SlotRow& walker(Slot slot, int x, int y, int goalX, int goalY, const char* tail = "") {
        SlotRow& row = slots[slot];
        row.userName = "guest";
        row.posX = static_cast<std::int16_t>(x);
        row.posY = static_cast<std::int16_t>(y);
        row.goalX = static_cast<std::int16_t>(goalX);
        row.goalY = static_cast<std::int16_t>(goalY);
        // Built from the position set above, with the tail appended unchanged: guest on 2,3 with
        // /dance/ becomes "guest 2,3,0,0,0//dance/".
        row.status = status::rebuilt(row.userName, row.posX, row.posY, 0, tail);
        row.settled = false;
        return row;
    }

    void ticks(int count) {
        for (int n = 0; n < count; ++n) {
            movementTick(slots, grid, out);
        }
    }

    Messages seen() const { return out.to(kObserver); }

    testing::YieldHook yieldHook;
};

TEST_F(TickerTest, WalksSendEveryStepAndAnnounceArrivalOffRowZero) {
    struct Case {
        const char* what;
        int x, y, goalX, goalY;
        const char* tail;
        Messages expected; // over five ticks
        bool settled;
    };
    // On row 3 the avatar already shares the goal's row, so tick one sends its status and then the
    // step to 3,3, tick two does the same for 4,3, and tick three sends the last status and
    // settles; ticks four and five are silent. On row 0 that check stays quiet, so two steps go
    // out and nothing follows. The blocked goal on the avatar's own row gives the same status
    // twice, once from the check and once because no path exists.
    const Case cases[] = {
        {"along row 0: no closing status, stays pending",
         2,
         0,
         4,
         0,
         "",
         {"STATUS \rguest 2,0,0,2,2/mv 3,0,0/", "STATUS \rguest 3,0,0,2,2/mv 4,0,0/"},
         false},
        {"along row 3: the arrival check fires before every step",
         2,
         3,
         4,
         3,
         "/carryd beer/",
         {prefixed("guest 2,3,0,0,0//carryd beer/"),
          "STATUS \rguest 2,3,0,2,2/mv 3,3,0//carryd beer/",
          prefixed("guest 3,3,0,2,2//carryd beer/"),
          "STATUS \rguest 3,3,0,2,2/mv 4,3,0//carryd beer/",
          prefixed("guest 4,3,0,2,2//carryd beer/")},
         true},
        {"to another row",
         5,
         5,
         4,
         3,
         "/dance/",
         {"STATUS \rguest 5,5,0,6,6/mv 4,5,0//dance/", "STATUS \rguest 4,5,0,0,0/mv 4,4,0//dance/",
          "STATUS \rguest 4,4,0,0,0/mv 4,3,0//dance/", prefixed("guest 4,3,0,0,0//dance/")},
         true},
        {"onto its own tile", 7, 4, 7, 4, "", {prefixed("guest 7,4,0,0,0/")}, true},
        {"onto its own tile on row 0", 7, 0, 7, 0, "", {}, false},
        {"blocked goal on its own row",
         2,
         3,
         6,
         3,
         "",
         {prefixed("guest 2,3,0,0,0/"), prefixed("guest 2,3,0,0,0/")},
         true},
        {"walled-in goal", 2, 3, 40, 40, "", {prefixed("guest 2,3,0,0,0/")}, true},
        {"goal outside the room", 2, 3, 500, -7, "", {prefixed("guest 2,3,0,0,0/")}, true},
        {"goal on y = 100", 2, 3, 2, 100, "", {prefixed("guest 2,3,0,0,0/")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A walk leaves the avatar's last tile blocked, so each case needs a fresh room.
        grid = testing::openRoom();
        grid.freeAt(6, 3) = false;
        testing::wallIn(grid, 40, 40);
        out.clear();
        SlotRow& row = walker(7, c.x, c.y, c.goalX, c.goalY, c.tail);
        ticks(5);
        EXPECT_EQ(seen(), c.expected);
        EXPECT_EQ(row.settled, c.settled);
        row.settled = true;
    }
}

TEST_F(TickerTest, AStepMovesTheBlockedTileAndTheStoredStatus) {
    SlotRow& row = walker(3, 2, 0, 10, 5);
    ticks(1);
    EXPECT_EQ(row.posX, 3);
    EXPECT_EQ(row.posY, 0);
    EXPECT_EQ(row.direction, 2);
    // The /mv part exists only in the message; the stored status already names the new tile and
    // direction.
    EXPECT_EQ(row.status, "guest 3,0,0,2,2/");
    EXPECT_FALSE(grid.freeAt(3, 0));
    EXPECT_TRUE(grid.freeAt(2, 0));
    EXPECT_EQ(row.steppedX, 3);
    EXPECT_EQ(row.steppedY, 0);
    // An avatar behind it routes round the tile it holds.
    SlotRow& second = walker(2, 2, 0, 4, 0);
    ticks(1);
    // The straight way to 4,0 leads over 3,0, which still counts as held when this avatar moves,
    // so it steps down to 2,1 instead.
    EXPECT_EQ(second.posX, 2);
    EXPECT_EQ(second.posY, 1);
}

TEST_F(TickerTest, TicksYieldAfterEveryStepAndEverySlot) {
    // Start and goal lie on row 0, where no arrival status is sent; on another row that extra
    // broadcast would add yields to the count.
    walker(3, 2, 0, 10, 0);
    int yields = 0;
    yieldHook.onYield = [&] {
        ++yields;
    };
    ticks(1);
    // With a single slot connected, fifty yields for one broadcast mean that it yields for every
    // slot, not for every delivery.
    EXPECT_EQ(yields, 50 + 50 + 1); // the step broadcast, every slot, the step
}

TEST_F(TickerTest, LeaveWhileWalkingStopsTheAvatarAndFreesItsTile) {
    SlotRow& row = walker(3, 2, 0, 10, 0);
    ticks(2);
    ASSERT_FALSE(grid.freeAt(4, 0));
    leaveSlot(ctx, 3);
    // Drops the two steps and whatever leaving sent, so that the check below sees the later ticks
    // alone.
    out.clear();
    ticks(3);
    EXPECT_EQ(seen(), Messages{});
    EXPECT_EQ(row.posX, 4);
    EXPECT_TRUE(grid.freeAt(4, 0));
}

TEST_F(TickerTest, LeaveDuringTheStepMessageLeavesNoWalkerBehind) {
    SlotRow& row = walker(3, 2, 0, 10, 0);
    yieldHook.onYield = [&] {
        // The leave happens once, at the first yield after the /mv message is recorded: leaving
        // changes userName, which keeps later yields, including those inside leaveSlot, from
        // leaving again.
        if (row.userName == "guest" && !out.sent.empty() &&
            out.sent.back().payload.contains("/mv ")) {
            leaveSlot(ctx, 3);
        }
    };
    ticks(1);
    // The tick must look at the row again after its broadcast. Finishing the step from what it
    // knew before would put the departed avatar on 3,0 and block that tile for good.
    EXPECT_EQ(row.posX, 2);
    EXPECT_EQ(row.status, "guest 250,250,0,1,1/");
    EXPECT_TRUE(row.settled);
    EXPECT_TRUE(grid.freeAt(2, 0));
    EXPECT_TRUE(grid.freeAt(3, 0));
    out.clear();
    ticks(2);
    EXPECT_EQ(seen(), Messages{});
}

TEST_F(TickerTest, MarkAddedWhileTheStepGoesOutIsKept) {
    SlotRow& row = walker(3, 2, 0, 10, 0, "/dance/");
    bool given = false;
    yieldHook.onYield = [&] {
        // The mark is added only after the message was recorded, and given stops a second one once
        // appendMark succeeds.
        if (!given && !out.sent.empty()) {
            given = status::appendMark(row.status, status::kBeerMark);
        }
    };
    ticks(1);
    EXPECT_EQ(seen().front(), "STATUS \rguest 2,0,0,2,2/mv 3,0,0//dance/");
    // The new status must take its tail from the row after the broadcast; a tail copied beforehand
    // would lose the beer.
    EXPECT_EQ(row.status, "guest 3,0,0,2,2//dance//carryd beer/");
}

TEST_F(TickerTest, DanceTickLooksAtTheTailOnly) {
    struct Case {
        const char* name;
        const char* status;
        bool announced;
    };
    // The name dancer contains the word dance but carries no mark, so it stays silent, even when
    // the slot's userName is already empty.
    const Case cases[] = {
        {"guest", "guest 1,1,0,0,0//dance/", true},
        {"guest", "guest 1,1,0,0,0//carryd beer//dance/", true},
        {"dancer", "dancer 1,1,0,0,0/", false},
        {"", "dancer 250,250,0,1,1/", false},
        {"guest", "guest 1,1,0,0,0//", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        out.clear();
        slots[9].userName = c.name;
        slots[9].status = c.status;
        slots[9].settled = true;
        danceTick(slots, out);
        EXPECT_EQ(seen(), c.announced ? Messages{prefixed(c.status)} : Messages{});
        // An announcement leaves the row pending, so the movement tick looks at it again.
        EXPECT_EQ(slots[9].settled, !c.announced);
    }
}

TEST_F(TickerTest, TalkTickTakesTheTalkMarksOffAndSettles) {
    struct Case {
        const char* status;
        const char* after; // nullptr: not touched
    };
    // Every /talk/ is cut out and other marks stay. A status that is nothing but the mark becomes
    // empty and is still broadcast, as the bare STATUS prefix.
    const Case cases[] = {
        {"guest 4,4,0,2,2//talk//talk/", "guest 4,4,0,2,2/"},
        {"/talk/", ""},
        {"guest 4,4,0,2,2//talk//carryd beer/", "guest 4,4,0,2,2//carryd beer/"},
        {"talker 1,1,0,0,0/", nullptr},
        {"guest 1,1,0,0,0//dance/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        out.clear();
        slots[9].status = c.status;
        slots[9].settled = false;
        talkTick(slots, out);
        EXPECT_EQ(slots[9].status, c.after ? c.after : c.status);
        EXPECT_EQ(seen(), c.after ? Messages{prefixed(c.after)} : Messages{});
        EXPECT_EQ(slots[9].settled, c.after != nullptr);
    }
}

TEST_F(TickerTest, ChatWhileWalkingStopsTheWalk) {
    SlotRow& row = walker(3, 2, 0, 10, 0);
    ticks(1);
    status::appendMark(row.status, status::kTalkMark);
    // Taking the mark off settles the row, so the avatar stays on 3,0 although its goal is 10,0.
    talkTick(slots, out);
    out.clear();
    ticks(2);
    EXPECT_EQ(seen(), Messages{});
    EXPECT_EQ(row.posX, 3);
}

TEST_F(TickerTest, TimersRunAtTheirIntervals) {
    // Declared before the tickers so that their timers start on virtual time and are destroyed
    // before it.
    testing::VirtualTime time;
    Tickers tickers(slots, grid, out);
    EXPECT_EQ(tickers.moveTimer().objectName(), QStringLiteral("timermove"));
    EXPECT_EQ(tickers.moveTimer().interval(), 450);
    EXPECT_EQ(tickers.danceTimer().objectName(), QStringLiteral("tmr_dance"));
    EXPECT_EQ(tickers.danceTimer().interval(), 450);
    EXPECT_EQ(tickers.talkTimer().objectName(), QStringLiteral("tmr_talk"));
    EXPECT_EQ(tickers.talkTimer().interval(), 1000);
    EXPECT_TRUE(tickers.moveTimer().isActive());
    EXPECT_TRUE(tickers.danceTimer().isActive());
    EXPECT_TRUE(tickers.talkTimer().isActive());

    // On the clock: a walker takes a step at each movement tick, a dancer is announced at each
    // dance tick, and a talker's mark goes at the first talk tick, a second after the start.
    SlotRow& runner = walker(8, 1, 2, 9, 2);
    slots[9].userName = "guest";
    slots[9].status = "guest 1,1,0,0,0//dance/";
    slots[10].userName = "guest";
    slots[10].status = "guest 1,1,0,0,0//talk/";
    const auto dances = [&] {
        const Messages all = seen();
        // Compares whole payloads, since the runner's statuses land in the same outbox, which is
        // not cleared between steps; the count is therefore cumulative.
        return std::count(all.begin(), all.end(), prefixed("guest 1,1,0,0,0//dance/"));
    };
    // Ticks at 450 and 900 ms take the runner from 1 to 3 by 999. By 4500 ten ticks have passed,
    // but eight steps reach the goal at 9, while the dancer is announced all ten times.
    const struct {
        qint64 at; // ms from the start
        int x;
        long dances;
        bool talking;
    } steps[] = {{449, 1, 0, true},
                 {450, 2, 1, true},
                 {999, 3, 2, true},
                 {1000, 3, 2, false},
                 {4500, 9, 10, false}};
    const qint64 start = time.now();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        time.advanceTo(start + step.at);
        EXPECT_EQ(runner.posX, step.x);
        EXPECT_EQ(dances(), step.dances);
        EXPECT_EQ(status::tailContains(slots[10].status, "talk"), step.talking);
    }
}

// A timer that comes due again while its tick is still inside a yield does not start a second
// tick there: ticks of one timer never nest, while another timer's tick may run.
TEST_F(TickerTest, ATickNeverBeginsInsideAYieldOfTheSameTimersTick) {
    Tickers tickers(slots, grid, out);
    int ticksDone = 0;
    tickers.setMovementTickWatcher([&](qint64 /*micros*/) { ++ticksDone; });
    slots[9].userName = "guest"; // a dancer, whose tick broadcasts and so yields
    slots[9].status = "guest 1,1,0,0,0//dance/";
    int deepest = 0;
    int yields = 0;
    yieldHook.onYield = [&] {
        deepest = std::max(deepest, yieldDepth());
        // Counting before the calls keeps the dance tick's own yields, which enter this hook
        // again, from raising the timers once more.
        if (++yields == 1) {
            QMetaObject::invokeMethod(&tickers.moveTimer(), "timeout");
            QMetaObject::invokeMethod(&tickers.danceTimer(), "timeout");
        }
    };
    // Raised by name on the same thread, the timeout runs the whole tick before this call returns.
    QMetaObject::invokeMethod(&tickers.moveTimer(), "timeout");
    EXPECT_EQ(ticksDone, 1);
    EXPECT_EQ(deepest, 2); // the dance tick's broadcast, inside the movement tick's yield
    QMetaObject::invokeMethod(&tickers.moveTimer(), "timeout");
    EXPECT_EQ(ticksDone, 2); // once it has returned, the next tick runs
}

} // namespace
} // namespace zarvel
