#pragma once

#include "settings.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace zarvel {

namespace db {
class SharedDatabase;
}

// The network's database for a world whose [accounts] store is postgresql: its tables are made
// on the first connection, and so is the host bot's account when it has none there. Nothing,
// and error says why in plain words, when the settings name no usable database.
// The account commands leave the host's account alone, and make every table of the network
// (accounts, bans, the directory) when it is missing.
enum class HostAccount { Make, Leave };
std::shared_ptr<db::SharedDatabase> openWorldDatabase(const Settings& settings, QString* error,
                                                      HostAccount host = HostAccount::Make);

// What --check-config says of the database of a world whose [accounts] store is postgresql:
// whether it can be reached, and whether its tables are of this server's version (or not yet
// made, which the first start does). Each problem in a line of plain words; ok says the rest.
QList<QByteArray> checkWorldDatabase(const Settings& settings, QByteArray* ok);

// What the rows this world makes say of it: [network] name, or the machine's name and the
// port.
QByteArray worldName(const Settings& settings);

} // namespace zarvel
