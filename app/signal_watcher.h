#pragma once

#include <QObject>

class QSocketNotifier;

namespace zarvel {

// Turns SIGHUP, SIGINT and SIGTERM into a signal on the event loop's thread, where the
// program may act on them; SIGPIPE is ignored, so a reader that goes never ends the program.
// One per process.
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Ignores SIGPIPE; safe to call before anything else runs.
    static void ignoreBrokenPipes();

Q_SIGNALS:
    void hangUp();
    void terminationRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace zarvel
