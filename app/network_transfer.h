#pragma once

#include <QString>

#include <functional>

namespace zarvel {

// Moving a world's records between its folder and the network's database, for the command
// line: --export-accounts, --import-accounts and --import-bans. Each copies records as they
// are, changes nothing that exists on the other side (it names each such record, and skips
// it), so a second run changes nothing; say gets one line for each record skipped and a last
// line with the counts. The database is the one of the world's [accounts] database. False,
// with error, when nothing could be done.
using Say = std::function<void(const QString& line)>;

// The database's accounts into DIR/USERS (made when missing).
bool exportAccounts(const QString& folder, const QString& dir, const Say& say, QString* error);
// DIR/USERS's accounts into the database.
bool importAccounts(const QString& folder, const QString& dir, const Say& say, QString* error);
// The world's BANS.TXT into the network's bans.
bool importBans(const QString& folder, const Say& say, QString* error);

} // namespace zarvel
