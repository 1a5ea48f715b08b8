/*
 * Measures what an open floor page adds to the world's work by running the same world round in
 * three settings in turn: no page, a page that ten web sockets follow, and a page that nobody
 * follows. The server, its clients and the page share one event thread, while the followers read
 * on a second one, so that their reading is not charged to the world thread's CPU time. Each round
 * divides its page and asleep values by its own bare values, and the medians of those ratios give
 * the reported changes.
 */
#include "floor_figures.h"

#include "drain.h"
#include "floor_page.h"
#include "outbox.h"
#include "server_core.h"
#include "world_round.h"

#include <QTemporaryDir>
#include <QWebSocket>

#include <atomic>
#include <cstdio>
#include <memory>

namespace zarvel::bench {
namespace {

// pageRound waits for exactly this many pages, and the figures' labels below spell the number out
// as 10, so they have to change with it.
constexpr int kPages = 10;

// Ten pages on a thread of their own, reading everything the server sends them.
class Pages {
public:
    // Only a reference is kept: the thread has to outlive this object, whose destructor still runs
    // work on it.
    explicit Pages(EventThread& thread)
        : thread_(thread) {}
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    // The sockets live on the reader thread, where open() made them, so they are deleted there
    // too. run() waits, so no socket can count a message after the destructor has returned.
    ~Pages() {
        thread_.run([this] {
            for (QWebSocket* page : pages_) {
                delete page;
            }
        });
    }

    void open(const QByteArray& url) {
        thread_.run([this, url] {
            const QUrl live(
                QString::fromLatin1(url).replace(QStringLiteral("http:"), QStringLiteral("ws:")) +
                QStringLiteral("live"));
            for (int i = 0; i < kPages; ++i) {
                auto* page = new QWebSocket;
                // With the socket as context object the count goes up on the reader thread, and
                // the connection ends when the socket is deleted.
                QObject::connect(page, &QWebSocket::textMessageReceived, page,
                                 [this] { ++messages_; });
                page->open(live);
                pages_.push_back(page);
            }
        });
    }

    long messages() const { return messages_.load(); }

private:
    EventThread& thread_;
    std::vector<QWebSocket*> pages_;
    // A total over the ten pages, written on the reader thread and read from the server's thread,
    // hence atomic.
    std::atomic<long> messages_{0};
};

} // namespace

// True only when all rounds ran to their end: an early return from the work below leaves ok false
// and prints no table.
bool floorPageFigures(const Options& options) {
    // Both threads are declared outside the work, so they outlive the core, the clients and the
    // pages made on them.
    EventThread server("bench-floor");
    EventThread readers("bench-pages");
    bool ok = false;
    server.run([&] {
        const QTemporaryDir folder;
        Settings settings;
        settings.folder = folder.path();
        // Port 0 lets the system pick a free port, so that a server already running on the machine
        // is not in the way.
        settings.port = 0;
        settings.botEnabled = false;
        ServerCore core(settings);
        core.startServer();
        DrainingClients clients;
        if (!fillEverySlot(clients, core.connections(), "floor")) {
            return;
        }
        clients.start();
        std::vector<double> bareTicks;
        std::vector<double> pageTicks;
        std::vector<double> bareRates;
        std::vector<double> pageRates;
        std::vector<double> bareTickCpu;
        std::vector<double> pageTickCpu;
        std::vector<double> bareBroadcastCpu;
        std::vector<double> pageBroadcastCpu;
        long pageMessages = 0;
        // Three times the rounds of the other figures: a change of a few per cent between two
        // runs of the same work needs that many pairs before the median of their ratios stops
        // moving by more than a point or two from run to run on a shared machine.
        const int rounds = options.quick ? 3 : 3 * options.rounds;
        // Each call adds one value to each of its lists, which is why back() gives the current
        // round's value when the ratios are taken.
        const auto bareRound = [&] {
            const WorldRound bare = measureWorldRound(core);
            bareTicks.push_back(bare.tickMs);
            bareRates.push_back(bare.broadcastsPerSecond);
            bareTickCpu.push_back(bare.tickCpuMs);
            bareBroadcastCpu.push_back(bare.broadcastCpuUs);
        };
        // The page open, with nobody looking: it sleeps, and should cost nothing.
        std::vector<double> asleepTicks;
        std::vector<double> asleepTickCpu;
        std::vector<double> asleepBroadcastCpu;
        // The page exists only during this call, so it cannot weigh on the bare round. Its sleep
        // is checked after the measurement, when the world has walked and chatted, and not just at
        // the start.
        const auto asleepRound = [&] {
            FloorPage page(core);
            QString error;
            if (!page.listen("127.0.0.1:0", &error)) {
                std::fprintf(stderr, "floor: %s\n", error.toLocal8Bit().constData());
                return false;
            }
            const WorldRound unwatched = measureWorldRound(core);
            asleepTicks.push_back(unwatched.tickMs);
            asleepTickCpu.push_back(unwatched.tickCpuMs);
            asleepBroadcastCpu.push_back(unwatched.broadcastCpuUs);
            return page.isAsleep();
        };
        // pages is declared after page and therefore goes first at the end of the call: the
        // followers are gone before the page that serves them.
        const auto pageRound = [&] {
            FloorPage page(core);
            QString error;
            if (!page.listen("127.0.0.1:0", &error)) {
                std::fprintf(stderr, "floor: %s\n", error.toLocal8Bit().constData());
                return false;
            }
            Pages pages(readers);
            pages.open(page.url());
            // The page is served from this thread, so the wait has to keep its event loop running.
            // Measuring starts once all ten are counted and at least ten messages have arrived in
            // total, which keeps the opening itself out of the figures.
            if (!pumpUntil([&] { return page.pageCount() == kPages && pages.messages() >= kPages; },
                           std::chrono::seconds(20))) {
                std::fprintf(stderr, "floor: the pages did not open\n");
                return false;
            }
            const long before = pages.messages();
            const WorldRound watched = measureWorldRound(core);
            // The condition never holds, so this pumps for two whole flush intervals and lets late
            // messages arrive before they are counted. It comes after the measurement and adds
            // nothing to its times.
            pumpUntil([] { return false; },
                      std::chrono::milliseconds(FloorPage::kFlushInterval * 2));
            pageMessages += pages.messages() - before;
            pageTicks.push_back(watched.tickMs);
            pageRates.push_back(watched.broadcastsPerSecond);
            pageTickCpu.push_back(watched.tickCpuMs);
            pageBroadcastCpu.push_back(watched.broadcastCpuUs);
            return true;
        };
        measureWorldRound(core); // warms the connections and the caches up
        std::vector<double> tickRatios;
        std::vector<double> rateRatios;
        std::vector<double> tickCpuRatios;
        std::vector<double> broadcastCpuRatios;
        std::vector<double> asleepTickCpuRatios;
        std::vector<double> asleepBroadcastCpuRatios;
        for (int r = 0; r < rounds; ++r) {
            // Which goes first changes every round, so that none gains from its place.
            if (r % 2 == 0) {
                bareRound();
            }
            if (!pageRound()) {
                return;
            }
            if (!asleepRound()) {
                std::fprintf(stderr, "floor: the page did not sleep with nobody looking\n");
                return;
            }
            if (r % 2 == 1) {
                bareRound();
            }
            // Ratios are taken only now, when all three settings have run in this round. A page
            // tick of 4.2 ms against a bare one of 4.0 ms gives 1.05, printed later as a change of
            // 5.0 %.
            asleepTickCpuRatios.push_back(asleepTickCpu.back() / bareTickCpu.back());
            asleepBroadcastCpuRatios.push_back(asleepBroadcastCpu.back() / bareBroadcastCpu.back());
            tickRatios.push_back(pageTicks.back() / bareTicks.back());
            rateRatios.push_back(pageRates.back() / bareRates.back());
            tickCpuRatios.push_back(pageTickCpu.back() / bareTickCpu.back());
            broadcastCpuRatios.push_back(pageBroadcastCpu.back() / bareBroadcastCpu.back());
        }
        printHeading(
            "Floor page, 50 loopback clients, 50 avatars walking, chat flowing (median of " +
            QByteArray::number(rounds) + " rounds, measured in turn)");
        // These medians are taken over each list by itself, so their quotient need not equal the
        // printed change, which is the median of the quotients within the rounds.
        const double bareTick = median(bareTicks);
        const double pageTick = median(pageTicks);
        const double bareRate = median(bareRates);
        const double pageRate = median(pageRates);
        printFigure("movement tick, no page", bareTick, "ms");
        printFigure("movement tick, 10 pages live", pageTick, "ms",
                    "median change within a round " +
                        QByteArray::number(100.0 * (median(tickRatios) - 1), 'f', 1) +
                        " %, goal within 5 %");
        printFigure("broadcasts, no page", bareRate, "/s");
        // The sign reads the other way round here: a negative change means fewer broadcasts per
        // second, while for the ticks a positive one means more time.
        printFigure("broadcasts, 10 pages live", pageRate, "/s",
                    "median change within a round " +
                        QByteArray::number(100.0 * (median(rateRatios) - 1), 'f', 1) +
                        " %, goal within 5 %");
        const auto change = [](const std::vector<double>& ratios) {
            return "median change within a round " +
                   QByteArray::number(100.0 * (median(ratios) - 1), 'f', 1) + " %";
        };
        printFigure("world thread CPU per tick, no page", median(bareTickCpu), "ms");
        printFigure("world thread CPU per tick, 10 pages live", median(pageTickCpu), "ms",
                    change(tickCpuRatios));
        printFigure("world thread CPU per broadcast, no page", median(bareBroadcastCpu), "us");
        printFigure("world thread CPU per broadcast, 10 pages live", median(pageBroadcastCpu), "us",
                    change(broadcastCpuRatios));
        printFigure("movement tick, page open, nobody looking", median(asleepTicks), "ms");
        printFigure("world thread CPU per tick, page asleep", median(asleepTickCpu), "ms",
                    change(asleepTickCpuRatios));
        printFigure("world thread CPU per broadcast, page asleep", median(asleepBroadcastCpu), "us",
                    change(asleepBroadcastCpuRatios));
        printFigure("messages the 10 pages received, all rounds", static_cast<double>(pageMessages),
                    "");
        ok = true;
    });
    return ok;
}

} // namespace zarvel::bench
