#include "account_store.h"
#include "bot_sayings.h"
#include "fake_outbox.h"
#include "line_log.h"
#include "login_handlers.h"
#include "messages.h"
#include "password_work.h"
#include "path_finder.h"
#include "room_grid.h"
#include "test_context.h"
#include "yield_hook.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zarvel {
namespace {

using testing::FakeOutbox;

QByteArray users(const QByteArray& name, const QByteArray& looks, std::int16_t x, std::int16_t y,
                 const QByteArray& messenger) {
    const QList<QByteArray> part = looks.split(',');
    return messages::usersLine(name, part.value(0), part.value(1), part.value(2), x, y, messenger);
}

// The handlers over a table, a fake outbox and accounts in a temporary program folder.
class LoginHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("USERS")));
        yieldHook.onYield = [this] {
            if (onYield) {
                std::exchange(onYield, nullptr)();
            }
        };
    }

    // A connected slot, in a room, with a name (or none) and a tile.
    void place(Slot slot, const QByteArray& name, std::int16_t room, std::int16_t x = 0,
               std::int16_t y = 2) {
        out.connect(slot);
        slots[slot].userName = name;
        slots[slot].room = room;
        slots[slot].posX = x;
        slots[slot].posY = y;
    }

    struct Sent {
        Slot slot;
        QByteArray payload;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> sent() const {
        std::vector<Sent> all;
        for (const FakeOutbox::Sent& s : out.sent) {
            all.push_back({s.slot, s.payload});
        }
        return all;
    }

    QTemporaryDir folder;
    SlotTable slots;
    RoomGrid grid;
    FakeOutbox out;
    LineLog operatorLog;
    LineLog packetLog;
    AccountStore accounts{folder.path(), slots};
    BotSayings sayings{[] {
        return QString();
    }};
    testing::DownBot bot;
    InlinePasswordWork passwordWork;
    Context ctx{slots, grid, out, operatorLog, packetLog, accounts, sayings, bot, passwordWork};
    std::function<void()> onYield; // runs once, at the next yield
    testing::YieldHook yieldHook;
};

TEST_F(LoginHandlersTest, LoginSendsTheRoomThenEveryConnectionOfRoomZeroInSlotOrder) {
    accounts.registerAccount("REGISTER alice Secret a@x 1,2,3 a b c d e m1");
    accounts.registerAccount("REGISTER bob pw b@x 4,5,6 a b c d e m2");
    place(5, "Bob", 0, 4, 6);
    place(20, "", 0);    // connected, never logged in
    place(30, "bob", 1); // in the other room: hears the broadcast only
    slots[40].room = 0;  // not connected: never listed
    slots[40].userName = "bob";
    place(10, "old", 1, 250, 250);
    SlotRow& row = slots[10];
    row.status = "old 250,250,0,1,1//dance/";
    row.goalX = 0;
    row.goalY = 2;
    row.direction = 4;
    row.settled = true;

    handleLogin(ctx, "LOGIN Alice SECRET", 10);

    const QByteArray own = "USERS \rAlice \n1,2,3 2 0 0 \nm1";
    const std::vector<Sent> expected{
        {10, messages::room0Map()},
        {10, messages::room0Objects()},
        {10, users("Bob", "4,5,6", 4, 6, "m2")},
        {5, own},
        {10, own},
        {20, own},
        {30, own},
        {10, users("", ",,", 0, 2, "")},
    };
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(row.userName, "Alice");
    EXPECT_EQ(row.room, 0);
    EXPECT_EQ(row.posX, 2);
    EXPECT_EQ(row.posY, 0);
    // Nothing of the slot's previous user is left in the status or the goal.
    EXPECT_EQ(row.status, "Alice 2,0,0,4,4/");
    EXPECT_EQ(row.goalX, 2);
    EXPECT_EQ(row.goalY, 0);
    EXPECT_EQ(row.direction, 4);
    EXPECT_TRUE(row.settled);
    ASSERT_EQ(operatorLog.lines().size(), 1u);
    EXPECT_EQ(operatorLog.lines().back().text, "Alice Logged In");
}

// A return from the other room is a second LOGIN: the tile its avatar stood on is free again,
// so that another walker can reach it, and a refused LOGIN keeps the tile held.
TEST_F(LoginHandlersTest, ALoginFreesTheTileItsAvatarStoodOn) {
    resetFreeGrid(grid);
    accounts.registerAccount("REGISTER alice Secret a@x 1,2,3 a b c d e m1");
    place(3, "Alice", 1, 5, 7);
    slots[3].steppedX = 5;
    slots[3].steppedY = 7;
    grid.freeAt(5, 7) = false;

    handleLogin(ctx, "LOGIN Alice wrong", 3);
    EXPECT_FALSE(grid.freeAt(5, 7));
    EXPECT_EQ(slots[3].steppedX, 5);

    handleLogin(ctx, "LOGIN Alice Secret", 3);
    EXPECT_TRUE(grid.freeAt(5, 7));
    EXPECT_EQ(slots[3].steppedX, -1);
    EXPECT_EQ(slots[3].steppedY, -1);
    EXPECT_EQ(slots[3].posX, 2);
    EXPECT_EQ(slots[3].posY, 0);
    // The tile is reachable: a walker from 5,5 heads for it.
    EXPECT_EQ(findNextStep(grid, 5, 5, 5, 7).kind, NextStep::Kind::Step);
}

TEST_F(LoginHandlersTest, RefusedLoginsGetTheRefusalAndOnlyLeaveRoomOne) {
    accounts.registerAccount("REGISTER alice Secret a@x 1,2,3 a b c d e m1");
    const std::vector<QByteArray> payloads{
        "LOGIN alice wrong",   "LOGIN nobody Secret", "LOGIN alice",      "LOGIN",
        "LOGIN alice  Secret", "LOGIN .. Secret",     "LOGIN a#b Secret",
    };
    for (const QByteArray& payload : payloads) {
        SCOPED_TRACE(payload.constData());
        out.clear();
        place(7, "before", 1, 3, 4);
        slots[7].status = "before 3,4,0,2,2/";
        handleLogin(ctx, payload, 7);
        EXPECT_EQ(sent(), (std::vector<Sent>{{7, "ERROR: login in"}}));
        EXPECT_EQ(slots[7].room, 0);
        EXPECT_EQ(slots[7].userName, "before");
        EXPECT_EQ(slots[7].status, "before 3,4,0,2,2/");
        EXPECT_EQ(slots[7].posX, 3);
    }
    EXPECT_TRUE(operatorLog.lines().empty());
}

TEST_F(LoginHandlersTest, OneNameMayLogInTwiceAndALoginMayRepeat) {
    accounts.registerAccount("REGISTER alice pw a@x 1,2,3 a b c d e m");
    place(3, "", 0);
    place(8, "", 0);
    handleLogin(ctx, "LOGIN alice pw", 3);
    const QByteArray first = users("alice", "1,2,3", 2, 0, "m");
    const QByteArray second = users("ALICE", "1,2,3", 2, 0, "m");
    // The second time on slot 8 runs in full again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        out.clear();
        handleLogin(ctx, "LOGIN ALICE pw", 8);
        EXPECT_EQ(out.to(8), (std::vector<QByteArray>{messages::room0Map(),
                                                      messages::room0Objects(), first, second}));
        EXPECT_EQ(out.to(3), std::vector<QByteArray>{second});
    }
    EXPECT_EQ(slots[3].userName, "alice");
    EXPECT_EQ(slots[8].userName, "ALICE");
}

TEST_F(LoginHandlersTest, GoAwaySendsRoomOneAndTheSenderItsOwnLineTwice) {
    accounts.registerAccount("REGISTER alice pw a@x 1,2,3 a b c d e m1");
    accounts.registerAccount("REGISTER bob pw b@x 4,5,6 a b c d e m2");
    place(4, "bob", 1, 9, 9);
    place(10, "alice", 0, 5, 6);
    place(12, "bob", 0, 1, 1); // room 0: hears the broadcast only
    place(15, "", 1);          // never logged in
    slots[10].status = "alice 5,6,0,2,2//dance/";

    handleGoAway(ctx, "GOAWAY", 10);

    const QByteArray own = users("alice", "1,2,3", 5, 6, "m1");
    const std::vector<Sent> expected{
        {10, "OBJECTS 1"},
        {10, messages::room1Map()},
        {10, users("bob", "4,5,6", 9, 9, "m2")},
        {4, own},
        {10, own},
        {12, own},
        {15, own},
        {10, own},
        {10, users("", ",,", 0, 2, "")},
    };
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(slots[10].room, 1);
    EXPECT_EQ(slots[10].status, "alice 5,6,0,2,2//dance/");
    EXPECT_TRUE(operatorLog.lines().empty());

    // Without a login the sender's line has an empty name.
    out.clear();
    place(2, "", 0, 7, 1);
    handleGoAway(ctx, "GOAWAY", 2);
    EXPECT_EQ(out.to(2).at(2), users("", ",,", 7, 1, ""));
    EXPECT_EQ(out.to(2).at(3), users("", ",,", 7, 1, ""));
}

TEST_F(LoginHandlersTest, UsersLinesCarryNoFrameBreakersAndUnreadableOnesAreLeftOut) {
    accounts.registerAccount("REGISTER evil pw e a#b,\x01,c a b c d e ##\r\nSTATUS");
    accounts.registerAccount("REGISTER odd pw e 1,2,3 a b c d e m");
    accounts.registerAccount("REGISTER carol pw e 7,8,9 a b c d e m3");
    ASSERT_TRUE(QDir(folder.filePath(QStringLiteral("USERS/odd"))).removeRecursively());
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("USERS/odd/SHIRT.TXT")));
    place(2, "odd", 0);
    place(3, "carol", 0);
    place(9, "", 0);

    handleLogin(ctx, "LOGIN evil pw", 9);

    EXPECT_EQ(out.to(9), (std::vector<QByteArray>{messages::room0Map(), messages::room0Objects(),
                                                  users("carol", "7,8,9", 0, 2, "m3"),
                                                  "USERS \revil \na b, ,c 2 0 0 \n    STATUS"}));
}

TEST_F(LoginHandlersTest, ListingReadsEachSlotAtItsOwnTurn) {
    accounts.registerAccount("REGISTER alice pw a@x 1,2,3 a b c d e m1");
    place(10, "", 0);
    place(30, "", 0, 1, 1);
    place(40, "", 0);
    // While the newcomer's own line is broadcast, slot 30 walks and slot 40 goes away.
    onYield = [this] {
        slots[30].posX = 9;
        out.disconnect(40);
    };
    handleLogin(ctx, "LOGIN alice pw", 10);
    const std::vector<QByteArray> got = out.to(10);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.back(), users("", ",,", 9, 1, ""));
}

TEST_F(LoginHandlersTest, RegisterRepliesNothingAndYieldsToOtherPackets) {
    place(1, "", 0);
    place(2, "", 0);
    onYield = [this] {
        // Between the password and the rest: the account takes logins, the name is taken.
        handleLogin(ctx, "LOGIN Carol pw", 2);
        handleRegister(ctx, "REGISTER carol other x 9,9,9 a b c d e z", 1);
    };
    handleRegister(ctx, "REGISTER carol pw c@x 7,8,9 a b c d e m3", 1);

    EXPECT_EQ(out.to(2),
              (std::vector<QByteArray>{messages::room0Map(), messages::room0Objects(),
                                       users("", ",,", 0, 2, ""), users("Carol", ",,", 2, 0, "")}));
    EXPECT_EQ(out.to(1), (std::vector<QByteArray>{users("Carol", ",,", 2, 0, "")}));
    EXPECT_EQ(slots[1].userName, "");
    EXPECT_EQ(accounts.readAppFile("USERS/carol/EMAIL.TXT"), "c@x");
    EXPECT_EQ(accounts.readAppFile("USERS/carol/MESSENGER.TXT"), "m3");
    EXPECT_TRUE(accounts.checkPassword("carol", "PW"));
}

// REGISTER takes no name with a control byte, nor one that reads as the host's; it answers
// nothing either way. An account that has such a name already keeps it, and logs in.
TEST_F(LoginHandlersTest, RegisterRefusesControlBytesAndTheHostsLookAlikes) {
    ctx.hostName = "Vexari";
    place(1, "", 0);
    const struct {
        QByteArray name;
        bool registered;
    } cases[] = {
        {"Vexari", false},
        {"VEXARI", false},
        {"VEXARI\xA0", false}, // a no-break space after it
        {"\xADvexari", false}, // a soft hyphen before it
        {"ve\xADxa\xA0ri", false},
        {"v\xEBxari", false},       // e with diaeresis
        {"V\xC8X\xC1R\xCF", false}, // accented capitals
        {"v\xE9x\xE0r\xEE", false},
        {"a\x7F", false}, // DEL
        {"a\x80", false},
        {"a\x85", false},
        {"\x9B"
         "b",
         false},
        {"a\x9F", false},
        {"a\x1F", false},
        {"vexar", true},
        {"vexarii", true},
        {"v\xE6xari", true}, // a letter of its own, not an accented e
        {"\xC9l\xE9na", true},
        {"a\xA0"
         "b",
         true}, // invisible characters are fine in a name of one's own
        {"a\xA1", true},
        {"a~", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toHex().constData());
        handleRegister(ctx, "REGISTER " + c.name + " pw e 1,2,3 a b c d e m", 1);
        EXPECT_EQ(accounts.accountExists(c.name), c.registered);
    }
    EXPECT_TRUE(out.sent.empty());

    // The rule follows the host's name.
    ctx.hostName = "Lumi";
    handleRegister(ctx, "REGISTER V\xCBXARI pw e 1,2,3 a b c d e m", 1);
    EXPECT_TRUE(accounts.accountExists("v\xebxari"));
    handleRegister(ctx, "REGISTER l\xDCmi pw e 1,2,3 a b c d e m", 1);
    EXPECT_FALSE(accounts.accountExists("l\xFCmi"));

    // An account made before the rule keeps its name, and LOGIN is as it was.
    accounts.registerAccount("REGISTER lumi\x85 pw e 1,2,3 a b c d e m");
    handleLogin(ctx, "LOGIN lumi\x85 pw", 1);
    EXPECT_EQ(slots[1].userName, "lumi\x85");
}

} // namespace
} // namespace zarvel
