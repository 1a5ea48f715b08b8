/*
 * Checks how StreamFramer cuts a byte stream into packets, each written as a decimal length, a
 * space and that many bytes. The caller feeds it what has arrived, moves on by the count in used
 * and calls takePacket after each Packet outcome. The table runs whole streams through cut(),
 * while the later tests call the framer directly to check its state between feeds.
 */
#include "stream_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvel {
namespace {

// The name also becomes the test's name in gtest, so it must be unique and hold only letters,
// digits and underscores. An empty packets list means that the stream yields nothing.
struct Arrival {
    const char* name;
    std::vector<QByteArray> pieces; // what arrives, one piece at a time
    std::vector<QByteArray> packets;
};

// A case shows as its name in the results.
void PrintTo(const Arrival& c, std::ostream* os) {
    *os << c.name;
}

// Feeds every piece whole and collects the packets, as a reader that is handed everything
// at once would.
std::vector<QByteArray> cut(const std::vector<QByteArray>& pieces) {
    // One framer serves all the pieces, so a packet begun in one is finished by a later one.
    StreamFramer framer;
    std::vector<QByteArray> packets;
    for (const QByteArray& piece : pieces) {
        QByteArrayView rest(piece);
        while (!rest.isEmpty()) {
            qsizetype used = 0;
            if (framer.feed(rest, used) == StreamFramer::Outcome::Packet) {
                packets.push_back(framer.takePacket());
            }
            // One piece can hold several packets: "4 STOP5 Dance" gives STOP after 6 bytes, and "5
            // Dance" is fed next.
            rest = rest.sliced(used);
        }
    }
    return packets;
}

class Arrivals : public ::testing::TestWithParam<Arrival> {};

TEST_P(Arrivals, CutIntoPayloads) {
    EXPECT_EQ(cut(GetParam().pieces), GetParam().packets);
}

// A length has at most five digits and is at most 32767: "00004" passes, while "000004" fails
// although its value is the same. A zero length is a real, empty packet. After a bad length the
// rest of that arrival is lost, and the next one starts clean.
INSTANTIATE_TEST_SUITE_P(
    StreamFramer, Arrivals,
    ::testing::Values(
        Arrival{"whole", {"5 HELLO"}, {"HELLO"}},
        Arrival{"joined", {"4 STOP5 Dance"}, {"STOP", "Dance"}},
        Arrival{"split_in_payload", {"5 HE", "LLO"}, {"HELLO"}},
        Arrival{"split_in_length", {"1", "0 0123456789"}, {"0123456789"}},
        Arrival{"split_after_length", {"5", " ", "Dance"}, {"Dance"}},
        Arrival{"byte_by_byte", {"4", " ", "S", "T", "O", "P"}, {"STOP"}},
        Arrival{"empty_payload", {"0 4 STOP"}, {"", "STOP"}},
        Arrival{"leading_zeros", {"00004 STOP"}, {"STOP"}},
        Arrival{"largest", {"32767 " + QByteArray(32767, 'a')}, {QByteArray(32767, 'a')}},
        Arrival{"crlf_kept", {"6 A\r\nB#C"}, {"A\r\nB#C"}}, Arrival{"not_a_number", {"x STOP"}, {}},
        Arrival{"negative", {"-4 STOP"}, {}}, Arrival{"too_large", {"32768 a"}, {}},
        Arrival{"six_digits", {"000004 STOP"}, {}}, Arrival{"no_digits", {" STOP"}, {}},
        Arrival{"resync_on_next_arrival", {"?? junk", "4 STOP"}, {"STOP"}}),
    [](const auto& arrival) { return std::string(arrival.param.name); });

// wanted() is 1 while the length is being read, then the payload bytes still to come: 5, then 3
// after "Da". It is 0 while a finished packet waits, until takePacket() frees the framer.
TEST(StreamFramer, NeverWantsMoreThanTheCurrentPacket) {
    StreamFramer framer;
    qsizetype used = 0;
    EXPECT_EQ(framer.wanted(), 1);
    EXPECT_EQ(framer.feed("5 ", used), StreamFramer::Outcome::NeedMore);
    EXPECT_EQ(framer.wanted(), 5);
    EXPECT_EQ(framer.feed("Da", used), StreamFramer::Outcome::NeedMore);
    EXPECT_EQ(framer.wanted(), 3);
    // Bytes past the end of the packet are left for the next one.
    EXPECT_EQ(framer.feed("nce4 STOP", used), StreamFramer::Outcome::Packet);
    EXPECT_EQ(used, 3);
    EXPECT_EQ(framer.wanted(), 0);
    EXPECT_EQ(framer.takePacket(), "Dance");
    EXPECT_EQ(framer.wanted(), 1);
}

TEST(StreamFramer, TellsTheLengthAPacketAnnouncesBeforeItIsRead) {
    struct Case {
        QByteArray start;
        int length;
    };
    // 0 stands for a refused length as well as for a true zero, and -1 means that it cannot be
    // told yet. "3276" may still gain a digit, and "00000" still needs its space.
    const Case cases[] = {
        {"5 HELLO", 5}, {"00004 STOP", 4}, {"32767 ", 32767}, {"0 4 STOP", 0},
        {"32768 a", 0}, {"000004 ", 0},    {" STOP", 0},      {"x4 STOP", 0},
        {"-4 STOP", 0}, {"3276", -1},      {"", -1},          {"00000", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.toStdString());
        EXPECT_EQ(StreamFramer::peekLength(c.start), c.length);
    }
}

TEST(StreamFramer, BadLengthThrowsAwayWhatWasBuffered) {
    StreamFramer framer;
    qsizetype used = 0;
    EXPECT_EQ(framer.feed("12", used), StreamFramer::Outcome::NeedMore);
    EXPECT_EQ(framer.feed("x4 STOP", used), StreamFramer::Outcome::Discarded);
    // All 7 bytes of "x4 STOP" are used up, so the STOP that arrived with the bad length is never
    // seen.
    EXPECT_EQ(used, 7);
    EXPECT_EQ(framer.feed("4 STOP", used), StreamFramer::Outcome::Packet);
    EXPECT_EQ(framer.takePacket(), "STOP");
}

} // namespace
} // namespace zarvel
