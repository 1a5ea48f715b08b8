/*
 * Feeds raw payloads to the dispatcher and checks the three places where a packet can leave a
 * trace: the replies in the outbox, the operator log and the packet list. The word before the
 * first space picks the action and must match whole and in case. A word that matches nothing is
 * reported to the operator, while the packet list takes known and unknown payloads alike.
 */
#include "dispatcher.h"

#include "test_context.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using Lines = std::vector<QByteArray>;

class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() {
        world.out.connect(7);
        world.out.connect(9);
    }
    testing::TestWorld world;
};

TEST_F(Dispatcher, AnswersTheProbesToTheSenderOnly) {
    dispatchPacket(world.ctx, "STATUS", 7);
    dispatchPacket(world.ctx, "STATUS with more fields", 7);
    dispatchPacket(world.ctx, "Vexari", 9);
    EXPECT_EQ(world.out.to(7), (Lines{"STATUSOK", "STATUSOK"}));
    EXPECT_EQ(world.out.to(9), (Lines{"pr"}));
    EXPECT_TRUE(world.logLines().empty());
}

// Only the first word is reported, so "vexari x" is logged as "vexari".
TEST_F(Dispatcher, ComparesWholeWordsExactly) {
    for (const QByteArray payload : {"status", "VEXARI", "STATUSX", "STATU", "vexari x"}) {
        dispatchPacket(world.ctx, payload, 7);
    }
    EXPECT_TRUE(world.out.sent.empty());
    EXPECT_EQ(world.logLines(),
              (Lines{"Unkown Packet: status", "Unkown Packet: VEXARI", "Unkown Packet: STATUSX",
                     "Unkown Packet: STATU", "Unkown Packet: vexari"}));
}

TEST_F(Dispatcher, StatusOkIsOnlyListed) {
    dispatchPacket(world.ctx, "STATUSOK", 7);
    EXPECT_TRUE(world.out.sent.empty());
    EXPECT_TRUE(world.logLines().empty());
    EXPECT_EQ(world.packetLines(), (Lines{"STATUSOK"}));
}

// Both payloads have an empty first word and both are listed as received, yet the operator log
// gets a single line.
TEST_F(Dispatcher, EmptyAndSpaceLedPayloads) {
    dispatchPacket(world.ctx, "", 7);
    dispatchPacket(world.ctx, " STATUS", 7);
    EXPECT_TRUE(world.out.sent.empty());
    EXPECT_EQ(world.logLines(), (Lines{"Unkown Packet: "}));
    EXPECT_EQ(world.packetLines(), (Lines{"", " STATUS"}));
}

TEST_F(Dispatcher, ListsEveryPayloadMaskedBeforeActing) {
    dispatchPacket(world.ctx, "LOGIN guest secret", 7);
    dispatchPacket(world.ctx, "Nonsense 1 2", 7);
    dispatchPacket(world.ctx, "STATUS", 7);
    // The mask keeps the password's length: "secret" becomes six asterisks.
    EXPECT_EQ(world.packetLines(), (Lines{"LOGIN guest ******", "Nonsense 1 2", "STATUS"}));
}

TEST_F(Dispatcher, UnknownWordCannotForgeLogLines) {
    dispatchPacket(world.ctx, "evil\r\nStarting Server", 7);
    ASSERT_EQ(world.operatorLog.lines().size(), 1U);
    // The word ends at the space, so "Server" is dropped, and CR and LF appear as backslash
    // sequences within one line.
    EXPECT_EQ(world.operatorLog.lines().front().text, "Unkown Packet: evil\\r\\nStarting");
    EXPECT_TRUE(world.operatorLog.lines().front().escaped);
}

} // namespace
} // namespace zarvel
