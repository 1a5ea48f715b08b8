#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <chrono>

namespace zarvel::load {

// The server under test as a child process: zarvel-server --headless on a port of its own
// choosing, read back from its log.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    // Starts the server on folder and waits until it listens.
    bool start(const QString& program, const QString& folder, std::chrono::milliseconds limit);

    quint16 port() const { return port_; }
    qint64 processId() const { return process_.processId(); }
    // The floor page's port, once the server has said where the page is; 0 before.
    quint16 pagePort();
    bool isRunning() const { return process_.state() == QProcess::Running; }
    // Resident memory in KiB, from /proc; 0 when it cannot be read.
    qint64 residentKiB() const;
    // Lines of the server's log seen so far that hold text.
    int countLines(QByteArrayView text);
    // The lines themselves.
    QList<QByteArray> linesWith(QByteArrayView text);

    // SIGTERM, which makes the headless server stop and exit; the child is killed by its id when
    // it has not ended within the limit. Returns the exit status, or -1.
    int stop(std::chrono::milliseconds limit);

private:
    void collect();

    QProcess process_;
    QByteArray log_;
    quint16 port_ = 0;
};

} // namespace zarvel::load
