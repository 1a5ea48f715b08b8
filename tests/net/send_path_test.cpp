#include "ack_state.h"
#include "live_server.h"
#include "outbox.h"
#include "yield_hook.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;

using SendPath = testing::LiveServer;

// Frames go straight to the kernel while nothing waits in Qt's buffer, and through the buffer
// once the kernel is full: a client that does not read for a while must still receive every
// frame whole and in order, with a frame cut between the two paths joined again.
TEST_F(SendPath, FramesStayWholeAndInOrderWhenTheKernelFillsUp) {
    auto slow = join(50);
    auto quick = join(49);
    slow->socket().setReadBufferSize(1); // Qt stops reading it once one byte waits

    // Distinct payloads of 3000 bytes, 900 kB in all: the first half fills the kernel's buffers
    // while the client reads nothing; the second half goes out while it reads again, so that
    // room in the kernel opens up while older frames still wait in Qt's buffer.
    std::vector<QByteArray> payloads;
    for (int i = 0; i < 300; ++i) {
        if (i == 150) {
            slow->socket().setReadBufferSize(0);
        }
        payloads.push_back(QByteArray::number(i).rightJustified(3000, char('a' + i % 26)));
        core.connections().sendToSlot(50, payloads.back());
        core.connections().sendToSlot(49, payloads.back());
        if (i >= 150) {
            slow->frames();
            QCoreApplication::processEvents();
        }
    }
    ASSERT_TRUE(quick->waitForFrames(payloads.size()));
    ASSERT_TRUE(slow->waitForFrames(payloads.size()));
    EXPECT_EQ(slow->frames(), payloads);
    EXPECT_EQ(quick->frames(), payloads);
    EXPECT_TRUE(core.connections().isConnected(50));
}

// One payload is framed once for all the slots of a broadcast; a different payload in between,
// and the same bytes again afterwards, must each go out as themselves.
TEST_F(SendPath, EveryPayloadGoesOutAsItselfBetweenRepeats) {
    auto a = join(50);
    auto b = join(49);
    const std::vector<QByteArray> sequence{"CHAT \rx  one",    "CHAT \rx  one",
                                           "LOGIN bob secret", "",
                                           "CHAT \rx  one",    "LOGIN bob secret"};
    for (const QByteArray& payload : sequence) {
        core.operatorBroadcast(payload);
    }
    ASSERT_TRUE(a->waitForFrames(sequence.size()));
    ASSERT_TRUE(b->waitForFrames(sequence.size()));
    EXPECT_EQ(a->frames(), sequence);
    EXPECT_EQ(b->frames(), sequence);

    // The packet viewer lists each broadcast once, whoever it reached.
    std::vector<QByteArray> sentLines;
    for (const LineLog::Line& line : core.packetLog().lines()) {
        sentLines.push_back(line.text);
    }
    const std::vector<QByteArray> expected{"Sent: CHAT \rx  one",    "Sent: CHAT \rx  one",
                                           "Sent: LOGIN bob ******", "Sent: ",
                                           "Sent: CHAT \rx  one",    "Sent: LOGIN bob ******"};
    EXPECT_EQ(sentLines, expected);
}

// A broadcast is listed once at its first receiver; what other work sends in its yields, a
// broadcast of its own or a reply to one slot, is listed as itself, a reply each time, and the
// same payload broadcast again once the first has ended is listed again. A log switched off
// keeps nothing, and every client still gets every frame.
TEST_F(SendPath, PacketViewerListsEachBroadcastOnceAndEachReply) {
    auto a = join(50);
    auto b = join(49);
    const auto sentLines = [this] {
        std::vector<QByteArray> lines;
        for (const LineLog::Line& line : core.packetLog().lines()) {
            lines.push_back(line.text);
        }
        return lines;
    };
    {
        testing::YieldHook hook;
        int yields = 0;
        hook.onYield = [&] {
            if (++yields == 49) { // after the outer broadcast's slot 49, before slot 50
                broadcast(core.connections(), "inner");
                core.connections().sendToSlot(50, "reply");
                core.connections().sendToSlot(49, "reply");
            }
        };
        broadcast(core.connections(), "outer");
        broadcast(core.connections(), "outer");
    }
    EXPECT_EQ(sentLines(), (std::vector<QByteArray>{"Sent: outer", "Sent: inner", "Sent: reply",
                                                    "Sent: reply", "Sent: outer"}));
    ASSERT_TRUE(a->waitForFrames(4));
    ASSERT_TRUE(b->waitForFrames(4));
    EXPECT_EQ(a->takeFrames(), (std::vector<QByteArray>{"inner", "reply", "outer", "outer"}));
    EXPECT_EQ(b->takeFrames(), (std::vector<QByteArray>{"outer", "inner", "reply", "outer"}));

    core.packetLog().setEnabled(false);
    broadcast(core.connections(), "unlisted");
    core.connections().sendToSlot(50, "unlisted reply");
    EXPECT_EQ(sentLines().size(), 5U);
    ASSERT_TRUE(a->waitForFrames(2));
    EXPECT_EQ(a->takeFrames(), (std::vector<QByteArray>{"unlisted", "unlisted reply"}));
}

// What the kernel tells of a socket's bytes: nothing waits on an idle connection; bytes that a
// peer who does not read leaves in the queue wait, while its acknowledgements of the full
// window keep coming.
TEST(AckStateReader, TellsWhatWaitsForThePeerAndWhenItLastAcknowledged) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket reader;
    reader.setReadBufferSize(1); // Qt stops reading it once one byte waits
    reader.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(pumpUntil([&] { return listener.hasPendingConnections(); }));
    QTcpSocket* const sender = listener.nextPendingConnection();
    ASSERT_TRUE(pumpUntil([&] { return reader.state() == QAbstractSocket::ConnectedState; }));

    const std::optional<AckState> idle = readAckState(sender->socketDescriptor());
    ASSERT_TRUE(idle.has_value());
    EXPECT_FALSE(idle->unacknowledged);

    const QByteArray block(qsizetype{64} * 1024, 'z');
    for (int i = 0; i < 200 && sender->bytesToWrite() == 0; ++i) {
        sender->write(block);
        QCoreApplication::processEvents();
    }
    const std::optional<AckState> full = readAckState(sender->socketDescriptor());
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(full->unacknowledged);
    EXPECT_LT(full->sinceLastAckMs, 5000);
    EXPECT_FALSE(readAckState(-1).has_value());
}

} // namespace
} // namespace zarvel
