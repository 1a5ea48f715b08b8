#include "line_log.h"
#include "login_handlers.h"
#include "login_limits.h"
#include "messages.h"
#include "password_work.h"
#include "test_context.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

namespace zarvel {
namespace {

// Password work that waits until the test lets it run.
class ManualPasswordWork : public PasswordWork {
public:
    void run(std::function<void()> work, std::function<void()> finish) override {
        waiting.push_back({std::move(work), std::move(finish)});
    }
    // Does the oldest work, then what finishes it, as a worker and the event loop would.
    void finishNext() {
        ASSERT_FALSE(waiting.empty());
        const Job job = std::move(waiting.front());
        waiting.pop_front();
        job.work();
        job.finish();
    }

    struct Job {
        std::function<void()> work;
        std::function<void()> finish;
    };
    std::deque<Job> waiting;
};

// LOGIN and REGISTER over fakes, with their password work and their limits in the test's
// hands.
class LoginWaits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("USERS")));
        world.accounts.registerAccount("REGISTER alice pw a@x 1,2,3 a b c d e m");
        world.ctx.passwordWork = work;
        world.ctx.loginLimits = &limits;
        for (Slot slot : {Slot{10}, Slot{11}, Slot{12}}) {
            world.out.connect(slot);
            world.out.addresses[static_cast<std::size_t>(slot)] = "10.0.0.7";
        }
    }
    bool held(Slot slot) const { return world.out.held.at(static_cast<std::size_t>(slot)); }
    // What a LOGIN on one of the slots 10 to 12 sends it; the others never logged in.
    static std::vector<QByteArray> loginFrames(Slot slot, const QByteArray& ownLine) {
        std::vector<QByteArray> frames{messages::room0Map(), messages::room0Objects()};
        for (Slot g = 10; g <= 12; ++g) {
            frames.push_back(g == slot ? ownLine : QByteArray("USERS \r \n,, 0 0 0 \n"));
        }
        return frames;
    }

    QTemporaryDir folder;
    testing::TestWorld world{folder.path()};
    ManualPasswordWork work;
    Limits settings;
    qint64 now = qint64{3600} * 1000;
    LoginLimits limits{settings, world.operatorLog, {}, [this] {
                           return now;
                       }};
};

TEST_F(LoginWaits, ALoginHoldsItsConnectionUntilItsCheckIsDone) {
    handleLogin(world.ctx, "LOGIN Alice PW", 10);
    EXPECT_TRUE(held(10));
    EXPECT_TRUE(world.out.sent.empty());
    EXPECT_TRUE(world.logLines().empty());
    EXPECT_EQ(world.slots[10].room, 0);
    EXPECT_EQ(world.slots[10].userName, "");

    work.finishNext();
    EXPECT_FALSE(held(10));
    EXPECT_EQ(world.out.to(10), loginFrames(10, "USERS \rAlice \n1,2,3 2 0 0 \nm"));
    EXPECT_EQ(world.logLines(), std::vector<QByteArray>{"Alice Logged In"});

    // A name without an account waits for a check like a wrong password does.
    world.out.clear();
    handleLogin(world.ctx, "LOGIN nobody pw", 11);
    EXPECT_TRUE(held(11));
    EXPECT_TRUE(world.out.sent.empty());
    work.finishNext();
    EXPECT_EQ(world.out.to(11), std::vector<QByteArray>{"ERROR: login in"});
    EXPECT_FALSE(held(11));
}

TEST_F(LoginWaits, WorkDoneAfterItsConnectionLeftTouchesNoLaterConnection) {
    handleLogin(world.ctx, "LOGIN alice pw", 10);
    handleRegister(world.ctx, "REGISTER bob pw b@x 4,5,6 a b c d e m2", 11);
    // Both connections go, and newcomers take the slots; the one on 10 waits for work of its
    // own.
    world.out.connect(10);
    world.out.connect(11);
    world.out.held[10] = true;
    work.finishNext();
    work.finishNext();

    EXPECT_TRUE(world.out.sent.empty());
    EXPECT_TRUE(world.logLines().empty());
    EXPECT_EQ(world.slots[10].userName, "");
    EXPECT_TRUE(held(10));
    // The registration was sent before its connection left, and is made whole.
    EXPECT_EQ(world.accounts.readAppFile("USERS/bob/STRIP.TXT"), "0");
    EXPECT_TRUE(world.accounts.checkPassword("bob", "pw"));
}

// A newcomer whose own line the world's budget cannot pay yet, or whose peer has no room for
// more, waits with its reading held: what it has been sent stays, the rest follows in the same
// order once it may, and the reading is resumed only when the listing is done. A connection that
// goes meanwhile is sent nothing more, and its reading resumed so that its leave can run.
TEST_F(LoginWaits, AListingWaitsForTheBudgetAndForRoomInItsOrder) {
    const QByteArray own = "USERS \ralice \n1,2,3 2 0 0 \nm";
    const std::vector<QByteArray> frames = loginFrames(11, own);
    world.out.broadcastBudget = 0;
    handleLogin(world.ctx, "LOGIN alice pw", 11);
    work.finishNext();
    EXPECT_EQ(world.out.to(11), std::vector<QByteArray>(frames.begin(), frames.begin() + 3));
    EXPECT_TRUE(world.out.to(10).empty());
    EXPECT_TRUE(held(11));
    world.out.runWaiting(); // still nothing to pay with
    EXPECT_EQ(world.out.to(11).size(), 3u);
    EXPECT_EQ(world.out.waiting.size(), 1u);
    world.out.broadcastBudget = own.size() + 4;
    world.out.runWaiting();
    EXPECT_EQ(world.out.to(11), frames);
    EXPECT_EQ(world.out.to(10), std::vector<QByteArray>{own});
    EXPECT_EQ(world.out.to(12), std::vector<QByteArray>{own});
    EXPECT_FALSE(held(11));
    EXPECT_TRUE(world.out.waiting.empty());

    // No room: the map and the objects go, every line waits for the peer to read.
    world.out.clear();
    world.out.broadcastBudget = -1;
    world.out.noRoom[11] = true;
    handleLogin(world.ctx, "LOGIN alice pw", 11);
    work.finishNext();
    EXPECT_EQ(world.out.to(11), std::vector<QByteArray>(frames.begin(), frames.begin() + 2));
    EXPECT_TRUE(held(11));
    world.out.noRoom[11] = false;
    world.out.runWaiting();
    EXPECT_EQ(world.out.to(11), frames);
    EXPECT_FALSE(held(11));

    // Gone while it waits.
    world.out.clear();
    world.out.noRoom[11] = true;
    handleLogin(world.ctx, "LOGIN alice pw", 11);
    work.finishNext();
    world.out.disconnect(11);
    world.out.runWaiting();
    EXPECT_EQ(world.out.to(11).size(), 2u);
    EXPECT_TRUE(world.out.to(10).empty());
    EXPECT_TRUE(world.out.waiting.empty());
    EXPECT_FALSE(held(11));
}

// GOAWAY holds its connection only when it has to wait, and resumes it when it is done.
TEST_F(LoginWaits, AGoAwayHoldsItsConnectionOnlyWhileItWaits) {
    const QByteArray own = "USERS \r \n,, 0 0 0 \n";
    const std::vector<QByteArray> frames{messages::room1Objects(), messages::room1Map(), own, own};
    handleGoAway(world.ctx, "GOAWAY", 10);
    EXPECT_EQ(world.out.to(10), frames);
    EXPECT_EQ(world.out.holds, 0);

    world.out.clear();
    world.out.broadcastBudget = 0;
    handleGoAway(world.ctx, "GOAWAY", 11);
    // The line of slot 10, in room 1 before it, goes at once; its own waits.
    EXPECT_EQ(world.out.to(11), std::vector<QByteArray>(frames.begin(), frames.begin() + 3));
    EXPECT_TRUE(held(11));
    world.out.broadcastBudget = -1;
    world.out.runWaiting();
    EXPECT_EQ(world.out.to(11), (std::vector<QByteArray>{frames[0], frames[1], own, own, own}));
    EXPECT_EQ(world.out.to(10), std::vector<QByteArray>{own});
    EXPECT_FALSE(held(11));
}

TEST_F(LoginWaits, TheEleventhFailureIsRefusedWithoutACheck) {
    for (int i = 0; i < 10; ++i) {
        handleLogin(world.ctx, i % 2 == 0 ? "LOGIN alice wrong" : "LOGIN nobody x", 10);
        work.finishNext();
    }
    EXPECT_EQ(world.logLines(),
              std::vector<QByteArray>{"Too many failed logins from 10.0.0.7: refused for 300 s"});
    world.out.clear();
    // Every LOGIN from the address, on any connection and with the right password too.
    handleLogin(world.ctx, "LOGIN alice wrong", 10);
    handleLogin(world.ctx, "LOGIN alice pw", 11);
    EXPECT_TRUE(work.waiting.empty());
    EXPECT_FALSE(held(10));
    EXPECT_FALSE(held(11));
    EXPECT_EQ(world.out.to(10), std::vector<QByteArray>{"ERROR: login in"});
    EXPECT_EQ(world.out.to(11), std::vector<QByteArray>{"ERROR: login in"});
    EXPECT_EQ(world.slots[11].userName, "");

    // The bot's own connection is never locked out, nor counted.
    world.out.botSlot = 12;
    for (int i = 0; i < 12; ++i) {
        handleLogin(world.ctx, "LOGIN alice wrong", 12);
        ASSERT_EQ(work.waiting.size(), 1u);
        work.finishNext();
    }
    world.out.clear();
    handleLogin(world.ctx, "LOGIN alice pw", 12);
    work.finishNext();
    EXPECT_EQ(world.out.to(12), loginFrames(12, "USERS \ralice \n1,2,3 2 0 0 \nm"));
    EXPECT_EQ(world.logLines().size(), 2u);

    now += qint64{300} * 1000;
    handleLogin(world.ctx, "LOGIN alice pw", 11);
    EXPECT_EQ(work.waiting.size(), 1u);
}

TEST_F(LoginWaits, RegistrationsBeyondTheHourlyLimitCreateNothing) {
    settings.registrationsPerHour = 2;
    for (const char* name : {"one", "two", "three"}) {
        handleRegister(world.ctx, QByteArray("REGISTER ") + name + " pw e 1,2,3 a b c d e m", 10);
        EXPECT_EQ(held(10), !work.waiting.empty());
        if (!work.waiting.empty()) {
            // The folder appears only with its password record.
            EXPECT_FALSE(world.accounts.accountExists(name));
            work.finishNext();
        }
    }
    EXPECT_TRUE(world.accounts.checkPassword("one", "pw"));
    EXPECT_TRUE(world.accounts.checkPassword("two", "pw"));
    EXPECT_FALSE(world.accounts.accountExists("three"));
    EXPECT_FALSE(held(10));

    // A name that is taken costs no hash and no place; another address has its own count.
    handleRegister(world.ctx, "REGISTER alice other", 10);
    EXPECT_TRUE(work.waiting.empty());
    world.out.addresses[11] = "10.0.0.8";
    handleRegister(world.ctx, "REGISTER three pw", 11);
    work.finishNext();
    EXPECT_TRUE(world.accounts.checkPassword("three", "pw"));
    EXPECT_TRUE(world.out.sent.empty());
}

} // namespace
} // namespace zarvel
