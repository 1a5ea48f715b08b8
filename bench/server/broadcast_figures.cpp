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
#include <memory>

namespace zarvel::bench {
namespace {

constexpr int kClients = kSlotCount;
constexpr int kBroadcastsPerRound = 200;

// A step message of a typical length.
const QByteArray kPayload = "STATUS \rdancer07 3,4,0,2,2/mv 4,4,0//talk/";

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
                server->clients.connect(server->connections.listenerPort(), kClients) &&
                pumpUntil([&] { return connectedCount(server->connections) == kClients; },
                          std::chrono::seconds(20));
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
    const int rounds = options.quick ? 5 : options.rounds;
    for (int round = 0; round < rounds; ++round) {
        qtThread.run([&] {
            qtRates.push_back(kBroadcastsPerRound / timed([&] {
                                  for (int i = 0; i < kBroadcastsPerRound; ++i) {
                                      for (QTcpSocket* socket : qt->sockets) {
                                          socket->write(frame);
                                          QCoreApplication::processEvents();
                                      }
                                  }
                              }));
            pumpUntil([&] { return flushed(qt->sockets); }, std::chrono::seconds(5));
        });
        serverThread.run([&] {
            serverRates.push_back(kBroadcastsPerRound / timed([&] {
                                      for (int i = 0; i < kBroadcastsPerRound; ++i) {
                                          broadcast(server->connections, kPayload);
                                      }
                                  }));
        });
        plainRates.push_back(kBroadcastsPerRound / timed([&] {
                                 for (int i = 0; i < kBroadcastsPerRound; ++i) {
                                     for (const int fd : plainSockets) {
                                         ::send(fd, frame.constData(),
                                                static_cast<std::size_t>(frame.size()),
                                                MSG_NOSIGNAL);
                                     }
                                 }
                             }));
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
    printHeading("Broadcast of a " + QByteArray::number(kPayload.size()) + "-byte message to " +
                 QByteArray::number(kClients) + " loopback clients (median of " +
                 QByteArray::number(rounds) + " rounds of " +
                 QByteArray::number(kBroadcastsPerRound) + ")");
    printFigure("server broadcast, yield after every slot", serverRate, "/s", "goal >= 1000 /s");
    printFigure("reference: plain Qt, write and yield per socket", qtRate, "/s");
    printFigure("reference: plain loop of send() to 50 sockets", plainRate, "/s");
    printFigure("server broadcast / plain loop", 100 * serverRate / plainRate, "%", "goal >= 45 %");
    printFigure("server broadcast / plain Qt with yields", 100 * serverRate / qtRate, "%");
    printFigure("server's own work per slot beyond plain Qt",
                1e6 * (1 / serverRate - 1 / qtRate) / kClients, "us");
    return true;
}

} // namespace zarvel::bench
