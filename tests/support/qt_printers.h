#pragma once

// How GoogleTest shows Qt's text types in a failure message: as one quoted string with every
// byte that is not printable ASCII escaped, so a CR, a NUL or a byte 0x80 and above shows as
// itself. Built into every test (the build puts it in front of each test file), so that every
// file prints these types alike.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <ostream>

// In the namespace of the types, where GoogleTest looks for a PrintTo.
void PrintTo(const QByteArray& bytes, std::ostream* out);
void PrintTo(QByteArrayView bytes, std::ostream* out);
// UTF-16 code units outside printable ASCII show as \uXXXX.
void PrintTo(const QString& text, std::ostream* out);
