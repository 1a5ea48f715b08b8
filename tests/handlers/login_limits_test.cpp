#include "line_log.h"
#include "login_limits.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The limits over a clock that moves only when told.
class LoginLimitsTest : public ::testing::Test {
protected:
    void after(milliseconds span) { now += span.count(); }
    void failTimes(const QByteArray& address, int times) {
        for (int i = 0; i < times; ++i) {
            guard.loginFailed(address);
        }
    }
    std::vector<QByteArray> logLines() const {
        std::vector<QByteArray> lines;
        for (const LineLog::Line& line : log.lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    Limits limits;
    LineLog log;
    qint64 now = qint64{1000} * 3600 * 1000;
    QByteArrayList exempt{"127.0.0.1"};
    LoginLimits guard{limits, log,
                      [this](const QByteArray& address) { return exempt.contains(address); },
                      [this] {
                          return now;
                      }};
};

TEST_F(LoginLimitsTest, TenFailuresWithinTheWindowLockTheAddressOutForTheLockout) {
    failTimes("10.0.0.1", 9);
    after(119s);
    EXPECT_FALSE(guard.loginRefused("10.0.0.1"));
    guard.loginFailed("10.0.0.1");
    EXPECT_TRUE(guard.loginRefused("10.0.0.1"));
    EXPECT_FALSE(guard.loginRefused("10.0.0.2"));
    // Checks that were under way when the lockout began add nothing.
    failTimes("10.0.0.1", 5);
    EXPECT_EQ(logLines(),
              std::vector<QByteArray>{"Too many failed logins from 10.0.0.1: refused for 300 s"});

    after(299s);
    EXPECT_TRUE(guard.loginRefused("10.0.0.1"));
    after(1s);
    EXPECT_FALSE(guard.loginRefused("10.0.0.1"));
    // It starts afresh: one more failure is the first of a new count.
    guard.loginFailed("10.0.0.1");
    EXPECT_FALSE(guard.loginRefused("10.0.0.1"));
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(LoginLimitsTest, FailuresOlderThanTheWindowNoLongerCount) {
    guard.loginFailed("::ffff:1");
    after(60s);
    failTimes("::ffff:1", 8);
    after(60s); // the first failure is 120 s old now
    guard.loginFailed("::ffff:1");
    EXPECT_FALSE(guard.loginRefused("::ffff:1"));
    guard.loginFailed("::ffff:1");
    EXPECT_TRUE(guard.loginRefused("::ffff:1"));
}

TEST_F(LoginLimitsTest, ZeroSwitchesTheLockoutOffAndChangesTakeEffectAtOnce) {
    for (int Limits::*setting :
         {&Limits::loginFailures, &Limits::loginWindow, &Limits::loginLockout}) {
        limits = Limits{};
        limits.*setting = 0;
        failTimes("10.1.1.1", 50);
        EXPECT_FALSE(guard.loginRefused("10.1.1.1"));
    }
    EXPECT_TRUE(log.lines().empty());

    limits = Limits{};
    limits.loginFailures = 3;
    limits.loginLockout = 5;
    failTimes("10.1.1.2", 3);
    EXPECT_TRUE(guard.loginRefused("10.1.1.2"));
    EXPECT_EQ(logLines(),
              std::vector<QByteArray>{"Too many failed logins from 10.1.1.2: refused for 5 s"});
    after(5s);
    EXPECT_FALSE(guard.loginRefused("10.1.1.2"));
}

TEST_F(LoginLimitsTest, TwentyAccountsAnHourFromOneAddress) {
    // Registrations under way count as well, so that several connections of one address
    // cannot pass the limit together.
    for (int i = 0; i < 19; ++i) {
        ASSERT_TRUE(guard.beginRegistration("10.0.0.1"));
        guard.endRegistration("10.0.0.1", true);
        after(60s);
    }
    ASSERT_TRUE(guard.beginRegistration("10.0.0.1"));
    EXPECT_FALSE(guard.beginRegistration("10.0.0.1"));
    EXPECT_TRUE(guard.beginRegistration("10.0.0.2"));
    // One that created nothing (the name was taken, the disk full) gives its place back.
    guard.endRegistration("10.0.0.1", false);
    ASSERT_TRUE(guard.beginRegistration("10.0.0.1"));
    guard.endRegistration("10.0.0.1", true);
    EXPECT_FALSE(guard.beginRegistration("10.0.0.1"));
    // The first account is an hour old 41 minutes after the last one.
    after(41min);
    EXPECT_TRUE(guard.beginRegistration("10.0.0.1"));
    EXPECT_FALSE(guard.beginRegistration("10.0.0.1"));
}

TEST_F(LoginLimitsTest, ExemptAddressesAndNoLimitRegisterWithoutCount) {
    limits.registrationsPerHour = 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(guard.beginRegistration("127.0.0.1"));
        guard.endRegistration("127.0.0.1", true);
    }
    ASSERT_TRUE(guard.beginRegistration("10.0.0.1"));
    guard.endRegistration("10.0.0.1", true);
    EXPECT_FALSE(guard.beginRegistration("10.0.0.1"));
    limits.registrationsPerHour = 0;
    EXPECT_TRUE(guard.beginRegistration("10.0.0.1"));
    // A reload that takes the exemption away counts from then on.
    limits.registrationsPerHour = 1;
    exempt.clear();
    ASSERT_TRUE(guard.beginRegistration("127.0.0.1"));
    guard.endRegistration("127.0.0.1", true);
    EXPECT_FALSE(guard.beginRegistration("127.0.0.1"));
}

} // namespace
} // namespace zarvel
