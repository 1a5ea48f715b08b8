#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

// The AvatarStatus text: a head "name x,y,0,dir,dir", one "/", then a tail of marks that each
// begin and end with "/", for instance  guest 12,7,0,3,3//dance//carryd beer/
namespace zarvel::status {

inline constexpr QByteArrayView kTalkMark = "/talk/";
inline constexpr QByteArrayView kDanceMark = "/dance/";
inline constexpr QByteArrayView kBeerMark = "/carryd beer/";
inline constexpr QByteArrayView kCoffeeMark = "/carryd coffee/";

// A status never grows past this by an appended mark.
inline constexpr qsizetype kMaxLength = 1024;

// "name x,y,0,dir,dir" without the closing "/".
QByteArray head(const QByteArray& name, std::int16_t x, std::int16_t y, std::int16_t direction);

// The text after the first "/"; the whole text when it holds none.
QByteArray tailOf(const QByteArray& status);

// The head built from these values, "/", then tail.
QByteArray rebuilt(const QByteArray& name, std::int16_t x, std::int16_t y, std::int16_t direction,
                   const QByteArray& tail);

// The status of a user who left: the head on tile 250,250 facing 1, and an empty tail.
QByteArray parked(const QByteArray& name);

// Appends a mark unless the status would then be longer than kMaxLength.
bool appendMark(QByteArray& status, QByteArrayView mark);

// Deletes every occurrence of what, comparing exactly.
void removeAll(QByteArray& status, QByteArrayView what);

// Whether the tail (never the user name in the head) holds needle.
bool tailContains(const QByteArray& status, QByteArrayView needle);

} // namespace zarvel::status
