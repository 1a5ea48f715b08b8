/*
 * Passes Move payloads straight to handleMove and checks which goal the slot ends up with. Each
 * row starts from the same known goal, so a coordinate that is refused shows as unchanged while
 * the other may still be taken.
 */
#include "account_store.h"
#include "avatar_handlers.h"
#include "bot_sayings.h"
#include "fake_outbox.h"
#include "line_log.h"
#include "password_work.h"
#include "room_grid.h"
#include "test_context.h"

#include <gtest/gtest.h>

#include <memory>

namespace zarvel {
namespace {

// Goals are numbers with an optional "-" and an optional "." fraction, rounded down; a field
// that is missing, not such a number or out of the 16-bit range keeps its coordinate.
TEST(Move, ReadsEachGoalCoordinateOnItsOwn) {
    struct Case {
        QByteArray payload;
        int goalX, goalY;
    };
    // These differ from each other and from every goal in the payloads, so a kept coordinate
    // cannot be mistaken for one that was read.
    constexpr int kX = 33;
    constexpr int kY = 44;
    // The range is checked after rounding down: 32767.9 becomes 32767 and is taken, while -32768.5
    // becomes -32769 and is refused. A fraction needs digits on both sides of the point, so "5."
    // and ".5" are refused, as is a number with anything after it, such as "1\r". A third field is
    // ignored.
    const Case cases[] = {
        {"Move 10 20", 10, 20},
        {"Move 9.75 2", 9, 2},
        {"Move 9.705134 2", 9, 2},
        {"Move -0.5 3", -1, 3},
        {"Move -2.0 -0", -2, 0},
        {"Move 0007 -12", 7, -12},
        {"Move 32767.9 -32768", 32767, -32768},
        {"Move -32768.5 32768", kX, kY},
        {"Move 40000 5", kX, 5},
        {"Move 99999999999999999999 5", kX, 5},
        {"Move 7", 7, kY},
        {"Move", kX, kY},
        {"Move abc 7", kX, 7},
        {"Move  7", kX, 7}, // field 1 is empty
        {"Move 1e3 +5", kX, kY},
        {"Move 5. .5", kX, kY},
        {"Move 9,75 - ", kX, kY},
        {"Move 0x10 5x", kX, kY},
        {"Move 1\r 2\n", kX, kY},
        {"Move 10 20 30", 10, 20},
    };
    SlotTable slots;
    auto grid = std::make_unique<RoomGrid>();
    testing::FakeOutbox out;
    out.connect(1);
    LineLog operatorLog;
    LineLog packetLog;
    AccountStore accounts(QStringLiteral("."), slots);
    BotSayings sayings([] { return QString(); });
    testing::DownBot bot;
    InlinePasswordWork passwordWork;
    Context ctx{slots, *grid, out, operatorLog, packetLog, accounts, sayings, bot, passwordWork};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.constData());
        slots[1].goalX = kX;
        slots[1].goalY = kY;
        slots[1].settled = true;
        handleMove(ctx, c.payload, 1);
        EXPECT_EQ(slots[1].goalX, c.goalX);
        EXPECT_EQ(slots[1].goalY, c.goalY);
        EXPECT_FALSE(slots[1].settled) << "the ticker takes the slot up in every case";
    }
    // Slot 1 is connected, so a message to it would have been recorded. Move only sets the goal
    // and clears settled; it sends nothing itself.
    EXPECT_TRUE(out.sent.empty());
}

} // namespace
} // namespace zarvel
