#include "headless_console.h"

#include "server_core.h"
#include "text_escape.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvel {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int /*number*/) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

HeadlessConsole::HeadlessConsole(ServerCore& core, bool trace, Exit exit, std::FILE* out,
                                 QObject* parent)
    : QObject(parent)
    , core_(core)
    , trace_(trace)
    , exit_(std::move(exit))
    , out_(out) {
    connect(&core_.operatorLog(), &LineLog::appended, this,
            [this](const LineLog::Line& line) { print(QByteArray(), line); });
    if (trace_) {
        connect(&core_.packetLog(), &LineLog::appended, this,
                [this](const LineLog::Line& line) { print("[packet] ", line); });
        connect(&core_, &ServerCore::botCreated, this, &HeadlessConsole::followBot);
        if (core_.hasBot()) {
            followBot(&core_.bot());
        }
    }
    connect(&core_, &ServerCore::listenFailed, this, [this] { exit_(1); });
}

HeadlessConsole::~HeadlessConsole() = default;

void HeadlessConsole::followBot(BotClient* bot) {
    connect(&bot->log(), &LineLog::appended, this,
            [this](const LineLog::Line& line) { print("[bot] ", line); });
}

void HeadlessConsole::print(const QByteArray& prefix, const LineLog::Line& line) {
    const QByteArray text = prefix + (line.escaped ? line.text : escapeControl(line.text)) + '\n';
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), out_);
    std::fflush(out_);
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
    const qsizetype space = line.indexOf(' ');
    const QByteArray word = space < 0 ? line : line.left(space);
    const QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
    if (word.isEmpty()) {
        return;
    }
    if (word == "start") {
        core_.startServer();
    } else if (word == "stop") {
        core_.stopServer();
    } else if (word == "broadcast") {
        core_.operatorBroadcast(rest);
    } else if (word == "language") {
        core_.bot().setLanguageCode(rest);
    } else if (word == "quit") {
        exit_(0);
    } else {
        const QByteArray message =
            "unknown command '" + escapeControl(word) +
            "' (commands: start, stop, broadcast TEXT, language CODE, quit)\n";
        std::fwrite(message.constData(), 1, static_cast<std::size_t>(message.size()), stderr);
        std::fflush(stderr);
    }
}

void HeadlessConsole::watchSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        return;
    }
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void HeadlessConsole::terminate() {
    if (core_.isStarted()) {
        core_.stopServer();
    }
    exit_(0);
}

} // namespace zarvel
