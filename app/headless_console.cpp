#include "headless_console.h"

#include "bot_client.h"
#include "core_access.h"
#include "operator_commands.h"
#include "text_escape.h"

#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace zarvel {

HeadlessConsole::HeadlessConsole(OperatorFront& core, control::OperatorCommands& commands,
                                 bool trace, Exit exit, int outFd, QObject* parent)
    : QObject(parent)
    , core_(core)
    , commands_(commands)
    , trace_(trace)
    , exit_(std::move(exit))
    , output_(outFd) {
    connect(&core_.operatorLog(), &LineLog::appended, this,
            [this](const LineLog::Line& line) { print(QByteArray(), line); });
    connect(&output_, &LogOutput::caughtUp, this, [this](quint64 count) {
        core_.logLine(QByteArray::number(count) + " log lines were dropped");
    });
    if (trace_) {
        connect(&core_.packetLog(), &LineLog::appended, this,
                [this](const LineLog::Line& line) { print("[packet] ", line); });
        connect(&core_.events(), &CoreEvents::botCreated, this, &HeadlessConsole::followBot);
        if (core_.botHost().hasBot()) {
            followBot(&core_.botHost().ensureBot());
        }
    }
    connect(&core_.events(), &CoreEvents::listenFailed, this, [this] { exit_(1); });
}

HeadlessConsole::~HeadlessConsole() = default;

void HeadlessConsole::followBot(BotClient* bot) {
    connect(&bot->log(), &LineLog::appended, this,
            [this](const LineLog::Line& line) { print("[bot] ", line); });
}

void HeadlessConsole::print(const QByteArray& prefix, const LineLog::Line& line) {
    output_.write(prefix + (line.escaped ? line.text : escapeControl(line.text)) + '\n');
}

void HeadlessConsole::watchInput(int fd) {
    inputFd_ = fd;
    inputNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(inputNotifier_, &QSocketNotifier::activated, this, &HeadlessConsole::readInput);
}

void HeadlessConsole::readInput() {
    char buffer[4096];
    const ssize_t got = ::read(inputFd_, buffer, sizeof buffer);
    if (got <= 0) {
        // End of input changes nothing: the server runs on until a signal or quit.
        inputNotifier_->setEnabled(false);
        if (!pendingInput_.isEmpty()) {
            const QByteArray last = std::exchange(pendingInput_, QByteArray());
            handleCommand(last);
        }
        return;
    }
    pendingInput_.append(buffer, got);
    qsizetype newline = 0;
    while ((newline = pendingInput_.indexOf('\n')) >= 0) {
        QByteArray line = pendingInput_.left(newline);
        pendingInput_.remove(0, newline + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        handleCommand(line);
    }
}

void HeadlessConsole::handleCommand(const QByteArray& line) {
    if (line.isEmpty()) {
        return;
    }
    if (line == "quit") {
        terminate();
        return;
    }
    const control::OperatorCommands::Answer answer = commands_.run(line, "console");
    if (answer.ok()) {
        if (!answer.logged && !answer.text.isEmpty()) {
            output_.write(answer.text + '\n');
        }
        return;
    }
    const QByteArray message = escapeControl(answer.text) + '\n';
    std::fwrite(message.constData(), 1, static_cast<std::size_t>(message.size()), stderr);
    std::fflush(stderr);
}

void HeadlessConsole::terminate() {
    if (core_.isStarted()) {
        core_.stopServer();
    }
    exit_(0);
}

} // namespace zarvel
