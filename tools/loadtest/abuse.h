#pragma once

#include "abuse_client.h"
#include "page_client.h"
#include "server_process.h"
#include "world_folder.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace zarvel::load {

// The abuse run: the real server as a child process, a few well-behaved clients, and one
// attack after another (wrong-password LOGINs, REGISTER floods, connections that squat on
// slots, 32 KiB chats, floor page clients that send their request heads slowly or never end
// them). Each figure is printed beside its goal and beside the same figure
// with no attack. Only faults that are not a matter of speed fail the run: a line lost or out
// of order, a crash, a real user refused, a locked-out attacker let in.
class AbuseRun {
public:
    explicit AbuseRun(QString server);
    // The number of failed checks; -1 when the run could not be set up.
    int run();

private:
    using Clock = AbuseClient::Clock;

    // What the well-behaved clients see over one span.
    struct Witness {
        double statusMedian = -1;
        double statusWorst = -1;
        double loginMs = -1; // -1: refused or never answered
        double echoMs = -1;  // a chat line back to its speaker
        double reachMs = -1; // the same line at the slot a broadcast reaches last
    };

    bool setUp();
    std::unique_ptr<AbuseClient> client(int account, const QByteArray& from);
    // Runs the event loop for at most span, calling tick every 10 ms, until done() holds.
    bool runFor(std::chrono::milliseconds span, const std::function<void()>& tick,
                const std::function<bool()>& done = {});
    // Probes, a real LOGIN and a chat line during span, with tick driving an attack.
    Witness watch(std::chrono::milliseconds span, const std::function<void()>& tick);
    // A real user connects and logs in; milliseconds until it is in the room, or -1.
    double realLogin(const std::function<void()>& tick);
    std::vector<std::unique_ptr<AbuseClient>> attackers(int count, int account, int addressBase);

    void wrongPasswords(int connections);
    void registerFlood();
    void squatters();
    void bigChats();
    void burst();
    void chatFromEverySlot();
    void nameOnlyRegisters();
    void slowPageClients();
    // Logins of users with 32 KB looks, all at once and repeated (abuse_looks.cpp).
    void bigLooks();
    void wssNonReader(); // abuse_wss.cpp
    // A GET of the floor page from a fresh connection: whether it was answered 200 in time.
    bool pageAnswers();

    void figure(const QByteArray& name, double value, const QByteArray& unit,
                const QByteArray& goal, double without);
    void witnessFigures(const Witness& seen);
    void check(const QByteArray& name, bool ok, const QByteArray& detail);
    void heading(const QByteArray& text);
    int accountsNamed(const QByteArray& prefix) const;

    QString program_;
    WorldFolder folder_;
    ServerProcess server_;
    std::unique_ptr<AbuseClient> listener_; // the slot below the bot, reached last
    std::unique_ptr<AbuseClient> talker_;
    std::unique_ptr<AbuseClient> prober_;
    Witness calm_;
    int tags_ = 0;
    int failed_ = 0;
};

} // namespace zarvel::load
