/*
 * Feeds streams cut at various points to a FrameReader and checks both the payloads it returns and
 * the bytes it still holds. A frame opens with "# " and closes with "##".
 */
#include "frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvel {
namespace {

TEST(FrameReader, CutsFramesHoweverTheyArrive) {
    struct Case {
        std::vector<QByteArray> pieces;
        std::vector<QByteArray> payloads;
        QByteArray rest;
    };
    // In the "split" case both marks arrive in halves, so the reader has to carry a partial mark
    // from one feed to the next.
    const Case cases[] = {
        {{"# STATUSOK##"}, {"STATUSOK"}, ""},
        {{"# a##", "# b\r\nc##"}, {"a", "b\r\nc"}, ""},
        {{"# a## # b##"}, {"a", "b"}, ""},
        {{"#", " spl", "it#", "#"}, {"split"}, ""},
        {{"# ##"}, {""}, ""},
        {{"# half"}, {}, "# half"},
        {{"noise# x##tail"}, {"x"}, "tail"},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        std::vector<QByteArray> got;
        for (const QByteArray& piece : c.pieces) {
            for (QByteArray& payload : reader.feed(piece)) {
                got.push_back(std::move(payload));
            }
        }
        EXPECT_EQ(got, c.payloads) << c.pieces.front().constData();
        EXPECT_EQ(reader.takeRest(), c.rest) << c.pieces.front().constData();
    }
}

} // namespace
} // namespace zarvel
