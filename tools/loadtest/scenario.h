#pragma once

#include "load_client.h"
#include "server_process.h"
#include "world_folder.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace zarvel::load {

struct Options {
    QString server;   // the zarvel-server program
    int seconds = 30; // the length of the main phase
};

// The load and fault run: the server as a child process, 49 clients and the server's own bot,
// a steady stream of chat lines and walks, refused connections while the room is full, and
// clients that vanish, stop reading, send half a packet or flood. It prints what it measured
// and which checks held.
class Scenario {
public:
    explicit Scenario(Options options);
    // The number of failed checks; -1 when the run could not be set up.
    int run();

private:
    struct Check {
        QByteArray name;
        bool ok;
        QByteArray detail;
    };

    bool setUp();
    bool joinAll();
    void mainPhase();
    void settle();
    void checkDeliveries();
    void checkFreedSlots();
    void checkServer();

    // Runs the event loop for at most span, calling tick every 10 ms, until done() holds.
    void runFor(std::chrono::milliseconds span, const std::function<void()>& tick,
                const std::function<bool()>& done = {});
    // Logs every client of the group in and waits at most limit until all are; how many are.
    int logIn(const std::vector<std::unique_ptr<LoadClient>>& group,
              std::chrono::milliseconds limit);
    void sampleMemory();
    bool isReceiver(const LoadClient& client) const;
    bool isLossy(const LoadClient& client) const;
    bool deliveriesComplete() const;
    void check(QByteArray name, bool ok, QByteArray detail);

    Options options_;
    WorldFolder folder_;
    WorldFolder::Snapshot usersBefore_;
    ServerProcess server_;
    std::vector<std::unique_ptr<LoadClient>> clients_;
    std::vector<QByteArray> registered_;
    std::vector<Check> checks_;
    qint64 rssStart_ = 0;
    qint64 rssPeak_ = 0;
    int refused_ = 0;
    int wronglyAccepted_ = 0;
    int unresolved_ = 0;
    int unansweredProbes_ = 0;
};

} // namespace zarvel::load
