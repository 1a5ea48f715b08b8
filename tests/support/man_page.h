#pragma once

#include <QByteArray>
#include <QString>

namespace zarvel::testing {

// A manual page of this build (dist/man, as CMake wrote it) as the text a reader sees, near
// enough to compare with the tables it is made from: each request line (.TP, .SH, ...) goes,
// the words after .B, .I and the like stay on their line, font changes go, and the escapes
// \- \e \(aq \& become what they print. "<missing>" when the page cannot be read.
QByteArray manPageText(const QString& path);

// The version on the page's title line (.TH NAME SECTION DATE "zarvel VERSION" ...).
QByteArray manPageVersion(const QString& path);

} // namespace zarvel::testing
