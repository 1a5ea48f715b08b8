#pragma once

#include "child_process.h"
#include "child_server.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

namespace zarvel::testing {

// A world of a network, as its own zarvel-serverd process: a program folder made by --init
// whose accounts are kept in the database named, headless on a free port, no floor page.
class NetworkWorld {
public:
    // False, with why, when the folder could not be made or the server did not listen.
    bool start(const QByteArray& database, QByteArray* why, const QByteArray& moreSettings = {}) {
        const ProgramRun init =
            runProgram(QStringLiteral(ZARVEL_SERVER_BINARY),
                       {QStringLiteral("--init"), QStringLiteral("--folder"), folder.path()});
        if (init.status != 0 || !switchOffFloorPage(folder.path())) {
            *why = "--init failed: " + init.err;
            return false;
        }
        QFile ini(QDir(folder.path()).filePath(QStringLiteral("zarvel.ini")));
        if (!ini.open(QIODevice::Append)) {
            *why = "zarvel.ini cannot be written";
            return false;
        }
        ini.write("\n[accounts]\nstore=postgresql\ndatabase=" + database + '\n' + moreSettings);
        ini.close();
        port = child::startHeadless(process, QStringLiteral(ZARVEL_SERVER_BINARY), folder.path(),
                                    log, std::chrono::seconds(20));
        if (port == 0) {
            *why = "the world did not listen: " + log + process.readAllStandardError();
            return false;
        }
        return true;
    }

    ~NetworkWorld() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(10000);
        }
    }

    // Waits for the text in the world's log.
    bool logSays(const QByteArray& text) { return waitForOutput(process, log, text); }

    QTemporaryDir folder;
    QProcess process;
    QByteArray log;
    quint16 port = 0;
};

} // namespace zarvel::testing
