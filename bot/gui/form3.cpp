/*
 * Shows the bot's log as a growing list beside an editable language code. The window lives on the
 * bot it followed at construction, and closing it discards the core's bot and deletes the window.
 */
#include "form3.h"

#include "server_core.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QListWidget>

namespace zarvel {

Form3::Form3(ServerCore& core, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , core_(core)
    , list1_(new QListWidget(this))
    , text1_(new QLineEdit(this)) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Vexari"));
    setAttribute(Qt::WA_DeleteOnClose);
    list1_->setObjectName(QStringLiteral("List1"));
    text1_->setObjectName(QStringLiteral("Text1"));
    follow(core_.bot());
}

void Form3::follow(BotClient& bot) {
    text1_->setText(QString::fromLatin1(bot.languageCode()));
    for (const LineLog::Line& line : bot.log().lines()) {
        list1_->addItem(QString::fromLatin1(line.text));
    }
    connect(&bot.log(), &LineLog::appended, this,
            [this](const LineLog::Line& line) { list1_->addItem(QString::fromLatin1(line.text)); });
    // textEdited fires for the user's typing but not for setText, so filling the field above does
    // not write back to the bot.
    connect(text1_, &QLineEdit::textEdited, &bot,
            [&bot](const QString& text) { bot.setLanguageCode(text.toLatin1()); });
}

void Form3::closeEvent(QCloseEvent* event) {
    core_.discardBot();
    event->accept();
}

} // namespace zarvel
