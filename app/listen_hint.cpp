#include "listen_hint.h"

namespace zarvel {

QString privilegeHint(quint16 port, const QString& programPath) {
    return QStringLiteral("Port %1 is below 1024 and needs a privilege: grant it once with "
                          "'sudo setcap cap_net_bind_service=+ep %2', or use a port such as "
                          "--port 9191")
        .arg(port)
        .arg(programPath);
}

} // namespace zarvel
