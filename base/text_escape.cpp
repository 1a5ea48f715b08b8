/*
 * Two byte-by-byte rewrites that share no state: one lengthens the text by spelling control bytes
 * out, the other works on a copy and keeps the length and every position.
 */
#include "text_escape.h"

namespace zarvel {

QByteArray escapeControl(QByteArrayView text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out.append("\\r");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\\') {
            // Doubling the backslash keeps the output unambiguous: a typed \n comes out as \\n, a
            // real line feed as \n.
            out.append("\\\\");
        } else if (byte < 32 || (byte >= 0x7F && byte <= 0x9F)) {
            // C0, DEL and the C1 range, which a terminal may act on.
            out.append("\\x").append(kHex[byte >> 4]).append(kHex[byte & 15]);
        } else {
            out.append(c);
        }
    }
    return out;
}

QByteArray blankFrameBreakers(const QByteArray& text) {
    QByteArray out = text;
    for (char& c : out) {
        if (c == '#' || static_cast<unsigned char>(c) < 32) {
            c = ' ';
        }
    }
    return out;
}

} // namespace zarvel
