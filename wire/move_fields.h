#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace zarvel {

// A goal coordinate of a Move: an optional "-", one or more digits, and optionally "." followed
// by one or more digits, nothing else (no "+", no spaces, no exponent, no "5." or ".5"). The
// number is rounded down; nothing when the text is not such a number or the result lies
// outside -32768 to 32767.
std::optional<std::int16_t> moveCoordinate(const QByteArray& text);

} // namespace zarvel
