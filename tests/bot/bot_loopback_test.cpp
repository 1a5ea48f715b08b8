/*
 * Runs a server and its bot over loopback connections and checks the outcome in three places: the
 * frames clients receive, the bot's own log and the server's slot rows. A test first writes the
 * accounts it needs, then calls start, which returns once the server has answered the bot's login,
 * and then logs users in. Replies arrive asynchronously, so tests wait on a condition through
 * pumpUntil or await before they look at shared state. The order of logins matters, because the
 * slot constants rest on it.
 */
#include "bot_client.h"
#include "bot_window.h"
#include "chat_handlers.h"
#include "loopback_client.h"
#include "messages.h"
#include "server_core.h"
#include "test_files.h"
#include "test_settings.h"
#include "timer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;
using Frames = std::vector<QByteArray>;

// The bot connects during start and lands in slot 50; the first user after it gets 49. Tests that
// read kAliceSlot must therefore log alice in before anyone else.
constexpr Slot kBotSlot = 50;
constexpr Slot kAliceSlot = 49;

// A started server on a free loopback port with its bot, over a temporary program folder.
// The tickers and the bot's wander timer are stopped once the bot is in, so that only what a
// test does goes over the wire; tests call the ticks themselves.
class BotLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("USERS")));
        ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("BOTS")));
        // Written before any server exists, so the first bot already finds this thanks text. Tests
        // tell it apart from the built-in "kiitos" that answers "beer".
        writeSayings("# thanks\r\nthanks_message = Kiitos juomasta");
    }
    void TearDown() override {
        // No server exists when SetUp failed or the test ended before start.
        if (core_) {
            core_->stopServer();
        }
    }

    void writeFile(const QString& relative, const QByteArray& content) {
        testing::writeFile(QDir(folder_.path()).filePath(relative), content);
    }
    void writeSayings(const QByteArray& content) {
        writeFile(QStringLiteral("BOTS/vexari-fi.txt"), content);
    }
    // The folder name is lower-cased while the login name keeps its case: "Vexari" is stored under
    // USERS/vexari. A failed ASSERT here leaves only this helper, and the calling test runs on.
    void addAccount(const QByteArray& name, const QByteArray& password) {
        const QString lower = QString::fromLatin1(name).toLower();
        ASSERT_TRUE(QDir(folder_.path()).mkpath(QStringLiteral("USERS/") + lower));
        writeFile(QStringLiteral("USERS/") + lower + QStringLiteral("/PASSWORD.TXT"), password);
    }

    // Starts the server and waits until the bot holds its slot, logged in when it can be.
    void start(bool botLogsIn = true) {
        Settings settings = testing::quietServerSettings(folder_.path());
        settings.botEnabled = true;
        core_ = std::make_unique<ServerCore>(settings);
        for (Timer* timer : {&core_->tickers().moveTimer(), &core_->tickers().danceTimer(),
                             &core_->tickers().talkTimer()}) {
            timer->stop();
        }
        core_->startServer();
        ASSERT_TRUE(core_->isStarted());
        waitForBot(botLogsIn);
    }

    // Waits for the server's answer to the bot's latest LOGIN.
    void waitForBot(bool botLogsIn = true) {
        // An accepted login is recognised by the height map that follows it, a refused one by the
        // complete refusal frame.
        const QByteArray answer =
            botLogsIn ? ">># HEIGHTMAP" : ">>" + messages::frame(messages::loginRefusal());
        ASSERT_TRUE(pumpUntil([&] {
            const QByteArrayList log = botLog();
            // Searching from the last LOGIN keeps an answer to an earlier login from counting. The
            // LOGIN of a restarted bot must already be in the log, or the old login and its answer
            // satisfy this at once.
            const qsizetype login = log.lastIndexOf("<<LOGIN Vexari ****");
            return login >= 0 &&
                   std::any_of(log.begin() + login, log.end(),
                               [&](const QByteArray& line) { return line.startsWith(answer); });
        }));
        if (botLogsIn) {
            ASSERT_EQ(core_->slots()[kBotSlot].userName, "Vexari");
        }
        // Has to come after every server start that a test makes, so that later moves in the log
        // come from the test's own wanderTick calls.
        core_->ensureBot().wanderTimer().stop();
    }

    static bool hasLine(const LineLog& log, const QByteArray& part) {
        for (const LineLog::Line& line : log.lines()) {
            if (line.text.contains(part)) {
                return true;
            }
        }
        return false;
    }

    // Copies the texts out, so a list taken before a restart can be compared with the log
    // afterwards.
    QByteArrayList botLog() {
        QByteArrayList lines;
        for (const LineLog::Line& line : core_->ensureBot().log().lines()) {
            lines << line.text;
        }
        return lines;
    }

    // A user with a plain password record, logged in and seen by the server.
    std::unique_ptr<LoopbackClient> login(const QByteArray& name) {
        addAccount(name, "pw");
        auto client = std::make_unique<LoopbackClient>();
        // EXPECT, since ASSERT can't be used in a function that returns a value. After a failure
        // the caller still gets a client, though one that may not be logged in.
        EXPECT_TRUE(client->connectTo(core_->connections().listenerPort()));
        client->send("LOGIN " + name + " pw");
        // The server has put the user in its list once the client sees a USERS frame that starts
        // with its own name.
        const QByteArray own = "USERS \r" + name + " \n";
        EXPECT_TRUE(pumpUntil([&] {
            for (const QByteArray& frame : client->frames()) {
                if (frame.startsWith(own)) {
                    return true;
                }
            }
            return false;
        }));
        return client;
    }

    // Waits until the frames hold every one of wanted and gives their places.
    static std::vector<std::size_t> await(LoopbackClient& client, const Frames& wanted) {
        // Places are indexes of the first match in the client's current frames. Two results can be
        // compared only if takeFrames was not called between them. On a timeout a text that was
        // not found keeps place 0, so order checks after the failure mean nothing.
        std::vector<std::size_t> places(wanted.size());
        const bool found = pumpUntil([&] {
            const Frames& frames = client.frames();
            for (std::size_t w = 0; w < wanted.size(); ++w) {
                const auto it = std::find(frames.begin(), frames.end(), wanted[w]);
                if (it == frames.end()) {
                    return false;
                }
                places[w] = static_cast<std::size_t>(it - frames.begin());
            }
            return true;
        });
        if (!found) {
            ADD_FAILURE() << "still missing among " << client.frames().size() << " frames";
            for (const QByteArray& frame : client.frames()) {
                // Percent encoding makes control bytes visible, such as a carriage return as %0D,
                // while spaces, slashes, commas and dots stay readable.
                std::cerr << "  " << frame.toPercentEncoding(" /,.").constData() << '\n';
            }
        }
        return places;
    }

    // Declared before core_ and so destroyed after it: the folder outlives the server that works
    // in it.
    QTemporaryDir folder_;
    std::unique_ptr<ServerCore> core_;
};

// The space is the one between the command and its text, which stays part of the message; "CHAT
// hi" from alice likewise arrives as "alice  hi" with two spaces.
QByteArray botChat(const QByteArray& text) {
    return messages::chat("Vexari", ' ' + text);
}

TEST_F(BotLoopbackTest, BotLogsInMaskedAndItsTrafficIsLogged) {
    addAccount("Vexari", "plum");
    start();
    const QByteArrayList log = botLog();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.front(), "<<LOGIN Vexari ****");
    EXPECT_TRUE(hasLine(core_->operatorLog(), "Vexari Logged In"));
    for (const QByteArray& line : log) {
        EXPECT_FALSE(line.contains("plum"));
    }

    auto alice = login("alice");
    alice->send("CHAT hi");
    ASSERT_TRUE(pumpUntil([&] { return hasLine(core_->ensureBot().log(), "CHAT \ralice  hi"); }));
    EXPECT_TRUE(hasLine(core_->ensureBot().log(), ">># HEIGHTMAP"));
    EXPECT_TRUE(hasLine(core_->ensureBot().log(), "# CHAT \ralice  hi##")) << "frames as received";
}

TEST_F(BotLoopbackTest, BotWandersAmongTilesOfRow2) {
    addAccount("Vexari", "plum");
    start();
    SlotRow& bot = core_->slots()[kBotSlot];
    for (int walk = 0; walk < 6; ++walk) {
        SCOPED_TRACE(walk);
        // The bot logs its Move on sending, before the server has read it. The goal is checked
        // only after the server's packet log has grown past this count.
        const std::size_t packets = core_->packetLog().lines().size();
        core_->ensureBot().wanderTick();
        ASSERT_TRUE(botLog().back().startsWith("<<Move "));
        ASSERT_TRUE(botLog().back().endsWith(" 2"));
        ASSERT_TRUE(pumpUntil([&] { return core_->packetLog().lines().size() > packets; }));
        EXPECT_GE(bot.goalX, 8);
        EXPECT_LE(bot.goalX, 11);
        EXPECT_EQ(bot.goalY, 2);
        // The move ticker is stopped, so the walk is stepped by hand. The bound of 200 turns a bot
        // that never settles into a failed position check instead of an endless loop.
        for (int tick = 0; tick < 200 && !bot.settled; ++tick) {
            movementTick(core_->slots(), core_->grid(), core_->connections());
        }
        EXPECT_EQ(bot.posX, bot.goalX);
        EXPECT_EQ(bot.posY, 2);
    }
}

TEST_F(BotLoopbackTest, StopSilencesTheBotAndStartBringsItBack) {
    addAccount("Vexari", "plum");
    start();
    // start stopped this timer; it runs again here to show that stopServer leaves it active while
    // a tick sends nothing.
    core_->ensureBot().wanderTimer().start();
    core_->stopServer();
    const QByteArrayList before = botLog();
    core_->ensureBot().wanderTick();
    EXPECT_EQ(botLog(), before);
    EXPECT_TRUE(core_->ensureBot().wanderTimer().isActive()) << "the wander timer keeps ticking";

    core_->startServer();
    // Waits for the second LOGIN first, because waitForBot would otherwise accept the first login,
    // whose answer is still in the log.
    ASSERT_TRUE(pumpUntil([&] { return botLog().count("<<LOGIN Vexari ****") == 2; }));
    waitForBot();
    EXPECT_EQ(botLog().mid(0, before.size()), before);
}

TEST_F(BotLoopbackTest, EveryKeywordOverTheWire) {
    addAccount("Vexari", "plum");
    start();
    auto alice = login("alice");
    auto bob = login("bob");
    const QByteArray port = QByteArray::number(core_->connections().listenerPort());

    struct Case {
        QByteArray typed;
        QByteArray botSays;
        QByteArray drink;
    };
    // An empty drink means the status is not checked. The count of 3 users is the bot, alice and
    // bob.
    const Case cases[] = {
        {"beer", "kiitos", "/carryd beer/"},
        {"olut", "Kiitos juomasta", "/carryd beer/"},
        {"coffee", "Kiitos juomasta", "/carryd coffee/"},
        {"about", aboutBanner(), {}},
        {"radioida", "3 users online. Port " + port + " Drinks: Beer, Coffee, Olut", {}},
        {"reloadlan", "Reloaded Bot sayings and bot info", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.constData());
        // "olut" and "coffee" get the same words, so without this the coffee case would match the
        // answer left from olut.
        bob->takeFrames();
        alice->send("CHAT " + c.typed);
        const QByteArray line = messages::chat("alice", ' ' + c.typed);
        const std::vector<std::size_t> at = await(*bob, {line, botChat(c.botSays)});
        EXPECT_LT(at[0], at[1]);
        const QByteArray& status = core_->slots()[kAliceSlot].status;
        if (!c.drink.isEmpty()) {
            // The drink already begins with a slash, so for beer the status ends in "/talk//carryd
            // beer/".
            EXPECT_TRUE(status.endsWith("/talk/" + c.drink));
            EXPECT_LT(at[0], await(*bob, {status}).front());
        }
    }
    EXPECT_FALSE(core_->slots()[kBotSlot].status.contains("carryd")) << "drinks go to alice";
}

// A text that is not exactly a keyword makes the bot say nothing: its next words are the
// answer to the keyword that follows.
TEST_F(BotLoopbackTest, NearKeywordsGetNoAnswer) {
    addAccount("Vexari", "plum");
    start();
    auto alice = login("alice");
    auto bob = login("bob");
    bob->takeFrames();
    for (const QByteArray typed : {"Beer", " beer", "beer ", "beer please", "COFFEE"}) {
        alice->send("CHAT " + typed);
        await(*bob, {messages::chat("alice", ' ' + typed)});
    }
    alice->send("CHAT about");
    await(*bob, {botChat(aboutBanner())});
    for (const QByteArray& frame : bob->frames()) {
        EXPECT_FALSE(frame.startsWith("CHAT \rVexari") && frame != botChat(aboutBanner()))
            << frame.constData();
        EXPECT_FALSE(frame.contains("carryd"));
    }
}

TEST_F(BotLoopbackTest, ReloadlanReadsTheEditedFile) {
    addAccount("Vexari", "plum");
    start();
    auto alice = login("alice");
    // The edit comes after the bot has read its file, so "olut" still gets the old thanks and
    // "coffee", sent after "reloadlan", the new one.
    writeSayings("thanks_message = Thank you");
    for (const QByteArray typed : {"olut", "reloadlan", "coffee"}) {
        alice->send("CHAT " + typed);
    }
    const std::vector<std::size_t> at =
        await(*alice, {botChat("Kiitos juomasta"), botChat("Reloaded Bot sayings and bot info"),
                       botChat("Thank you")});
    EXPECT_LT(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
}

TEST_F(BotLoopbackTest, ShoutAndFrameBreakersReachOthersAsOneFrameEach) {
    addAccount("Vexari", "plum");
    start();
    auto alice = login("alice");
    auto bob = login("bob");
    bob->takeFrames();
    alice->send("SHOUT hey");
    alice->send("CHAT ##STATUSOK# x\rSHOUT \ry");
    const QByteArray shout = messages::shout("alice", " hey");
    // Each # and carriage return turns into one space: the command's space plus two for ## gives
    // three before STATUSOK, and "# x" leaves two before the x.
    const QByteArray chat = messages::chat("alice", "   STATUSOK  x SHOUT  y");
    await(*bob, {shout, chat});
    // The raw bytes show that the text travelled inside a single frame, which the split frames
    // alone would not prove.
    EXPECT_TRUE(bob->rawReceived().contains(messages::frame(shout)));
    EXPECT_TRUE(bob->rawReceived().contains(messages::frame(chat)));
    for (const QByteArray& frame : bob->frames()) {
        EXPECT_NE(frame, "STATUSOK");
    }
    EXPECT_EQ(core_->slots()[kAliceSlot].status.count("/talk/"), 1) << "a shout is no chat";
}

TEST_F(BotLoopbackTest, BotWithoutAccountIsRefusedAndWandersOn) {
    start(false);
    auto alice = login("alice");
    const QByteArrayList log = botLog();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[0], "<<LOGIN Vexari ****");
    EXPECT_EQ(log[1], ">>" + messages::frame(messages::loginRefusal()));
    // The refused bot keeps its connection and slot but has no user name, which is why its chat
    // below carries an empty one.
    EXPECT_TRUE(core_->slots()[kBotSlot].userName.isEmpty());

    core_->ensureBot().wanderTick();
    EXPECT_TRUE(botLog().back().startsWith("<<Move "));
    ASSERT_TRUE(pumpUntil([&] {
        return core_->slots()[kBotSlot].goalY == 2 && core_->slots()[kBotSlot].goalX >= 8;
    }));

    // It still speaks, without a name.
    alice->send("CHAT beer");
    await(*alice, {messages::chat(QByteArray(), " kiitos")});
}

TEST_F(BotLoopbackTest, ClosingTheBotWindowTakesTheBotOffTheServer) {
    addAccount("Vexari", "plum");
    start();
    auto alice = login("alice");
    auto bob = login("bob");
    bob->takeFrames();

    auto* window = new BotWindow(*core_);
    window->show();
    window->close();
    EXPECT_FALSE(core_->hasBot());
    await(*bob, {messages::leaveNotice("Vexari"), QByteArray("Vexari 250,250,0,1,1/")});
    ASSERT_TRUE(pumpUntil([&] { return core_->slots()[kBotSlot].slotFree; }));

    // The keywords still hand out drinks; the fresh bot has no connection to speak on.
    alice->send("CHAT beer");
    // A reference to the live slot, so the wait below sees the status change; a copy would keep
    // the old text.
    const QByteArray& status = core_->slots()[kAliceSlot].status;
    ASSERT_TRUE(pumpUntil([&] { return status.endsWith("/talk//carryd beer/"); }));
    await(*bob, {messages::chat("alice", " beer"), status});
    ASSERT_TRUE(core_->hasBot());
    EXPECT_FALSE(core_->ensureBot().isConnected());
    EXPECT_TRUE(botLog().isEmpty());
    EXPECT_EQ(core_->ensureBot().languageCode(), "fi");
    // The two are alice and bob; the fresh bot adds none until the server is started again.
    EXPECT_EQ(connectedCount(core_->connections()), 2);

    core_->stopServer();
    core_->startServer();
    waitForBot();
    EXPECT_EQ(botLog().front(), "<<LOGIN Vexari ****");
}

} // namespace
} // namespace zarvel
