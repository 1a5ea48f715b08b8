/*
 * Runs the server as a child process and keeps its standard output as one growing log. After
 * start() has succeeded, the log queries first drain new output through collect() and then search
 * everything gathered since the start. stop() asks for an orderly end and kills the child when
 * that takes too long.
 */
#include "server_process.h"

#include "child_server.h"

#include <QFile>

#include <csignal>
#include <sys/prctl.h>

namespace zarvel::load {

ServerProcess::~ServerProcess() {
    if (isRunning()) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool ServerProcess::start(const QString& program, const QString& folder,
                          std::chrono::milliseconds limit) {
    // Standard error passes straight through to this program's own, which leaves standard output
    // for log_.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A run that is interrupted takes its servers with it.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    port_ = child::startHeadless(process_, program, folder, log_, limit);
    return port_ != 0;
}

void ServerProcess::collect() {
    log_.append(process_.readAllStandardOutput());
}

qint64 ServerProcess::residentKiB() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // "VmRSS:   20480 kB" loses its six-character label and the padding; the first word
            // left is 20480.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

quint16 ServerProcess::pagePort() {
    collect();
    const QByteArray marker = "Floor page on http"; // http:// or https://
    const qsizetype at = log_.indexOf(marker);
    const qsizetype end = at < 0 ? -1 : log_.indexOf("/\n", at);
    const qsizetype colon = end < 0 ? -1 : log_.lastIndexOf(':', end);
    return colon < at ? 0 : log_.mid(colon + 1, end - colon - 1).toUShort();
}

int ServerProcess::countLines(QByteArrayView text) {
    collect();
    int count = 0;
    for (const QByteArray& line : log_.split('\n')) {
        count += line.contains(text) ? 1 : 0;
    }
    return count;
}

QList<QByteArray> ServerProcess::linesWith(QByteArrayView text) {
    collect();
    QList<QByteArray> lines = log_.split('\n');
    lines.removeIf([text](const QByteArray& line) { return !line.contains(text); });
    return lines;
}

int ServerProcess::stop(std::chrono::milliseconds limit) {
    if (!isRunning()) {
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    process_.terminate();
    if (!process_.waitForFinished(static_cast<int>(limit.count()))) {
        process_.kill();
        process_.waitForFinished(5000);
        return -1;
    }
    // Picks up what the server printed while it was shutting down.
    collect();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

} // namespace zarvel::load
