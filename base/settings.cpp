#include "settings.h"

#include <QDir>
#include <QSettings>

namespace zarvel {
namespace {

QByteArray latin1Value(const QSettings& ini, const QString& key, const QByteArray& fallback) {
    const QVariant value = ini.value(key);
    return value.isValid() ? value.toString().toLatin1() : fallback;
}

void readLimit(const QSettings& ini, const char* key, int& value) {
    bool ok = false;
    const int read = ini.value(QStringLiteral("limits/") + QLatin1String(key)).toInt(&ok);
    if (ok && read >= 0) {
        value = read;
    }
}

} // namespace

Settings Settings::load(const QString& folder) {
    Settings settings;
    settings.folder = folder;
    const QString path = QDir(folder).filePath(fileName());
    if (!QFileInfo::exists(path)) {
        return settings;
    }
    const QSettings ini(path, QSettings::IniFormat);
    settings.botName = latin1Value(ini, QStringLiteral("bot/name"), settings.botName);
    settings.botPassword = latin1Value(ini, QStringLiteral("bot/password"), settings.botPassword);
    settings.botLanguage = latin1Value(ini, QStringLiteral("bot/language"), settings.botLanguage);
    settings.botEnabled = ini.value(QStringLiteral("bot/enabled"), true).toBool();
    Limits& limits = settings.limits;
    readLimit(ini, "login_failures", limits.loginFailures);
    readLimit(ini, "login_window", limits.loginWindow);
    readLimit(ini, "login_lockout", limits.loginLockout);
    readLimit(ini, "packet_burst", limits.packetBurst);
    readLimit(ini, "packet_rate", limits.packetRate);
    readLimit(ini, "byte_burst", limits.byteBurst);
    readLimit(ini, "byte_rate", limits.byteRate);
    readLimit(ini, "idle_unauthenticated", limits.idleUnauthenticated);
    readLimit(ini, "login_deadline", limits.loginDeadline);
    readLimit(ini, "per_address", limits.perAddress);
    readLimit(ini, "registrations_per_hour", limits.registrationsPerHour);
    readLimit(ini, "world_byte_rate", limits.worldByteRate);
    readLimit(ini, "world_byte_burst", limits.worldByteBurst);
    limits.exempt = latin1Value(ini, QStringLiteral("limits/exempt"), limits.exempt);
    settings.webListen =
        latin1Value(ini, QStringLiteral("web/listen"), settings.webListen).trimmed();
    settings.controlSocket =
        ini.value(QStringLiteral("control/socket"), settings.controlSocket).toString();
    return settings;
}

QMap<QString, QString> Settings::fileValues(const QString& folder) {
    QMap<QString, QString> values;
    const QString path = QDir(folder).filePath(fileName());
    if (!QFileInfo::exists(path)) {
        return values;
    }
    const QSettings ini(path, QSettings::IniFormat);
    for (const QString& key : ini.allKeys()) {
        values.insert(key, ini.value(key).toString());
    }
    return values;
}

QString Settings::controlSocketPath() const {
    if (controlSocket.isEmpty()) {
        return QString();
    }
    return QDir(folder).absoluteFilePath(controlSocket);
}

} // namespace zarvel
