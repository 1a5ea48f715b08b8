/*
 * Feeds one length-prefixed packet, "5 HELLO", and checks that the framer returns its five-byte
 * body.
 */
#include "stream_framer.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

TEST(StreamFramer, CutsOnePacket) {
    StreamFramer framer;
    qsizetype used = 0;
    EXPECT_EQ(framer.feed("5 HELLO", used), StreamFramer::Outcome::Packet);
    EXPECT_EQ(framer.takePacket(), "HELLO");
}

} // namespace
} // namespace zarvel
