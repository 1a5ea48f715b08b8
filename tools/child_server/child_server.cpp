/*
 * Starts the server as a child process and learns its port from what it prints. headlessArguments
 * asks for port 0, which leaves the choice to the system. startHeadless then gathers output in the
 * caller's log and has listeningPort search the whole log again in each round.
 */
#include "child_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace zarvel::child {

QStringList headlessArguments(const QString& folder) {
    return {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--folder"), folder};
}

quint16 listeningPort(const QByteArray& log, qsizetype* end) {
    const QByteArray marker = "Listening on port ";
    const qsizetype at = log.indexOf(marker);
    const qsizetype lineEnd = at < 0 ? -1 : log.indexOf('\n', at);
    // A line without its newline counts as absent, since "port 80" may be the start of "port
    // 8080".
    if (lineEnd < 0) {
        return 0;
    }
    if (end != nullptr) {
        *end = lineEnd + 1;
    }
    // toUShort gives 0 for text that is not a 16-bit number, which callers read as no port.
    return log.mid(at + marker.size(), lineEnd - at - marker.size()).toUShort();
}

quint16 startHeadless(QProcess& process, const QString& program, const QString& folder,
                      QByteArray& log, std::chrono::milliseconds limit, const QStringList& extra) {
    const QDeadlineTimer deadline(limit);
    process.start(program, headlessArguments(folder) + extra);
    if (!process.waitForStarted(static_cast<int>(limit.count()))) {
        return 0;
    }
    for (;;) {
        log += process.readAllStandardOutput();
        if (const quint16 port = listeningPort(log); port != 0) {
            return port;
        }
        if (process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            return 0;
        }
        process.waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
}

} // namespace zarvel::child
