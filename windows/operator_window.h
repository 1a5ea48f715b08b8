#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zarvel {

class PacketViewer;
class BotWindow;
class BasicPanel;
class OperatorFront;

// The operator window: Start, Stop, the packet viewer, Quit, the bot window and the basic
// panel across the top, the server log in the middle, the broadcast input at the bottom.
class OperatorWindow : public QWidget {
    Q_OBJECT
public:
    using Quit = std::function<void()>;

    OperatorWindow(OperatorFront& core, Quit quit, QWidget* parent = nullptr);
    ~OperatorWindow() override;

    PacketViewer* packetViewer() const;
    BotWindow* botWindow() const;
    BasicPanel* basicPanel() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showStarted(bool started);
    PacketViewer& ensurePacketViewer();
    BotWindow& ensureBotWindow();

    OperatorFront& core_;
    Quit quit_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
    QPlainTextEdit* logView_;
    QLineEdit* broadcastInput_;
    QPointer<PacketViewer> packetViewer_;
    QPointer<BotWindow> botWindow_;
    QPointer<BasicPanel> basicPanel_;
};

} // namespace zarvel
