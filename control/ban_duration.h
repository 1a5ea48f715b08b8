#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace zarvel::control {

// How long a ban lasts, as the operator writes it: N followed by s, m, h, d or w (N from 1,
// at most ten years), or forever.
struct BanDuration {
    std::optional<qint64> seconds; // nothing: forever

    bool forever() const { return !seconds.has_value(); }
};

// Ten years of 365.25 days.
inline constexpr qint64 kLongestBanSeconds = qint64{87660} * 3600;

// What the operator may write, for the message that refuses anything else.
inline constexpr char kBanDurationForms[] =
    "a duration is N followed by s, m, h, d or w (N from 1, at most ten years), or forever";

// The duration the word writes; nothing when it writes none.
std::optional<BanDuration> parseBanDuration(const QByteArray& word);

// Whether the word after a ban's target is meant as its duration rather than the start of the
// reason: forever, or a word that starts with a digit or a minus.
bool meantAsBanDuration(const QByteArray& word);

} // namespace zarvel::control
