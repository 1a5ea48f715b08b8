#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdio>

namespace zarvel {

// Writes the bytes and a line break to the stream and flushes it: one line of a program's
// standard output or standard error.
void writeLine(std::FILE* stream, QByteArrayView bytes);

// The same for text, in the locale's encoding.
void writeLine(std::FILE* stream, const QString& text);

} // namespace zarvel
