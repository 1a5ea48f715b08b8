/*
 * Works the operator window as a user would, with clicks and keys, and compares what it shows with
 * the ServerCore behind it. The fixture writes the banner and shows the window; a test that needs
 * a client first clicks Start, then connects to the port the core reports. Widgets are found by
 * object name, and the packet viewer, the basic panel and the bot window are asked of the operator
 * window, as they exist only once something has called for them. The logs belong to the core, so a
 * test can add lines there and watch the windows follow.
 */
#include "basic_panel.h"
#include "bot_window.h"
#include "loopback_client.h"
#include "operator_window.h"
#include "packet_viewer.h"
#include "password_work.h"
#include "server_core.h"
#include "test_settings.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using testing::pumpUntil;

class OperatorWindowTest : public ::testing::Test {
protected:
    OperatorWindowTest()
        : core(testing::quietServerSettings(folder.path()), passwordWork)
        , window(core, [this] { ++quits; }) {
        // The window already exists, so the banner reaches it as new log lines. Its three lines
        // are what the log tests count from.
        core.writeBanner();
        window.show();
    }

    QPushButton* button(const char* name) {
        return window.findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // One entry for each line of the text box. An empty box would give one empty entry, not an
    // empty list.
    QStringList logLines() {
        return window.findChild<QPlainTextEdit*>(QStringLiteral("Text1"))
            ->toPlainText()
            .split(QLatin1Char('\n'));
    }

    // The order of the members matters, as each is used by a later one: the settings need the
    // folder, the core needs passwordWork, and the window needs the core and a callback that
    // counts in quits. Destruction runs the other way, so the window goes first.
    QTemporaryDir folder;
    // Password checks run at once, so that the packet viewer lists a LOGIN's answer before
    // whatever comes next.
    InlinePasswordWork passwordWork;
    ServerCore core;
    int quits = 0;
    OperatorWindow window;
};

TEST_F(OperatorWindowTest, OpensStoppedWithTheBanner) {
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

TEST_F(OperatorWindowTest, StartAndStopSwitchCaptionButtonsAndLog) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Zarvel << Server Started"));
    EXPECT_FALSE(button("Command1")->isEnabled());
    EXPECT_TRUE(button("Command2")->isEnabled());
    // Start and Stop add three lines each: 3 of the banner and 3 make 6, and 3 more make 9 after
    // Stop.
    QStringList lines = logLines();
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

TEST_F(OperatorWindowTest, BroadcastButtonSendsTheInputRaw) {
    QTest::mouseClick(button("Command3"), Qt::LeftButton); // stopped: nothing at all
    EXPECT_TRUE(core.packetLog().lines().empty());

    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    // The client's own connect can finish before the server has given it a slot, and a broadcast
    // sent in between would miss it.
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    QTest::mouseClick(button("Command3"), Qt::LeftButton);
    ASSERT_TRUE(client.waitForFrames(1));
    // The text goes out just as typed, with nothing but the frame around it: no command word is
    // put in front.
    EXPECT_EQ(client.rawReceived(), "# Broadcast Data##");
    // The input keeps its text after sending, so the same line can be sent again.
    EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("Text2"))->text(),
              QStringLiteral("Broadcast Data"));
}

TEST_F(OperatorWindowTest, PacketViewerCollectsAndStartsAfreshWhenClosed) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    client.send("LOGIN guest secret");
    // The first packet creates the viewer, without a click. The button below then shows this same
    // viewer with what it has gathered.
    ASSERT_TRUE(pumpUntil([&] { return window.packetViewer() != nullptr; }));
    PacketViewer* viewer = window.packetViewer();
    EXPECT_FALSE(viewer->isVisible()); // collected, not shown
    QTest::mouseClick(button("Command4"), Qt::LeftButton);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("Packet Viewer"));
    ASSERT_GE(viewer->list()->count(), 1);
    // The password is replaced by stars before the packet is listed.
    EXPECT_EQ(viewer->list()->item(0)->text(), QStringLiteral("LOGIN guest ******"));
    viewer->resize(600, 300);
    // Lets the resize reach the list, which must fill the whole viewer.
    QCoreApplication::processEvents();
    EXPECT_EQ(viewer->list()->size(), viewer->size());

    viewer->close();
    // Closing destroys the viewer, so the pointer taken above must not be used from here on; the
    // lines below ask the window for the new one.
    ASSERT_TRUE(pumpUntil([&] { return window.packetViewer() == nullptr; }));
    client.send("STATUS");
    // Exactly two lines, the request and its answer, show that the new viewer starts without the
    // lines of the old one.
    ASSERT_TRUE(pumpUntil([&] {
        return window.packetViewer() != nullptr && window.packetViewer()->list()->count() == 2;
    }));
    EXPECT_EQ(window.packetViewer()->list()->item(0)->text(), QStringLiteral("STATUS"));
    EXPECT_EQ(window.packetViewer()->list()->item(1)->text(), QStringLiteral("Sent: STATUSOK"));
    EXPECT_FALSE(window.packetViewer()->isVisible());
}

TEST_F(OperatorWindowTest, BasicPanelShowsItsLinesAndGivesWayToTheOperatorWindow) {
    QTest::mouseClick(button("Command7"), Qt::LeftButton);
    BasicPanel* panel = window.basicPanel();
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
    // Hidden first, so that the window's being visible at the end can only come from the minimise
    // button.
    window.hide();
    QTest::mouseClick(panel->minimiseButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(window.isVisible());
}

TEST_F(OperatorWindowTest, QuitEndsWithoutStop) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    // Counted after Start, so a shutdown run by Quit would show as additional lines. Quitting
    // itself only calls the function given to the window, which here counts in quits.
    const std::size_t lines = core.operatorLog().lines().size();
    QTest::mouseClick(button("Command5"), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(core.operatorLog().lines().size(), lines);
}

// What a row of a log list shows: its delegate's text for the item.
QString shown(const QListWidget& list, int row) {
    // The item keeps the raw payload and the delegate escapes it when the row is drawn, so item
    // text and shown text are checked separately. The row must exist.
    const auto* delegate = qobject_cast<const QStyledItemDelegate*>(list.itemDelegate());
    return delegate->displayText(list.item(row)->data(Qt::DisplayRole), QLocale());
}

TEST_F(OperatorWindowTest, LogListsShowEachPayloadOnOneLineEscaped) {
    core.packetLog().append("OBJECTS 0\rfridgeA 2 10 7 0");
    // Carriage return, line feed and byte 1 are to be shown as \r, \n and \x01; the "x" after \x01
    // in the expected text is the first of the 300. Those 300 also make the row wider than the
    // viewer.
    core.packetLog().append("Sent: USERS \rVexari \n1,2,3 8 2 0 \nhi\x01" + QByteArray(300, 'x'));
    PacketViewer* viewer = window.packetViewer();
    ASSERT_NE(viewer, nullptr);
    viewer->show();
    // The scroll bar's range is known only once the shown list has been laid out.
    QCoreApplication::processEvents();
    ASSERT_EQ(viewer->list()->count(), 2);
    EXPECT_EQ(viewer->list()->item(0)->text(), QStringLiteral("OBJECTS 0\rfridgeA 2 10 7 0"));
    EXPECT_EQ(shown(*viewer->list(), 0), QStringLiteral("OBJECTS 0\\rfridgeA 2 10 7 0"));
    EXPECT_TRUE(
        shown(*viewer->list(), 1)
            .startsWith(QStringLiteral("Sent: USERS \\rVexari \\n1,2,3 8 2 0 \\nhi\\x01x")));
    EXPECT_GT(viewer->list()->horizontalScrollBar()->maximum(), 0) << "long lines scroll sideways";

    window.findChild<QPushButton*>(QStringLiteral("Command6"))->click();
    BotWindow* bot = window.botWindow();
    ASSERT_NE(bot, nullptr);
    // The new line is looked for in the last row, so it does not matter whether the bot's log held
    // lines before.
    core.ensureBot().log().append(">># CHAT \rguest  hi##");
    EXPECT_EQ(shown(*bot->log(), bot->log()->count() - 1),
              QStringLiteral(">># CHAT \\rguest  hi##"));
}

TEST_F(OperatorWindowTest, PacketViewerFollowsTheEndOnlyWhileScrolledThere) {
    const auto capacity = static_cast<int>(core.packetLog().capacity());
    // Adds the lines numbered from to from + count - 1, then lets the list lay itself out, since
    // the scroll bar is read straight afterwards.
    const auto fill = [this](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            core.packetLog().append("line " + QByteArray::number(i));
        }
        QCoreApplication::processEvents();
    };
    // Some lines have to come before the viewer is asked for, because it is the first packet that
    // creates it.
    fill(0, 100);
    PacketViewer* viewer = window.packetViewer();
    viewer->show();
    QListWidget& list = *viewer->list();
    QScrollBar& bar = *list.verticalScrollBar();
    // Brings the log exactly to its capacity, the last line being number capacity - 1, so nothing
    // has been dropped yet.
    fill(100, capacity - 100);
    EXPECT_EQ(bar.value(), bar.maximum());
    EXPECT_EQ(list.item(list.count() - 1)->text(), QStringLiteral("line %1").arg(capacity - 1));

    // Scrolled up, at the line bound: the same lines stay in view while old ones go.
    bar.setValue(bar.maximum() / 2);
    // The item near the top left corner of the view, remembered by its text because its row number
    // is about to change.
    const QString top = list.itemAt(2, 2)->text();
    // 300 new lines push out the 300 oldest, so each remaining line moves up by 300 rows and the
    // scroll position has to move with them. The remembered line must itself lie beyond the first
    // 300 to survive.
    fill(capacity, 300);
    ASSERT_EQ(list.count(), capacity);
    EXPECT_LT(bar.value(), bar.maximum());
    ASSERT_NE(list.itemAt(2, 2), nullptr);
    EXPECT_EQ(list.itemAt(2, 2)->text(), top);

    // Back at the end, past the bound: it follows again and never shows an empty list.
    bar.setValue(bar.maximum());
    // The numbering goes on from the last fill: capacity + 300 up to capacity + 799, the line
    // expected at the end.
    fill(capacity + 300, 500);
    EXPECT_EQ(bar.value(), bar.maximum());
    ASSERT_NE(list.itemAt(2, 2), nullptr);
    EXPECT_EQ(list.item(list.count() - 1)->text(), QStringLiteral("line %1").arg(capacity + 799));
}

TEST_F(OperatorWindowTest, EnterInTheInputBroadcastsIt) {
    QTest::mouseClick(button("Command1"), Qt::LeftButton);
    testing::LoopbackClient client;
    ASSERT_TRUE(client.connectTo(core.connections().listenerPort()));
    ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(50); }));
    auto* input = window.findChild<QLineEdit*>(QStringLiteral("Text2"));
    input->setText(QStringLiteral("Doors close at two"));
    // Return in the input has to do the same as the Broadcast button.
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(client.waitForFrames(1));
    EXPECT_EQ(client.rawReceived(), "# Doors close at two##");
}

TEST_F(OperatorWindowTest, TabFollowsTheLayoutAndButtonsHaveMnemonics) {
    QStringList order;
    QWidget* widget = button("Command1");
    // Takes nine stops, starting with Command1 itself. Qt's focus chain is a ring through all the
    // window's widgets, so those that take no focus are skipped and the walk never meets a null
    // pointer.
    for (int i = 0; i < 9; ++i, widget = widget->nextInFocusChain()) {
        while (widget->focusPolicy() == Qt::NoFocus) {
            widget = widget->nextInFocusChain();
        }
        order << widget->objectName();
    }
    EXPECT_EQ(order, QStringList({QStringLiteral("Command1"), QStringLiteral("Command2"),
                                  QStringLiteral("Command4"), QStringLiteral("Command5"),
                                  QStringLiteral("Command6"), QStringLiteral("Command7"),
                                  QStringLiteral("Text1"), QStringLiteral("Text2"),
                                  QStringLiteral("Command3")}));

    // The captions are plain, as in "Start", so Qt finds no ampersand to make a mnemonic from and
    // the shortcut has to be set on the button; setting a caption later would clear it again. The
    // letters must differ: Start has S, so Stop takes T, and Bot has B, so Basic takes A and
    // Broadcast takes R.
    const struct {
        const char* name;
        Qt::Key key;
    } mnemonics[] = {{"Command1", Qt::Key_S}, {"Command2", Qt::Key_T}, {"Command4", Qt::Key_P},
                     {"Command5", Qt::Key_Q}, {"Command6", Qt::Key_B}, {"Command7", Qt::Key_A},
                     {"Command3", Qt::Key_R}};
    for (const auto& m : mnemonics) {
        EXPECT_EQ(button(m.name)->shortcut(), QKeySequence(Qt::ALT | m.key)) << m.name;
    }
}

TEST_F(OperatorWindowTest, CaptionsFitTheirControls) {
    // Clicked only to bring the two other windows into being, so that their captions can be
    // measured as well.
    window.findChild<QPushButton*>(QStringLiteral("Command6"))->click();
    window.findChild<QPushButton*>(QStringLiteral("Command7"))->click();
    const QWidget* windows[] = {&window, window.botWindow(), window.basicPanel()};
    for (const QWidget* w : windows) {
        for (const auto* b : w->findChildren<QPushButton*>()) {
            SCOPED_TRACE(b->objectName().toStdString());
            // Leaves room for the button's frame: a button 57 wide and 17 high, such as Broadcast,
            // has 51 pixels for the width of its caption and 13 for the height.
            EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(b->text()), b->width() - 6);
            EXPECT_LE(QFontMetrics(b->font()).height(), b->height() - 4);
        }
    }
    const auto* language = window.botWindow()->findChild<QLabel*>(QStringLiteral("Label2"));
    EXPECT_LE(QFontMetrics(language->font()).horizontalAdvance(language->text()),
              language->width());
    const auto* warning = window.botWindow()->findChild<QLabel*>(QStringLiteral("Label3"));
    // Wraps the text at the label's own width inside a box 1000 high, which is ample, so the
    // height that comes back is what the wrapped text really needs.
    const QRect needed =
        QFontMetrics(warning->font())
            .boundingRect(QRect(0, 0, warning->width(), 1000), Qt::TextWordWrap, warning->text());
    EXPECT_LE(needed.height(), warning->height());
    const QListWidget& lines = *window.basicPanel()->list();
    for (int row = 0; row < lines.count(); ++row) {
        // Measured against the viewport and not the list, because the list's frame takes some of
        // its width.
        EXPECT_LE(QFontMetrics(lines.font()).horizontalAdvance(lines.item(row)->text()),
                  lines.viewport()->width());
    }
}

} // namespace
} // namespace zarvel
