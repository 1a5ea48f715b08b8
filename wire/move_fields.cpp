/*
 * Parses a coordinate by hand in one pass: sign, whole digits, fraction, then a check that nothing
 * is left over.
 */
#include "move_fields.h"

#include <limits>

namespace zarvel {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<std::int16_t> moveCoordinate(const QByteArray& text) {
    qsizetype at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) {
        ++at;
    }
    // Digits past this bound cannot bring the value back into range.
    constexpr long kBeyond = 1L << 20;
    long whole = 0;
    const qsizetype firstDigit = at;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        // The clamp holds whole at 1048576 or less, so no number of digits can overflow it.
        whole = std::min(kBeyond, whole * 10 + (text[at] - '0'));
    }
    if (at == firstDigit) {
        return std::nullopt;
    }
    bool fraction = false;
    if (at < text.size() && text[at] == '.') {
        const qsizetype firstFractionDigit = ++at;
        for (; at < text.size() && isDigit(text[at]); ++at) {
            fraction = fraction || text[at] != '0';
        }
        if (at == firstFractionDigit) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    // Dropping a fraction rounds toward zero, so a negative number with a nonzero fraction goes
    // one lower: -3.5 gives -4, -3.0 gives -3 and 3.9 gives 3.
    const long value = negative ? -whole - (fraction ? 1 : 0) : whole;
    if (value < std::numeric_limits<std::int16_t>::min() ||
        value > std::numeric_limits<std::int16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int16_t>(value);
}

} // namespace zarvel
