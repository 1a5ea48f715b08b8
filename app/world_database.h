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
std::shared_ptr<db::SharedDatabase> openWorldDatabase(const Settings& settings, QString* error);

// What the rows this world makes say of it: the machine's name and the port.
QByteArray worldName(const Settings& settings);

} // namespace zarvel
