/*
 * Spins a local event loop in which a repeating timer calls tick and a one-shot timer ends the
 * wait.
 */
#include "tick_loop.h"

#include <QEventLoop>
#include <QTimer>

namespace zarvel::load {

bool runTicking(std::chrono::milliseconds span, const std::function<void()>& tick,
                const std::function<bool()>& done, std::chrono::milliseconds every) {
    QEventLoop loop;
    QTimer ticker;
    ticker.setInterval(every);
    bool finished = false;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        tick();
        if (done && done()) {
            finished = true;
            loop.quit();
        }
    });
    // With loop as the receiver, a shot still pending after an early finish cannot reach a
    // destroyed loop.
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    ticker.start();
    loop.exec();
    return finished;
}

} // namespace zarvel::load
