/*
 * Checks the WebSocket framing in both directions, and the handshake keys. Client frames built by
 * clientFrame go through FrameDecoder, mostly by way of decode(), which turns each outcome into a
 * line of text to compare with the table. The caller of feed() advances by used, takes a message
 * once it is complete, and must call reset() before a failed decoder will work again. The server
 * side is checked byte by byte, since serverFrame and closeFrame return finished frames.
 */
#include "websocket_client.h"
#include "websocket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvel::websocket {
namespace {

using testing::clientFrame;

// 0x81 is the final-frame bit 0x80 with opcode 1, text; the 0x82 below has opcode 2, binary.
QByteArray text(const QByteArray& payload) {
    return clientFrame(0x81, payload);
}
QByteArray binary(const QByteArray& payload) {
    return clientFrame(0x82, payload);
}

// What a decoder makes of the bytes, fed in pieces of at most step bytes, one outcome a line.
std::vector<std::string> decode(const QByteArray& bytes, qsizetype step, qsizetype maxMessage) {
    FrameDecoder decoder(maxMessage);
    std::vector<std::string> seen;
    // The position moves by what the decoder used, not by the size of the piece, so bytes it left
    // are offered again.
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype used = 0;
        const QByteArrayView piece =
            QByteArrayView(bytes).sliced(at).first(std::min(step, bytes.size() - at));
        using Outcome = FrameDecoder::Outcome;
        switch (decoder.feed(piece, used)) {
        case Outcome::NeedMore:
            break;
        case Outcome::Message: {
            const bool isText = decoder.messageType() == Opcode::Text;
            seen.push_back((isText ? "text " : "binary ") + decoder.takeMessage().toStdString());
            break;
        }
        case Outcome::Ping:
            seen.push_back("ping " + decoder.controlPayload().toStdString());
            break;
        case Outcome::Pong:
            seen.push_back("pong " + decoder.controlPayload().toStdString());
            break;
        case Outcome::Close:
            seen.push_back("close " + std::to_string(decoder.closeCode()));
            break;
        // A failed decoder reports 0 bytes used from then on, so going on would loop forever.
        case Outcome::Failed:
            seen.push_back("failed " + std::to_string(decoder.closeCode()));
            return seen; // nothing more is taken
        }
        at += used;
    }
    return seen;
}

// The outcomes are the lines decode() returns, in order. maxMessage bounds the payload of a whole
// message, and the cases about size set their own.
struct Stream {
    const char* name;
    QByteArray bytes;
    std::vector<std::string> outcomes;
    qsizetype maxMessage = 1024;
};

// A case shows as its name in the results.
void PrintTo(const Stream& c, std::ostream* os) {
    *os << c.name;
}

class Streams : public ::testing::TestWithParam<Stream> {};

// The first run offers all the bytes at once and the second a single byte at a time, so every
// header, mask and payload is also split at each possible place.
TEST_P(Streams, DecodeTheSameWholeOrByteByByte) {
    const Stream& stream = GetParam();
    EXPECT_EQ(decode(stream.bytes, stream.bytes.size(), stream.maxMessage), stream.outcomes);
    EXPECT_EQ(decode(stream.bytes, 1, stream.maxMessage), stream.outcomes);
}

// 300 bytes is more than the 125 that fit in the short length form, so the frame needs the 16-bit
// one.
const QByteArray kLong(300, 'L');
// 0x03E8 is 1000, high byte first.
const QByteArray kClose1000("\x03\xe8", 2);

// The code goes first as two bytes, high byte first, then the reason: 1001 is 0x03E9 and gives 03
// E9.
QByteArray closeOf(int code, const QByteArray& reason = {}) {
    QByteArray payload;
    payload.append(static_cast<char>(code >> 8));
    payload.append(static_cast<char>(code & 0xFF));
    return payload + reason;
}

// In a first byte, 0x80 marks the last frame of a message, 0x40 is a reserved bit and the low four
// bits are the opcode. So 0x02 opens a fragmented binary message, 0x80 ends it, and 0x09 is a ping
// wrongly split. A ping between fragments leaves the message whole, and a Close does not stop the
// decoder: the frame after it still comes out. The size bound counts fragments together: 9 + 8 =
// 17 is over 16. A Close without a code reads as 1005, yet 1005 sent as a code fails.
INSTANTIATE_TEST_SUITE_P(
    FrameDecoder, Streams,
    ::testing::Values(
        Stream{"text", text("hi"), {"text hi"}},
        Stream{"in_order",
               binary("one") + text("two") + binary(""),
               {"binary one", "text two", "binary "}},
        Stream{"sixteen_bit_length", binary(kLong), {"binary " + kLong.toStdString()}},
        Stream{"sixty_four_bit_length",
               binary(QByteArray(70000, 'x')),
               {"binary " + std::string(70000, 'x')},
               100000},
        Stream{"fragments_with_a_ping_between",
               clientFrame(0x02, "ab") + clientFrame(0x89, "p") + clientFrame(0x80, "cd"),
               {"ping p", "binary abcd"}},
        Stream{"pong", clientFrame(0x8A, "q"), {"pong q"}},
        Stream{"close_with_code", clientFrame(0x88, kClose1000), {"close 1000"}},
        Stream{"close_without_code", clientFrame(0x88, ""), {"close 1005"}},
        Stream{"close_in_the_middle",
               binary("a") + clientFrame(0x88, kClose1000) + binary("b"),
               {"binary a", "close 1000", "binary b"}},
        Stream{"unmasked", clientFrame(0x81, "hi", false), {"failed 1002"}},
        Stream{"unmasked_after_a_good_one",
               text("ok") + clientFrame(0x81, "hi", false),
               {"text ok", "failed 1002"}},
        Stream{"reserved_bit", clientFrame(0xC1, "hi"), {"failed 1002"}},
        Stream{"unknown_opcode", clientFrame(0x83, "hi"), {"failed 1002"}},
        Stream{"long_control_frame", clientFrame(0x89, QByteArray(126, 'p')), {"failed 1002"}},
        Stream{"fragmented_control_frame", clientFrame(0x09, "p"), {"failed 1002"}},
        Stream{"continuation_of_nothing", clientFrame(0x80, "x"), {"failed 1002"}},
        Stream{"message_inside_a_message", clientFrame(0x01, "a") + text("b"), {"failed 1002"}},
        Stream{"one_byte_close_payload", clientFrame(0x88, "x"), {"failed 1002"}},
        // The codes a Close frame may carry, and its reason in UTF-8.
        Stream{
            "close_with_reason", clientFrame(0x88, closeOf(1001, "bye \xc3\xa9")), {"close 1001"}},
        Stream{"close_1003", clientFrame(0x88, closeOf(1003)), {"close 1003"}},
        Stream{"close_1007", clientFrame(0x88, closeOf(1007)), {"close 1007"}},
        Stream{"close_1014", clientFrame(0x88, closeOf(1014)), {"close 1014"}},
        Stream{"close_3000", clientFrame(0x88, closeOf(3000)), {"close 3000"}},
        Stream{"close_4999", clientFrame(0x88, closeOf(4999)), {"close 4999"}},
        Stream{"close_0", clientFrame(0x88, closeOf(0)), {"failed 1002"}},
        Stream{"close_999", clientFrame(0x88, closeOf(999)), {"failed 1002"}},
        Stream{"close_1004", clientFrame(0x88, closeOf(1004)), {"failed 1002"}},
        Stream{"close_1005", clientFrame(0x88, closeOf(1005)), {"failed 1002"}},
        Stream{"close_1006", clientFrame(0x88, closeOf(1006)), {"failed 1002"}},
        Stream{"close_1015", clientFrame(0x88, closeOf(1015)), {"failed 1002"}},
        Stream{"close_1016", clientFrame(0x88, closeOf(1016)), {"failed 1002"}},
        Stream{"close_2999", clientFrame(0x88, closeOf(2999)), {"failed 1002"}},
        Stream{"close_5000", clientFrame(0x88, closeOf(5000)), {"failed 1002"}},
        Stream{"close_65535", clientFrame(0x88, closeOf(65535)), {"failed 1002"}},
        Stream{"close_reason_not_utf8",
               clientFrame(0x88, closeOf(1000, "\xe9t\xe9")),
               {"failed 1002"}},
        Stream{"close_reason_cut_in_a_character",
               clientFrame(0x88, closeOf(1000, "\xc3")),
               {"failed 1002"}},
        Stream{"largest_message", binary(QByteArray(16, 'm')), {"binary mmmmmmmmmmmmmmmm"}, 16},
        Stream{"message_too_large", binary(QByteArray(17, 'm')), {"failed 1009"}, 16},
        Stream{"fragments_too_large_together",
               clientFrame(0x02, QByteArray(9, 'm')) + clientFrame(0x80, QByteArray(8, 'm')),
               {"failed 1009"},
               16}),
    [](const auto& stream) { return std::string(stream.param.name); });

// The bytes include zero and those above 127, so neither a string end nor a signed char may change
// the payload. At 256 bytes the frame also uses the 16-bit length.
TEST(FrameDecoder, EveryByteValueComesThroughUnchanged) {
    QByteArray all;
    for (int value = 0; value < 256; ++value) {
        all.append(static_cast<char>(value));
    }
    FrameDecoder decoder(1024);
    const QByteArray frame = binary(all);
    qsizetype used = 0;
    ASSERT_EQ(decoder.feed(frame, used), FrameDecoder::Outcome::Message);
    EXPECT_EQ(used, frame.size());
    EXPECT_EQ(decoder.takeMessage(), all);
}

// The first frame is 2 header bytes, 4 of mask and 5 of payload, 11 in all. After the first 2, the
// second feed is given 19 bytes and must use only 9, leaving the STOP frame untouched.
TEST(FrameDecoder, NeverTakesPastTheFramePartItReads) {
    FrameDecoder decoder(1024);
    const QByteArray first = binary("Dance");
    const QByteArray both = first + binary("STOP");
    qsizetype used = 0;
    EXPECT_TRUE(decoder.atMessageStart());
    EXPECT_EQ(decoder.wanted(), 2);
    EXPECT_EQ(decoder.feed(QByteArrayView(both).first(2), used), FrameDecoder::Outcome::NeedMore);
    EXPECT_EQ(decoder.wanted(), 4); // the mask
    // Two header bytes are enough to be inside a message, though no payload has come.
    EXPECT_FALSE(decoder.atMessageStart());
    EXPECT_EQ(decoder.feed(QByteArrayView(both).sliced(2), used), FrameDecoder::Outcome::Message);
    EXPECT_EQ(used, first.size() - 2);
    EXPECT_EQ(decoder.takeMessage(), "Dance");
    EXPECT_TRUE(decoder.atMessageStart());
}

TEST(FrameDecoder, TakesNothingOnceFailed) {
    FrameDecoder decoder(1024);
    qsizetype used = 0;
    EXPECT_EQ(decoder.feed(clientFrame(0x81, "x", false), used), FrameDecoder::Outcome::Failed);
    EXPECT_EQ(decoder.feed(text("y"), used), FrameDecoder::Outcome::Failed);
    // A failure sticks: even a good frame is refused, with nothing used, until reset().
    EXPECT_EQ(used, 0);
    decoder.reset();
    EXPECT_EQ(decoder.feed(text("y"), used), FrameDecoder::Outcome::Message);
}

TEST(FrameDecoder, PeeksTheLengthOfTheMessageAhead) {
    const QByteArray mid = binary(QByteArray(300, 'x'));
    const QByteArray large = binary(QByteArray(70000, 'x'));
    // A length is given once the header holds all of it: the 16-bit form needs 4 bytes and the
    // 64-bit form 10, so first(3) and first(9) are each one short. A fragmented message gives -1,
    // as its first frame does not tell the total. Control frames and unmasked ones give 0.
    const struct {
        const char* name;
        QByteArray start;
        qint64 length;
    } cases[] = {
        {"short", binary("STATUS"), 6},
        {"sixteen bit", mid, 300},
        {"sixteen bit, not all there", mid.first(3), -1},
        {"sixty-four bit", large, 70000},
        {"sixty-four bit, not all there", large.first(9), -1},
        {"one byte", binary("STATUS").first(1), -1},
        {"fragmented", clientFrame(0x02, "ab"), -1},
        {"control frame", clientFrame(0x89, "p"), 0},
        {"unmasked", clientFrame(0x82, "STATUS", false), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameDecoder::peekLength(c.start), c.length) << c.name;
    }
}

TEST(ServerFrame, LengthInTheFormItsSizeNeeds) {
    const struct {
        qsizetype size;
        QByteArray header;
    } cases[] = {
        {0, QByteArray("\x82\x00", 2)},
        {125, "\x82\x7d"},
        {126, QByteArray("\x82\x7e\x00\x7e", 4)},
        {65535, "\x82\x7e\xff\xff"},
        {65536, QByteArray("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray payload(c.size, '\x85');
        const QByteArray frame = serverFrame(Opcode::Binary, payload);
        // The payload follows the header directly, as server frames carry no mask.
        EXPECT_EQ(frame.first(c.header.size()), c.header);
        EXPECT_EQ(frame.sliced(c.header.size()), payload);
    }
    EXPECT_EQ(serverFrame(Opcode::Text, "hi"), "\x81\x02hi");
    // The payload is only the code: 0x03EA is 1002.
    EXPECT_EQ(closeFrame(kProtocolError), "\x88\x02\x03\xea");
    // A reason goes as UTF-8, cut at a character within the control frame's bound.
    EXPECT_EQ(closeFrame(kKicked, "kicked: r\xe4ude"),
              QByteArray("\x88\x10\x0f\xa1kicked: r\xc3\xa4ude"));
    // The last character takes two bytes in UTF-8, which would make 124. A control frame holds 125
    // bytes, 2 of them the code, which leaves 123, so the character is dropped whole and 122
    // remain.
    const QByteArray cut = closeFrame(kBanned, QByteArray(122, 'a') + "\xe9");
    EXPECT_EQ(cut.size(), 2 + 2 + 122);
    EXPECT_EQ(closeFrame(kBanned, QByteArray(200, 'b')).size(), 2 + 2 + kMaxCloseReason);
}

// A valid key is base64 of exactly 16 bytes, so a well-formed but shorter one is refused just like
// text that is not base64.
TEST(Handshake, AcceptKeyAndClientKeys) {
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(isValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_FALSE(isValidKey(""));
    EXPECT_FALSE(isValidKey("dGhlIHNhbXBsZQ==")); // 11 bytes
    EXPECT_FALSE(isValidKey("not base64 at all!!!!!!="));
}

} // namespace
} // namespace zarvel::websocket
