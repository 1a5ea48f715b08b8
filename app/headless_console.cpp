/*
 * Connects the core's logs to one LogOutput and feeds lines from an input descriptor to the
 * operator commands. Log lines arrive by signal and pass through print; input arrives by a socket
 * notifier and passes through readInput to handleCommand. The process is ended through the exit
 * callback, with status 1 when listening fails and 0 from terminate.
 */
#include "headless_console.h"

#include "bot_client.h"
#include "core_access.h"
#include "operator_commands.h"
#include "text_escape.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <vector>

namespace zarvel {

HeadlessConsole::HeadlessConsole(OperatorFront& core, control::OperatorCommands& commands,
                                 bool trace, Exit exit, int outFd, QObject* parent)
    : QObject(parent)
    , core_(core)
    , commands_(commands)
    , trace_(trace)
    , exit_(std::move(exit))
    , output_(outFd) {
    // Under systemd the log goes to the journal with each line's priority and fields.
    if (LogOutput::isJournalStream(outFd)) {
        output_.useJournal(QCoreApplication::applicationName().toLocal8Bit());
    }
    connect(&core_.operatorLog(), &LineLog::appended, this,
            [this](const LineLog::Line& line) { print(QByteArray(), line); });
    connect(&output_, &LogOutput::caughtUp, this, [this](quint64 count) {
        core_.logLine(QByteArray::number(count) + " log lines were dropped");
    });
    if (trace_) {
        connect(&core_.packetLog(), &LineLog::appended, this,
                [this](const LineLog::Line& line) { print("[packet] ", line); });
        // The signal covers bots made later; one that exists already has to be followed by hand.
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

// Text marked as escaped goes through as it stands, so that it is not escaped twice. The prefix
// becomes part of the text, in the journal too.
void HeadlessConsole::print(const QByteArray& prefix, const LineLog::Line& line) {
    output_.write(line, prefix + (line.escaped ? line.text : escapeControl(line.text)));
}

void HeadlessConsole::watchInput(int fd) {
    input_ = InputLines(fd);
    inputNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(inputNotifier_, &QSocketNotifier::activated, this, &HeadlessConsole::readInput);
}

void HeadlessConsole::readInput() {
    const std::vector<QByteArray> lines = input_.read();
    // A descriptor at its end stays readable, so the notifier would fire without pause if left on.
    // Lines that came with the end are still handled below.
    if (input_.atEnd()) {
        // End of input changes nothing: the server runs on until a signal or quit.
        inputNotifier_->setEnabled(false);
    }
    for (const QByteArray& line : lines) {
        handleCommand(line);
    }
}

void HeadlessConsole::handleCommand(const QByteArray& line) {
    if (line.isEmpty()) {
        return;
    }
    const control::Answer answer = commands_.run(line, control::Place::Console);
    if (answer.outcome == control::Answer::Outcome::Quit) {
        terminate();
        return;
    }
    // Answers share output_ with the log, so they queue behind lines that still wait. One marked
    // as logged is not written here.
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
    // The server is stopped before the callback runs, as the callback may end the process.
    if (core_.isStarted()) {
        core_.stopServer();
    }
    exit_(0);
}

} // namespace zarvel
