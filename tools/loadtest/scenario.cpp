#include "scenario.h"
#include "tick_loop.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace zarvel::load {
namespace {

constexpr int kClients = 49;
constexpr int kSlots = 50;
constexpr int kRefusedAttempts = 100;
constexpr int kVanishers = 6;
const QByteArray kBotName = "Vexari";
const QByteArray kBotPassword = "plum";

using Role = LoadClient::Role;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The client number is one above its index in clients_, and mainPhase and the checks reach the
// special clients by index: the prober at 0, the staller at 1, the half-packet client at 2, the
// flooder at 3 and the vanishers at 4 to 9. Numbers 11 to 49 become chatters. A change here must
// be carried over there.
Role roleOf(int client) {
    switch (client) {
    case 1:
        return Role::Prober;
    case 2:
        return Role::Staller;
    case 3:
        return Role::HalfPacket;
    case 4:
        return Role::Flooder;
    default:
        return client < 5 + kVanishers ? Role::Vanisher : Role::Chatter;
    }
}

double millis(Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

// A connection attempt made while every slot is in use.
struct Attempt {
    // Held by pointer because a QTcpSocket cannot be moved when the vector grows.
    std::unique_ptr<QTcpSocket> socket;
    Clock::time_point started;
    bool closed = false;
};

} // namespace

Scenario::Scenario(Options options)
    : options_(std::move(options)) {}

void Scenario::check(QByteArray name, bool ok, QByteArray detail) {
    checks_.push_back(Check{std::move(name), ok, std::move(detail)});
}

void Scenario::runFor(milliseconds span, const std::function<void()>& tick,
                      const std::function<bool()>& done) {
    if (!done || !done()) {
        runTicking(span, tick, done);
    }
}

void Scenario::sampleMemory() {
    rssPeak_ = std::max(rssPeak_, server_.residentKiB());
}

bool Scenario::isReceiver(const LoadClient& client) const {
    // The staller is left out even while it is connected, as it stops reading part way through and
    // cannot be held to a full set of lines.
    return client.role() != Role::Staller && !client.vanished() && !client.wasCut();
}

bool Scenario::isLossy(const LoadClient& client) const {
    return client.vanished() || client.wasCut();
}

bool Scenario::setUp() {
    if (!folder_.create(kClients, kBotName, kBotPassword)) {
        std::fprintf(stderr, "loadtest: cannot prepare the server's folder\n");
        return false;
    }
    // Taken before the server starts, so that the final comparison covers everything it does to
    // the folder.
    usersBefore_ = folder_.snapshot();
    if (!server_.start(options_.server, folder_.path(), seconds(20))) {
        std::fprintf(stderr, "loadtest: %s did not start listening\n", qPrintable(options_.server));
        return false;
    }
    for (int client = 1; client <= kClients; ++client) {
        clients_.push_back(std::make_unique<LoadClient>(
            WorldFolder::userName(client), WorldFolder::password(client), roleOf(client)));
    }
    return true;
}

bool Scenario::joinAll() {
    // The bot connects at the end of Start; the clients take the 49 slots below it.
    runFor(
        seconds(10), [] {}, [&] { return server_.countLines("New Connection From") >= 1; });
    for (auto& client : clients_) {
        client->connectTo(server_.port());
    }
    runFor(
        seconds(20), [] {}, [&] { return server_.countLines("New Connection From") >= kSlots; });
    const int loggedIn = logIn(clients_, seconds(60));
    check("all log in", loggedIn == kClients && server_.countLines(kBotName + " Logged In") == 1,
          QByteArray::number(loggedIn) + " of " + QByteArray::number(kClients) +
              " clients and the bot (" +
              (server_.countLines(kBotName + " Logged In") == 1 ? "logged in" : "not logged in") +
              ")");
    // The baseline is taken after the logins, so the ordinary cost of the connections does not
    // count as growth.
    rssStart_ = server_.residentKiB();
    rssPeak_ = rssStart_;
    // A missing bot fails the check above but does not stop the run; a missing client does.
    return loggedIn == kClients;
}

void Scenario::mainPhase() {
    const Clock::time_point start = Clock::now();
    const auto span = seconds(options_.seconds);
    // Places events as fractions of the measured time. In a 100 s run the half packet goes at 5 s,
    // the refused attempts spread from 5 to 40 s, the flooding lasts from 10 to 90 s, the stall
    // begins at 45 s and the resets fall between 50 and 80 s.
    const auto at = [&](double fraction) {
        return start + std::chrono::duration_cast<Clock::duration>(span * fraction);
    };
    std::vector<Attempt> attempts;
    std::vector<Clock::time_point> nextChat(clients_.size());
    std::vector<Clock::time_point> nextMove(clients_.size());
    std::vector<Clock::time_point> registerAt(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        // Spread every client's rhythm over the interval, so that the load is steady.
        nextChat[i] = start + milliseconds(2000 * i / clients_.size());
        nextMove[i] = start + milliseconds(3000 * i / clients_.size());
        registerAt[i] = at(0.2 + 0.6 * static_cast<double>(i) / clients_.size());
    }
    Clock::time_point nextProbe = start;
    Clock::time_point nextSample = start;
    int vanished = 0;
    bool halfSent = false;
    bool stalled = false;
    std::uint32_t walk = 12345;

    // The extra second brings no new traffic, because the tick returns at once after the end, but
    // lets replies and lines under way arrive.
    runFor(span + seconds(1), [&] {
        const Clock::time_point now = Clock::now();
        if (now >= at(1.0)) {
            return;
        }
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            LoadClient& client = *clients_[i];
            if (!client.isConnected()) {
                continue;
            }
            // Once the flooder floods, or the staller heaps up its STATUS packets, its own
            // later lines would wait behind those, which the server reads at its paced rate:
            // it says nothing more.
            const bool speaks = (client.role() != Role::HalfPacket || !halfSent) &&
                                (client.role() != Role::Flooder || now < at(0.1)) &&
                                (client.role() != Role::Staller || !stalled);
            if (speaks && now >= nextChat[i]) {
                client.chat();
                // Stepping from the planned time and not from now keeps the average rate: a line
                // sent 30 ms late does not delay the next one.
                nextChat[i] += seconds(2);
            }
            if (speaks && now >= nextMove[i]) {
                walk = walk * 1103515245 + 12345;
                // The shifts drop the low bits, which repeat quickly in this kind of generator;
                // the results lie in 1 to 14 and 1 to 24.
                client.send("Move " + QByteArray::number(1 + (walk >> 8) % 14) + ' ' +
                            QByteArray::number(1 + (walk >> 16) % 24));
                nextMove[i] += seconds(3);
            }
            if (speaks && client.role() == Role::Chatter && now >= registerAt[i]) {
                // Noted so that checkServer can look for the account's files after the run. Only
                // chatters register; a vanisher, for one, could be reset before the server has
                // read the request.
                registered_.push_back("reg" + client.name());
                client.send("REGISTER " + registered_.back() + " pass" + client.name() +
                            " r@example.invalid 1,2,3 a b c d e hi");
                registerAt[i] = Clock::time_point::max();
            }
        }
        LoadClient& prober = *clients_[0];
        if (now >= nextProbe) {
            // probe() does nothing while an answer is due, so a lost reply keeps its first send
            // time and shows up here once it has waited more than 5 s.
            if (prober.probeOutstanding() && prober.probeWaited() > seconds(5)) {
                ++unansweredProbes_;
            }
            prober.probe();
            nextProbe = now + milliseconds(100);
        }
        // Late enough that the slot it frees when the server cuts it off opens only after
        // the refused attempts.
        if (!stalled && now >= at(0.45)) {
            clients_[1]->stopReading();
            stalled = true;
        }
        if (stalled) {
            // At 200 requests per 10 ms tick this is up to about 20,000 a second. Once the
            // connection is seen to be cut, send() drops them.
            for (int i = 0; i < 200; ++i) {
                clients_[1]->send("STATUS"); // replies it will never read
            }
        }
        if (!halfSent && now >= at(0.05)) {
            clients_[2]->sendHalfPacket();
            halfSent = true;
        }
        if (now >= at(0.1) && now < at(0.9)) {
            clients_[3]->flood();
        }
        // The refused attempts, while every slot is in use.
        const auto due = static_cast<std::size_t>(
            kRefusedAttempts *
            std::clamp(millis(now - at(0.05)) / millis(at(0.4) - at(0.05)), 0.0, 1.0));
        // In a 100 s run half of the window from 5 to 40 s has passed at 22.5 s, so 50 attempts
        // are due; the loop opens as many as are lacking.
        while (attempts.size() < due) {
            attempts.push_back(Attempt{std::make_unique<QTcpSocket>(), now});
            attempts.back().socket->connectToHost(QHostAddress::LocalHost, server_.port());
        }
        for (Attempt& attempt : attempts) {
            if (!attempt.closed && attempt.socket->state() == QAbstractSocket::UnconnectedState) {
                attempt.closed = true;
                // A closed socket that still holds data was sent something by the server before
                // the close, which counts as having been let in.
                if (attempt.socket->bytesAvailable() > 0) {
                    ++wronglyAccepted_;
                } else {
                    ++refused_;
                }
            }
        }
        // Vanishing in the middle of a broadcast: the chat line goes, the reset follows.
        const int vanishDue = static_cast<int>(
            kVanishers * std::clamp(millis(now - at(0.5)) / millis(at(0.8) - at(0.5)), 0.0, 1.0));
        // In a 100 s run the first reset falls at 55 s and the sixth at 80 s. The clamp keeps the
        // index within the vanishers at 4 to 9.
        while (vanished < vanishDue) {
            LoadClient& leaver = *clients_[4 + static_cast<std::size_t>(vanished)];
            leaver.chat();
            leaver.vanish();
            ++vanished;
        }
        if (now >= nextSample) {
            sampleMemory();
            nextSample = now + seconds(1);
        }
    });
    // Attempts still open were accepted or never answered.
    runFor(
        seconds(3), [] {},
        [&] {
            return std::all_of(attempts.begin(), attempts.end(), [](const Attempt& attempt) {
                return attempt.socket->state() == QAbstractSocket::UnconnectedState;
            });
        });
    for (Attempt& attempt : attempts) {
        if (!attempt.closed) {
            if (attempt.socket->state() == QAbstractSocket::UnconnectedState) {
                ++refused_;
            } else if (attempt.socket->state() == QAbstractSocket::ConnectedState) {
                ++wronglyAccepted_;
            } else {
                ++unresolved_;
            }
        }
    }
}

// Tells settle when to stop waiting and is not the verdict: it compares raw counts, while
// checkDeliveries looks at duplicates, order and gaps. Senders are compared with themselves too,
// so a client must get its own lines back. For a lossy sender the number of lines due is unknown,
// so its leave notice is awaited instead, provided it had logged in.
bool Scenario::deliveriesComplete() const {
    for (const auto& receiver : clients_) {
        if (!isReceiver(*receiver)) {
            continue;
        }
        for (const auto& sender : clients_) {
            const auto got = receiver->chatsReceived().find(sender->name());
            const std::size_t count =
                got == receiver->chatsReceived().end() ? 0 : got->second.size();
            if (!isLossy(*sender) && count < static_cast<std::size_t>(sender->chatsSent())) {
                return false;
            }
            if (isLossy(*sender) && sender->loggedIn() &&
                receiver->leaveNotices().count(sender->name()) == 0) {
                return false;
            }
        }
    }
    return true;
}

void Scenario::settle() {
    runFor(
        seconds(30), [&] { sampleMemory(); }, [&] { return deliveriesComplete(); });
}

// Compares every sender with every receiver. For a sender that stayed, chatsSent() is the measure;
// for a lossy one it is what the first receiver got. So missing counts lines in the first case and
// disagreeing or broken pairs in the second, and misordered counts pairs. lostAtReset is only
// reported: one line lost with a reset adds one per receiver. With six resets and the staller left
// out there are 42 receivers, if no other client was cut.
void Scenario::checkDeliveries() {
    long expected = 0;
    long delivered = 0;
    long missing = 0;
    long duplicated = 0;
    long misordered = 0;
    long lostAtReset = 0;
    long wrongLeaves = 0;
    int sent = 0;
    int receivers = 0;
    for (const auto& receiver : clients_) {
        receivers += isReceiver(*receiver) ? 1 : 0;
    }
    for (const auto& sender : clients_) {
        sent += sender->chatsSent();
        // A sender that vanished may lose what the server had not read before the reset, but
        // every receiver must then lose the same lines.
        std::optional<std::size_t> agreed;
        for (const auto& receiver : clients_) {
            if (!isReceiver(*receiver)) {
                continue;
            }
            const auto found = receiver->chatsReceived().find(sender->name());
            const std::vector<int> got =
                found == receiver->chatsReceived().end() ? std::vector<int>() : found->second;
            std::vector<int> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            // With 4 lines sent and 0, 1, 1, 3 received, three are distinct: one came twice, one
            // is missing, and the order passes because is_sorted accepts equal neighbours. From
            // here on only the first unique entries of sorted are meaningful.
            const auto unique = static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) -
                                                         sorted.begin());
            duplicated += static_cast<long>(got.size() - unique);
            misordered += std::is_sorted(got.begin(), got.end()) ? 0 : 1;
            const auto wanted = static_cast<std::size_t>(sender->chatsSent());
            if (isLossy(*sender)) {
                if (!agreed) {
                    agreed = unique;
                }
                // Means no gaps from the start: 0, 1, 2 ends at 3 - 1 and passes, while 0, 2 ends
                // at 2 where 1 is needed. Nothing received also passes, and is tested first
                // because front() needs an element.
                const bool prefix =
                    unique == 0 ||
                    (sorted.front() == 0 && sorted[unique - 1] == static_cast<int>(unique) - 1);
                missing += *agreed != unique || !prefix ? 1 : 0;
                lostAtReset += static_cast<long>(wanted - std::min(wanted, unique));
                expected += static_cast<long>(unique);
                const int leaves = receiver->leaveNotices().count(sender->name()) != 0
                                       ? receiver->leaveNotices().at(sender->name())
                                       : 0;
                wrongLeaves += sender->loggedIn() && leaves != 1 ? 1 : 0;
            } else {
                expected += static_cast<long>(wanted);
                missing += static_cast<long>(wanted - std::min(wanted, unique));
                // A client that is still connected must not have been announced as gone, so a
                // single notice is already wrong.
                wrongLeaves += receiver->leaveNotices().count(sender->name());
            }
            delivered += static_cast<long>(unique);
        }
    }
    check("every chat line reaches every connected client once, in its sender's order",
          missing == 0 && duplicated == 0 && misordered == 0,
          QByteArray::number(sent) + " lines sent, " + QByteArray::number(expected) +
              " deliveries due to " + QByteArray::number(receivers) + " receivers: " +
              QByteArray::number(delivered) + " delivered, " + QByteArray::number(missing) +
              " missing, " + QByteArray::number(duplicated) + " twice, " +
              QByteArray::number(misordered) + " out of order; " + QByteArray::number(lostAtReset) +
              " lost with their senders' resets (never read by the server)");
    check("every leave is announced once to everyone", wrongLeaves == 0,
          QByteArray::number(wrongLeaves) + " wrong counts of leave notices");
}

void Scenario::checkFreedSlots() {
    const LoadClient& staller = *clients_[1];
    const int vanished = static_cast<int>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& client) { return client->vanished(); }));
    const int cut = static_cast<int>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& client) { return client->wasCut(); }));
    const int freed = vanished + cut;

    // Newcomers log in with the accounts of the clients that are gone: every freed slot takes
    // one, and the account's password still holds.
    std::vector<std::unique_ptr<LoadClient>> newcomers;
    for (const auto& client : clients_) {
        if (isLossy(*client)) {
            // The account number is read from behind the first four characters, which must match
            // the way WorldFolder::userName builds names.
            const int number = client->name().mid(4).toInt();
            newcomers.push_back(std::make_unique<LoadClient>(
                client->name(), WorldFolder::password(number), Role::Chatter));
            newcomers.back()->connectTo(server_.port());
        }
    }
    // The total includes the first 50 connections: with six resets and one cut it waits for 57.
    runFor(
        seconds(10), [] {},
        [&] { return server_.countLines("New Connection From") >= kSlots + freed; });
    const int welcomed = logIn(newcomers, seconds(20));
    // The newcomers hold their slots until the function returns, so this client must find the room
    // full; if it gets in, one slot too many was open.
    LoadClient extra("nobody", "none", Role::Chatter);
    extra.connectTo(server_.port());
    runFor(
        seconds(5), [] {}, [&] { return extra.wasCut(); });
    check("every slot of a vanished client is freed, and only those",
          welcomed == freed && extra.wasCut(),
          QByteArray::number(vanished) + " reset, " + QByteArray::number(cut) +
              " cut off by the server (the client that stopped reading: " +
              (staller.wasCut() ? "cut" : "still held") + "); " + QByteArray::number(welcomed) +
              " newcomers logged in on the freed slots; one more " +
              (extra.wasCut() ? "refused" : "accepted"));
}

// The clients must already be connected, because login() sends nothing otherwise. The return value
// is the number that got in within limit, and a shortfall is for the caller to judge.
int Scenario::logIn(const std::vector<std::unique_ptr<LoadClient>>& group,
                    std::chrono::milliseconds limit) {
    for (const auto& client : group) {
        client->login();
    }
    const auto loggedIn = [&] {
        return static_cast<int>(std::count_if(
            group.begin(), group.end(), [](const auto& client) { return client->loggedIn(); }));
    };
    runFor(
        limit, [] {}, [&] { return loggedIn() == static_cast<int>(group.size()); });
    return loggedIn();
}

// Also runs when joinAll failed; setUp has filled clients_ by then, so the indices hold. The order
// matters: memory and the running state are read before stop(), and the folder after it, so that
// the comparison includes what the server writes while shutting down.
void Scenario::checkServer() {
    check("the room stays closed while full",
          refused_ == kRefusedAttempts && wronglyAccepted_ == 0 && unresolved_ == 0,
          QByteArray::number(refused_) + " of " + QByteArray::number(kRefusedAttempts) +
              " refused, " + QByteArray::number(wronglyAccepted_) + " accepted, " +
              QByteArray::number(unresolved_) + " unanswered");

    const LoadClient& prober = *clients_[0];
    std::vector<double> latencies = prober.probeMillis();
    std::sort(latencies.begin(), latencies.end());
    const double worst = latencies.empty() ? 0 : latencies.back();
    // For an even count this is the upper of the two middle values: with 4 latencies, the third.
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    check("a STATUS probe is answered throughout",
          unansweredProbes_ == 0 && !latencies.empty() && !prober.probeOutstanding(),
          QByteArray::number(latencies.size()) + " answered, " +
              QByteArray::number(unansweredProbes_) + " waited over 5 s; median " +
              QByteArray::number(median, 'f', 1) + " ms, worst " +
              QByteArray::number(worst, 'f', 1) + " ms");

    const LoadClient& flooder = *clients_[3];
    const LoadClient& half = *clients_[2];
    check("the flooding and the half-packet clients keep their connections",
          flooder.isConnected() && half.isConnected(),
          QByteArray::number(static_cast<qulonglong>(flooder.floodPackets())) +
              " packets flooded, " + QByteArray::number(flooder.statusReplies()) +
              " STATUS replies read by the flooder");

    const qint64 rssEnd = server_.residentKiB();
    rssPeak_ = std::max(rssPeak_, rssEnd);
    const bool running = server_.isRunning();
    // Growth is measured from the logins: 20 MiB then allows anything below 84 MiB now. A reading
    // of 0 fails, and the peak is only reported.
    check("the server's memory stays bounded", rssEnd > 0 && rssEnd < rssStart_ + qint64{64} * 1024,
          "RSS " + QByteArray::number(rssStart_ / 1024.0, 'f', 1) + " MiB after the logins, " +
              QByteArray::number(rssPeak_ / 1024.0, 'f', 1) + " MiB at the peak, " +
              QByteArray::number(rssEnd / 1024.0, 'f', 1) + " MiB at the end");

    const int status = server_.stop(seconds(10));
    check("the server runs throughout and stops cleanly", running && status == 0,
          QByteArray(running ? "running at the end" : "NOT running at the end") + ", exit status " +
              QByteArray::number(status));

    const QStringList damaged = WorldFolder::damage(usersBefore_, folder_.snapshot());
    const QStringList incomplete =
        folder_.incompleteAccounts(QList<QByteArray>(registered_.begin(), registered_.end()));
    check("nothing is lost from USERS", damaged.isEmpty() && incomplete.isEmpty(),
          QByteArray::number(static_cast<int>(usersBefore_.size())) + " files kept, " +
              QByteArray::number(damaged.size()) + " lost or damaged" +
              (damaged.isEmpty() ? QByteArray() : " (" + damaged.front().toLatin1() + ")") + "; " +
              QByteArray::number(static_cast<int>(registered_.size())) +
              " accounts registered during the run, " + QByteArray::number(incomplete.size()) +
              " files missing" +
              (incomplete.isEmpty() ? QByteArray() : " (" + incomplete.front().toLatin1() + ")"));
}

int Scenario::run() {
    std::printf("Load and fault test: %d clients and the bot, %d s\n", kClients, options_.seconds);
    std::fflush(stdout);
    if (!setUp()) {
        return -1;
    }
    if (joinAll()) {
        mainPhase();
        settle();
        checkDeliveries();
        checkFreedSlots();
    }
    checkServer();
    int failed = 0;
    for (const Check& c : checks_) {
        std::printf("  %s  %s: %s\n", c.ok ? "PASS" : "FAIL", c.name.constData(),
                    c.detail.constData());
        failed += c.ok ? 0 : 1;
    }
    std::printf("loadtest: %d passed, %d failed\n", static_cast<int>(checks_.size()) - failed,
                failed);
    std::fflush(stdout);
    return failed;
}

} // namespace zarvel::load
