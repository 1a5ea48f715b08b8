#pragma once

#include <QWidget>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace zarvel {

class BotClient;
class BotHost;

// The bot window: the bot's traffic and the language code of its sayings. It shows the bot
// that exists when it opens; closing it deactivates that bot.
class BotWindow : public QWidget {
    Q_OBJECT
public:
    explicit BotWindow(BotHost& host, QWidget* parent = nullptr);

    QListWidget* log() const { return logView_; }
    QLineEdit* language() const { return languageInput_; }
    QPushButton* resetButton() const { return resetButton_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void follow(BotClient& bot);

    BotHost& host_;
    QListWidget* logView_;
    QPushButton* resetButton_;
    QLineEdit* languageInput_;
};

} // namespace zarvel
