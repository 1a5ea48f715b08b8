/*
 * Clicks through the operator's windows with simulated mouse presses and checks captions, buttons,
 * log text and what a connected client receives. The windows sit on a real ServerCore, so a click
 * on Start goes through Form1 to the core and comes back as log lines. Network traffic and the
 * closing of a window need the event loop, so those results are waited for with pumpUntil, while
 * the direct effects of a click are checked at once.
 */
#include "form1.h"
#include "form2.h"
#include "form5.h"
#include "loopback_client.h"
#include "server_core.h"
#include "test_settings.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using testing::pumpUntil;

class OperatorWindow : public ::testing::Test {
protected:
    OperatorWindow()
        : core(testing::quietServerSettings(folder.path()))
        , window(core, [this] { ++quits; }) {
        // Password checks run at once, so that the packet viewer lists a LOGIN's answer
        // before whatever comes next.
        core.context().passwordWork = nullptr;
        core.writeBanner();
        window.show();
    }

    // Widgets are looked up by object name; an unknown name gives a null pointer, which a click or
    // property read must not get.
    QPushButton* button(const char* name) {
        return window.findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Gives one entry for each line of the log box, so a test can address lines by position.
    QStringList logLines() {
        return window.findChild<QPlainTextEdit*>(QStringLiteral("Text1"))
            ->toPlainText()
            .split(QLatin1Char('\n'));
    }

    // window works on core and its quit callback writes to quits, so both are declared before it
    // and outlive it.
    QTemporaryDir folder;
    ServerCore core;
    int quits = 0;
    Form1 window;
};

TEST_F(OperatorWindow, OpensStoppedWithTheBanner) {
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Zarvel << Server Stopped"));
    EXPECT_EQ(window.size(), QSize(443, 218));
    EXPECT_TRUE(button("Command1")->isEnabled());
    EXPECT_FALSE(button("Command2")->isEnabled());
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("<< Zarvel >>"));
    const struct {
        const char* name;
        const char* caption;
        QRect place;
    } buttons[] = {
        {"Command1", "Start", {8, 8, 57, 25}},         {"Command2", "Stop", {72, 8, 57, 25}},
        {"Command4", "Packet's", {136, 8, 57, 25}},    {"Command5", "Quit", {200, 8, 57, 25}},
        {"Command6", "Bot", {264, 8, 57, 25}},         {"Command7", "Basic", {328, 8, 57, 25}},
        {"Command3", "Broadcast", {376, 192, 57, 17}},
    };
    for (const auto& b : buttons) {
        ASSERT_NE(button(b.name), nullptr) << b.name;
        EXPECT_EQ(button(b.name)->text(), QString::fromLatin1(b.caption));
        EXPECT_EQ(button(b.name)->geometry(), b.place) << b.name;
    }
    EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("Text2"))->text(),
              QStringLiteral("Broadcast Data"));
}

TEST_F(OperatorWindow, StartAndStopSwitchCaptionButtonsAndLog) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Zarvel << Server Started"));
    EXPECT_FALSE(button("Command1")->isEnabled());
    EXPECT_TRUE(button("Command2")->isEnabled());
    QStringList lines = logLines();
    // Three banner lines plus three from the start; the stop later brings the total to nine.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[3], QStringLiteral("Starting Server"));
    EXPECT_EQ(lines[4], QStringLiteral("Created Accept Sockets, Starting listener"));
    EXPECT_EQ(lines[5],
              QStringLiteral("Listening on port %1").arg(core.connections().listenerPort()));

    QTest::mouseClick(button("Command2"), Qt::LeftButton);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Zarvel << Server Stopped"));
    EXPECT_TRUE(button("Command1")->isEnabled());
    EXPECT_FALSE(button("Command2")->isEnabled());
    lines = logLines();
    ASSERT_EQ(lines.size(), 9);
    EXPECT_EQ(lines[6], QStringLiteral("Shutting down server"));
    EXPECT_EQ(lines[7], QStringLiteral("Destroyed Accept Sockets, Closing listener"));
    EXPECT_TRUE(lines[8].startsWith(QStringLiteral("Server shutdown at ")));
}

TEST_F(OperatorWindow, BroadcastButtonSendsTheInputRaw) {
    QTest::mouseClick(button("Command3"), Qt::LeftButton); // stopped: nothing at all
    EXPECT_TRUE(core.packetLog().lines().empty());

    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    // Connected here means the server has accepted the client into slot 50; a broadcast before
    // that would miss it.
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    QTest::mouseClick(button("Command3"), Qt::LeftButton);
    ASSERT_TRUE(client.waitForFrames(1));
    EXPECT_EQ(client.rawReceived(), "# Broadcast Data##");
    // The text stays in the input after sending, so a second click would send it again.
    EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("Text2"))->text(),
              QStringLiteral("Broadcast Data"));
}

TEST_F(OperatorWindow, PacketViewerCollectsAndStartsAfreshWhenClosed) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    client.send("LOGIN guest secret");
    // The first packet creates the viewer, still hidden, so traffic from before the Packet's
    // button is pressed can be shown later.
    ASSERT_TRUE(pumpUntil([&] { return window.packetViewer() != nullptr; }));
    Form2* viewer = window.packetViewer();
    EXPECT_FALSE(viewer->isVisible()); // collected, not shown
    QTest::mouseClick(button("Command4"), Qt::LeftButton);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("Packet Viewer"));
    ASSERT_GE(viewer->list()->count(), 1);
    // The password is masked before it gets to the list.
    EXPECT_EQ(viewer->list()->item(0)->text(), QStringLiteral("LOGIN guest ******"));
    viewer->resize(600, 300);
    // The list is fitted to the window when the resize event is handled, so pending events are run
    // first.
    QCoreApplication::processEvents();
    EXPECT_EQ(viewer->list()->size(), viewer->size());

    viewer->close();
    // Once closed, the viewer is given up: packetViewer() turns null, and the old pointer must not
    // be used again.
    ASSERT_TRUE(pumpUntil([&] { return window.packetViewer() == nullptr; }));
    client.send("STATUS");
    ASSERT_TRUE(pumpUntil([&] {
        // The next packet creates an empty viewer, so the count is 2: the request and its answer.
        // A LOGIN answer that came late would take one of these places.
        return window.packetViewer() != nullptr && window.packetViewer()->list()->count() == 2;
    }));
    EXPECT_EQ(window.packetViewer()->list()->item(0)->text(), QStringLiteral("STATUS"));
    EXPECT_EQ(window.packetViewer()->list()->item(1)->text(), QStringLiteral("Sent: STATUSOK"));
    EXPECT_FALSE(window.packetViewer()->isVisible());
}

TEST_F(OperatorWindow, BasicPanelShowsItsLinesAndGivesWayToTheOperatorWindow) {
    QTest::mouseClick(button("Command7"), Qt::LeftButton);
    Form5* panel = window.basicPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), QSize(276, 280));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    ASSERT_EQ(panel->list()->count(), 3);
    EXPECT_EQ(panel->list()->item(0)->text(),
              QStringLiteral("<< Sorry, The basic panel is not ready yet >>"));
    EXPECT_EQ(panel->list()->item(1)->text(),
              QStringLiteral("<< This system will be ready in the next version >>"));
    EXPECT_EQ(panel->list()->item(2)->text(),
              QStringLiteral("Please click the minimize button to continue.."));
    // Hidden first, so that the visible window below proves that the panel's button brought it
    // back.
    window.hide();
    QTest::mouseClick(panel->minimiseButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(window.isVisible());
}

TEST_F(OperatorWindow, QuitEndsWithoutStop) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    // Quitting must add no line. A stop would log Shutting down server, since the server is
    // running here, so an equal count shows that none took place.
    const std::size_t lines = core.operatorLog().lines().size();
    QTest::mouseClick(button("Command5"), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(core.operatorLog().lines().size(), lines);
}

} // namespace
} // namespace zarvel
