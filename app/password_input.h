#pragma once

#include <QByteArray>

#include <optional>

namespace zarvel {

// One line read from fd, without its line end. At a terminal the prompt goes to standard error
// and the typing is not echoed. Nothing when the input ends before any byte of a line.
std::optional<QByteArray> readPasswordLine(int fd, const QByteArray& prompt);

} // namespace zarvel
