#include "capacity.h"

#include "frame_reader.h"
#include "server_process.h"
#include "world_folder.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zarvel::load {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kClients = 49; // with the bot, the 50 slots
constexpr double kTick = 450;
constexpr double kTolerance = 25;
// Longer than a tick's steps take to arrive, shorter than the time between two ticks.
constexpr milliseconds kQuiet{200};
constexpr int kMoveEvery = 1000;
// After what wakes the clients, they let what follows it come in for this long and read it all
// in one turn: a tick's steps come a few milliseconds apart, and one read of a socket then
// takes several frames, one poll of the sockets finds several ready.
constexpr std::chrono::microseconds kGather{2000};

// One user who sets out for another tile of the room every second and chats every 2 s; it
// notes when each movement tick's steps arrive. What it sends waits until the end of the turn
// of the event loop and goes out in one write, straight to the kernel (the socket is
// unbuffered), so that the clients take as little of the machine as they can beside the
// servers they load.
class Walker : public QObject {
public:
    explicit Walker(int number)
        : name_(WorldFolder::userName(number))
        , password_(WorldFolder::password(number))
        , loginAnswer_("USERS \r" + name_ + " \n")
        , walk_(static_cast<quint32>(number) * 2654435761U) {
        connect(&socket_, &QTcpSocket::readyRead, this, [this] { read(); });
    }

    void connectTo(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port,
                              QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    // Writes what this turn gathered, in one write.
    void flushWrites() {
        if (!pending_.isEmpty()) {
            socket_.write(pending_);
            pending_.clear();
        }
    }
    void login() { send("LOGIN " + name_ + ' ' + password_); }
    bool loggedIn() const { return loggedIn_; }

    void move() {
        // The low bits of such a generator repeat after a few steps, so the target comes from
        // higher ones. The remainders put x in 1 to 14 and y in 1 to 24.
        walk_ = walk_ * 1103515245U + 12345U;
        const int x = 1 + static_cast<int>((walk_ >> 8) % 14);
        const int y = 1 + static_cast<int>((walk_ >> 16) % 24);
        send("Move " + QByteArray::number(x) + ' ' + QByteArray::number(y));
    }
    void chat() { send("CHAT walking and talking " + QByteArray::number(++chats_)); }

    const std::vector<double>& intervals() const { return intervals_; }
    // Dropping tickStart_ keeps the wait before the walk from being counted as one long interval.
    // lastStep_ stays, so a tick already under way is not taken for a new one.
    void forgetTicks() {
        intervals_.clear();
        tickStart_.reset();
    }

private:
    void send(const QByteArray& payload) {
        pending_ += QByteArray::number(payload.size()) + ' ' + payload;
    }

    void read() {
        for (const QByteArray& frame : frames_.feed(socket_.readAll())) {
            if (frame.startsWith(loginAnswer_)) {
                loggedIn_ = true;
            } else if (frame.startsWith("STATUS \r") && frame.contains("/mv ")) {
                noteStep();
            }
        }
    }

    // A movement tick sends the steps of every walking avatar at once, a few milliseconds
    // apart; the first step after a quiet time begins the next tick.
    void noteStep() {
        const Clock::time_point now = Clock::now();
        // Steps at 0, 3 and 8 ms belong to one tick. The next, at 450, comes 442 ms after the last
        // step, so it opens a new tick and records 450, the distance between the two first steps.
        // The very first tick has nothing before it and records nothing.
        if (!lastStep_ || now - *lastStep_ > kQuiet) {
            if (tickStart_) {
                intervals_.push_back(
                    std::chrono::duration<double, std::milli>(now - *tickStart_).count());
            }
            tickStart_ = now;
        }
        lastStep_ = now;
    }

    QByteArray name_;
    QByteArray password_;
    QByteArray loginAnswer_; // the frame that says this client is in
    quint32 walk_;
    QTcpSocket socket_;
    QByteArray pending_;
    FrameReader frames_;
    bool loggedIn_ = false;
    int chats_ = 0;
    std::optional<Clock::time_point> lastStep_;
    std::optional<Clock::time_point> tickStart_;
    std::vector<double> intervals_;
};

// The values must already be in ascending order. The index is rounded down with no interpolation:
// of 10 values, 0.95 gives 8.55 and so the ninth. An empty list gives 0.
double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

// Runs the event loop for at most span, until done() holds: asleep while nothing happens,
// woken every 5 ms to look.
void runEvents(milliseconds span, const std::function<bool()>& done = {}) {
    // WaitForMoreEvents sleeps until something happens; without this timer a silent connection
    // could hold the loop far past its end.
    QTimer wake;
    wake.start(milliseconds(5));
    const Clock::time_point end = Clock::now() + span;
    while (Clock::now() < end && !(done && done())) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// The process's CPU time so far, user and system, in seconds, from /proc.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // The command's name may itself hold spaces and parentheses, so the fields are counted from
    // the last closing one.
    const QByteArray text = stat.readAll();
    // The fields after the command's name in parentheses: utime and stime are the 12th and
    // 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    // The kernel counts in clock ticks: at 100 a second, 250 user and 50 system ticks make 3
    // seconds.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// A counter of the world's /metrics, or -1 when the page does not answer.
double metric(quint16 pagePort, const QByteArray& name) {
    QTcpSocket page;
    page.connectToHost(QStringLiteral("127.0.0.1"), pagePort);
    if (!page.waitForConnected(5000)) {
        return -1;
    }
    page.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // The newline before and the space after make the name match only as a whole at the start of a
    // line, not inside a comment line or a longer name.
    const QByteArray wanted = '\n' + name + ' ';
    qsizetype at = -1;
    // Reading goes on until the line's own end has arrived, since a value split over two reads
    // would come out too short. Each wait has its own limit of 5 s, and a page that closes without
    // the counter ends in -1.
    while ((at = answer.indexOf(wanted)) < 0 || answer.indexOf('\n', at + 1) < 0) {
        if (!page.waitForReadyRead(5000)) {
            return -1;
        }
        answer += page.readAll();
    }
    const qsizetype from = at + wanted.size();
    return answer.mid(from, answer.indexOf('\n', from) - from).trimmed().toDouble();
}

// The averages over 1, 5 and 15 minutes.
QByteArray loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').mid(0, 3).join(' ')
                                          : QByteArray("?");
}

// Port 0 lets the system pick a free port, so many worlds can serve their pages side by side. This
// has to be done before the server starts.
bool servePage(const QString& folder) {
    QFile ini(folder + QStringLiteral("/zarvel.ini"));
    if (!ini.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray text = ini.readAll();
    ini.close();
    text.replace("\nlisten=\n", "\nlisten=127.0.0.1:0\n");
    return ini.open(QIODevice::WriteOnly | QIODevice::Truncate) && ini.write(text) == text.size();
}

// Puts the world's accounts and bans in the network's database, its USERS imported there.
bool useDatabase(const QString& server, const QString& folder, const QByteArray& database) {
    QFile ini(folder + QStringLiteral("/zarvel.ini"));
    if (!ini.open(QIODevice::Append) || ini.write("\n[accounts]\nstore=postgresql\ndatabase=" +
                                                  database + "\n[bans]\nstore=postgresql\n") < 0) {
        return false;
    }
    ini.close();
    QProcess import;
    import.start(server,
                 {QStringLiteral("--import-accounts"), folder, QStringLiteral("--folder"), folder});
    return import.waitForFinished(120000) && import.exitStatus() == QProcess::NormalExit &&
           import.exitCode() == 0;
}

struct World {
    // Members are destroyed in reverse order, so the walkers and then the server go before the
    // folder.
    WorldFolder folder;
    ServerProcess server;
    QProcess walkers;
    QByteArray report;
    double cpuAtStart = 0;
};

void print(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    // Standard output to a pipe is buffered in blocks; without the flush the parent would not see
    // "in" and both sides would wait.
    std::fflush(stdout);
}

// Each world holds some descriptors of this process (its two processes' pipes, a page request
// now and then): a few hundred worlds need more than the usual soft limit of 1024. The limit is
// raised as far as the run needs, within the hard limit; the children inherit it.
void allowDescriptorsFor(int worlds) {
    constexpr rlim_t kPerWorld = 16;
    constexpr rlim_t kBesides = 256;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted =
        std::min(limit.rlim_max, kBesides + kPerWorld * static_cast<rlim_t>(worlds));
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int runWalkers(quint16 port, int clients, int secondsToRun) {
    std::vector<std::unique_ptr<Walker>> walkers;
    for (int n = 1; n <= clients; ++n) {
        walkers.push_back(std::make_unique<Walker>(n));
        walkers.back()->connectTo(port);
    }
    runEvents(seconds(5));
    for (const auto& walker : walkers) {
        walker->login();
        walker->flushWrites();
    }
    const auto allIn = [&] {
        return std::all_of(walkers.begin(), walkers.end(),
                           [](const auto& walker) { return walker->loggedIn(); });
    };
    runEvents(seconds(60), allIn);
    if (!allIn()) {
        print("walkers: not every client logged in");
        return 1;
    }
    // Every world walks at once: the run says go on standard input once all are in.
    print("in");
    QByteArray input;
    QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinReady, &QSocketNotifier::activated, [&] {
        char buffer[64];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        input.append(buffer, got > 0 ? got : 0);
        if (got <= 0) {
            input.append('\n'); // the run went away: walk anyway, and end
        }
    });
    runEvents(seconds(600), [&] { return input.contains('\n'); });
    for (const auto& walker : walkers) {
        walker->forgetTicks();
    }
    // Each client's moves and chat lines spread over the interval, so the load is steady.
    const Clock::time_point start = Clock::now();
    std::vector<Clock::time_point> nextMove;
    std::vector<Clock::time_point> nextChat;
    for (std::size_t i = 0; i < walkers.size(); ++i) {
        nextMove.push_back(start + milliseconds(kMoveEvery * i / walkers.size()));
        nextChat.push_back(start + milliseconds(2000 * i / walkers.size()));
    }
    const Clock::time_point end = start + seconds(secondsToRun);
    QTimer wake;
    wake.start(milliseconds(5));
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        std::this_thread::sleep_for(kGather);
        QCoreApplication::processEvents();
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < walkers.size(); ++i) {
            if (now >= nextMove[i]) {
                walkers[i]->move();
                nextMove[i] += milliseconds(kMoveEvery);
            }
            if (now >= nextChat[i]) {
                walkers[i]->chat();
                nextChat[i] += seconds(2);
            }
            walkers[i]->flushWrites();
        }
    }
    std::vector<double> all;
    for (const auto& walker : walkers) {
        all.insert(all.end(), walker->intervals().begin(), walker->intervals().end());
    }
    std::sort(all.begin(), all.end());
    print("ticks " + QByteArray::number(all.size()) + ' ' +
          QByteArray::number(percentile(all, 0.5), 'f', 1) + ' ' +
          QByteArray::number(percentile(all, 0.05), 'f', 1) + ' ' +
          QByteArray::number(percentile(all, 0.95), 'f', 1) + ' ' +
          QByteArray::number(all.empty() ? 0.0 : all.back(), 'f', 1));
    return 0;
}

int runCapacity(const CapacityOptions& options) {
    allowDescriptorsFor(options.worlds);
    std::vector<std::unique_ptr<World>> worlds;
    for (int n = 0; n < options.worlds; ++n) {
        auto world = std::make_unique<World>();
        // Each world with its floor page, as an installed one has it, on a port of its own.
        if (!world->folder.create(kClients, "Vexari", "plum") || !servePage(world->folder.path()) ||
            (!options.database.isEmpty() &&
             !useDatabase(options.server, world->folder.path(), options.database)) ||
            !world->server.start(options.server, world->folder.path(), seconds(30))) {
            print("capacity: world " + QByteArray::number(n + 1) + " could not be started");
            return -1;
        }
        worlds.push_back(std::move(world));
    }
    // The walkers start one world after another, so that the logins' password checks do not
    // all come at once; once every world is in, they all walk at once for the same time.
    for (const auto& world : worlds) {
        world->walkers.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        world->walkers.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        world->walkers.start(options.self,
                             {QStringLiteral("--walkers"), QString::number(world->server.port()),
                              QString::number(kClients), QString::number(options.seconds)});
        runEvents(milliseconds(300));
    }
    const auto allIn = [&] {
        return std::all_of(worlds.begin(), worlds.end(), [](const auto& world) {
            world->report += world->walkers.readAllStandardOutput();
            return world->report.contains("in\n") || world->walkers.state() == QProcess::NotRunning;
        });
    };
    runEvents(seconds(120 + options.worlds), allIn);
    std::vector<double> cpuStart;
    std::vector<double> ticksStart;
    cpuStart.reserve(worlds.size() * 2);
    ticksStart.reserve(worlds.size());
    for (const auto& world : worlds) {
        world->report.clear();
        world->walkers.write("go\n");
        cpuStart.push_back(cpuSeconds(world->server.processId()));
        cpuStart.push_back(cpuSeconds(world->walkers.processId()));
    }
    std::vector<Clock::time_point> ticksFrom;
    ticksFrom.reserve(worlds.size());
    for (const auto& world : worlds) {
        ticksStart.push_back(metric(world->server.pagePort(), "zarvel_movement_ticks_total"));
        ticksFrom.push_back(Clock::now());
    }
    const Clock::time_point measured = Clock::now();
    runEvents(seconds(options.seconds) / 2);
    const QByteArray loadDuring = loadAverage();
    runEvents(seconds(options.seconds) / 2 - seconds(1));
    const double elapsed = std::chrono::duration<double>(Clock::now() - measured).count();
    std::vector<double> cpuUsed;
    cpuUsed.reserve(worlds.size() * 2);
    std::vector<qint64> rss;
    std::vector<double> tickPeriod; // the server's own mean period, from its counter of ticks
    for (std::size_t n = 0; n < worlds.size(); ++n) {
        const double ticks = metric(worlds[n]->server.pagePort(), "zarvel_movement_ticks_total");
        const double span =
            std::chrono::duration<double, std::milli>(Clock::now() - ticksFrom[n]).count();
        tickPeriod.push_back(
            ticks > ticksStart[n] && ticksStart[n] >= 0 ? span / (ticks - ticksStart[n]) : 0);
    }
    for (std::size_t n = 0; n < worlds.size(); ++n) {
        cpuUsed.push_back(cpuSeconds(worlds[n]->server.processId()) - cpuStart[2 * n]);
        cpuUsed.push_back(cpuSeconds(worlds[n]->walkers.processId()) - cpuStart[2 * n + 1]);
        rss.push_back(worlds[n]->server.residentKiB());
    }
    for (auto& world : worlds) {
        world->walkers.waitForFinished(60000);
        world->report = world->walkers.readAllStandardOutput().trimmed();
    }

    print("capacity: " + QByteArray::number(options.worlds) +
          " worlds of 49 walking, chatting clients and the bot; load average " + loadDuring +
          " halfway, on " + QByteArray::number(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
    print(
        "world  ticks  median ms  5th pct  95th pct  worst  server CPU  server RSS  clients' CPU  "
        "server's mean tick");
    int failed = 0;
    double serverCpu = 0;
    double clientCpu = 0;
    qint64 rssTotal = 0;
    for (std::size_t n = 0; n < worlds.size(); ++n) {
        const double cpu = cpuUsed[2 * n] / elapsed;
        const double clients = cpuUsed[2 * n + 1] / elapsed;
        serverCpu += cpu;
        clientCpu += clients;
        rssTotal += rss[n];
        const QList<QByteArray> fields = worlds[n]->report.split(' ');
        const bool measuredTicks = fields.size() == 6 && fields[0] == "ticks";
        const bool holds = measuredTicks && fields[3].toDouble() >= kTick - kTolerance &&
                           fields[4].toDouble() <= kTick + kTolerance;
        failed += holds ? 0 : 1;
        QByteArray line = QByteArray::number(static_cast<qulonglong>(n) + 1).rightJustified(5);
        if (measuredTicks) {
            for (int f = 1; f < 6; ++f) {
                line += fields[f].rightJustified(f == 1 ? 7 : 10);
            }
        } else {
            line += "  " + worlds[n]->report;
        }
        line += (QByteArray::number(cpu * 100, 'f', 1) + " %").rightJustified(12) +
                (QByteArray::number(static_cast<double>(rss[n]) / 1024, 'f', 1) + " MiB")
                    .rightJustified(12) +
                (QByteArray::number(clients * 100, 'f', 1) + " %").rightJustified(14) +
                (QByteArray::number(tickPeriod[n], 'f', 1) + " ms").rightJustified(20) +
                (holds ? "" : "  outside 450 +- 25 ms");
        print(line);
    }
    const auto count = static_cast<double>(worlds.size());
    print("one world, mean: server " + QByteArray::number(serverCpu / count * 100, 'f', 1) +
          " % of a core and " +
          QByteArray::number(static_cast<double>(rssTotal) / count / 1024, 'f', 1) +
          " MiB, its clients " + QByteArray::number(clientCpu / count * 100, 'f', 1) +
          " % of a core; " + QByteArray::number(options.worlds - failed) + " of " +
          QByteArray::number(options.worlds) + " worlds within 450 +- 25 ms");
    for (auto& world : worlds) {
        world->server.stop(seconds(10));
    }
    return failed;
}

} // namespace zarvel::load
