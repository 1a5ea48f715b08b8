/*
 * Carries signals from the handler to the event loop over a socket pair: onSignal() writes the
 * signal's number as one byte, and the notifier reads it back and emits hangUp() for SIGHUP or
 * terminationRequested() for the others. The pair belongs to the process and outlives the watcher.
 */
#include "signal_watcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvel {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const auto byte = static_cast<char>(number);
    // write() may be called inside a signal handler, where emitting a Qt signal may not.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

void SignalWatcher::ignoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(QObject* parent)
    : QObject(parent) {
    ignoreBrokenPipes();
    if (signalPipe[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // Several signals may be waiting by now; the non-blocking read ends the loop once the pair
        // is empty.
        while (::read(signalPipe[0], &byte, 1) == 1) {
            if (byte == SIGHUP) {
                Q_EMIT hangUp();
            } else {
                Q_EMIT terminationRequested();
            }
        }
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

SignalWatcher::~SignalWatcher() {
    // From here on a signal has its default effect instead of writing to a pair nobody reads.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace zarvel
