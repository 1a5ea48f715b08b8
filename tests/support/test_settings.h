#pragma once

#include "settings.h"

#include <QString>

namespace zarvel::testing {

// A server under test: its own folder, any free loopback port, and no bot walking about.
inline Settings quietServerSettings(const QString& folder) {
    Settings settings;
    settings.folder = folder;
    settings.port = 0;
    settings.botEnabled = false;
    return settings;
}

} // namespace zarvel::testing
