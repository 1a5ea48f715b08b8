/*
 * Times the work the event loop's thread does for a full room: a movement tick, a LOGIN with its
 * accounts in files or in PostgreSQL, and a server start. Each function sets up its own world,
 * repeats the operation and its references in the same loop, and prints medians or spreads after
 * the last round. The LOGIN figures share AsideWork, which takes the password work's time out of
 * the whole. The functions return false when their setup or the operation itself did not succeed.
 */
#include "room_figures.h"

#include "account_database.h"
#include "account_files.h"
#include "connections.h"
#include "dispatcher.h"
#include "drain.h"
#include "event_yield.h"
#include "messages.h"
#include "outbox.h"
#include "password_work.h"
#include "path_finder.h"
#include "pg_connection.h"
#include "server_core.h"
#include "shared_database.h"
#include "test_context.h"
#include "test_settings.h"
#include "tickers.h"
#include "walkers.h"
#include "yield_hook.h"

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/socket.h>

#include <cstdio>
#include <memory>

namespace zarvel::bench {

// Works on a thread of its own, so that the yields inside a tick poll only the sockets made here.
// ok turns true only after the table is printed, so each early return reports a failure.
bool movementTickFigures(const Options& options) {
    EventThread thread("bench-tick");
    bool ok = false;
    thread.run([&] {
        SlotTable slots;
        RoomGrid grid;
        LineLog operatorLog;
        LineLog packetLog;
        Connections connections(slots, operatorLog, packetLog);
        connections.createAcceptSockets();
        QString error;
        DrainingClients clients;
        // Port 0 asks the system for a free port; fillEverySlot then connects the clients and runs
        // the event loop until the server has accepted them.
        if (!connections.listen(0, &error)) {
            std::fprintf(stderr, "tick: %s\n", error.toLocal8Bit().constData());
            return;
        }
        if (!fillEverySlot(clients, connections, "tick")) {
            return;
        }
        clients.start();
        // The references by CPU time: the tick's 50 step frames written to 50 plain sockets,
        // one send() a frame as the server writes them, and one send() a client of all 50
        // frames at once, which is what a server that writes each receiver once a tick spends.
        PlainListener plainListener;
        DrainingClients plainClients;
        // The clients connect first and wait in the listener's queue, so one thread can do both
        // sides: accept() then takes connections that are already there.
        if (!plainClients.connect(plainListener.port(), kSlotCount)) {
            std::fprintf(stderr, "tick: the plain clients did not connect\n");
            return;
        }
        const std::vector<int> plainSockets = plainListener.accept(kSlotCount);
        // Without a reader the socket buffers would fill up, and the reference loops would measure
        // send() calls that wait or fail.
        plainClients.start();
        std::vector<double> ticks;
        std::vector<double> broadcastsAlone;
        std::vector<double> tickCpu;
        std::vector<double> perFrameCpu;
        std::vector<double> gatheredCpu;
        std::vector<double> perFrameRatios;
        std::vector<double> gatheredRatios;
        const int rounds = options.quick ? 5 : options.rounds;
        // One sample step stands for all 50 in the references, so they pay for the writing but not
        // for finding paths or building a message for each avatar.
        const QByteArray step = messages::stepMessage(dancer(7), 3, 4, 2, 4, 4, "/talk/");
        const QByteArray frame = messages::frame(step);
        // What one client receives in a tick: a frame for each of the 50 avatars, joined into a
        // single buffer.
        const QByteArray tickFrames = frame.repeated(kSlotCount);
        // Both references send the same bytes. The frame sent 50 times to 50 sockets takes 2500
        // send() calls, the joined buffer sent once takes 50. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a signal that would end the process.
        const auto sendAll = [&](const QByteArray& bytes, int times) {
            for (int n = 0; n < times; ++n) {
                for (const int fd : plainSockets) {
                    ::send(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()),
                           MSG_NOSIGNAL);
                }
            }
        };
        for (int round = 0; round < rounds; ++round) {
            // The walks are started again before each tick, outside the timing, so that every
            // round has the same movement to do.
            startWalks(slots, grid, "/talk/");
            double cpu = 0;
            // Wall clock and CPU time come from the same tick: the outer timer takes the first,
            // the inner one the second, which it leaves in cpu for the line after.
            ticks.push_back(1000 * timed([&] {
                                cpu = threadTimed([&] {
                                    movementTick(slots, grid, connections);
                                    connections.flushGathered(); // the tick's writes, as it ends
                                });
                            }));
            tickCpu.push_back(1000 * cpu);
            perFrameCpu.push_back(1000 * threadTimed([&] { sendAll(frame, kSlotCount); }));
            gatheredCpu.push_back(1000 * threadTimed([&] { sendAll(tickFrames, 1); }));
            // The references as a share of the tick: a loop of 2 ms against a tick of 5 ms gives
            // 40 %. The nearer to 100, the less the tick spends beyond the bare sending.
            perFrameRatios.push_back(100 * perFrameCpu.back() / tickCpu.back());
            gatheredRatios.push_back(100 * gatheredCpu.back() / tickCpu.back());
            // One broadcast and two yields for each of the 50 slots, then the flush that the tick
            // is charged with too; what the tick takes beyond this is its own movement work.
            broadcastsAlone.push_back(1000 * timed([&] {
                                          for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
                                              broadcast(connections, step);
                                              yieldToEventLoop();
                                              yieldToEventLoop();
                                          }
                                          connections.flushGathered();
                                      }));
            pumpUntil([] { return false; }, std::chrono::milliseconds(20)); // the clients catch up
        }
        printHeading("Movement tick, " + QByteArray::number(kSlotCount) +
                     " loopback clients, 50 avatars walking (median of " +
                     QByteArray::number(rounds) + ")");
        printFigure("one whole tick", median(ticks), "ms", "goal < 100 ms");
        printFigure("reference: its 50 step broadcasts and 100 yields alone",
                    median(broadcastsAlone), "ms");
        printFigure("  CPU time of the tick's thread", spreadOf(tickCpu), "ms");
        printFigure("reference: its 50 frames to 50 sockets, one send() a frame",
                    spreadOf(perFrameCpu), "ms");
        printFigure("reference: the same, one send() a socket of all 50 frames",
                    spreadOf(gatheredCpu), "ms", "the limit of writing each receiver once a tick");
        printFigure("tick / per-frame loop, by CPU time", spreadOf(perFrameRatios), "%",
                    "the loop's CPU time as a share of the tick's");
        printFigure("tick / gathered loop, by CPU time", spreadOf(gatheredRatios), "%");
        ok = true;
    });
    return ok;
}

// Does the password work at once, as a worker would, and keeps its time apart: the rest of a
// LOGIN is what the event loop's thread spends on it.
class AsideWork : public PasswordWork {
public:
    // Both functions run on the caller's thread before this returns, so a LOGIN is complete when
    // dispatchPacket comes back. Only work is timed; finish stays in the event loop's share, since
    // it would run there.
    void run(std::function<void()> work, std::function<void()> finish) override {
        asideMs += 1000 * timed(work);
        finish();
    }
    // Adds up over calls, so each timed LOGIN needs a fresh object or it would subtract the
    // earlier checks as well.
    double asideMs = 0;
};

// Fills a room with 49 users whose looks lie in files and lets a newcomer log in to the last slot,
// twice a round: once with the password work's time set apart, once with all of it counted.
bool loginStallFigures(const Options& options) {
    QTemporaryDir folder;
    QDir(folder.path()).mkpath(QStringLiteral("USERS"));
    testing::TestWorld world(folder.path());
    const testing::YieldHook noYields;
    world.accounts.registerAccount("REGISTER newcomer Secret n@x 1,2,3 a b c d e hi");
    // All 50 slots are connected, but only the first 49 get a user name and files; the last stays
    // free for the LOGIN.
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        world.out.connect(slot);
        if (slot == kLastSlot) {
            continue; // the newcomer's slot
        }
        world.slots[slot].userName = dancer(slot);
        const QString account =
            folder.filePath(QStringLiteral("USERS/") + QString::fromLatin1(dancer(slot)));
        QDir().mkpath(account);
        // The four files that the profile reads below ask for, written beforehand so that the
        // LOGIN finds a full set for each user in the room.
        for (const char* file : {"PANTS.TXT", "SHIRT.TXT", "HEAD.TXT", "MESSENGER.TXT"}) {
            files::writeWholeFile(account + u'/' + QLatin1String(file), "7", files::Owner{});
        }
    }
    std::vector<double> stalls;
    std::vector<double> logins;
    std::vector<double> checks;
    std::vector<double> reads;
    const int rounds = options.quick ? 5 : options.rounds;
    for (int round = 0; round < rounds; ++round) {
        AsideWork aside;
        // From here the LOGIN's check goes through aside, which lives only for this round.
        world.ctx.passwordWork = aside;
        // Emptied before both LOGINs, so that neither carries along what earlier ones have sent.
        world.out.clear();
        const double whole =
            1000 * timed([&] { dispatchPacket(world.ctx, "LOGIN newcomer secret", kLastSlot); });
        // The loop's share is what remains of the whole: 70 ms with 60 ms of password work set
        // apart counts as 10 ms.
        stalls.push_back(whole - aside.asideMs);
        // Put back before aside goes out of scope, and so that the second LOGIN is timed with the
        // world's own password work, check included.
        world.ctx.passwordWork = world.passwordWork;
        world.out.clear();
        logins.push_back(
            1000 * timed([&] { dispatchPacket(world.ctx, "LOGIN newcomer secret", kLastSlot); }));
        checks.push_back(1000 * timed([&] { world.accounts.checkPassword("newcomer", "secret"); }));
        // Four reads for each of the 50 slots, the newcomer's own among them, make the 200 of the
        // label.
        reads.push_back(1000 * timed([&] {
                            for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
                                world.accounts.readPants(slot);
                                world.accounts.readShirt(slot);
                                world.accounts.readHead(slot);
                                world.accounts.readMessenger(slot);
                            }
                        }));
    }
    // Times are worth something only if the LOGIN went through, so the name in the last slot
    // decides the result; the figures are printed either way.
    const bool ok = world.slots[kLastSlot].userName == "newcomer";
    printHeading("LOGIN in a full room: password check and 50 USERS lines (median of " +
                 QByteArray::number(rounds) + ")");
    printFigure("one LOGIN, the event loop's share (its check runs beside it)", median(stalls),
                "ms", "goal < 30 ms");
    printFigure("reference: the same LOGIN with its check on the loop's thread", median(logins),
                "ms");
    printFigure("reference: the password check alone", median(checks), "ms");
    printFigure("reference: the 200 profile reads alone", median(reads), "ms");
    if (!ok) {
        std::fprintf(stderr, "login: the newcomer was not logged in\n");
    }
    return ok;
}

// The same LOGIN with the accounts in PostgreSQL (ZARVEL_TEST_DATABASE names a server; a
// schema of its own is made and dropped): the row is read beside the loop with the check, and
// the 49 others' looks are those kept from their own LOGINs.
bool databaseLoginStallFigures(const Options& options) {
    const QByteArray server = qgetenv("ZARVEL_TEST_DATABASE");
    if (server.isEmpty()) {
        // A skip counts as success, so that a machine without a database server does not fail the
        // whole run.
        printHeading("LOGIN in a full room, accounts in PostgreSQL: skipped (no "
                     "ZARVEL_TEST_DATABASE)");
        return true;
    }
    QByteArray why;
    std::unique_ptr<db::Connection> admin = db::Connection::open(server, &why);
    // The process id keeps two runs on the same server apart: process 4711 works in zb_4711.
    const QByteArray schema = "zb_" + QByteArray::number(QCoreApplication::applicationPid());
    // A failed connection leaves admin null, and the test stops there before the script is run.
    if (!admin || !admin->execScript(("CREATE SCHEMA " + schema).constData()).ok) {
        std::fprintf(stderr, "login (database): %s\n", why.constData());
        return false;
    }
    bool ok = false;
    {
        // The inner scope ends the world and its shared database before the schema they use is
        // dropped below.
        QTemporaryDir folder;
        testing::TestWorld world(folder.path());
        const testing::YieldHook noYields;
        // The search path puts tables named without a schema into the one made above. It is
        // appended as text, so the variable has to hold a connection string of key=value pairs,
        // not a URI.
        auto database = std::make_shared<db::SharedDatabase>(
            server + " options='-csearch_path=" + schema + "'");
        // Set before the accounts are given the database, and so before the first of their
        // queries.
        database->setPreparation(accountdb::prepare);
        world.accounts.useDatabase(database, "bench");
        world.accounts.registerAccount("REGISTER newcomer Secret n@x 1,2,3 a b c d e hi");
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            world.out.connect(slot);
            if (slot != kLastSlot) {
                world.slots[slot].userName = dancer(slot);
                // The 49 others get their four looks from memory and are never registered, so the
                // newcomer's is the only account this function registers in the schema.
                world.accounts.rememberProfile(slot, dancer(slot), {"7", "7", "7", "7"});
            }
        }
        std::vector<double> stalls;
        std::vector<double> logins;
        std::vector<double> rows;
        const int rounds = options.quick ? 5 : options.rounds;
        for (int round = 0; round < rounds; ++round) {
            AsideWork aside;
            world.ctx.passwordWork = aside;
            world.out.clear();
            // Here the work handed to aside covers the query of the row as well as the check, so
            // both are taken out of the loop's share.
            const double whole = 1000 * timed([&] {
                                     dispatchPacket(world.ctx, "LOGIN newcomer secret", kLastSlot);
                                 });
            stalls.push_back(whole - aside.asideMs);
            world.ctx.passwordWork = world.passwordWork;
            world.out.clear();
            logins.push_back(1000 * timed([&] {
                                 dispatchPacket(world.ctx, "LOGIN newcomer secret", kLastSlot);
                             }));
            rows.push_back(1000 * timed([&] { world.accounts.accountExists("newcomer"); }));
        }
        ok = world.slots[kLastSlot].userName == "newcomer";
        printHeading("LOGIN in a full room, accounts in PostgreSQL over a Unix socket (median of " +
                     QByteArray::number(rounds) + ")");
        printFigure("one LOGIN, the event loop's share (its check and query run beside it)",
                    median(stalls), "ms", "goal < 2 ms");
        printFigure("reference: the same LOGIN with its check and query on the loop's thread",
                    median(logins), "ms");
        printFigure("reference: one query of an account's row", median(rows), "ms");
        if (!ok) {
            std::fprintf(stderr, "login (database): the newcomer was not logged in\n");
        }
    }
    // Reached whether or not the LOGIN worked, so a failed run does not leave its schema behind;
    // CASCADE takes the tables in it along.
    admin->execScript(("DROP SCHEMA " + schema + " CASCADE").constData());
    return ok;
}

// Starts and stops the same core in every round, so the figure leaves out the cost of constructing
// it. One round that did not start makes the result false for good.
bool startFigures(const Options& options) {
    QTemporaryDir folder;
    ServerCore core(testing::quietServerSettings(folder.path()));
    std::vector<double> starts;
    std::vector<double> listens;
    const int rounds = options.quick ? 5 : options.rounds;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        starts.push_back(1000 * timed([&] { core.startServer(); }));
        ok = ok && core.isStarted();
        core.stopServer();
        // Gives the event loop 5 ms, outside the timing, to deal with what the stop has left to it
        // before the next start.
        pumpUntil([] { return false; }, std::chrono::milliseconds(5));
        // The least a start has to do, opening a port and giving it back; port 0 takes any free
        // one, so no round depends on a particular port.
        listens.push_back(1000 * timed([&] {
                              QTcpServer listener;
                              listener.listen(QHostAddress::Any, 0);
                              listener.close();
                          }));
    }
    printHeading("Start, bot disabled (median of " + QByteArray::number(rounds) + ")");
    printFigure("Start", median(starts), "ms");
    printFigure("reference: a bare listen and close", median(listens), "ms");
    return ok;
}

} // namespace zarvel::bench
