#pragma once

#include <QByteArray>

#include <optional>

// Fields of a payload are cut at every single space and numbered from 0; two spaces in a row
// give an empty field, and an empty payload has no field at all.
namespace zarvel::fields {

// Field n, or nothing when the payload does not have it.
std::optional<QByteArray> field(const QByteArray& payload, int n);

// The number of fields.
int count(const QByteArray& payload);

// The text from character n (counted from 1) to the end; empty when the payload is shorter.
QByteArray textFrom(const QByteArray& payload, int n);

} // namespace zarvel::fields
