/*
 * Calls the avatar handlers directly and checks how they edit the marks in a slot's status and
 * what they broadcast. A mark is a piece such as "/dance/" at the end of the status text. A
 * handler changes the status of kSlot, the fake outbox collects what the observer would receive,
 * and settled turns false when something was announced. No server or socket is involved: the
 * slots, outbox and context come from TestWorld.
 */
#include "account_store.h"
#include "avatar_handlers.h"
#include "avatar_status.h"
#include "bot_link.h"
#include "bot_sayings.h"
#include "event_yield.h"
#include "fake_outbox.h"
#include "line_log.h"
#include "room_grid.h"
#include "test_context.h"
#include "yield_hook.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

using Messages = std::vector<QByteArray>;

// The observer is connected in the fake outbox because the tests judge a broadcast by what reaches
// that slot.
class AvatarActions : public ::testing::Test, protected testing::TestWorld {
protected:
    static constexpr Slot kSlot = 12;
    static constexpr Slot kObserver = 40;

    AvatarActions() {
        bot.up = false;
        out.connect(kObserver);
    }

    SlotRow& row() { return slots[kSlot]; }

    testing::YieldHook yieldHook;
};

using Handler = void (*)(Context&, const QByteArray&, Slot);

// Pairs a handler with the word it is called with, so that a table row can list several commands
// to run in turn on the same status.
struct Command {
    const char* word;
    Handler handler;
};

const Command kDance{"Dance", handleDance};
const Command kStop{"STOP", handleStop};
const Command kCarry{"CarryDrink", handleCarryDrink};
const Command kDrop{"DROPDRINK", handleDropDrink};

TEST_F(AvatarActions, StatusChangesAndTheirBroadcasts) {
    const QByteArray head = "guest 1,1,0,0,0/";
    struct Case {
        const char* what;
        QByteArray before;
        std::vector<Command> commands;
        QByteArray after;
        Messages broadcast;
    };
    // STOP removes "dance/" but leaves the slash before it, so each Dance and STOP pair adds one
    // slash: head, head + "/", head + "//". Dance and STOP first drop a drink, with a broadcast of
    // its own. DROPDRINK removes every copy of the first drink's mark: from beer, coffee, beer the
    // first call leaves coffee, and the second leaves none.
    const Case cases[] = {
        {"Dance", head, {kDance}, head + "/dance/", {head + "/dance/"}},
        {"Dance twice keeps one mark",
         head,
         {kDance, kDance},
         head + "/dance/",
         {head + "/dance/", head + "/dance/"}},
        {"Dance with a beer drops it first",
         head + "/carryd beer/",
         {kDance},
         head + "/dance/",
         {head, head + "/dance/"}},
        {"STOP after Dance keeps the opening slash",
         head,
         {kDance, kStop},
         head + "/",
         {head + "/dance/", head + "/"}},
        {"Dance, STOP, Dance, STOP",
         head,
         {kDance, kStop, kDance, kStop},
         head + "//",
         {head + "/dance/", head + "/", head + "//dance/", head + "//"}},
        {"STOP takes a dance in the middle of the tail",
         head + "/dance//carryd coffee/",
         {kStop},
         head + "/",
         {head + "/dance/", head + "/"}},
        {"CarryDrink", head, {kCarry}, head + "/carryd beer/", {head + "/carryd beer/"}},
        {"CarryDrink twice, then DROPDRINK drops both",
         head,
         {kCarry, kCarry, kDrop},
         head,
         {head + "/carryd beer/", head + "/carryd beer//carryd beer/", head}},
        {"DROPDRINK without a drink sends nothing",
         head + "/dance/",
         {kDrop},
         head + "/dance/",
         {}},
        {"DROPDRINK drops the first drink only",
         head + "/carryd beer//carryd coffee//carryd beer/",
         {kDrop, kDrop},
         head,
         {head + "/carryd coffee/", head}},
        {"an unclosed drink mark stays but is still announced",
         head + "/carryd beer",
         {kDrop},
         head + "/carryd beer",
         {head + "/carryd beer"}},
        {"an empty status",
         "",
         {kDance, kCarry},
         "/dance//carryd beer/",
         {"/dance/", "/dance//carryd beer/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        out.clear();
        row().status = c.before;
        // Set afresh for each row, so that the last check shows whether this row's commands
        // cleared it. A row with no broadcast must leave it true.
        row().settled = true;
        for (const Command& command : c.commands) {
            command.handler(ctx, command.word, kSlot);
        }
        EXPECT_EQ(row().status, c.after);
        EXPECT_EQ(out.to(kObserver), c.broadcast);
        EXPECT_EQ(row().settled, c.broadcast.empty());
    }
}

TEST_F(AvatarActions, MarksStopAt1024Characters) {
    // The head is 16 characters and "/carryd beer/" is 13, so this status has 1011 and one beer
    // brings it to exactly 1024. The second beer has to be left out whole; a cut one would remain
    // in the final status.
    const QByteArray justFits = "guest 1,1,0,0,0/" + QByteArray(1024 - 16 - 13, 'a');
    row().status = justFits;
    handleCarryDrink(ctx, "CarryDrink", kSlot);
    EXPECT_EQ(row().status.size(), 1024);
    handleCarryDrink(ctx, "CarryDrink", kSlot);
    handleDance(ctx, "Dance", kSlot); // drops the beers, then the dance mark fits again
    EXPECT_EQ(row().status, justFits + "/dance/");

    // At 1021 characters neither "/dance/" (7) nor the beer mark (13) fits, so the status stays as
    // it was. Both commands still broadcast it and clear settled.
    const QByteArray full = "guest 1,1,0,0,0/" + QByteArray(1024 - 16 - 3, 'a');
    row().status = full;
    row().settled = true;
    out.clear();
    handleDance(ctx, "Dance", kSlot);
    handleCarryDrink(ctx, "CarryDrink", kSlot);
    EXPECT_EQ(row().status, full);
    EXPECT_FALSE(row().settled);
    EXPECT_EQ(out.to(kObserver), (Messages{full, full})) << "still announced";
}

// The broadcast yields between receivers, and the status may change meanwhile. Slot 40 gets the
// text with the dance mark only, while slot 41, served after the change, must also see the talk
// mark; a copy made before the loop would send both the same text.
TEST_F(AvatarActions, BareStatusIsReadAfreshForEveryReceiver) {
    out.connect(kObserver + 1);
    row().status = "guest 1,1,0,0,0/";
    bool changed = false;
    yieldHook.onYield = [&] {
        // Waits until something has been sent, because a change at an earlier yield would reach
        // both observers. Once the mark is appended, the flag prevents a second one.
        if (!changed && !out.sent.empty()) {
            changed = status::appendMark(row().status, status::kTalkMark);
        }
    };
    handleDance(ctx, "Dance", kSlot);
    EXPECT_EQ(out.to(kObserver), Messages{"guest 1,1,0,0,0//dance/"});
    EXPECT_EQ(out.to(kObserver + 1), Messages{"guest 1,1,0,0,0//dance//talk/"});
}

} // namespace
} // namespace zarvel
