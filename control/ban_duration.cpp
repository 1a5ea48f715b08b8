/*
 * Turns a word of digits and one unit letter into seconds, so "2h" becomes 2 * 3600 = 7200, while
 * "forever" gives a default BanDuration. A looser test tells whether a word looks like an attempt
 * at one.
 */
#include "ban_duration.h"

#include <algorithm>

namespace zarvel::control {
namespace {

constexpr char kForever[] = "forever";

qint64 unitSeconds(char unit) {
    switch (unit) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    case 'd':
        return 86400;
    case 'w':
        return qint64{7} * 86400;
    // Zero marks an unknown unit, which the parser rejects.
    default:
        return 0;
    }
}

} // namespace

std::optional<BanDuration> parseBanDuration(const QByteArray& word) {
    if (word == kForever) {
        return BanDuration{};
    }
    const qint64 unit = word.isEmpty() ? 0 : unitSeconds(word.back());
    const QByteArray digits = word.chopped(word.isEmpty() ? 0 : 1);
    // Checked before the conversion, because toLongLong would also take a sign.
    if (unit == 0 || digits.isEmpty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 count = digits.toLongLong(&ok);
    // The first test keeps the product below the largest qint64.
    if (!ok || count < 1 || count > kLongestBanSeconds || count * unit > kLongestBanSeconds) {
        return std::nullopt;
    }
    return BanDuration{count * unit};
}

// Accepts more than the parser does: "12x" and "-5m" pass here, yet parseBanDuration returns
// nothing for them.
bool meantAsBanDuration(const QByteArray& word) {
    return word == kForever || (!word.isEmpty() && ((word.front() >= '0' && word.front() <= '9') ||
                                                    word.front() == '-'));
}

} // namespace zarvel::control
