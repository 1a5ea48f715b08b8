#include "broadcast_figures.h"

#include "connections.h"
#include "drain.h"
#include "figures.h"
#include "messages.h"
#include "outbox.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace zarvel::bench {
namespace {

constexpr int kClients = kSlotCount;
constexpr int kBroadcastsPerRound = 200;
// The CPU time of a broadcast and of a plain pass of 50 sends is measured in pairs, one of each
// in turn on the server's thread, so that both meet the same state of the machine; in three
// times the rounds of the rates, since the ratio of two medians needs that many before it stops
// moving by more than a point or two from run to run on a shared machine.
constexpr int kPairsPerRound = 500;
constexpr int kCpuRoundsPerRound = 3;
// The plain loop's CPU time per 50 sends as a share of the server's per broadcast, in per cent.
constexpr int kCpuRatioGoal = 55;
// The frames the gathered loop writes to each client at once: a movement tick's worth, one
// step of each of 50 walkers. It is what a server that writes each receiver once a tick would
// spend, the limit of gathering.
constexpr int kGathered = 50;

// A step message of a typical length.
const QByteArray kPayload = "STATUS \rdancer07 3,4,0,2,2/mv 4,4,0//talk/";

// A broadcast and its writes: the connections gather what a turn sends and write it when the
// turn ends, which here is at the end of each broadcast, so that its writes count in its time.
void broadcastAndWrite(Connections& connections) {
    broadcast(connections, kPayload);
    connections.flushGathered();
}

bool flushed(const std::vector<QTcpSocket*>& sockets) {
    for (const QTcpSocket* socket : sockets) {
        if (socket->bytesToWrite() > 0) {
            return false;
        }
    }
    return true;
}

// The server's connections with their clients, made and used on one event thread.
struct ServerSide {
    SlotTable slots;
    LineLog operatorLog;
    LineLog packetLog;
    Connections connections{slots, operatorLog, packetLog};
    DrainingClients clients;
};

// The CPU time of the server's broadcast and of the plain loop's pass of 50 sends, by the
// clocks of the thread that runs them, round by round: in each round the medians over its
// pairs, so that the pairs in which the thread was preempted, and came back to cold caches, do
// not count, and the median of the pairs' ratios.
// The gathered loop runs once in every kGathered pairs, and its time per broadcast is its
// pass divided by kGathered, set against the median broadcast of those pairs.
struct CpuFigures {
    std::vector<double> broadcastUs;
    std::vector<double> passUs;
    std::vector<double> ratios;         // per cent
    std::vector<double> gatheredUs;     // per broadcast's worth
    std::vector<double> gatheredRatios; // per cent

    void measureRound(const std::function<void()>& broadcastOnce,
                      const std::function<void()>& passOnce,
                      const std::function<void()>& gatheredOnce) {
        std::vector<double> broadcasts(kPairsPerRound);
        std::vector<double> passes(kPairsPerRound);
        std::vector<double> pairRatios(kPairsPerRound);
        std::vector<double> gathered;
        std::vector<double> gatheredPairRatios;
        for (int i = 0; i < kPairsPerRound; ++i) {
            broadcasts[i] = threadTimed(broadcastOnce);
            passes[i] = threadTimed(passOnce);
            pairRatios[i] = passes[i] / broadcasts[i];
            if (i % kGathered == kGathered - 1) {
                gathered.push_back(threadTimed(gatheredOnce) / kGathered);
                const std::vector<double> lately(broadcasts.begin() + (i + 1 - kGathered),
                                                 broadcasts.begin() + (i + 1));
                gatheredPairRatios.push_back(gathered.back() / median(lately));
            }
        }
        broadcastUs.push_back(1e6 * median(broadcasts));
        passUs.push_back(1e6 * median(passes));
        ratios.push_back(100 * median(pairRatios));
        gatheredUs.push_back(1e6 * median(gathered));
        gatheredRatios.push_back(100 * median(gatheredPairRatios));
    }
};

// Plain Qt sockets, each written in turn with a yield after it.
struct QtSide {
    QTcpServer listener;
    std::vector<QTcpSocket*> sockets;
    DrainingClients clients;
};

} // namespace

bool broadcastFigures(const Options& options) {
    EventThread serverThread("bench-server");
    EventThread qtThread("bench-plainqt");
    std::unique_ptr<ServerSide> server;
    std::unique_ptr<QtSide> qt;
    bool ready = true;
    serverThread.run([&] {
        server = std::make_unique<ServerSide>();
        server->connections.createAcceptSockets();
        QString error;
        ready = server->connections.listen(0, &error) &&
                fillEverySlot(server->clients, server->connections, "broadcast");
        server->clients.start();
    });
    qtThread.run([&] {
        qt = std::make_unique<QtSide>();
        ready = ready && qt->listener.listen(QHostAddress::LocalHost, 0) &&
                qt->clients.connect(qt->listener.serverPort(), kClients) &&
                pumpUntil(
                    [&] {
                        while (QTcpSocket* socket = qt->listener.nextPendingConnection()) {
                            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                            qt->sockets.push_back(socket);
                        }
                        return qt->sockets.size() == kClients;
                    },
                    std::chrono::seconds(20));
        qt->clients.start();
    });
    PlainListener plainListener;
    DrainingClients plainClients;
    ready = ready && plainClients.connect(plainListener.port(), kClients);
    const std::vector<int> plainSockets = plainListener.accept(kClients);
    plainClients.start();
    const auto teardown = [&] {
        serverThread.run([&] { server.reset(); });
        qtThread.run([&] { qt.reset(); });
    };
    if (!ready || plainSockets.size() != kClients) {
        std::fprintf(stderr, "broadcast: could not connect %d clients to each listener\n",
                     kClients);
        teardown();
        return false;
    }

    const QByteArray frame = messages::frame(kPayload);
    std::vector<double> serverRates;
    std::vector<double> qtRates;
    std::vector<double> plainRates;
    std::vector<double> qtCpu;
    CpuFigures cpu;
    const auto sendPlain = [&] {
        for (const int fd : plainSockets) {
            ::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL);
        }
    };
    const QByteArray frames = frame.repeated(kGathered);
    const auto sendGathered = [&] {
        for (const int fd : plainSockets) {
            ::send(fd, frames.constData(), static_cast<std::size_t>(frames.size()), MSG_NOSIGNAL);
        }
    };
    const int rounds = options.quick ? 5 : options.rounds;
    for (int round = 0; round < rounds; ++round) {
        qtThread.run([&] {
            double spent = 0;
            qtRates.push_back(kBroadcastsPerRound / timed([&] {
                                  spent = threadTimed([&] {
                                      for (int i = 0; i < kBroadcastsPerRound; ++i) {
                                          for (QTcpSocket* socket : qt->sockets) {
                                              socket->write(frame);
                                              QCoreApplication::processEvents();
                                          }
                                      }
                                  });
                              }));
            qtCpu.push_back(1e6 * spent / kBroadcastsPerRound);
            pumpUntil([&] { return flushed(qt->sockets); }, std::chrono::seconds(5));
        });
        serverThread.run([&] {
            serverRates.push_back(kBroadcastsPerRound / timed([&] {
                                      for (int i = 0; i < kBroadcastsPerRound; ++i) {
                                          broadcastAndWrite(server->connections);
                                      }
                                  }));
        });
        plainRates.push_back(kBroadcastsPerRound / timed([&] {
                                 for (int i = 0; i < kBroadcastsPerRound; ++i) {
                                     sendPlain();
                                 }
                             }));
        serverThread.run([&] {
            for (int part = 0; part < kCpuRoundsPerRound; ++part) {
                cpu.measureRound([&] { broadcastAndWrite(server->connections); }, sendPlain,
                                 sendGathered);
            }
        });
    }
    int stillConnected = 0;
    serverThread.run([&] { stillConnected = connectedCount(server->connections); });
    teardown();
    if (stillConnected != kClients) {
        std::fprintf(stderr, "broadcast: the server lost clients during the run\n");
        return false;
    }

    const double serverRate = median(serverRates);
    const double qtRate = median(qtRates);
    const double plainRate = median(plainRates);
    printHeading(
        "Broadcast of a " + QByteArray::number(kPayload.size()) + "-byte message to " +
        QByteArray::number(kClients) + " loopback clients (median of " +
        QByteArray::number(rounds) + " rounds of " + QByteArray::number(kBroadcastsPerRound) +
        "; the CPU times from " + QByteArray::number(kCpuRoundsPerRound * rounds) + " rounds of " +
        QByteArray::number(kPairsPerRound) + " pairs of a broadcast and a pass of the plain loop)");
    printFigure("server broadcast, yield after every slot", serverRate, "/s", "goal >= 1000 /s");
    printFigure("  CPU time of the server's thread per broadcast", spreadOf(cpu.broadcastUs), "us");
    printFigure("reference: plain Qt, write and yield per socket", qtRate, "/s");
    printFigure("  CPU time of its thread per 50 writes", spreadOf(qtCpu), "us");
    printFigure("reference: plain loop of send() to 50 sockets", plainRate, "/s");
    printFigure("  CPU time of the loop per 50 sends", spreadOf(cpu.passUs), "us");
    printFigure("server broadcast / plain loop, by CPU time", spreadOf(cpu.ratios), "%",
                "goal >= " + QByteArray::number(kCpuRatioGoal) + " %");
    printFigure(("reference: one send() to each socket of " + QByteArray::number(kGathered) +
                 " frames, per broadcast's worth")
                    .constData(),
                spreadOf(cpu.gatheredUs), "us", "the limit of writing each receiver once a tick");
    printFigure("server broadcast / gathered loop, by CPU time", spreadOf(cpu.gatheredRatios), "%");
    printFigure("server broadcast / plain loop, by the wall clock", 100 * serverRate / plainRate,
                "%");
    printFigure("server broadcast / plain Qt with yields", 100 * serverRate / qtRate, "%");
    printFigure("server's own work per slot beyond plain Qt",
                1e6 * (1 / serverRate - 1 / qtRate) / kClients, "us");
    return true;
}

} // namespace zarvel::bench
