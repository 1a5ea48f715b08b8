/*
 * Shows a bot's log and its language code in a window of fixed size. The constructor lays out the
 * controls, asks the host for the bot and hands it to follow, which fills the controls and links
 * them to the bot in both directions. Closing the window discards the bot through the host, and
 * the window then deletes itself.
 */
#include "bot_window.h"

#include "bot_client.h"
#include "captions.h"
#include "core_access.h"
#include "log_list.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace zarvel {
namespace {

// Returns the control with its own type, so a new widget can be named, placed and stored in one
// expression.
template <typename Control>
Control* place(Control* control, const char* name, int x, int y, int width, int height) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(x, y, width, height);
    return control;
}

// Language boxes that are shown but do nothing.
QCheckBox* inertCheckBox(QWidget* parent, const char* name, const QString& text, int x, int width) {
    auto* box = place(new QCheckBox(text, parent), name, x, 160, width, 17);
    box->setChecked(false);
    box->setEnabled(false);
    return box;
}

} // namespace

BotWindow::BotWindow(BotHost& host, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , host_(host) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Vexari"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(536, 185);

    place(new QLabel(QStringLiteral("Log:"), this), "Label1", 0, 0, 25, 17);
    logView_ = place(new QListWidget(this), "List1", 0, 16, 465, 134);
    resetButton_ =
        place(new QPushButton(QStringLiteral("Reset Log"), this), "Command1", 472, 48, 57, 25);
    fitText(*resetButton_, resetButton_->text());
    setMnemonic(*resetButton_, 0);
    inertCheckBox(this, "Check1", QStringLiteral("Finnish"), 8, 105);
    inertCheckBox(this, "Check2", QStringLiteral("English"), 72, 97);
    auto* languageLabel =
        place(new QLabel(QStringLiteral("Language:"), this), "Label2", 168, 160, 49, 17);
    fitText(*languageLabel, languageLabel->text());
    languageInput_ = place(new QLineEdit(this), "Text1", 224, 160, 129, 19);
    auto* warning =
        place(new QLabel(QStringLiteral("Warning: Closing this window will deactivate bot"), this),
              "Label3", 360, 152, 153, 25);
    warning->setWordWrap(true);
    fitText(*warning, warning->text(), true);
    // Visual order: the log, its button, then the bottom row from the left.
    setTabOrder(logView_, resetButton_);
    setTabOrder(resetButton_, languageInput_);

    // This comes last because follow uses the log view, the reset button and the language field.
    follow(host_.ensureBot());
}

// Call this once per window, since a second call would double the connections. Those that act on
// the bot have it as receiver or context, so they end when it is destroyed and the captured
// reference is not used after that.
void BotWindow::follow(BotClient& bot) {
    languageInput_->setText(QString::fromLatin1(bot.languageCode()));
    showLineLog(*logView_, bot.log());
    connect(resetButton_, &QPushButton::clicked, &bot, &BotClient::resetLog);
    // textEdited reports only the user's typing, not setText, so a code shown by the handler below
    // is not sent back to the bot.
    connect(languageInput_, &QLineEdit::textEdited, &bot,
            [&bot](const QString& text) { bot.setLanguageCode(text.toLatin1()); });
    // The headless "language" command, or any other writer, shows here too.
    connect(&bot, &BotClient::languageCodeChanged, languageInput_, [this](const QByteArray& code) {
        const QString text = QString::fromLatin1(code);
        // Setting the same text again would move the caret to the end while the operator types in
        // the middle of the code.
        if (languageInput_->text() != text) {
            languageInput_->setText(text);
        }
    });
}

void BotWindow::closeEvent(QCloseEvent* event) {
    // Only a close event gets here: deleting the window directly does not discard the bot.
    host_.discardBot();
    event->accept();
}

} // namespace zarvel
