#include "listen_hint.h"

#include "settings.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>

namespace zarvel {

QString privilegeHint(quint16 port, const QString& programPath) {
    // A minimal Debian has no sudo, and setcap comes with libcap2-bin, which it may lack.
    return QStringLiteral("Port %1 is below 1024 and needs a privilege: grant it once, as root, "
                          "with 'setcap cap_net_bind_service=+ep %2' (setcap is in the Debian "
                          "package libcap2-bin), or use a port such as --port 9191")
        .arg(port)
        .arg(programPath);
}

QString portTakenHint(quint16 port, const QString& folder) {
    // The listener says only that it failed; trying the port once more tells whether it is in
    // use.
    QTcpServer probe;
    if (probe.listen(QHostAddress::Any, port) ||
        probe.serverError() != QAbstractSocket::AddressInUseError) {
        return QString();
    }
    // The file to edit: where a link in the folder (as the service's worlds have) leads.
    const QFileInfo settings(QDir(folder).filePath(Settings::fileName()));
    const QString path = settings.isSymLink() && settings.exists() ? settings.canonicalFilePath()
                                                                   : settings.filePath();
    return QStringLiteral("Port %1 is in use, by another world perhaps: give each world a port "
                          "of its own with [server] port= in %2 (or --port N)")
        .arg(port)
        .arg(QDir::toNativeSeparators(path));
}

} // namespace zarvel
