/*
 * Checks the functions that build and edit an avatar's status text: a name, a space, five numbers
 * with commas between them, then a slash and a tail. Marks are looked up in the tail, deleted from
 * the whole text, or appended within a length bound.
 */
#include "avatar_status.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

TEST(AvatarStatus, HeadAndRebuild) {
    EXPECT_EQ(status::head("guest", 12, 7, 3), "guest 12,7,0,3,3");
    EXPECT_EQ(status::head("", -1, 0, 6), " -1,0,0,6,6");
    EXPECT_EQ(status::rebuilt("guest", 4, 4, 2, "/dance/"), "guest 4,4,0,2,2//dance/");
}

TEST(AvatarStatus, TailIsEverythingAfterTheFirstSlash) {
    EXPECT_EQ(status::tailOf("guest 3,4,0,2,2//dance/"), "/dance/");
    EXPECT_EQ(status::tailOf("guest 3,4,0,2,2/"), "");
    EXPECT_EQ(status::tailOf("no slash"), "no slash");
    EXPECT_EQ(status::tailOf(""), "");
}

TEST(AvatarStatus, ParkDropsEveryMark) {
    EXPECT_EQ(status::parked("guest"), "guest 250,250,0,1,1/");
}

TEST(AvatarStatus, MarksAreFoundInTheTailOnly) {
    EXPECT_TRUE(status::tailContains("guest 1,1,0,2,2//dance/", "dance"));
    EXPECT_FALSE(status::tailContains("dancer 1,1,0,2,2/", "dance"));
    EXPECT_FALSE(status::tailContains("talker 250,250,0,1,1/", "talk"));
    EXPECT_FALSE(status::tailContains("", "talk"));
}

TEST(AvatarStatus, RemoveAllDeletesEveryOccurrence) {
    QByteArray text = "guest 4,4,0,2,2//talk//talk/";
    status::removeAll(text, status::kTalkMark);
    EXPECT_EQ(text, "guest 4,4,0,2,2/");
    text = "a//dance//dance/";
    // The mark given here has no leading slash, so the slash before each occurrence stays: two
    // after "a" and one more between the marks.
    status::removeAll(text, "dance/");
    EXPECT_EQ(text, "a///");
}

TEST(AvatarStatus, MarksStopAtTheLengthBound) {
    // Six bytes are just enough for kTalkMark, so a text may reach the bound but not pass it.
    QByteArray text(status::kMaxLength - 6, 'a');
    EXPECT_TRUE(status::appendMark(text, status::kTalkMark));
    EXPECT_EQ(text.size(), status::kMaxLength);
    EXPECT_FALSE(status::appendMark(text, "/"));
    EXPECT_EQ(text.size(), status::kMaxLength);
}

} // namespace
} // namespace zarvel
