#pragma once

#include <QByteArray>

#include <optional>

// Password records: libsodium's argon2id strings ("$argon2id$..."). The limits keep one hash
// or one check near 25 ms, since every check stalls the server's single event loop.
namespace zarvel::passwords {

inline constexpr unsigned long long kOpsLimit = 2;
inline constexpr std::size_t kMemLimit = std::size_t{19} * 1024 * 1024;

// A record of this shape is a hash; anything else in PASSWORD.TXT is a plain password.
bool isHashedRecord(const QByteArray& record);

// A new salted record for the password, or nothing when libsodium cannot make one.
std::optional<QByteArray> hashPassword(const QByteArray& password);

// Whether the password matches a hashed record; false for a malformed record.
bool verifyPassword(const QByteArray& record, const QByteArray& password);

// A hashed record that no password is known for, made with the limits above: checking a
// password against it costs what a real check costs, so that a LOGIN for a name without an
// account takes as long as one with a wrong password.
const QByteArray& dummyRecord();

// Whether the record was made with the limits above.
bool hasCurrentLimits(const QByteArray& record);

} // namespace zarvel::passwords
