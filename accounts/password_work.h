#pragma once

#include <QObject>
#include <QThreadPool>

#include <functional>

namespace zarvel {

// Hashing and checking a password cost tens of milliseconds of one core each. They run here,
// beside the event loop, which meanwhile goes on serving every other connection, timer and
// broadcast.
class PasswordWork {
public:
    virtual ~PasswordWork() = default;

    // Runs work beside the event loop, then finish on the event loop's thread.
    virtual void run(std::function<void()> work, std::function<void()> finish) = 0;
};

// Does the work and its finish at once, on the caller's thread, before run returns: for
// tests and benchmarks that want a LOGIN answered within the packet that asked for it.
class InlinePasswordWork : public PasswordWork {
public:
    void run(std::function<void()> work, std::function<void()> finish) override {
        work();
        finish();
    }
};

// The server's workers: a thread pool of one thread fewer than the machine has cores, at
// least one, so that the event loop keeps a core; further work waits in line.
class PooledPasswordWork : public QObject, public PasswordWork {
public:
    explicit PooledPasswordWork(QObject* parent = nullptr);
    // Work that has not begun is dropped; work under way is waited for, and not finished.
    ~PooledPasswordWork() override;
    PooledPasswordWork(const PooledPasswordWork&) = delete;
    PooledPasswordWork& operator=(const PooledPasswordWork&) = delete;

    void run(std::function<void()> work, std::function<void()> finish) override;

    // Runs work on a worker and waits for it: for the account commands, which have no loop.
    void runAndWait(const std::function<void()>& work);

    static constexpr int kMostWorkers = 2;
    static int workerCount();

private:
    QThreadPool pool_;
};

} // namespace zarvel
