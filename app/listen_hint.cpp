#include "listen_hint.h"

namespace zarvel {

QString privilegeHint(quint16 port, const QString& programPath) {
    // A minimal Debian has no sudo, and setcap comes with libcap2-bin, which it may lack.
    return QStringLiteral("Port %1 is below 1024 and needs a privilege: grant it once, as root, "
                          "with 'setcap cap_net_bind_service=+ep %2' (setcap is in the Debian "
                          "package libcap2-bin), or use a port such as --port 9191")
        .arg(port)
        .arg(programPath);
}

} // namespace zarvel
