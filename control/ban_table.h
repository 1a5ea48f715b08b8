#pragma once

#include "ban_list.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace zarvel::db {
class Connection;
}

// The bans of a network of worlds in PostgreSQL ([bans] store = postgresql): one row per ban,
// keyed by its kind and target, with the world that made it and when. Every change is followed
// by a NOTIFY on kChannel, on which every world reads the bans again. docs/network.md
// describes the table.
namespace zarvel::control::bantable {

inline constexpr int kSchemaVersion = 1;
inline constexpr char kChannel[] = "zarvel_bans";

// Makes the table when it is missing, and records its version.
bool prepare(db::Connection& connection, QByteArray* why);
// The bans in force now; nothing when the query failed.
std::optional<QList<Ban>> inForce(db::Connection& connection);
// Adds the ban or replaces the one of its target (replace) or leaves it (no replace); tells
// the network. Whether a row was written.
bool put(db::Connection& connection, const Ban& ban, const QByteArray& world, bool replace,
         bool* written = nullptr);
// Lifts the ban of the target; tells the network. False when the query failed.
bool lift(db::Connection& connection, const Ban& ban, bool* lifted = nullptr);

} // namespace zarvel::control::bantable
