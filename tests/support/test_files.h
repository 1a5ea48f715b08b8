#pragma once

#include <QByteArray>
#include <QString>

namespace zarvel::testing {

// Writes content to the file at path, making the folders above it; the test fails when the
// file cannot be written whole.
void writeFile(const QString& path, const QByteArray& content);

// The file's content, or "<missing>" when it cannot be read: unlike an empty text, that is
// never what a test expects a file to hold.
QByteArray readFile(const QString& path);

} // namespace zarvel::testing
