/*
 * Links the operator front's logs and events to a window of fixed size and turns its buttons into
 * calls on that front. The constructor copies the current log and server state into the controls
 * and follows later changes through signals. The packet viewer, bot window and basic panel are
 * created when first needed and held in QPointers, so one that has deleted itself reads as null
 * and is created afresh. The front is held by reference and must outlive this window.
 */
#include "operator_window.h"

#include "basic_panel.h"
#include "bot_client.h"
#include "bot_window.h"
#include "captions.h"
#include "core_access.h"
#include "line_log.h"
#include "packet_viewer.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

namespace zarvel {
namespace {

// The width is the same for the whole row; a caption too long for it is shrunk later by fitText.
QPushButton* button(QWidget* parent, const char* name, const QString& caption, int x, int y,
                    int height = 25) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, 57, height);
    return b;
}

} // namespace

// quit must hold a callable, because it is called without a check and an empty std::function
// throws.
OperatorWindow::OperatorWindow(OperatorFront& core, Quit quit, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , core_(core)
    , quit_(std::move(quit)) {
    setObjectName(QStringLiteral("Form1"));
    setFixedSize(443, 218);

    // Created in their visual order, which is also the order Tab moves through them.
    startButton_ = button(this, "Command1", QStringLiteral("Start"), 8, 8);
    stopButton_ = button(this, "Command2", QStringLiteral("Stop"), 72, 8);
    auto* packetsButton = button(this, "Command4", QStringLiteral("Packet's"), 136, 8);
    auto* quitButton = button(this, "Command5", QStringLiteral("Quit"), 200, 8);
    auto* botButton = button(this, "Command6", QStringLiteral("Bot"), 264, 8);
    auto* basicButton = button(this, "Command7", QStringLiteral("Basic"), 328, 8);

    logView_ = new QPlainTextEdit(this);
    logView_->setObjectName(QStringLiteral("Text1"));
    logView_->setGeometry(8, 40, 425, 145);
    logView_->setReadOnly(true);
    logView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    logView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    logView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // With the log's capacity as its block limit, the view drops its oldest lines by itself when
    // the log is full by count.
    logView_->setMaximumBlockCount(static_cast<int>(core_.operatorLog().capacity()));

    broadcastInput_ = new QLineEdit(QStringLiteral("Broadcast Data"), this);
    broadcastInput_->setObjectName(QStringLiteral("Text2"));
    broadcastInput_->setGeometry(8, 192, 361, 19);

    auto* broadcastButton = button(this, "Command3", QStringLiteral("Broadcast"), 376, 192, 17);
    // The button is only 17 pixels high: a face without padding keeps its caption whole.
    broadcastButton->setStyleSheet(QStringLiteral("QPushButton { padding: 0px; }"));

    // The letters must differ, or one Alt key would stand for two buttons. These positions give S,
    // T, P, Q, B, A and R; Stop, Basic and Broadcast use their second letter because S and B are
    // taken.
    const struct {
        QPushButton* button;
        int mnemonic; // the letter Alt presses it with
    } mnemonics[] = {{startButton_, 0}, {stopButton_, 1}, {packetsButton, 0},  {quitButton, 0},
                     {botButton, 0},    {basicButton, 1}, {broadcastButton, 1}};
    for (const auto& m : mnemonics) {
        fitText(*m.button, m.button->text());
        setMnemonic(*m.button, m.mnemonic);
    }

    // Lines logged before this window existed are shown first; the connection below brings only
    // later ones.
    for (const LineLog::Line& line : core_.operatorLog().lines()) {
        logView_->appendPlainText(QString::fromLatin1(line.text));
    }
    connect(&core_.operatorLog(), &LineLog::appended, this, [this](const LineLog::Line& line) {
        // The caret goes to the end of the last line, which brings that line into view.
        logView_->appendPlainText(QString::fromLatin1(line.text));
        // The log also drops lines for its byte bound; the view drops the same ones.
        const auto kept = static_cast<int>(core_.operatorLog().lines().size());
        // Each logged line counts as one text block. With 101 blocks shown and 98 lines kept, the
        // cursor selects from the start of the document over 3 blocks and removes them with their
        // line breaks.
        if (logView_->blockCount() > kept) {
            QTextCursor first(logView_->document());
            first.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                               logView_->blockCount() - kept);
            first.removeSelectedText();
        }
        logView_->moveCursor(QTextCursor::End);
        logView_->verticalScrollBar()->setValue(logView_->verticalScrollBar()->maximum());
    });
    connect(&core_.operatorLog(), &LineLog::cleared, logView_, &QPlainTextEdit::clear);

    // Lines are collected from the first packet on, whether or not the viewer is shown.
    connect(&core_.packetLog(), &LineLog::appended, this, [this] { ensurePacketViewer(); });

    connect(startButton_, &QPushButton::clicked, this, [this] { core_.startServer(); });
    connect(stopButton_, &QPushButton::clicked, this, [this] { core_.stopServer(); });
    // show() does nothing for a viewer that is already open, so raise() brings it in front of the
    // windows covering it.
    connect(packetsButton, &QPushButton::clicked, this, [this] {
        PacketViewer& viewer = ensurePacketViewer();
        viewer.show();
        viewer.raise();
    });
    connect(quitButton, &QPushButton::clicked, this, [this] { quit_(); });
    connect(botButton, &QPushButton::clicked, this, [this] {
        BotWindow& bot = ensureBotWindow();
        bot.show();
        bot.raise();
    });
    connect(basicButton, &QPushButton::clicked, this, [this] {
        // The panel only hides when minimised, so one instance serves every later click. It gets
        // this window as the one to bring back, not as its parent.
        if (!basicPanel_) {
            basicPanel_ = new BasicPanel(this);
        }
        basicPanel_->show();
        basicPanel_->raise();
    });
    // The button and the Return key share this. The text stays in the field for another send, and
    // characters outside Latin-1 go out as '?'.
    const auto broadcastInput = [this] {
        core_.operatorBroadcast(broadcastInput_->text().toLatin1());
    };
    connect(broadcastButton, &QPushButton::clicked, this, broadcastInput);
    connect(broadcastInput_, &QLineEdit::returnPressed, this, broadcastInput);

    connect(&core_.events(), &CoreEvents::startedChanged, this, &OperatorWindow::showStarted);
    // A bot created elsewhere gets its window at once, but hidden until the Bot button shows it.
    connect(&core_.events(), &CoreEvents::botCreated, this, [this] { ensureBotWindow(); });
    // Sets the title and buttons for the present state, since the signal reports only changes.
    showStarted(core_.isStarted());
}

// These windows have no Qt parent, so nothing else deletes them with this one; deleting a null
// pointer does nothing. The viewer clears the packet log as it goes, so the front must still exist
// here.
OperatorWindow::~OperatorWindow() {
    delete packetViewer_;
    delete botWindow_;
    delete basicPanel_;
}

// Null until a packet is logged or the Packet's button is clicked, and again once the viewer has
// been closed.
PacketViewer* OperatorWindow::packetViewer() const {
    return packetViewer_;
}

BotWindow* OperatorWindow::botWindow() const {
    return botWindow_;
}

BasicPanel* OperatorWindow::basicPanel() const {
    return basicPanel_;
}

// Exactly one of Start and Stop is enabled at a time.
void OperatorWindow::showStarted(bool started) {
    setWindowTitle(started ? QStringLiteral("Zarvel << Server Started")
                           : QStringLiteral("Zarvel << Server Stopped"));
    startButton_->setEnabled(!started);
    stopButton_->setEnabled(started);
}

// A new viewer loads the lines the packet log already holds, so creating it late loses none of
// them.
PacketViewer& OperatorWindow::ensurePacketViewer() {
    if (!packetViewer_) {
        packetViewer_ = new PacketViewer(core_.packetLog());
    }
    return *packetViewer_;
}

// Creating the window also makes the host provide a bot, because the BotWindow constructor asks
// for one.
BotWindow& OperatorWindow::ensureBotWindow() {
    if (!botWindow_) {
        botWindow_ = new BotWindow(core_.botHost());
    }
    return *botWindow_;
}

void OperatorWindow::closeEvent(QCloseEvent* event) {
    // Closing the operator window ends the program like Quit, after a clean Stop.
    core_.stopServer();
    // The event is accepted before quit_ runs, so the close is already settled when the program is
    // told to end.
    event->accept();
    quit_();
}

} // namespace zarvel
