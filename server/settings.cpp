/*
 * Reads the bot settings from an INI file, giving each key its built-in default as the fallback;
 * port is not read here.
 */
#include "settings.h"

#include <QDir>
#include <QSettings>

namespace zarvel {
namespace {

QByteArray latin1Value(const QSettings& ini, const QString& key, const QByteArray& fallback) {
    // An absent key gives an invalid value and so the fallback, while a key with nothing after its
    // equals sign gives an empty text.
    const QVariant value = ini.value(key);
    return value.isValid() ? value.toString().toLatin1() : fallback;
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
    return settings;
}

} // namespace zarvel
