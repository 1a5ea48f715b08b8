/*
 * Runs a world on a PostgreSQL store, kills the database server under it, starts it again, and
 * checks that play goes on, LOGINs come back and registrations survive. Outage::run leads through
 * the steps; while the players are in, it waits in runFor, whose tick keeps up the chat, the
 * probes, the registrations and the LOGINs. The steps leave times (killedAt_, restartAt_, backAt_)
 * and marks in the probe's answers behind. The checks sort the kept attempts and answers by these,
 * so they come last, once settle has let what was under way finish.
 */
#include "outage.h"
#include "tick_loop.h"

#include "load_client.h"
#include "login_attempt.h"
#include "server_process.h"
#include "world_folder.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zarvel::load {
namespace {

constexpr int kPlayers = 30;
constexpr int kOutstanding = 6; // registrations and LOGIN tries under way at once, at most
const QByteArray kBotName = "Vexari";
const QByteArray kBotPassword = "plum";

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Registration {
    QByteArray name;
    // A pointer, because the vector grows while the attempt's signal handlers hold its address.
    std::unique_ptr<LoginAttempt> attempt;
};

struct Check {
    QByteArray name;
    bool ok;
    QByteArray detail;
};

// The STATUS probe's answers in one part of the run.
struct Latencies {
    std::vector<double> millis;
    // median() and worst() expect millis in ascending order; checkAll sorts each phase before it
    // asks.
    double median() const { return millis.empty() ? 0 : millis[millis.size() / 2]; }
    double worst() const { return millis.empty() ? 0 : millis.back(); }
    QByteArray shown() const {
        return QByteArray::number(millis.size()) + " answered, median " +
               QByteArray::number(median(), 'f', 1) + " ms, worst " +
               QByteArray::number(worst(), 'f', 1) + " ms";
    }
};

void print(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Outage {
public:
    explicit Outage(OutageOptions options)
        : options_(std::move(options)) {}
    // Runs on every return from runOutage, a failed setUp included. database_ stays empty until a
    // database server was started, and then there is nothing to stop.
    ~Outage() {
        if (!database_.isEmpty()) {
            script({QStringLiteral("stop"), database_}, nullptr);
        }
    }
    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;

    int run();

private:
    bool setUp();
    bool joinAll();
    // The database script's command, waited for; its output, when asked for.
    bool script(const QStringList& arguments, QByteArray* out);
    // The script's command on the run's database server, the load going on meanwhile.
    bool scriptUnderLoad(const QString& command);
    void runFor(milliseconds span, const std::function<bool()>& done = {});
    void tick();
    void markPhase();
    void settle();
    // How long after the database's return a LOGIN was first accepted; -1 when none was.
    milliseconds returned() const;
    void checkAll();
    void checkRegistrations();
    void check(QByteArray name, bool ok, QByteArray detail) {
        checks_.push_back(Check{std::move(name), ok, std::move(detail)});
    }

    OutageOptions options_;
    QString database_; // the database server's folder
    QByteArray conninfo_;
    WorldFolder folder_;
    // Declared after folder_ and so destroyed before it: the server goes before the folder it runs
    // on.
    ServerProcess server_;
    std::vector<std::unique_ptr<LoadClient>> players_;
    std::vector<Registration> registrations_;
    std::vector<std::unique_ptr<LoginAttempt>> logins_; // LOGINs of a player's account, new each
    std::vector<Check> checks_;
    std::vector<std::size_t> phaseStarts_; // the probe's answers when each phase began
    Clock::time_point nextChat_;
    Clock::time_point nextProbe_;
    Clock::time_point nextRegistration_;
    Clock::time_point nextLogin_;
    Clock::time_point killedAt_;
    Clock::time_point restartAt_;
    Clock::time_point backAt_;
    // Off while the players join and while the run drains: tick() then still chats and probes but
    // starts no registration or LOGIN.
    bool registering_ = true;
    milliseconds loginEvery_{500};
    int unansweredProbes_ = 0;
};

// Blocks without running the event loop, so the players would stand still meanwhile. It serves the
// set-up and the final stop; between them scriptUnderLoad does the same work.
bool Outage::script(const QStringList& arguments, QByteArray* out) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(options_.postgres, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    if (out != nullptr) {
        *out = process.readAllStandardOutput().trimmed();
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool Outage::scriptUnderLoad(const QString& command) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(options_.postgres, {command, database_});
    // The event loop that serves the players also reports the process's end, so the state changes
    // while the ticks go on. After 120 s the command is killed and counts as failed.
    runFor(seconds(120), [&] { return process.state() == QProcess::NotRunning; });
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool Outage::setUp() {
    QByteArray folder;
    if (!script({QStringLiteral("start")}, &folder) || folder.isEmpty()) {
        std::fprintf(stderr, "loadtest: %s could not start a database server\n",
                     qPrintable(options_.postgres));
        return false;
    }
    // Set before any later step can fail, so that the destructor stops the database server from
    // here on.
    database_ = QString::fromLocal8Bit(folder);
    if (!script({QStringLiteral("url"), database_}, &conninfo_) || conninfo_.isEmpty() ||
        !folder_.create(kPlayers, kBotName, kBotPassword)) {
        std::fprintf(stderr, "loadtest: cannot prepare the server's folder\n");
        return false;
    }
    QFile ini(folder_.path() + QStringLiteral("/zarvel.ini"));
    if (!ini.open(QIODevice::Append) ||
        ini.write("\n[accounts]\nstore=postgresql\ndatabase=" + conninfo_ + '\n') < 0) {
        return false;
    }
    ini.close();
    QProcess import;
    import.start(options_.server, {QStringLiteral("--import-accounts"), folder_.path(),
                                   QStringLiteral("--folder"), folder_.path()});
    // The import has to be through before the server starts, so that the players' accounts are in
    // the database when they log in.
    if (!import.waitForFinished(120000) || import.exitStatus() != QProcess::NormalExit ||
        import.exitCode() != 0) {
        std::fprintf(stderr, "loadtest: the accounts could not be imported into the database\n");
        return false;
    }
    if (!server_.start(options_.server, folder_.path(), seconds(20))) {
        std::fprintf(stderr, "loadtest: %s did not start listening\n", qPrintable(options_.server));
        return false;
    }
    for (int player = 1; player <= kPlayers; ++player) {
        // Player 1, at the front of players_, is the prober and the rest chat. tick() and the
        // checks rely on that place.
        players_.push_back(std::make_unique<LoadClient>(
            WorldFolder::userName(player), WorldFolder::password(player),
            player == 1 ? LoadClient::Role::Prober : LoadClient::Role::Chatter));
    }
    return true;
}

void Outage::runFor(milliseconds span, const std::function<bool()>& done) {
    // done is asked before the first tick too, so a condition already met costs no wait. An empty
    // done must not be called, hence the test.
    if (!done || !done()) {
        runTicking(
            span, [this] { tick(); }, done);
    }
}

bool Outage::joinAll() {
    registering_ = false;
    // Waits for the bot's line in the server's log; when it does not come within 10 s, the players
    // connect all the same.
    runFor(seconds(10), [&] { return server_.countLines(kBotName + " Logged In") >= 1; });
    for (auto& player : players_) {
        player->connectTo(server_.port());
    }
    runFor(seconds(10), [&] {
        return std::all_of(players_.begin(), players_.end(),
                           [](const auto& player) { return player->isConnected(); });
    });
    for (auto& player : players_) {
        player->login();
    }
    runFor(seconds(60), [&] {
        return std::all_of(players_.begin(), players_.end(),
                           [](const auto& player) { return player->loggedIn(); });
    });
    const auto in = std::count_if(players_.begin(), players_.end(),
                                  [](const auto& player) { return player->loggedIn(); });
    check("all log in", in == kPlayers,
          QByteArray::number(in) + " of " + QByteArray::number(kPlayers) + " players");
    const Clock::time_point now = Clock::now();
    // All four are due on the next tick, and each then sets its own next time.
    nextChat_ = nextProbe_ = nextRegistration_ = nextLogin_ = now;
    registering_ = true;
    return in == kPlayers;
}

void Outage::tick() {
    if (players_.empty() || !players_.front()->loggedIn()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextChat_) {
        for (std::size_t i = 1; i < players_.size(); ++i) {
            players_[i]->chat();
        }
        // Counted from now and not from the time that was due, so a late tick shifts the schedule
        // instead of sending a burst to catch up.
        nextChat_ = now + seconds(1);
    }
    LoadClient& prober = *players_.front();
    if (now >= nextProbe_) {
        // Looked at before the next probe goes out. One wait of more than 5 s is enough to fail
        // the latency check.
        if (prober.probeOutstanding() && prober.probeWaited() > seconds(5)) {
            ++unansweredProbes_;
        }
        prober.probe();
        nextProbe_ = now + milliseconds(100);
    }
    if (!registering_) {
        return;
    }
    // Registrations and LOGINs share one cap of 6. While it is reached their due times stay in the
    // past, so the next attempt starts on the first tick after one is answered.
    const auto outstanding = [&] {
        return std::count_if(registrations_.begin(), registrations_.end(),
                             [](const Registration& r) {
                                 return r.attempt->answer() == LoginAttempt::Answer::None;
                             }) +
               std::count_if(logins_.begin(), logins_.end(), [](const auto& attempt) {
                   return attempt->answer() == LoginAttempt::Answer::None;
               });
    };
    if (now >= nextRegistration_ && outstanding() < kOutstanding) {
        const QByteArray name = "out" + QByteArray::number(registrations_.size());
        // Both packets go over one connection and the attempt waits for the LOGIN's answer, so
        // Accepted means that the new account is there. The names run out0, out1 and so on, by the
        // number made so far.
        registrations_.push_back(Registration{
            name, std::make_unique<LoginAttempt>(
                      server_.port(), QList<QByteArray>{"REGISTER " + name + " pass" + name +
                                                            " r@example.invalid 1,2,3 a b c d e hi",
                                                        "LOGIN " + name + " pass" + name})});
        nextRegistration_ = now + milliseconds(250);
    }
    if (now >= nextLogin_ && outstanding() < kOutstanding) {
        // A player's account, as if that player came back on another connection.
        const int player = 2 + static_cast<int>(logins_.size() % (kPlayers - 1));
        // With 30 players the number runs from 2 to 30 and starts over: after 29 LOGINs it is
        // player 2 again. Player 1, the prober, is left out.
        logins_.push_back(std::make_unique<LoginAttempt>(
            server_.port(), QList<QByteArray>{"LOGIN " + WorldFolder::userName(player) + ' ' +
                                              WorldFolder::password(player)}));
        nextLogin_ = now + loginEvery_;
    }
}

void Outage::markPhase() {
    // An index rather than a time: an answer belongs to the phase in which it arrived.
    phaseStarts_.push_back(players_.front()->probeMillis().size());
}

void Outage::settle() {
    // Has to come first, or tick() would go on starting attempts and the wait might not see them
    // all answered.
    registering_ = false;
    const auto answered = [](const std::unique_ptr<LoginAttempt>& attempt) {
        return attempt->answer() != LoginAttempt::Answer::None;
    };
    runFor(seconds(20), [&] {
        return std::all_of(registrations_.begin(), registrations_.end(),
                           [&](const Registration& r) { return answered(r.attempt); }) &&
               std::all_of(logins_.begin(), logins_.end(), answered);
    });
    // The last chat lines on their way.
    runFor(seconds(2));
}

void Outage::checkAll() {
    // Phases: before the kill, while the database is away, after its return.
    std::vector<double> all = players_.front()->probeMillis();
    std::vector<Latencies> phases(3);
    // The end of the last phase. With marks 5, 45 and 150 and 230 answers in all, the phases are
    // answers 5 to 44, 45 to 149 and 150 to 229. run() must have marked three times by now.
    phaseStarts_.push_back(all.size());
    for (std::size_t phase = 0; phase < 3; ++phase) {
        phases[phase].millis.assign(all.begin() + static_cast<qsizetype>(phaseStarts_[phase]),
                                    all.begin() + static_cast<qsizetype>(phaseStarts_[phase + 1]));
        std::sort(phases[phase].millis.begin(), phases[phase].millis.end());
    }
    // A phase without an answer fails as well, since its worst time of 0 would otherwise look
    // perfect.
    const bool quick = std::all_of(phases.begin(), phases.end(), [](const Latencies& l) {
        return !l.millis.empty() && l.worst() < 1000;
    });
    // The medians may differ by 10 ms: with 2 ms before the kill, up to 12 ms pass while the
    // database is away.
    check("a STATUS probe is answered as quickly while the database is away",
          quick && unansweredProbes_ == 0 && phases[1].median() <= phases[0].median() + 10,
          "before: " + phases[0].shown() + "; away: " + phases[1].shown() +
              "; back: " + phases[2].shown());

    int wrong = 0;
    // Starts at 1 because the prober does not chat, though it does receive: 29 senders with 29
    // receivers each make 841 pairs.
    for (std::size_t sender = 1; sender < players_.size(); ++sender) {
        for (std::size_t receiver = 0; receiver < players_.size(); ++receiver) {
            if (receiver == sender) {
                continue;
            }
            const auto& received = players_[receiver]->chatsReceived();
            const auto it = received.find(players_[sender]->name());
            const int expected = players_[sender]->chatsSent();
            // The count is compared first, which keeps the loop in range and catches a line lost
            // or doubled. Then line i must carry number i: 0, 2, 1 fails at the second.
            bool ok = it != received.end() && static_cast<int>(it->second.size()) == expected;
            for (int i = 0; ok && i < expected; ++i) {
                ok = it->second[static_cast<std::size_t>(i)] == i;
            }
            wrong += ok ? 0 : 1;
        }
    }
    const int cut = static_cast<int>(std::count_if(
        players_.begin(), players_.end(), [](const auto& player) { return player->wasCut(); }));
    check("who is in goes on playing: every chat line reaches every other player once, in order",
          wrong == 0 && cut == 0,
          QByteArray::number(players_[1]->chatsSent()) + " lines from each of " +
              QByteArray::number(kPlayers - 1) + " players, " + QByteArray::number(wrong) +
              " pairs short or out of order, " + QByteArray::number(cut) + " players cut off");

    int refused = 0;
    int accepted = 0;
    for (const auto& attempt : logins_) {
        // Counts LOGINs sent after the kill command ended and before the restart command began;
        // during either command the database may be up or down.
        if (attempt->sentAt() >= killedAt_ && attempt->sentAt() < restartAt_) {
            refused += attempt->answer() == LoginAttempt::Answer::Refused ? 1 : 0;
            accepted += attempt->answer() == LoginAttempt::Answer::Accepted ? 1 : 0;
        }
    }
    const milliseconds back = returned();
    const QByteArray reached = back.count() < 0
                                   ? QByteArray("never accepted again")
                                   : "accepted again " + QByteArray::number(back.count()) +
                                         " ms after the database was back";
    // refused > 0 keeps the check from passing when no LOGIN was tried, and the server's log must
    // have named the trouble at least once.
    check("a LOGIN is refused while the database is away and accepted within 10 s of its return",
          accepted == 0 && refused > 0 && back.count() >= 0 && back < seconds(10) &&
              server_.countLines(" cannot be used: ") >= 1,
          QByteArray::number(refused) + " refused and " + QByteArray::number(accepted) +
              " accepted while it was away; " + reached + "; " +
              QByteArray::number(server_.countLines(" cannot be used: ")) +
              " log lines naming the database");
}

milliseconds Outage::returned() const {
    std::optional<Clock::time_point> first;
    for (const auto& attempt : logins_) {
        // A LOGIN sent before backAt_ is passed over even if it was accepted later. The earliest
        // answer is searched for, since attempts need not be answered in the order they were sent.
        if (attempt->sentAt() >= backAt_ && attempt->answer() == LoginAttempt::Answer::Accepted &&
            (!first || attempt->answeredAt() < *first)) {
            first = attempt->answeredAt();
        }
    }
    return first ? std::chrono::duration_cast<milliseconds>(*first - backAt_) : milliseconds(-1);
}

// Every registration whose LOGIN was accepted logs in again, on a new connection each, a few
// at a time.
void Outage::checkRegistrations() {
    // Pointers into registrations_. They hold because settle() switched registering_ off, so the
    // ticks during the waits below add nothing to that vector.
    std::vector<const Registration*> made;
    int refused = 0;
    for (const Registration& registration : registrations_) {
        if (registration.attempt->answer() == LoginAttempt::Answer::Accepted) {
            made.push_back(&registration);
        }
        refused += registration.attempt->answer() == LoginAttempt::Answer::Refused ? 1 : 0;
    }
    int found = 0;
    // 14 accounts are tried in batches of 6, 6 and 2. Each batch is destroyed at the end of its
    // turn, which closes its connections.
    for (std::size_t first = 0; first < made.size(); first += kOutstanding) {
        std::vector<std::unique_ptr<LoginAttempt>> batch;
        for (std::size_t i = first; i < std::min(made.size(), first + kOutstanding); ++i) {
            batch.push_back(std::make_unique<LoginAttempt>(
                server_.port(),
                QList<QByteArray>{"LOGIN " + made[i]->name + " pass" + made[i]->name}));
        }
        runFor(seconds(20), [&] {
            return std::all_of(batch.begin(), batch.end(), [](const auto& attempt) {
                return attempt->answer() != LoginAttempt::Answer::None;
            });
        });
        found +=
            static_cast<int>(std::count_if(batch.begin(), batch.end(), [](const auto& attempt) {
                return attempt->answer() == LoginAttempt::Answer::Accepted;
            }));
    }
    // Registrations refused while the database was away do not count against the check, but at
    // least one must have been made, or nothing was tested.
    check("every registration answered as made is there afterwards",
          !made.empty() && found == static_cast<int>(made.size()),
          QByteArray::number(static_cast<int>(registrations_.size())) + " registrations, " +
              QByteArray::number(static_cast<int>(made.size())) + " answered as made, " +
              QByteArray::number(refused) + " refused; " + QByteArray::number(found) +
              " of those made log in afterwards");
}

int Outage::run() {
    print("Load test with the database killed: " + QByteArray::number(kPlayers) +
          " players and the bot, a registration every 250 ms, the database away for " +
          QByteArray::number(options_.seconds) + " s");
    if (!setUp()) {
        return -1;
    }
    // When not everyone gets in, the outage is skipped, and the failed check from joinAll() and
    // the one on the server's exit are what is reported.
    if (joinAll()) {
        markPhase();
        runFor(seconds(4));
        const bool killed = scriptUnderLoad(QStringLiteral("kill"));
        killedAt_ = Clock::now();
        markPhase();
        runFor(seconds(options_.seconds));
        // Taken before the restart command and backAt_ after it, so that the time away ends before
        // the database can be up again and its return counts from the command's end.
        restartAt_ = Clock::now();
        const bool restarted = scriptUnderLoad(QStringLiteral("restart"));
        backAt_ = Clock::now();
        markPhase();
        check("the database is killed with SIGKILL and started again", killed && restarted,
              QByteArray(killed ? "killed" : "NOT killed") + ", " +
                  (restarted ? "started again" : "NOT started again"));
        // Twice as often as before, so that the moment of return is seen more finely.
        loginEvery_ = milliseconds(250);
        // Waits past the 10 s that the check allows, so that a late return is reported with its
        // time and not as none.
        runFor(seconds(15), [&] { return returned().count() >= 0; });
        runFor(seconds(3));
        settle();
        checkAll();
        checkRegistrations();
    }
    // Asked before stop(), after which it would no longer tell whether the server had lasted.
    const bool running = server_.isRunning();
    const int status = server_.stop(seconds(10));
    check("the server runs throughout and stops cleanly", running && status == 0,
          QByteArray(running ? "running at the end" : "NOT running at the end") + ", exit status " +
              QByteArray::number(status));
    int failed = 0;
    for (const Check& c : checks_) {
        print("  " + QByteArray(c.ok ? "PASS" : "FAIL") + "  " + c.name + ": " + c.detail);
        failed += c.ok ? 0 : 1;
    }
    print("loadtest: " + QByteArray::number(static_cast<int>(checks_.size()) - failed) +
          " passed, " + QByteArray::number(failed) + " failed");
    return failed;
}

} // namespace

int runOutage(const OutageOptions& options) {
    return Outage(options).run();
}

} // namespace zarvel::load
