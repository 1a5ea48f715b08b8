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

// Each check holds its hashing memory (19 MiB) while it runs, so the workers are few: two
// checks at once make some 180 a second, far beyond what logs in to a world, and a burst of
// logins costs the server at most 38 MiB more, however many cores the machine has.
int PooledPasswordWork::workerCount() {
    return std::clamp(QThread::idealThreadCount() - 1, 1, kMostWorkers);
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
