/*
 * Measures how many LOGINs a server answers with each of two account stores, one after the other.
 * For each store it sets up a fresh world folder, starts a server on it, logs every account in as
 * a warm-up and then keeps 16 lanes of connections busy for the measured time. Progress is polled:
 * a tick looks at each lane's attempt, counts its answer and starts the next, while the event loop
 * drives the sockets. The PostgreSQL half needs its database server started before and stopped
 * after, whatever the measurement gave.
 */
#include "login_rate.h"
#include "tick_loop.h"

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

constexpr int kLanes = 16;
constexpr int kAccounts = 2 * kLanes; // each lane alternates two, never one already in
const QByteArray kBotName = "Vexari";
const QByteArray kBotPassword = "plum";

using std::chrono::milliseconds;
using std::chrono::seconds;

void print(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::optional<QByteArray> script(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // A program that does not start, runs over 120 s, crashes or exits non-zero gives an empty
    // optional. Its stderr is passed through to this program's, so the result holds stdout alone.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    return process.readAllStandardOutput().trimmed();
}

void runFor(milliseconds span, const std::function<void()>& tick,
            const std::function<bool()>& done) {
    runTicking(span, tick, done, milliseconds(1));
}

struct Figures {
    int accepted = 0;
    int refused = 0;
    double seconds = 0;
    std::vector<double> millis; // each accepted LOGIN, from its connection to the room's map
    double rate() const { return seconds > 0 ? accepted / seconds : 0; }
    // The median and the 95th percentile index into millis, so it has to be sorted first, as
    // logIns does at its end: of 200 values they are numbers 100 and 190, counted from 0.
    double median() const { return millis.empty() ? 0 : millis[millis.size() / 2]; }
    double p95() const { return millis.empty() ? 0 : millis[millis.size() * 95 / 100]; }
};

// LOGINs in lanes for span, each lane's next as soon as its last is answered; with warmUp,
// each account once and no more.
Figures logIns(quint16 port, milliseconds span, bool warmUp) {
    struct Lane {
        // Held by pointer because the attempt's signal handlers capture its address, so it must
        // not move.
        std::unique_ptr<LoginAttempt> attempt;
        int uses = 0;
    };
    std::vector<Lane> lanes(kLanes);
    Figures figures;
    const Clock::time_point start = Clock::now();
    const auto next = [&](std::size_t lane) {
        // Lane 0 takes accounts 1, 17, 1 and so on, lane 15 takes 16, 32, 16, so no two lanes
        // share an account.
        const int account = 1 + static_cast<int>(lane) + (lanes[lane].uses++ % 2) * kLanes;
        lanes[lane].attempt = std::make_unique<LoginAttempt>(
            port, QList<QByteArray>{"LOGIN " + WorldFolder::userName(account) + ' ' +
                                    WorldFolder::password(account)});
    };
    const auto finished = [&] {
        return std::all_of(lanes.begin(), lanes.end(), [](const Lane& lane) {
            return !lane.attempt || lane.attempt->answer() != LoginAttempt::Answer::None;
        });
    };
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        next(lane);
    }
    bool stopping = false;
    // The 30 s beyond span leave LOGINs still out at its end time to be answered; the run ends
    // earlier once the lanes are done.
    runFor(
        span + seconds(30),
        [&] {
            stopping = stopping || Clock::now() - start >= span;
            for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
                const LoginAttempt* attempt = lanes[lane].attempt.get();
                if (attempt == nullptr || attempt->answer() == LoginAttempt::Answer::None) {
                    continue;
                }
                if (attempt->answer() == LoginAttempt::Answer::Accepted) {
                    ++figures.accepted;
                    figures.millis.push_back(std::chrono::duration<double, std::milli>(
                                                 attempt->answeredAt() - attempt->sentAt())
                                                 .count());
                } else {
                    ++figures.refused;
                }
                // uses counts the LOGINs started, so 2 here means that both of the lane's accounts
                // are through: 16 lanes make the 32 LOGINs of the warm-up.
                if (stopping || (warmUp && lanes[lane].uses == 2)) {
                    lanes[lane].attempt.reset();
                } else {
                    next(lane);
                }
            }
        },
        [&] { return (stopping || warmUp) && finished(); });
    // Taken after the last answers, since those that came in after span are counted as well.
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(figures.millis.begin(), figures.millis.end());
    return figures;
}

// One world on the store that conninfo names (the folder when empty), measured.
std::optional<Figures> measure(const LoginRateOptions& options, const QByteArray& conninfo) {
    WorldFolder folder;
    if (!folder.create(kAccounts, kBotName, kBotPassword)) {
        return std::nullopt;
    }
    if (!conninfo.isEmpty()) {
        QFile ini(folder.path() + QStringLiteral("/zarvel.ini"));
        // Appended, so that settings already in the file stay; the leading newline starts the
        // section on a line of its own.
        if (!ini.open(QIODevice::Append) ||
            ini.write("\n[accounts]\nstore=postgresql\ndatabase=" + conninfo + '\n') < 0) {
            return std::nullopt;
        }
        ini.close();
        // The import comes before the start, so that the accounts are in the database when the
        // first LOGIN looks for them.
        if (!script(options.server, {QStringLiteral("--import-accounts"), folder.path(),
                                     QStringLiteral("--folder"), folder.path()})) {
            std::fprintf(stderr, "loadtest: the accounts could not be imported\n");
            return std::nullopt;
        }
    }
    ServerProcess server;
    if (!server.start(options.server, folder.path(), seconds(20))) {
        std::fprintf(stderr, "loadtest: %s did not start listening\n", qPrintable(options.server));
        return std::nullopt;
    }
    const Figures warm = logIns(server.port(), seconds(60), true);
    Figures figures = logIns(server.port(), seconds(options.seconds), false);
    // A warm-up that fell short counts as one failure more: 31 accepted and 1 refused add 2.
    figures.refused += warm.refused + (warm.accepted == kAccounts ? 0 : 1);
    server.stop(seconds(10));
    return figures;
}

QByteArray row(const char* store, const Figures& figures) {
    return QByteArray("  ") + store + ": " + QByteArray::number(figures.rate(), 'f', 0) +
           " LOGINs a second (" + QByteArray::number(figures.accepted) + " in " +
           QByteArray::number(figures.seconds, 'f', 1) + " s), each " +
           QByteArray::number(figures.median(), 'f', 1) + " ms median, " +
           QByteArray::number(figures.p95(), 'f', 1) + " ms at the 95th percentile; " +
           QByteArray::number(figures.refused) + " refused";
}

} // namespace

int runLoginRate(const LoginRateOptions& options) {
    print("LOGINs a second: " + QByteArray::number(kLanes) + " lanes, " +
          QByteArray::number(options.seconds) + " s with each store");
    const std::optional<Figures> folder = measure(options, {});
    if (!folder) {
        return -1;
    }
    print(row("folder", *folder));
    const std::optional<QByteArray> database = script(options.postgres, {QStringLiteral("start")});
    if (!database || database->isEmpty()) {
        std::fprintf(stderr, "loadtest: %s could not start a database server\n",
                     qPrintable(options.postgres));
        return -1;
    }
    const QString place = QString::fromLocal8Bit(*database);
    const std::optional<QByteArray> conninfo =
        script(options.postgres, {QStringLiteral("url"), place});
    // A failed url command leaves this empty instead of returning, so that the stop below runs
    // either way.
    const std::optional<Figures> postgresql =
        conninfo ? measure(options, *conninfo) : std::optional<Figures>();
    script(options.postgres, {QStringLiteral("stop"), place});
    if (!postgresql) {
        return -1;
    }
    print(row("PostgreSQL", *postgresql));
    // Counts stores, not LOGINs: 5 refusals on the folder and none on PostgreSQL return 1.
    return (folder->refused == 0 ? 0 : 1) + (postgresql->refused == 0 ? 0 : 1);
}

} // namespace zarvel::load
