/*
 * Makes and checks argon2id password records with libsodium. Functions that call into the library
 * first go through sodiumReady and fail, by false or nullopt, when it cannot start. A record
 * carries its own salt and limits, so a check needs only the record and the password.
 */
#include "password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace zarvel::passwords {
namespace {

bool sodiumReady() {
    // The static runs sodium_init once, even with several threads arriving together. It returns 0
    // the first time, 1 when already initialised and -1 on failure, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

const QByteArray& dummyRecord() {
    static const QByteArray record =
        QByteArrayLiteral("$argon2id$v=19$m=19456,t=2,p=1$JL+IAD9heFL35kSB0QVnwQ$"
                          "54HprB1spkZE/1iIvQ3sLjZF52USoINuato9t0g1R4k");
    return record;
}

bool hasCurrentLimits(const QByteArray& record) {
    // libsodium answers 0 for matching limits, 1 for different ones and -1 for a malformed record,
    // so only 0 counts.
    return sodiumReady() && isHashedRecord(record) &&
           crypto_pwhash_str_needs_rehash(record.constData(), kOpsLimit, kMemLimit) == 0;
}

bool isHashedRecord(const QByteArray& record) {
    return record.startsWith(crypto_pwhash_argon2id_STRPREFIX);
}

std::optional<QByteArray> hashPassword(const QByteArray& password) {
    if (!sodiumReady()) {
        return std::nullopt;
    }
    std::array<char, crypto_pwhash_STRBYTES> record{};
    if (crypto_pwhash_str_alg(record.data(), password.constData(),
                              static_cast<unsigned long long>(password.size()), kOpsLimit,
                              kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt;
    }
    // The record ends at its first NUL, so the unused rest of the buffer is not copied.
    return QByteArray(record.data());
}

bool verifyPassword(const QByteArray& record, const QByteArray& password) {
    // A record must leave room for its closing NUL, and a NUL inside would cut it short for
    // libsodium.
    if (!sodiumReady() || !isHashedRecord(record) || record.size() >= crypto_pwhash_STRBYTES ||
        record.contains('\0')) {
        return false;
    }
    // libsodium wants the record NUL-terminated inside a buffer of its full size.
    std::array<char, crypto_pwhash_STRBYTES> text{};
    std::copy(record.cbegin(), record.cend(), text.begin());
    return crypto_pwhash_str_verify(text.data(), password.constData(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}

} // namespace zarvel::passwords
