#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace zarvel::ini {

// The settings file's grammar, read as 8-bit bytes that stay as they are:
//
//   file    = *(line LF)            ; a CR before the LF is dropped
//   line    = blank | comment | "[" section "]" | key "=" value
//   comment = ";" any | "#" any     ; a ";" outside quotes also ends any other line
//   value   = text, in which a "..." part is taken as it stands, its quotes dropped
//
// Spaces and tabs around a section, a key and a value are dropped. A list is the value split
// at its commas, each item without the spaces around it, so `a,b`, `a, b`, `"a,b"` and
// `"a", "b"` are one and the same list.
struct Entry {
    int line = 0;       // counted from 1
    QByteArray section; // empty before the first [section]
    QByteArray key;
    QByteArray text;         // the whole value, commas and all
    QList<QByteArray> items; // the value split at the commas outside quotes; none when empty
    bool openQuote = false;  // a quote that is not closed: the value is not what was meant
};

// Every key=value line in file order, or nothing when a line is none of the four kinds (error
// then says which, in plain words).
std::optional<QList<Entry>> parse(const QByteArray& content, QByteArray* error);

} // namespace zarvel::ini
