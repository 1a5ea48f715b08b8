#include "live_server.h"
#include "yield_hook.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;

using Teardown = testing::LiveServer;

// The socket whose packet is being handled must outlive the handler, even when the client
// resets the connection while its line is broadcast and its whole leave, with the deletion of
// closed sockets, runs in the yields of that broadcast.
TEST_F(Teardown, AClientThatResetsDuringItsOwnBroadcastIsLetGoSafely) {
    auto other = join(50);
    auto leaver = join(49);
    core.slots()[49].userName = "leaver";
    bool inside = false;
    bool leftInside = false;
    std::optional<testing::YieldHook> hook;
    hook.emplace();
    hook->onYield = [&] {
        if (inside) {
            QCoreApplication::processEvents();
            return;
        }
        inside = true;
        if (leaver->isConnected()) {
            leaver->reset();
        }
        leftInside = leftInside ||
                     pumpUntil([&] { return core.slots()[49].slotFree; }, std::chrono::seconds(2));
        QCoreApplication::processEvents();
        inside = false;
    };
    leaver->send("CHAT bye");
    // Inside a running event loop, as the server runs: deletions posted from deeper scopes are
    // then carried out by the next yield. Its timers are the test's own (a poll and a bound on
    // the wall clock); the server's wait on the virtual clock, and none is waited for here.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (other->frames().size() >= 3) {
            loop.quit();
        }
    });
    poll.start(1);
    QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(other->frames().size(), 3U);
    EXPECT_TRUE(leftInside);
    // The leave, made during the line's broadcast, reaches slot 50 before the line does.
    EXPECT_EQ(other->frames(),
              (std::vector<QByteArray>{"CHAT \rleaver leaver has left the server",
                                       "leaver 250,250,0,1,1/", "CHAT \rleaver  bye"}));

    hook.reset();
    other->takeFrames();
    other->send("STATUS");
    ASSERT_TRUE(other->waitForFrames(1));
    EXPECT_EQ(other->frames().back(), "STATUSOK");
}

// However deep in a handler's yields Qt carries out pending deletions, the socket whose packet
// is being handled is not deleted under it: its own signal is still being emitted.
TEST_F(Teardown, TheSocketOfTheHandledPacketOutlivesItsHandler) {
    auto client = join(50);
    const auto sockets = core.connections().findChildren<QTcpSocket*>();
    ASSERT_EQ(sockets.size(), 1);
    const QPointer<QTcpSocket> serverSide = sockets.front();
    bool aliveInHandler = false;
    core.connections().setPacketHandler([&](const QByteArray& /*payload*/, Slot slot) {
        core.connections().closeSlot(slot);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        aliveInHandler = !serverSide.isNull();
    });
    client->send("STATUS");
    ASSERT_TRUE(pumpUntil([&] { return serverSide.isNull(); }));
    EXPECT_TRUE(aliveInHandler);
}

} // namespace
} // namespace zarvel
