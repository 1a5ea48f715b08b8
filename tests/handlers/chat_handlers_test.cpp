#include "chat_handlers.h"

#include "account_store.h"
#include "avatar_status.h"
#include "bot_sayings.h"
#include "fake_outbox.h"
#include "line_log.h"
#include "messages.h"
#include "password_work.h"
#include "room_grid.h"
#include "test_context.h"
#include "yield_hook.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::FakeBot;
using testing::FakeOutbox;
using Payloads = std::vector<QByteArray>;

constexpr Slot kBot = 50;
constexpr Slot kSpeaker = 49;
constexpr Slot kOther = 48;
// Marks are appended unchanged after the closing slash, so one plain chat line turns this into
// "alice 2,0,0,4,4//talk/".
const QByteArray kStartStatus = "alice 2,0,0,4,4/";

// Only the speaker starts with a status and the settled flag. The bot's slot has just a name, and
// kOther has neither, so it can stand for a connection that has not logged in.
class ChatFixture : public ::testing::Test {
protected:
    ChatFixture() {
        QDir(dir_.path()).mkdir(QStringLiteral("BOTS"));
        writeSayings("# thanks\r\nthanks_message = Kiitos juomasta");
        for (const Slot slot : {kOther, kSpeaker, kBot}) {
            out_.connect(slot);
        }
        slots_[kBot].userName = "Vexari";
        slots_[kSpeaker].userName = "alice";
        slots_[kSpeaker].status = kStartStatus;
        slots_[kSpeaker].settled = true;
        out_.port = 4567;
        // onYield_ is looked up at each yield, so a test can set it after construction; while it
        // is empty, a yield does nothing.
        yieldHook_.onYield = [this] {
            if (onYield_) {
                onYield_();
            }
        };
        // Must come after writeSayings, since this reads the file that call leaves behind.
        sayings_.loadSayings();
    }

    // Replaces the whole file, because WriteOnly truncates it, and closes it on return so that a
    // later load sees the full content. The handlers notice the change only after a "reloadlan". A
    // failed open ends this helper but not the test that called it.
    void writeSayings(const QByteArray& content) {
        QFile file(QDir(dir_.path()).filePath(QStringLiteral("BOTS/vexari-fi.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // What each connected slot must have received, the same for all of them.
    void expectEverySlotGot(const Payloads& payloads) const {
        for (const Slot slot : {kOther, kSpeaker, kBot}) {
            EXPECT_EQ(out_.to(slot), payloads) << "slot " << slot;
        }
        // The fixture leaves slot 1 unconnected, so this catches a broadcast that does not look at
        // the connection state.
        EXPECT_TRUE(out_.to(1).empty());
    }

    // Declared first because accounts_ takes its path while being constructed, and so that the
    // folder outlives the members that use it.
    QTemporaryDir dir_;
    SlotTable slots_;
    std::unique_ptr<RoomGrid> grid_ = std::make_unique<RoomGrid>();
    FakeOutbox out_;
    LineLog operatorLog_;
    LineLog packetLog_;
    AccountStore accounts_{dir_.path(), slots_};
    BotSayings sayings_{[this] {
        return QDir(dir_.path()).filePath(QStringLiteral("BOTS/vexari-fi.txt"));
    }};
    // Takes the outbox so that it can note, for each line it is made to send, how many payloads
    // had gone out before it.
    FakeBot bot_{out_};
    InlinePasswordWork passwordWork_;
    Context ctx_{slots_,    *grid_,   out_, operatorLog_, packetLog_,
                 accounts_, sayings_, bot_, passwordWork_};
    // Declared before yieldHook_, so it is destroyed after the hook whose callback reads it.
    std::function<void()> onYield_;
    testing::YieldHook yieldHook_;
};

struct KeywordCase {
    const char* name;
    QByteArray payload;
    QByteArray marks;  // appended to the speaker's status
    Payloads botSends; // what the bot is made to send
    // Drinks set this. The other cases still gain the talk mark in the speaker's row, but nobody
    // is sent the new status.
    bool bareStatus;   // whether the new status goes to everybody
};

// A case shows as its name in the results.
void PrintTo(const KeywordCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatKeyword : public ChatFixture,
                    public ::testing::WithParamInterface<std::tuple<KeywordCase, bool>> {};

// A bot that is down loses only its own line: the marks and both broadcasts are expected to be the
// same either way.
TEST_P(ChatKeyword, ChatLineThenKeywordEffectsInOrder) {
    const auto& [c, botUp] = GetParam();
    bot_.up = botUp;
    handleChat(ctx_, c.payload, kSpeaker);

    const QByteArray status = kStartStatus + c.marks;
    EXPECT_EQ(slots_[kSpeaker].status, status);
    EXPECT_FALSE(slots_[kSpeaker].settled);
    // mid(4) drops "CHAT" but keeps the space after it, so "CHAT beer" gives " beer", and a lone
    // "CHAT" gives an empty text.
    Payloads expected{messages::chat("alice", c.payload.mid(4))};
    if (c.bareStatus) {
        expected.push_back(status);
    }
    expectEverySlotGot(expected);
    // The bot speaks after the chat line has gone to all three, before any status does.
    EXPECT_EQ(bot_.sent, botUp ? c.botSends : Payloads{});
    for (const std::size_t after : bot_.sentAfter) {
        EXPECT_EQ(after, 3U);
    }
}

// Every chat line adds this mark, whether or not it holds a keyword, and it comes before any drink
// mark.
const QByteArray kTalk = "/talk/";

// Thirteen cases, each with the bot up and down, make 26 tests. "beer" and "olut" leave the same
// mark, but "beer" has a fixed reply while "olut" and "coffee" use thanks_message from the file.
// From "OtherCase" on, the texts are near misses: a keyword counts only in lower case, after
// exactly one space and with nothing behind it.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ChatKeyword,
    ::testing::Combine(
        ::testing::Values(
            KeywordCase{"Beer", "CHAT beer", kTalk + "/carryd beer/", {"CHAT kiitos"}, true},
            KeywordCase{
                "Olut", "CHAT olut", kTalk + "/carryd beer/", {"CHAT Kiitos juomasta"}, true},
            KeywordCase{
                "Coffee", "CHAT coffee", kTalk + "/carryd coffee/", {"CHAT Kiitos juomasta"}, true},
            KeywordCase{"Reloadlan",
                        "CHAT reloadlan",
                        kTalk,
                        {"CHAT Reloaded Bot sayings and bot info"},
                        false},
            KeywordCase{"About", "CHAT about", kTalk, {"CHAT " + aboutBanner()}, false},
            KeywordCase{"Radioida",
                        "CHAT radioida",
                        kTalk,
                        {"CHAT 3 users online. Port 4567 Drinks: Beer, Coffee, Olut"},
                        false},
            KeywordCase{"OtherCase", "CHAT Beer", kTalk, {}, false},
            KeywordCase{"UpperCase", "CHAT ABOUT", kTalk, {}, false},
            KeywordCase{"TwoSpaces", "CHAT  beer", kTalk, {}, false},
            KeywordCase{"TrailingSpace", "CHAT coffee ", kTalk, {}, false},
            KeywordCase{"FurtherWord", "CHAT radioida now", kTalk, {}, false},
            KeywordCase{"CommandWordAlone", "CHAT", kTalk, {}, false},
            KeywordCase{"PlainText", "CHAT hello", kTalk, {}, false}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<KeywordCase, bool>>& param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) ? "" : "_BotDown");
    });

// The bot sends the banner as chat text, where a '#' or a line break would reach the clients as a
// space.
TEST_F(ChatFixture, AboutBannerIsOneFramedLine) {
    const QByteArray banner = aboutBanner();
    EXPECT_TRUE(banner.startsWith("<<"));
    EXPECT_TRUE(banner.endsWith(">>"));
    EXPECT_FALSE(banner.contains('\r') || banner.contains('\n') || banner.contains('#'));
}

TEST_F(ChatFixture, ChatBeforeLoginHasAnEmptyName) {
    slots_[kOther].status = "x";
    handleChat(ctx_, "CHAT hello", kOther);
    // Two spaces follow the carriage return: one separates the empty name from the text, the other
    // is the text's own leading space.
    expectEverySlotGot({QByteArray("CHAT \r  hello")});
    EXPECT_EQ(slots_[kOther].status, "x/talk/");
}

TEST_F(ChatFixture, ShoutGoesOutAndChangesNothing) {
    for (const QByteArray payload : {"SHOUT hey", "SHOUT beer", "SHOUT"}) {
        SCOPED_TRACE(payload.constData());
        out_.clear();
        handleShout(ctx_, payload, kSpeaker);
        // "SHOUT" has five letters, hence mid(5). "SHOUT beer" shows that keywords work in chat
        // only.
        expectEverySlotGot({messages::shout("alice", payload.mid(5))});
    }
    EXPECT_EQ(slots_[kSpeaker].status, kStartStatus);
    EXPECT_TRUE(slots_[kSpeaker].settled);
    EXPECT_TRUE(bot_.sent.empty());
}

// No client text can end a frame early or start a line of its own in what others receive.
TEST_F(ChatFixture, FrameBreakersInTextGoOutAsSpaces) {
    handleChat(ctx_, "CHAT ##forged# x\rCHAT \r\nz\x01", kSpeaker);
    handleShout(ctx_, "SHOUT a##b", kSpeaker);
    // Each '#', CR, LF and control byte becomes one space, so the length stays the same: "a##b"
    // arrives as "a  b".
    expectEverySlotGot(
        {QByteArray("CHAT \ralice    forged  x CHAT   z "), QByteArray("SHOUT \ralice  a  b")});
}

TEST_F(ChatFixture, KeywordsMatchTheTextAsReceived) {
    // Blanked, this text would read " beer".
    handleChat(ctx_, "CHAT#beer", kSpeaker);
    EXPECT_TRUE(bot_.sent.empty());
    EXPECT_EQ(slots_[kSpeaker].status, kStartStatus + kTalk);
}

TEST_F(ChatFixture, RefusedMarkDoesNotStopTheKeyword) {
    // With 1018 bytes in place, the 6 of "/talk/" just fit at 1024, while the 13 of "/carryd
    // beer/" would make 1037. The bot's thanks and the status broadcast must still follow.
    const QByteArray full = kStartStatus + QByteArray(1018 - kStartStatus.size(), 'x');
    slots_[kSpeaker].status = full;
    handleChat(ctx_, "CHAT beer", kSpeaker);
    EXPECT_EQ(slots_[kSpeaker].status, full + kTalk) << "the beer mark would pass 1024";
    EXPECT_EQ(bot_.sent, Payloads{"CHAT kiitos"});
    expectEverySlotGot({messages::chat("alice", " beer"), full + kTalk});
}

// The first "olut" comes after the file has changed but before a reload, so it still gets the old
// thanks. After the second reload the file has no thanks_message, and the reply falls back to
// "unknown".
TEST_F(ChatFixture, ThanksComeFromTheSayingsAsReloaded) {
    writeSayings("thanks_message = Thank you");
    handleChat(ctx_, "CHAT olut", kSpeaker);
    handleChat(ctx_, "CHAT reloadlan", kSpeaker);
    handleChat(ctx_, "CHAT olut", kSpeaker);
    writeSayings("# nothing to say");
    handleChat(ctx_, "CHAT reloadlan", kSpeaker);
    handleChat(ctx_, "CHAT coffee", kSpeaker);
    EXPECT_EQ(bot_.sent, (Payloads{"CHAT Kiitos juomasta", "CHAT Reloaded Bot sayings and bot info",
                                   "CHAT Thank you", "CHAT Reloaded Bot sayings and bot info",
                                   "CHAT unknown"}));
}

TEST_F(ChatFixture, RadioidaCountsEveryConnectedSlot) {
    for (Slot slot = 1; slot <= 10; ++slot) {
        out_.connect(slot);
    }
    // The fixture's 3 slots plus 10 new ones, less this one, make the 12 in the reply.
    out_.disconnect(kOther);
    handleChat(ctx_, "CHAT radioida", kSpeaker);
    EXPECT_EQ(bot_.sent, Payloads{"CHAT 12 users online. Port 4567 Drinks: Beer, Coffee, Olut"});
}

// The bare status is read for every slot, so a change made while the broadcast yields
// reaches the slots that come later.
TEST_F(ChatFixture, BareStatusIsReadAfreshForEverySlot) {
    onYield_ = [this] {
        // Three chat lines and the status to slot 48 make four sends, so the talk mark goes just
        // before slots 49 and 50 are served.
        if (out_.sent.size() == 4) {
            status::removeAll(slots_[kSpeaker].status, status::kTalkMark);
        }
    };
    handleChat(ctx_, "CHAT coffee", kSpeaker);
    const QByteArray withTalk = kStartStatus + "/talk//carryd coffee/";
    const QByteArray without = kStartStatus + "/carryd coffee/";
    EXPECT_EQ(out_.to(kOther).back(), withTalk);
    EXPECT_EQ(out_.to(kSpeaker).back(), without);
    EXPECT_EQ(out_.to(kBot).back(), without);
}

} // namespace
} // namespace zarvel
