/*
 * Compares what a world pays to serve half its clients over the web sockets of the play endpoint
 * with what it pays when all of them use plain TCP. Two worlds are built and filled on one event
 * thread and stay up for the whole run. Each round measures both, one directly after the other,
 * and keeps the ratios of mixed to TCP. fill() has to succeed for both before anything is
 * measured, and is meant for one call per world, since it also starts the draining.
 */
#include "play_figures.h"

#include "drain.h"
#include "floor_page.h"
#include "outbox.h"
#include "server_core.h"
#include "world_round.h"

#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string>

namespace zarvel::bench {
namespace {

constexpr int kBrowsers = kSlotCount / 2;

// A world on a folder of its own with its page listening, and its clients draining.
struct World {
    // core is constructed in the initializer list, so a lambda prepares its settings first. page
    // refers to core and depends on core being declared before it.
    explicit World(const QString& folder)
        : core([&] {
            Settings settings;
            settings.folder = folder;
            settings.port = 0;
            settings.botEnabled = false;
            return settings;
        }())
        , page(core, &core) {}

    int browsers() {
        int count = 0;
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            count += core.connections().transportKind(slot) == "ws" ? 1 : 0;
        }
        return count;
    }

    // Starts the world and joins browsers over the play endpoint and the rest over TCP.
    bool fill(int browserCount) {
        // browserCount runs from 0 to kSlotCount. With 0 the second connect() below opens nothing
        // and succeeds, which gives the pure TCP world.
        QString error;
        if (!page.listen("127.0.0.1:0", &error)) {
            std::fprintf(stderr, "play: %s\n", error.toLocal8Bit().constData());
            return false;
        }
        core.startServer();
        const QByteArray url = page.url(); // http://127.0.0.1:PORT/
        // Cuts the 7 characters of the scheme and the trailing slash: of a url of 22 characters,
        // 22 - 8 = 14 remain, the host with its port.
        const QByteArray host = url.mid(7, url.size() - 8);
        // The whole handshake is sent as the client connects, and the answer is thrown away with
        // everything else, so a fixed key will do. Origin names the same host and port as Host.
        const std::string handshake =
            ("GET /play HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                .toStdString();
        const auto pagePort = static_cast<std::uint16_t>(host.split(':').last().toUShort());
        // One reader for all: two would be woken twice as often, at the sender's cost.
        if (!clients.connect(core.connections().listenerPort(), kSlotCount - browserCount) ||
            !clients.connect(pagePort, browserCount, handshake) ||
            !pumpUntil(
                [&] {
                    // The clients never look at the answer to their handshake, so success is
                    // judged at the server: every slot taken, and exactly browserCount of them by
                    // web sockets.
                    return connectedCount(core.connections()) == kSlotCount &&
                           browsers() == browserCount;
                },
                std::chrono::seconds(20))) {
            std::fprintf(stderr, "play: the world did not take its %d clients\n", kSlotCount);
            return false;
        }
        // Started only after both connect() calls, because the draining thread takes its list of
        // descriptors once.
        clients.start();
        return true;
    }

    // Destroyed from the bottom up: the clients stop and close first, then the page goes, then the
    // core it refers to.
    ServerCore core;
    FloorPage page; // in both worlds, so that only the transports differ
    DrainingClients clients;
};

// A ratio of 1.03 reads 3.0 %, one of 0.97 reads -3.0 %. An empty list would read -100.0 %, since
// median() gives 0 for it.
QByteArray change(const std::vector<double>& ratios) {
    return "median change within a round " +
           QByteArray::number(100.0 * (median(ratios) - 1), 'f', 1) + " %";
}

} // namespace

bool browserTransportFigures(const Options& options) {
    EventThread server("bench-play");
    bool ok = false;
    server.run([&] {
        // The folders stand before the worlds, so that they are removed after the worlds that use
        // them.
        const QTemporaryDir tcpFolder;
        const QTemporaryDir mixedFolder;
        World tcpOnly(tcpFolder.path());
        World mixed(mixedFolder.path());
        if (!tcpOnly.fill(0) || !mixed.fill(kBrowsers)) {
            return;
        }
        std::vector<WorldRound> tcpRounds;
        std::vector<WorldRound> mixedRounds;
        std::vector<double> tickRatios;
        std::vector<double> rateRatios;
        std::vector<double> tickCpuRatios;
        std::vector<double> broadcastCpuRatios;
        // As many rounds as the floor page's figures take, for a comparison of a few per cent.
        const int rounds = options.quick ? 3 : 3 * options.rounds;
        measureWorldRound(tcpOnly.core); // warms the connections and the caches up
        measureWorldRound(mixed.core);
        for (int r = 0; r < rounds; ++r) {
            // Which goes first changes every round, so that neither gains from its place.
            if (r % 2 == 0) {
                tcpRounds.push_back(measureWorldRound(tcpOnly.core));
                mixedRounds.push_back(measureWorldRound(mixed.core));
            } else {
                mixedRounds.push_back(measureWorldRound(mixed.core));
                tcpRounds.push_back(measureWorldRound(tcpOnly.core));
            }
            // These refer to the vectors' last elements and hold only until the next push_back.
            const WorldRound& a = tcpRounds.back();
            const WorldRound& b = mixedRounds.back();
            // For times a ratio above 1 means that the browsers cost more, for rates one below 1
            // does.
            tickRatios.push_back(b.tickMs / a.tickMs);
            rateRatios.push_back(b.broadcastsPerSecond / a.broadcastsPerSecond);
            tickCpuRatios.push_back(b.tickCpuMs / a.tickCpuMs);
            broadcastCpuRatios.push_back(b.broadcastCpuUs / a.broadcastCpuUs);
        }
        // field picks the column of WorldRound to take the median of, so one helper serves times
        // and rates alike.
        const auto medianOf = [](const std::vector<WorldRound>& all, double WorldRound::*field) {
            std::vector<double> values;
            values.reserve(all.size());
            for (const WorldRound& round : all) {
                values.push_back(round.*field);
            }
            return median(values);
        };
        printHeading("Browser transport, 50 loopback clients, 50 avatars walking, chat flowing "
                     "(median of " +
                     QByteArray::number(rounds) + " rounds, measured in turn)");
        printFigure("movement tick, 50 TCP", medianOf(tcpRounds, &WorldRound::tickMs), "ms");
        printFigure("movement tick, 25 browsers and 25 TCP",
                    medianOf(mixedRounds, &WorldRound::tickMs), "ms",
                    change(tickRatios) + ", goal within 5 %");
        printFigure("broadcasts, 50 TCP", medianOf(tcpRounds, &WorldRound::broadcastsPerSecond),
                    "/s");
        printFigure("broadcasts, 25 browsers and 25 TCP",
                    medianOf(mixedRounds, &WorldRound::broadcastsPerSecond), "/s",
                    change(rateRatios) + ", goal within 5 %");
        printFigure("world thread CPU per tick, 50 TCP",
                    medianOf(tcpRounds, &WorldRound::tickCpuMs), "ms");
        printFigure("world thread CPU per tick, 25 browsers and 25 TCP",
                    medianOf(mixedRounds, &WorldRound::tickCpuMs), "ms", change(tickCpuRatios));
        printFigure("world thread CPU per broadcast, 50 TCP",
                    medianOf(tcpRounds, &WorldRound::broadcastCpuUs), "us");
        printFigure("world thread CPU per broadcast, 25 browsers and 25 TCP",
                    medianOf(mixedRounds, &WorldRound::broadcastCpuUs), "us",
                    change(broadcastCpuRatios));
        // Reached once the table is printed; the goals in it do not decide the result.
        ok = true;
    });
    return ok;
}

} // namespace zarvel::bench
