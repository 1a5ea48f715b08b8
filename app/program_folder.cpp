/*
 * Judges a folder by what lies directly inside it, and words the refusal that tells how to prepare
 * one.
 */
#include "program_folder.h"

#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace zarvel {

bool isProgramFolder(const QString& folder) {
    const QDir dir(folder);
    // A plain file named USERS or BOTS does not count, since isDir() must hold.
    return QFileInfo::exists(dir.filePath(Settings::fileName())) ||
           QFileInfo(dir.filePath(QStringLiteral("USERS"))).isDir() ||
           QFileInfo(dir.filePath(QStringLiteral("BOTS"))).isDir();
}

QString notProgramFolderText(const QString& program, const QString& folder) {
    const QString path = QDir::toNativeSeparators(folder);
    const QString command =
        QCoreApplication::instance() != nullptr ? QCoreApplication::applicationFilePath() : program;
    // All three values go in with one arg() call, so a path that itself holds %1 is not filled in
    // again.
    return QStringLiteral("%1: %2 is not a program folder (it holds no zarvel.ini, USERS or "
                          "BOTS); prepare it with '%3 --init --folder %2', or name the "
                          "world's folder with --folder DIR")
        .arg(program, path, command);
}

} // namespace zarvel
