/*
 * Checks, through GoogleTest's own PrintToString, that the project's printers are picked up for
 * Qt's byte and text types, both alone and inside a container.
 */
#include <gtest/gtest.h>

namespace {

// A failure message shows what the bytes are, not a list of characters.
TEST(QtPrinters, ShowBytesAndTextEscaped) {
    // The case that begins with a NUL passes its length, 5; without it the byte array would end at
    // that NUL and be empty.
    const struct {
        QByteArray bytes;
        std::string shown;
    } byteCases[] = {
        {QByteArray("# STATUSOK##"), "\"# STATUSOK##\""},
        {QByteArray("CHAT \rmaija a\nb"), "\"CHAT \\rmaija a\\nb\""},
        {QByteArray("\"q\"\\", 4), "\"\\\"q\\\"\\\\\""},
        {QByteArray("\x00\x01\x7f\x80\xff", 5), "\"\\x00\\x01\\x7F\\x80\\xFF\""},
        {QByteArray(), "\"\""},
    };
    for (const auto& c : byteCases) {
        EXPECT_EQ(::testing::PrintToString(c.bytes), c.shown);
        EXPECT_EQ(::testing::PrintToString(QByteArrayView(c.bytes)), c.shown);
    }
    EXPECT_EQ(::testing::PrintToString(std::vector<QByteArray>{"a", "\r"}), "{ \"a\", \"\\r\" }");
    EXPECT_EQ(::testing::PrintToString(QStringLiteral("Zarvel \u00e4\r")),
              "u\"Zarvel \\u00E4\\r\"");
}

} // namespace
