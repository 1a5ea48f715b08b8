/*
 * Starts child processes for tests, feeds and watches them, and prepares a settings file or a port
 * for them. The wait loops take turns: gather what the child has written, wait briefly for it,
 * then run the test's own events. Both output waits share one loop and differ only in the check
 * they make on the gathered output.
 */
#include "child_process.h"

#include "child_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>

#include <functional>

namespace zarvel::testing {
namespace {

// Reads the process's standard output into sink, in rounds of at most 50 ms that also run the
// test's own events, until done(sink) holds, the process ends, or 300 rounds have passed.
bool readUntil(QProcess& process, QByteArray& sink,
               const std::function<bool(const QByteArray&)>& done) {
    for (int round = 0; round < 300; ++round) {
        // Reading comes before the state check, so what a process wrote just before it ended is
        // still tested. The check sees the whole sink, so a text split over two reads is found.
        sink += process.readAllStandardOutput();
        if (done(sink)) {
            return true;
        }
        if (process.state() == QProcess::NotRunning) {
            return false;
        }
        process.waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
    return false;
}

} // namespace

ProgramRun runProgram(const QString& program, const QStringList& arguments, const QByteArray& input,
                      const QProcessEnvironment& environment) {
    QProcess process;
    // With an empty environment the child inherits the test's own.
    if (!environment.isEmpty()) {
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForStarted(10000)) {
        run.err = "did not start";
        return run;
    }
    process.write(input);
    // A program that reads its input to the end would otherwise wait for more until it is killed.
    process.closeWriteChannel();
    for (int round = 0; round < 400 && process.state() != QProcess::NotRunning; ++round) {
        run.out += process.readAllStandardOutput();
        run.err += process.readAllStandardError();
        process.waitForFinished(50);
        QCoreApplication::processEvents();
    }
    // Taken before the kill, because a killed process is NotRunning afterwards too, and its status
    // must stay -1.
    const bool ended = process.state() == QProcess::NotRunning;
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.out += process.readAllStandardOutput();
    run.err += process.readAllStandardError();
    if (ended && process.exitStatus() == QProcess::NormalExit) {
        run.status = process.exitCode();
    }
    return run;
}

bool waitForOutput(QProcess& process, QByteArray& sink, const QByteArray& text) {
    return readUntil(process, sink, [&](const QByteArray& out) { return out.contains(text); });
}

quint16 waitForListeningPort(QProcess& server, QByteArray& sink) {
    quint16 port = 0;
    readUntil(server, sink, [&](const QByteArray& out) {
        port = child::listeningPort(out);
        return port != 0;
    });
    return port;
}

bool switchOffFloorPage(const QString& folder) {
    QFile file(QDir(folder).filePath(QStringLiteral("zarvel.ini")));
    QByteArray text;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        text = file.readAll();
        file.close();
    }
    // The [web] section's listen line is emptied where there is one, else a section is added.
    QByteArray written;
    QByteArray section;
    bool switchedOff = false;
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray key = line.trimmed();
        if (key.startsWith('[')) {
            section = key;
        }
        // Only blanks may stand between the name and the equals sign: "listen = x" matches, while
        // "listener=x" leaves "er=x" after six letters and does not.
        const bool listen =
            section == "[web]" && key.startsWith("listen") && key.mid(6).trimmed().startsWith('=');
        written += listen ? QByteArray("listen=") : line;
        written += '\n';
        switchedOff = switchedOff || listen;
    }
    // The loop puts a newline after every piece, one more than the text had: "a\n" splits into "a"
    // and an empty piece and is rebuilt as "a\n\n".
    written.chop(1);
    if (!switchedOff) {
        if (!written.isEmpty() && !written.endsWith('\n')) {
            written += '\n';
        }
        written += "[web]\nlisten=\n";
    }
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(written) == written.size();
}

RefusingPort::RefusingPort() {
    // Port 0 lets the system choose a free port, which port() then reports.
    socket_.bind(QHostAddress::LocalHost, 0);
}

} // namespace zarvel::testing
