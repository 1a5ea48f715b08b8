/*
 * Feeds InputLines from the read end of a real pipe and compares, read by read, the lines it hands
 * back. A helper writes one piece and reads it before writing the next, so a table row can put a
 * line break anywhere relative to a read. The last entry of a row's expected result belongs to the
 * read at the end of the input.
 */
#include "input_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace zarvel {
namespace {

using Lines = std::vector<QByteArray>;

// Writes each piece into a pipe and reads it at once, then closes the pipe and reads its end:
// what the lines were after each read, the end included.
std::vector<Lines> readPieces(const std::vector<QByteArray>& pieces) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    InputLines input(fds[0]);
    std::vector<Lines> seen;
    for (const QByteArray& piece : pieces) {
        // Nothing empties the pipe while this write runs, so a piece must fit the pipe's buffer or
        // the test would hang.
        EXPECT_EQ(::write(fds[1], piece.constData(), static_cast<std::size_t>(piece.size())),
                  piece.size());
        seen.push_back(input.read());
        EXPECT_FALSE(input.atEnd());
    }
    ::close(fds[1]);
    // With the write end closed the drained pipe reports its end, and that releases an unfinished
    // line, such as "w" after "sta" and "tus\nw".
    seen.push_back(input.read());
    EXPECT_TRUE(input.atEnd());
    EXPECT_TRUE(input.read().empty()) << "nothing comes after the end";
    ::close(fds[0]);
    return seen;
}

TEST(InputLines, CutsAtLineFeedsDropsTheCrBeforeThemAndEndsTheLastLine) {
    const struct {
        const char* what;
        std::vector<QByteArray> pieces;
        std::vector<Lines> lines;
    } cases[] = {
        {"two lines in one read", {"status\nwho\n"}, {{"status", "who"}, {}}},
        {"a line over two reads", {"sta", "tus\nw"}, {{}, {"status"}, {"w"}}},
        {"CR LF ends a line as LF does", {"who\r\n"}, {{"who"}, {}}},
        {"a CR elsewhere stays", {"a\rb\n\r\r\n"}, {{"a\rb", "\r"}, {}}},
        {"empty lines are lines", {"\n\r\n"}, {{"", ""}, {}}},
        {"the last line without LF, its CR dropped", {"quit\r"}, {{}, {"quit"}}},
        {"8-bit bytes as they are", {"CHAT \xe4\xff\x01\n"}, {{"CHAT \xe4\xff\x01"}, {}}},
        {"an input that ends at once", {}, {{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readPieces(c.pieces), c.lines) << c.what;
    }
}

} // namespace
} // namespace zarvel
