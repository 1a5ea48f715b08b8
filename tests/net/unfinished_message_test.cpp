#include "connections.h"
#include "live_server.h"
#include "loopback_client.h"
#include "timer.h"
#include "websocket_client.h"
#include "websocket_transport.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using testing::binaryFrame;
using testing::pumpFor;
using testing::pumpUntil;

using UnfinishedMessage = testing::LiveServer;

// A browser that has not logged in and sends its message a byte at a time is ended once the
// message has been under way for the deadline, with its leave and a line; half a packet does not
// keep a slot for ever. A message whole in time, or one from a user who has logged in, stays.
TEST_F(UnfinishedMessage, ANeverLoggedInTricklerIsEndedAtTheMessageDeadline) {
    constexpr int kDeadlineMs = 10'000;
    struct Case {
        const char* name;
        bool loggedIn;
        int wholeAtS;    // the message's last byte comes then; -1: never
        int endedAfterS; // since its first byte, by the check every few seconds; -1: never
    };
    const Case cases[] = {
        {"never logged in, trickling", false, -1, 10},
        {"never logged in, whole within the deadline", false, 8, -1},
        {"logged in, trickling", true, -1, -1},
    };
    auto* const check = core.connections().findChild<Timer*>(QStringLiteral("stall"));
    ASSERT_NE(check, nullptr);
    check->stop(); // each look is made below, at the time the case says, on the virtual clock
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.operatorLog().clear();
        QTcpSocket browser;
        browser.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        ASSERT_TRUE(pumpUntil([&] { return listener.hasPendingConnections(); }));
        core.connections().admit(new WebSocketTransport(
            listener.nextPendingConnection(), QHostAddress(QStringLiteral("127.0.0.1")), {}, "ws",
            Connections::kReadAhead, kDeadlineMs));
        ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
        if (c.loggedIn) {
            core.slots()[50].userName = "bo";
        }
        // A byte a second, all but the last, which comes at wholeAtS.
        const QByteArray frame = binaryFrame("STATUS");
        const qint64 start = clock.now();
        int endedAt = -1;
        for (int second = 0; second <= 60 && endedAt < 0; ++second) {
            clock.advanceTo(start + qint64{second} * 1000);
            if (second == c.wholeAtS) {
                browser.write(frame.mid(second));
            } else if (second < frame.size() - 1 && (c.wholeAtS < 0 || second < c.wholeAtS)) {
                browser.write(frame.mid(second, 1));
            }
            browser.flush();
            pumpFor(std::chrono::milliseconds(20)); // the server reads what came
            QMetaObject::invokeMethod(check, "timeout");
            QCoreApplication::processEvents();
            if (!core.connections().isConnected(50)) {
                endedAt = second;
            }
        }
        EXPECT_EQ(endedAt, c.endedAfterS);
        if (c.endedAfterS >= 0) {
            ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
            EXPECT_EQ(core.operatorLog().lines().back().text,
                      "Slot 50 from 127.0.0.1 was cut off, a message unfinished after 10 s");
        } else {
            core.slots()[50].userName.clear();
            browser.abort();
            ASSERT_TRUE(pumpUntil([&] { return core.slots()[50].slotFree; }));
        }
    }
}

} // namespace
} // namespace zarvel
