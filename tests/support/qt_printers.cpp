#include "qt_printers.h"

#include <array>

namespace {

constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Writes the character itself when it is printable ASCII other than a quote or a backslash,
// a short escape for the common controls, and false for the caller to write the code.
bool writePlain(char16_t code, std::ostream& out) {
    switch (code) {
    case u'\r':
        out << "\\r";
        return true;
    case u'\n':
        out << "\\n";
        return true;
    case u'\t':
        out << "\\t";
        return true;
    case u'"':
        out << "\\\"";
        return true;
    case u'\\':
        out << "\\\\";
        return true;
    default:
        break;
    }
    if (code >= 0x20 && code < 0x7f) {
        out << static_cast<char>(code);
        return true;
    }
    return false;
}

} // namespace

void PrintTo(QByteArrayView bytes, std::ostream* out) {
    *out << '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!writePlain(byte, *out)) {
            *out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
        }
    }
    *out << '"';
}

void PrintTo(const QByteArray& bytes, std::ostream* out) {
    PrintTo(QByteArrayView(bytes), out);
}

void PrintTo(const QString& text, std::ostream* out) {
    *out << "u\"";
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (!writePlain(code, *out)) {
            *out << "\\u" << kHex[(code >> 12) & 0xf] << kHex[(code >> 8) & 0xf]
                 << kHex[(code >> 4) & 0xf] << kHex[code & 0xf];
        }
    }
    *out << '"';
}
