/*
 * Drives a BotWindow and the bot of one ServerCore against each other. The fixture builds a core
 * with the bot enabled and its language set to "sv", then a window on that core, which stays
 * hidden until a test shows it. The tests change one side, such as the bot's log or the language
 * box, and read the other, so both must reach the same bot through the core. The last test closes
 * the window, which takes the bot away, and builds a second window to see that nothing is carried
 * over.
 */
#include "bot_window.h"

#include "server_core.h"
#include "test_settings.h"
#include "timer.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace zarvel {
namespace {

class BotWindowTest : public ::testing::Test {
protected:
    // The settings are complete before the core is built from them. "sv" is what the language box
    // shows at first and again in a new window after a close.
    BotWindowTest() {
        Settings settings = testing::quietServerSettings(folder_.path());
        settings.botEnabled = true;
        settings.botLanguage = "sv";
        core_ = std::make_unique<ServerCore>(settings);
        window_ = new BotWindow(*core_);
    }
    // The window was built on *core_, so it goes here, before the members are destroyed. After a
    // close the QPointer may already be null, and deleting null does nothing.
    ~BotWindowTest() override { delete window_.data(); }

    QStringList listed() const {
        QStringList lines;
        for (int i = 0; i < window_->log()->count(); ++i) {
            lines << window_->log()->item(i)->text();
        }
        return lines;
    }

    // Members are destroyed in reverse order, so the core goes before the folder its settings
    // point to.
    QTemporaryDir folder_;
    std::unique_ptr<ServerCore> core_;
    QPointer<BotWindow> window_;
};

// One expected widget. The list has no text of its own, so its text stays empty and the test
// checks for zero rows instead.
struct Control {
    const char* name;
    const char* kind;
    QString text;
    QRect place;
    bool enabled;
};

TEST_F(BotWindowTest, ControlsInTheirPlaces) {
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Vexari"));
    EXPECT_EQ(window_->size(), QSize(536, 185));
    // Equal minimum and maximum sizes keep the user from resizing the window.
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
    EXPECT_FALSE(window_->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window_->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(window_->isVisible()) << "the bot window opens hidden";

    // Each place is x, y, width, height. The two check boxes overlap: Check1 runs from 8 to 113
    // while Check2 starts at 72.
    const Control controls[] = {
        {"Label1", "QLabel", QStringLiteral("Log:"), {0, 0, 25, 17}, true},
        {"List1", "QListWidget", {}, {0, 16, 465, 134}, true},
        {"Command1", "QPushButton", QStringLiteral("Reset Log"), {472, 48, 57, 25}, true},
        {"Check1", "QCheckBox", QStringLiteral("Finnish"), {8, 160, 105, 17}, false},
        {"Check2", "QCheckBox", QStringLiteral("English"), {72, 160, 97, 17}, false},
        {"Label2", "QLabel", QStringLiteral("Language:"), {168, 160, 49, 17}, true},
        {"Text1", "QLineEdit", QStringLiteral("sv"), {224, 160, 129, 19}, true},
        {"Label3",
         "QLabel",
         QStringLiteral("Warning: Closing this window will deactivate bot"),
         {360, 152, 153, 25},
         true},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        auto* widget = window_->findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(widget, nullptr);
        // The class name must match exactly; a subclass with its own meta-object would not pass.
        EXPECT_STREQ(widget->metaObject()->className(), c.kind);
        EXPECT_EQ(widget->geometry(), c.place);
        EXPECT_EQ(widget->isEnabled(), c.enabled);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), c.text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_EQ(button->text(), c.text);
            EXPECT_FALSE(button->isChecked());
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_EQ(edit->text(), c.text);
        } else {
            EXPECT_EQ(qobject_cast<QListWidget*>(widget)->count(), 0);
        }
    }
    EXPECT_TRUE(window_->findChild<QLabel*>(QStringLiteral("Label3"))->wordWrap());
}

TEST_F(BotWindowTest, ShowsTheBotLogAndResetsIt) {
    BotClient& bot = core_->ensureBot();
    bot.log().append("<<LOGIN Vexari ****");
    bot.log().append(">># CHAT \rguest  hi##");
    EXPECT_EQ(listed(), (QStringList{QStringLiteral("<<LOGIN Vexari ****"),
                                     QStringLiteral(">># CHAT \rguest  hi##")}));
    QTest::mouseClick(window_->resetButton(), Qt::LeftButton);
    // A reset leaves this one line rather than nothing, in the list and in the bot's log alike.
    EXPECT_EQ(listed(), QStringList{QStringLiteral("<< Bot Log >>")});
    ASSERT_EQ(bot.log().lines().size(), 1U);
    EXPECT_EQ(bot.log().lines().front().text, "<< Bot Log >>");
}

TEST_F(BotWindowTest, KeepsNoMoreLinesThanTheLog) {
    BotClient& bot = core_->ensureBot();
    const std::size_t capacity = bot.log().capacity();
    // Runs capacity + 1 times, so the log has to drop exactly one line and the list must drop a
    // row with it.
    for (std::size_t i = 0; i <= capacity; ++i) {
        bot.log().append("<<Move 9 2");
    }
    EXPECT_EQ(static_cast<std::size_t>(window_->log()->count()), capacity);
}

TEST_F(BotWindowTest, DropsTheLinesTheLogDropsForItsByteBound) {
    BotClient& bot = core_->ensureBot();
    // Each line is 2 + 1,048,576 = 1,048,578 bytes, and six come to 6,291,468.
    const QByteArray arrival = ">>" + QByteArray(qsizetype{1024} * 1024, 'x');
    for (int i = 0; i < 6; ++i) {
        bot.log().append(arrival);
    }
    EXPECT_LE(bot.log().bytes(), LineLog::kDefaultMaxBytes);
    EXPECT_EQ(static_cast<std::size_t>(window_->log()->count()), bot.log().lines().size());
    // The text is plain ASCII, so characters equal bytes; a full count shows that the oldest line
    // left is whole.
    EXPECT_EQ(window_->log()->item(0)->text().size(), arrival.size());
}

TEST_F(BotWindowTest, LanguageBoxAndBotAgree) {
    BotClient& bot = core_->ensureBot();
    // The box starts with "sv", and typing without clearing it would add to that.
    window_->language()->clear();
    QTest::keyClicks(window_->language(), QStringLiteral("en"));
    EXPECT_EQ(bot.languageCode(), "en");
    bot.setLanguageCode("fi");
    EXPECT_EQ(window_->language()->text(), QStringLiteral("fi"));
}

TEST_F(BotWindowTest, ClosingDeactivatesTheBotAndTheNextUseIsFresh) {
    core_->ensureBot().setLanguageCode("en");
    core_->ensureBot().log().append("<<LOGIN Vexari ****");
    window_->show();
    window_->close();
    EXPECT_FALSE(core_->hasBot());
    // close() leaves the deletion as a posted event, and with no event loop running here it has to
    // be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window_.isNull()) << "the window goes when closed";

    window_ = new BotWindow(*core_);
    // The first bot was set to "en", so "sv" shows that the language comes from the settings
    // again.
    EXPECT_EQ(window_->language()->text(), QStringLiteral("sv"));
    EXPECT_EQ(window_->log()->count(), 0);
    EXPECT_TRUE(core_->ensureBot().log().lines().empty());
    EXPECT_FALSE(core_->ensureBot().wanderTimer().isActive());
}

} // namespace
} // namespace zarvel
