#pragma once

#include "line_log.h"

#include <QByteArray>
#include <QObject>

#include <cstdio>
#include <functional>

class QSocketNotifier;

namespace zarvel {

class ServerCore;
class BotClient;

// The server without a display: every operator log line goes to standard output as it is
// written, standard input takes one command a line, and SIGINT or SIGTERM stop the server and
// end the program.
class HeadlessConsole : public QObject {
    Q_OBJECT
public:
    using Exit = std::function<void(int status)>;

    HeadlessConsole(ServerCore& core, bool trace, Exit exit, std::FILE* out = stdout,
                    QObject* parent = nullptr);
    ~HeadlessConsole() override;

    // Reads commands from this file descriptor (standard input by default).
    void watchInput(int fd = 0);
    // Turns SIGINT and SIGTERM into a clean Stop and exit.
    void watchSignals();

    // One command line: start, stop, broadcast TEXT, language CODE, quit.
    void handleCommand(const QByteArray& line);

    // SIGINT or SIGTERM: Stop when started, then exit with status 0.
    void terminate();

private:
    void print(const QByteArray& prefix, const LineLog::Line& line);
    void readInput();
    void followBot(BotClient* bot);

    ServerCore& core_;
    bool trace_;
    Exit exit_;
    std::FILE* out_;
    int inputFd_ = -1;
    QSocketNotifier* inputNotifier_ = nullptr;
    QSocketNotifier* signalNotifier_ = nullptr;
    QByteArray pendingInput_;
};

} // namespace zarvel
