#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zarvel {

class Form2;
class Form3;
class Form5;
class ServerCore;

// The operator window: Start, Stop, the packet viewer, Quit, the bot window and the basic
// panel across the top, the server log in the middle, the broadcast input at the bottom.
class Form1 : public QWidget {
    Q_OBJECT
public:
    using Quit = std::function<void()>;

    Form1(ServerCore& core, Quit quit, QWidget* parent = nullptr);
    ~Form1() override;

    Form2* packetViewer() const;
    Form3* botWindow() const;
    Form5* basicPanel() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showStarted(bool started);
    Form2& ensurePacketViewer();
    Form3& ensureBotWindow();

    ServerCore& core_;
    Quit quit_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
    QPlainTextEdit* logView_;
    QLineEdit* broadcastInput_;
    QPointer<Form2> packetViewer_;
    QPointer<Form3> botWindow_;
    QPointer<Form5> basicPanel_;
};

} // namespace zarvel
