/*
 * Checks the helpers that split, lower, mask and escape payloads, each called directly with
 * literal bytes. The payloads are single-byte text, so a byte such as \xe4 is a whole character
 * and must not be treated as part of a UTF-8 sequence.
 */
#include "lower_case.h"
#include "mask_password.h"
#include "payload_fields.h"
#include "text_escape.h"

#include <gtest/gtest.h>

#include <optional>

namespace zarvel {
namespace {

TEST(Fields, SplitAtEverySingleSpace) {
    const QByteArray payload = "Move  7 x";
    // Two spaces in a row enclose an empty field, which makes four. Field 1 is therefore present
    // but empty, while field 4, past the last, is nullopt.
    EXPECT_EQ(fields::count(payload), 4);
    EXPECT_EQ(fields::field(payload, 0), QByteArray("Move"));
    EXPECT_EQ(fields::field(payload, 1), QByteArray(""));
    EXPECT_EQ(fields::field(payload, 2), QByteArray("7"));
    EXPECT_EQ(fields::field(payload, 3), QByteArray("x"));
    EXPECT_EQ(fields::field(payload, 4), std::nullopt);
}

TEST(Fields, EmptyPayloadHasNoField) {
    EXPECT_EQ(fields::count(""), 0);
    EXPECT_EQ(fields::field("", 0), std::nullopt);
    // One space separates two empty fields, whereas a payload without any byte has none.
    EXPECT_EQ(fields::field(" ", 0), QByteArray(""));
    EXPECT_EQ(fields::field(" ", 1), QByteArray(""));
    EXPECT_EQ(fields::field("STOP", 0), QByteArray("STOP"));
}

TEST(Fields, TextFromCharacterN) {
    // Characters count from 1: the fifth of "CHAT hello there" is the space after CHAT, so it
    // stays in the result. A start past the end gives an empty text.
    EXPECT_EQ(fields::textFrom("CHAT hello there", 5), " hello there");
    EXPECT_EQ(fields::textFrom("CHAT", 5), "");
    EXPECT_EQ(fields::textFrom("SHOUT hey", 6), " hey");
    EXPECT_EQ(fields::textFrom("CHA", 5), "");
}

// Every Latin-1 capital has its small letter; other bytes stay as they are.
TEST(LowerCase, LowersEveryLatin1Letter) {
    EXPECT_EQ(lowerCase("Maija"), QByteArray("maija"));
    // Capitals move up by 0x20, as \xc0 to \xe0. \xdf is already a small letter and stays.
    EXPECT_EQ(lowerCase("\xc0\xc4\xd6\xde\xdf\xe4"), QByteArray("\xe0\xe4\xf6\xfe\xdf\xe4"));
    // \xd7 is the multiplication sign in the midst of the capitals, so lowering the whole range
    // from \xc0 to \xde would spoil it.
    EXPECT_EQ(lowerCase("\xd7 #@[_\x01\x7f\xff"), QByteArray("\xd7 #@[_\x01\x7f\xff"));
}

TEST(MaskPassword, HidesThePasswordOfLoginAndRegisterOnly) {
    // The third field is hidden, one asterisk for each byte, also when the name before it is
    // empty. The command has to match whole and in capitals.
    const struct {
        QByteArray payload;
        QByteArray shown;
    } cases[] = {
        {"LOGIN guest secret", "LOGIN guest ******"},
        {"REGISTER guest pw e@x 1,2,3 a b c d e m", "REGISTER guest ** e@x 1,2,3 a b c d e m"},
        {"LOGIN guest", "LOGIN guest"},
        {"LOGIN guest ", "LOGIN guest "},
        {"LOGIN  secret x", "LOGIN  ****** x"},
        {"CHAT LOGIN guest secret", "CHAT LOGIN guest secret"},
        {"login guest secret", "login guest secret"},
        {"LOGINX guest secret", "LOGINX guest secret"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskPassword(c.payload), c.shown) << c.payload.constData();
    }
}

TEST(EscapeControl, OneRecordPerLineThatATerminalOnlyShows) {
    struct Case {
        QByteArray text;
        QByteArray shown;
    };
    // The text with a NUL needs its length given, as it would otherwise end at the NUL. A
    // backslash is doubled, so a typed \x00 cannot pass for an escaped byte.
    const Case cases[] = {
        {"a\r\nb", "a\\r\\nb"},
        {QByteArray("x\0y\x1f", 4), "x\\x00y\\x1F"},
        {"back\\slash", "back\\\\slash"},
        {"~\x7f", "~\\x7F"},
        // The C1 range, among them the 8-bit CSI, and the bytes around it.
        {"\x80|\x9b[2J|\x9f", "\\x80|\\x9B[2J|\\x9F"},
        {"\xa0\xe9t\xe9 #\xff", "\xa0\xe9t\xe9 #\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControl(c.text), c.shown) << c.shown.constData();
    }
    // Every byte: exactly the controls, DEL and C1 become \xHH.
    for (int byte = 0; byte < 256; ++byte) {
        // CR and LF have the short forms \r and \n, so they do not start with \x.
        const bool hex = byte < 32 && byte != '\r' && byte != '\n';
        const bool c1 = byte >= 0x7F && byte <= 0x9F;
        EXPECT_EQ(escapeControl(QByteArray(1, static_cast<char>(byte))).startsWith("\\x"),
                  hex || c1)
            << byte;
    }
}

TEST(BlankFrameBreakers, HashesAndControlsBecomeSpaces) {
    // Each byte is replaced by one space and runs are not joined: two hashes, CR, LF, a hash and
    // the space already there make six.
    EXPECT_EQ(blankFrameBreakers("hi##\r\n# STATUSOK\tx"), "hi      STATUSOK x");
    EXPECT_EQ(blankFrameBreakers("plain \xe9 text"), "plain \xe9 text");
}

} // namespace
} // namespace zarvel
