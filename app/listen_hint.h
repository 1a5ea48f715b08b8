#pragma once

#include <QString>

namespace zarvel {

// One line for the operator when the port needs a privilege the program lacks: how to grant
// the program the capability to bind low ports, or which option avoids them.
QString privilegeHint(quint16 port, const QString& programPath);

} // namespace zarvel
