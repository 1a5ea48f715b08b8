/*
 * Checks the text that BotClient::wanderNumber makes of a random draw r from 0 up to but not
 * including 1: the decimal 3r + 8, kept short. A few draws are compared with exact texts, and many
 * more with a pattern, a limit on digits and the computed value.
 */
#include "bot_client.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zarvel {
namespace {

// The digits of a Move number, leading zeros aside.
int significantDigits(const QByteArray& number) {
    // The point goes first, so zeros on both sides of it count as leading ones: 0.05 has one
    // digit.
    QByteArray digits = number;
    digits.replace('.', QByteArray());
    while (digits.startsWith('0')) {
        digits.remove(0, 1);
    }
    return static_cast<int>(digits.size());
}

TEST(WanderNumber, KnownDraws) {
    EXPECT_EQ(BotClient::wanderNumber(0.0F), "8");
    EXPECT_EQ(BotClient::wanderNumber(0.5F), "9.5");
    EXPECT_EQ(BotClient::wanderNumber(0.25F), "8.75");
    // The largest draw below 1 rounds to 11 in single precision.
    EXPECT_EQ(BotClient::wanderNumber(std::nextafter(1.0F, 0.0F)), "11");
}

TEST(WanderNumber, EveryDrawGivesAShortDecimalBetween8And11) {
    // The fraction has to end in a digit other than 0, so "9.50" and "8." both fail.
    const QRegularExpression shape(QStringLiteral("^(8|9|10|11)(\\.[0-9]*[1-9])?$"));
    std::vector<float> draws{0.0F,   std::numeric_limits<float>::min(), 1e-7F, 0.1F, 1.0F / 3.0F,
                             0.999F, std::nextafter(1.0F, 0.0F)};
    // The fixed seed gives the same draws in every run, so a failure can be repeated.
    QRandomGenerator random(20240501);
    for (int i = 0; i < 20000; ++i) {
        // 24 random bits fit a float exactly, so the division does not round and the draw stays
        // below 1.
        draws.push_back(static_cast<float>(random.bounded(1U << 24)) / 16777216.0F);
    }
    for (const float r : draws) {
        const QByteArray text = BotClient::wanderNumber(r);
        SCOPED_TRACE(text.constData());
        ASSERT_TRUE(shape.match(QString::fromLatin1(text)).hasMatch());
        ASSERT_LE(significantDigits(text), 7);
        bool ok = false;
        const double parsed = text.toDouble(&ok);
        ASSERT_TRUE(ok);
        ASSERT_GE(parsed, 8.0);
        ASSERT_LE(parsed, 11.0);
        // From 10 up, seven digits leave five decimals, and rounding to those moves the value by
        // at most 5e-6.
        ASSERT_NEAR(parsed, static_cast<double>(r * 3.0F + 8.0F), 5e-6);
    }
}

} // namespace
} // namespace zarvel
