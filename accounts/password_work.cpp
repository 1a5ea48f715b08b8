/*
 * Runs password work on pool threads, then either queues finish to the event loop or, in
 * runAndWait, blocks the caller until the work is done.
 */
#include "password_work.h"

#include <QSemaphore>
#include <QThread>

#include <algorithm>

namespace zarvel {

PooledPasswordWork::PooledPasswordWork(QObject* parent)
    : QObject(parent) {
    pool_.setMaxThreadCount(workerCount());
}

PooledPasswordWork::~PooledPasswordWork() {
    // Clearing comes before waiting; otherwise waitForDone would run the whole queue first.
    pool_.clear();
    pool_.waitForDone();
}

int PooledPasswordWork::workerCount() {
    // Eight cores give 7 workers; one core gives 0, raised to 1.
    return std::max(1, QThread::idealThreadCount() - 1);
}

void PooledPasswordWork::run(std::function<void()> work, std::function<void()> finish) {
    pool_.start([this, work = std::move(work), finish = std::move(finish)] {
        work();
        // Queued to this object, which lives on the event loop's thread.
        QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
    });
}

void PooledPasswordWork::runAndWait(const std::function<void()>& work) {
    QSemaphore done;
    // Capturing by reference works because acquire keeps this frame alive until release.
    pool_.start([&work, &done] {
        work();
        done.release();
    });
    done.acquire();
}

} // namespace zarvel
