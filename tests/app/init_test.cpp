#include "account_store.h"
#include "loopback_client.h"
#include "server_core.h"
#include "settings.h"
#include "test_files.h"
#include "world_init.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace zarvel {
namespace {

using testing::readFile;
using testing::writeFile;

// Every file below the folder with its content, to compare before and after.
std::map<QString, QByteArray> snapshot(const QString& folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] =
            it.fileInfo().isDir() ? QByteArray("<folder>") : readFile(path);
    }
    return files;
}

struct Init {
    bool ok;
    QStringList notes;
    QString error;
};

Init runInit(const QString& folder) {
    Init run{false, {}, {}};
    run.ok = initWorld(
        folder, [&](const QString& note) { run.notes.append(note); }, &run.error);
    return run;
}

class InitTest : public ::testing::Test {
protected:
    QString path(const char* relative) const {
        return QDir(folder).filePath(QString::fromLatin1(relative));
    }

    QTemporaryDir root;
    const QString folder = QDir(root.path()).filePath(QStringLiteral("world"));
};

TEST_F(InitTest, MakesAFolderInWhichTheServerWorksAtOnce) {
    const Init run = runInit(folder);
    ASSERT_TRUE(run.ok) << run.error.toStdString();
    EXPECT_TRUE(QFileInfo(path("USERS")).isDir());

    // The file as the server reads it: the defaults of the settings, spelt out.
    const Settings settings = Settings::load(folder);
    EXPECT_TRUE(QFileInfo::exists(path("zarvel.ini")));
    // The bot's password is in there: nobody but the owner reads it.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_FALSE(QFileInfo(path("zarvel.ini")).permissions() & others);
    EXPECT_EQ(settings.botName, "Vexari");
    EXPECT_EQ(settings.botLanguage, "fi");
    EXPECT_TRUE(settings.botEnabled);
    // Nothing in it that the server would pass over, and what it says is the defaults.
    EXPECT_TRUE(SettingsFile::read(folder).usable());
    EXPECT_EQ(SettingsFile::read(folder).problems(), QList<QByteArray>());
    for (const SettingKey& key : settingKeys()) {
        if (key.id() != "bot/password") {
            EXPECT_EQ(key.valueIn(settings), key.defaultValue) << key.id().constData();
        }
    }

    for (const char* sayings : {"BOTS/vexari-fi.txt", "BOTS/vexari-en.txt"}) {
        SCOPED_TRACE(sayings);
        const QByteArray content = readFile(path(sayings));
        ASSERT_TRUE(content.endsWith("\r\n"));
        EXPECT_EQ(content.count('\n'), content.count("\r\n")) << "every line ends in CR LF";
        const QList<QByteArray> lines = content.chopped(2).split('\n');
        int comments = 0;
        bool thanks = false;
        for (const QByteArray& line : lines) {
            if (!line.contains(" = ")) {
                ++comments;
            } else if (line.startsWith("thanks_message = ") && line.size() > 20) {
                thanks = true;
            }
        }
        EXPECT_GE(comments, 2);
        EXPECT_TRUE(thanks);
    }
    EXPECT_NE(readFile(path("BOTS/vexari-fi.txt")), readFile(path("BOTS/vexari-en.txt")));

    // The bot's account, as a registration writes it; its password is not kept in clear.
    SlotTable slots;
    AccountStore store(folder, slots);
    EXPECT_TRUE(store.checkPassword("Vexari", settings.botPassword));
    for (const char* file : {"EMAIL.TXT", "PANTS.TXT", "SHIRT.TXT", "HEAD.TXT", "MESSENGER.TXT"}) {
        EXPECT_EQ(readFile(path("USERS/vexari/") + QString::fromLatin1(file)), "") << file;
    }
    EXPECT_EQ(readFile(path("USERS/vexari/STRIP.TXT")), "0");
    EXPECT_FALSE(readFile(path("USERS/vexari/PASSWORD.TXT")).contains(settings.botPassword));

    EXPECT_TRUE(run.notes.contains(QStringLiteral("registered the bot's account Vexari")));
}

TEST_F(InitTest, EveryWorldHasABotPasswordOfItsOwnWithWhichTheBotLogsIn) {
    const QString other = QDir(root.path()).filePath(QStringLiteral("other"));
    ASSERT_TRUE(runInit(folder).ok);
    ASSERT_TRUE(runInit(other).ok);
    const QByteArray password = Settings::load(folder).botPassword;
    EXPECT_EQ(password.size(), 16);
    EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << password.constData();
    EXPECT_NE(Settings::load(other).botPassword, password);
    SlotTable slots;
    EXPECT_FALSE(AccountStore(folder, slots).checkPassword("Vexari", "plum"));
    // Only the password line differs from the program's own default file.
    QFile source(QStringLiteral(":/defaults/zarvel.ini"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(readFile(path("zarvel.ini")),
              source.readAll().replace("\npassword=plum\n", "\npassword=" + password + '\n'));

    // A second run leaves the file and the account as they are.
    const auto before = snapshot(folder);
    ASSERT_TRUE(runInit(folder).ok);
    EXPECT_EQ(snapshot(folder), before);

    // The bot of a started server logs in with it.
    Settings settings = Settings::load(folder);
    settings.port = 0;
    ASSERT_TRUE(settings.botEnabled);
    ServerCore core(settings);
    core.startServer();
    const auto loggedIn = [&] {
        const auto& lines = core.operatorLog().lines();
        return std::any_of(lines.begin(), lines.end(), [](const LineLog::Line& line) {
            return line.text == "Vexari Logged In";
        });
    };
    EXPECT_TRUE(testing::pumpUntil(loggedIn));
    core.stopServer();
}

TEST_F(InitTest, OlderWorldsKeepTheirBotPassword) {
    // Settings without a password mean the old one.
    writeFile(path("zarvel.ini"), "[bot]\nname=Vexari\n");
    ASSERT_TRUE(runInit(folder).ok);
    SlotTable slots;
    EXPECT_TRUE(AccountStore(folder, slots).checkPassword("Vexari", "plum"));

    // A bot account that outlived its settings takes the new file's password, so that the bot
    // still logs in; other accounts stay as they are.
    writeFile(path("USERS/guest/PASSWORD.TXT"), "pear");
    QFile::remove(path("zarvel.ini"));
    const Init run = runInit(folder);
    ASSERT_TRUE(run.ok) << run.error.toStdString();
    const QByteArray password = Settings::load(folder).botPassword;
    EXPECT_NE(password, "plum");
    EXPECT_TRUE(AccountStore(folder, slots).checkPassword("Vexari", password));
    EXPECT_TRUE(AccountStore(folder, slots).checkPassword("guest", "pear"));
    EXPECT_EQ(run.notes, (QStringList{QStringLiteral("wrote zarvel.ini"),
                                      QStringLiteral("gave the bot's account Vexari the new "
                                                     "password of zarvel.ini")}));
}

TEST_F(InitTest, ChangesNothingThatExistsAndMakesWhatIsMissing) {
    // An operator's own settings with another bot, own Finnish sayings, and an account.
    writeFile(path("zarvel.ini"), "[bot]\nname=Host\npassword=pear\n");
    writeFile(path("BOTS/vexari-fi.txt"), "thanks_message = oma\r\n");
    writeFile(path("USERS/guest/PASSWORD.TXT"), "old plain record");
    const auto before = snapshot(folder);

    const Init first = runInit(folder);
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    auto after = snapshot(folder);
    for (const auto& [file, content] : before) {
        EXPECT_EQ(after[file], content) << file.toStdString();
    }
    EXPECT_TRUE(after.count(QStringLiteral("BOTS/vexari-en.txt")));
    SlotTable slots;
    EXPECT_TRUE(AccountStore(folder, slots).checkPassword("host", "pear"));
    EXPECT_FALSE(QFileInfo::exists(path("USERS/vexari")));
    EXPECT_EQ(first.notes, (QStringList{QStringLiteral("wrote BOTS/vexari-en.txt"),
                                        QStringLiteral("registered the bot's account Host")}));

    // A ready folder: nothing to do, nothing touched.
    after = snapshot(folder);
    const Init second = runInit(folder);
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.notes.isEmpty()) << second.notes.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(snapshot(folder), after);
}

TEST_F(InitTest, FailsWithOneLine) {
    writeFile(folder, "a file where the folder should be");
    Init run = runInit(folder);
    EXPECT_FALSE(run.ok);
    EXPECT_FALSE(run.error.isEmpty());
    EXPECT_FALSE(run.error.contains(QLatin1Char('\n')));

    // A bot that no login could name, one whose password no login could send, and settings
    // that cannot be read: no account from defaults in their place.
    int round = 0;
    for (const QByteArray settings :
         {"[bot]\nname=../x\n", "[bot]\npassword=two words\n", "[bot\nname=Host\n"}) {
        SCOPED_TRACE(settings.constData());
        const QString other = QDir(root.path()).filePath(QString::number(++round));
        writeFile(QDir(other).filePath(QStringLiteral("zarvel.ini")), settings);
        run = runInit(other);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.error.contains(QStringLiteral("zarvel.ini"))) << run.error.toStdString();
        EXPECT_EQ(QDir(QDir(other).filePath(QStringLiteral("USERS")))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList());
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(root.path()).filePath(QStringLiteral("x"))));
}

// A new world below another world's worlds/ folder, made with free ports: the first two ports
// of the home world's [server] port_range that nothing listens on and no other world names,
// written into its settings and told in a note; an existing zarvel.ini keeps its ports.
TEST(InitFreePorts, ANewWorldTakesTheFirstFreePortsOfTheRange) {
    // A range that starts at a port that is free now.
    quint16 start = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        start = probe.serverPort();
    }
    ASSERT_LT(start, 65000);
    const QByteArray range = QByteArray::number(start) + '-' + QByteArray::number(start + 40);
    QTemporaryDir root;
    const QString home = root.path();
    writeFile(home + QStringLiteral("/zarvel.ini"), "[server]\nport_range=" + range + "\n");
    const auto listenable = [](quint16 port) {
        QTcpServer probe;
        return probe.listen(QHostAddress::Any, port) && (probe.close(), true) &&
               probe.listen(QHostAddress::LocalHost, port);
    };
    // The first free port of the range is held, the next named by another world.
    std::vector<quint16> free;
    for (quint16 port = start; port <= start + 40 && free.size() < 4; ++port) {
        if (listenable(port)) {
            free.push_back(port);
        }
    }
    ASSERT_EQ(free.size(), 4U);
    QTcpServer held;
    ASSERT_TRUE(held.listen(QHostAddress::LocalHost, free[0]));
    writeFile(home + QStringLiteral("/worlds/blue/zarvel.ini"),
              "[server]\nport=" + QByteArray::number(free[1]) + "\n[web]\nlisten=\n");

    const QString green = home + QStringLiteral("/worlds/green");
    QStringList notes;
    QString error;
    ASSERT_TRUE(initWorld(
        green, [&](const QString& note) { notes.append(note); }, &error, true))
        << error.toStdString();
    const Settings settings = Settings::load(green);
    EXPECT_EQ(settings.port, free[2]);
    EXPECT_EQ(settings.webListen, "127.0.0.1:" + QByteArray::number(free[3]));
    EXPECT_TRUE(notes.contains(QStringLiteral("took port %1 and, for the floor page, 127.0.0.1:%2 "
                                              "from [server] port_range=%3")
                                   .arg(free[2])
                                   .arg(free[3])
                                   .arg(QString::fromLatin1(range))))
        << notes.join(QLatin1Char('\n')).toStdString();
    // Made again, nothing changes; without free ports, the defaults.
    const QByteArray written = readFile(green + QStringLiteral("/zarvel.ini"));
    ASSERT_TRUE(initWorld(
        green, [](const QString&) {}, &error, true));
    EXPECT_EQ(readFile(green + QStringLiteral("/zarvel.ini")), written);
    const QString plain = home + QStringLiteral("/worlds/plain");
    ASSERT_TRUE(initWorld(
        plain, [](const QString&) {}, &error));
    EXPECT_EQ(Settings::load(plain).port, 91);

    // A range with no two free ports fails with one line, and writes no settings.
    const QByteArray full = QByteArray::number(free[0]) + '-' + QByteArray::number(free[1]);
    writeFile(home + QStringLiteral("/zarvel.ini"), "[server]\nport_range=" + full + "\n");
    const QString red = home + QStringLiteral("/worlds/red");
    EXPECT_FALSE(initWorld(
        red, [](const QString&) {}, &error, true));
    EXPECT_EQ(error, QStringLiteral("[server] port_range=%1 holds no two free ports for a new "
                                    "world and its floor page")
                         .arg(QString::fromLatin1(full)));
    EXPECT_FALSE(QFileInfo::exists(red + QStringLiteral("/zarvel.ini")));
}

} // namespace
} // namespace zarvel
