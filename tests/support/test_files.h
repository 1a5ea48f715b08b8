#pragma once

#include <QByteArray>
#include <QString>

namespace zarvel::testing {

// Writes content to the file at path, making the folders above it; the test fails when the
// file cannot be written whole.
void writeFile(const QString& path, const QByteArray& content);

} // namespace zarvel::testing
