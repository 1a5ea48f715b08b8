#pragma once

#include <QString>

namespace zarvel {

// One line for the operator when the port needs a privilege the program lacks: how to grant
// the program the capability to bind low ports, or which option avoids them.
QString privilegeHint(quint16 port, const QString& programPath);

// One line for the operator when another program (another world, most likely) holds the port:
// where this world's own port is set. Empty when the port is not taken, and the failure was
// something else.
QString portTakenHint(quint16 port, const QString& folder);

} // namespace zarvel
