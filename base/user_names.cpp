/*
 * Judges and compares account names byte by byte, as Latin-1. The registration check builds on the
 * other two: it asks for validity first, then refuses control bytes, and last compares the reduced
 * forms of the name and the host's name, so a variant in case, accents or invisible characters is
 * refused too.
 */
#include "user_names.h"

namespace zarvel::names {
namespace {

constexpr QByteArrayView kForbidden = "\\/:*?\"<>|#";

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// The lower-case Latin-1 letter 0xE0 + i as its base letter; 0 where it has none (the
// ligature, the sign and the thorn).
constexpr char kBaseLetter[32] = {'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e',
                                  'e', 'i', 'i', 'i', 'i', 'd', 'n', 'o', 'o', 'o', 'o',
                                  'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   'y'};

} // namespace

bool valid(QByteArrayView name) {
    if (name.isEmpty() || name == "." || name.contains("..")) {
        return false;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || kForbidden.contains(c)) {
            return false;
        }
    }
    return true;
}

QByteArray lookAlike(QByteArrayView name) {
    QByteArray seen;
    seen.reserve(name.size());
    for (const char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0xA0 || byte == 0xAD) {
            continue;
        }
        // 0xD7 is the multiplication sign and has no small form. The other capitals lie 0x20 below
        // theirs: 0xCB becomes 0xEB here, and kBaseLetter[11] then makes it "e".
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7)) {
            byte += 0x20;
        }
        if (byte >= 0xE0 && kBaseLetter[byte - 0xE0] != 0) {
            byte = static_cast<unsigned char>(kBaseLetter[byte - 0xE0]);
        }
        seen += static_cast<char>(byte);
    }
    return seen;
}

bool registrable(QByteArrayView name, QByteArrayView hostName) {
    if (!valid(name)) {
        return false;
    }
    for (const char c : name) {
        if (isControl(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return lookAlike(name) != lookAlike(hostName);
}

} // namespace zarvel::names
