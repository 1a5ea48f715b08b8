#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace zarvel {

class LineLog;

namespace control {

class OperatorCommands;

// The control socket: a Unix domain socket, only for the server's own user (mode 0600), that
// takes one command line a connection and answers with a status line (OK, FAILED reason or
// USAGE text) and the answer's lines, then closes. log --follow stays open and sends every
// new line of the operator log until the client goes.
//
// It serves a few clients at once, and none for long without reason: a client that sends no
// whole line within the line deadline is closed, and so is one that leaves its answer unread
// for as long; only a follower stays.
class ControlServer : public QObject {
    Q_OBJECT
public:
    // A request line longer than this is refused.
    static constexpr qsizetype kMaxRequest = qsizetype{64} * 1024;
    // A follower that lets this much output pile up is cut off.
    static constexpr qint64 kMaxFollowBacklog = qint64{1024} * 1024;
    // Clients served at once, followers included; the next one gets one line and is closed.
    static constexpr int kMaxClients = 16;
    static constexpr std::chrono::milliseconds kLineDeadline = std::chrono::seconds(10);

    ControlServer(OperatorCommands& commands, LineLog& operatorLog,
                  std::chrono::milliseconds lineDeadline = kLineDeadline,
                  QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens on path, replacing a socket left by a run that ended without removing it. Says
    // in the log why it does not listen: another server holds the socket, the path is too
    // long, or something else is in the way.
    bool listen(const QString& path);
    // Stops listening and removes the socket file.
    void close();
    bool isListening() const;

private:
    void accept();
    void readRequest(QLocalSocket* client);
    void answer(QLocalSocket* client, const QByteArray& line);
    void follow(QLocalSocket* client);
    // Sends the client one last line and closes it.
    static void endWith(QLocalSocket* client, const QByteArray& line);
    void expire(QLocalSocket* client);

    OperatorCommands& commands_;
    LineLog& operatorLog_;
    std::chrono::milliseconds lineDeadline_;
    QLocalServer* server_;
    int clients_ = 0;
};

} // namespace control
} // namespace zarvel
