#pragma once

#include "input_lines.h"
#include "line_log.h"
#include "log_output.h"

#include <QByteArray>
#include <QObject>

#include <functional>

class QSocketNotifier;

namespace zarvel {

class BotClient;
class OperatorFront;

namespace control {
class OperatorCommands;
}

// The server without a display: every operator log line goes to standard output as it is
// written, without ever blocking the server; standard input takes one operator command a line
// (those of the command table for the console).
class HeadlessConsole : public QObject {
    Q_OBJECT
public:
    using Exit = std::function<void(int status)>;

    HeadlessConsole(OperatorFront& core, control::OperatorCommands& commands, bool trace, Exit exit,
                    int outFd = 1, QObject* parent = nullptr);
    ~HeadlessConsole() override;

    // Reads commands from this file descriptor (standard input by default).
    void watchInput(int fd = 0);

    // One command line; answers go to standard output, failures to standard error.
    void handleCommand(const QByteArray& line);

    // SIGINT, SIGTERM or quit: Stop when started, then exit with status 0.
    void terminate();

    LogOutput& output() { return output_; }

private:
    void print(const QByteArray& prefix, const LineLog::Line& line);
    void readInput();
    void followBot(BotClient* bot);

    OperatorFront& core_;
    control::OperatorCommands& commands_;
    bool trace_;
    Exit exit_;
    LogOutput output_;
    InputLines input_;
    QSocketNotifier* inputNotifier_ = nullptr;
};

} // namespace zarvel
