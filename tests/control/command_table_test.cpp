/*
 * Checks how ban durations and command lines are parsed, and that the texts which list the
 * commands agree with the table that commands() returns. The first tests feed words and lines to
 * the parsers. The later ones run the programs with --help, read the operating guide and the
 * manual pages, and compare what they find with usage(), help and usableAt() of the table's
 * entries. The comparison is literal, so a change of a usage or a help line in the table has to
 * show up word for word in those texts. The paths of the programs and documents come in as macros.
 */
#include "ban_duration.h"
#include "command_table.h"
#include "man_page.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>

namespace zarvel::control {
namespace {

// Two questions are asked of a word: whether it is meant as a duration, and whether it is a valid
// one. In these cases a word is meant as one when it begins with a digit or a minus sign, or is
// exactly forever. So 5x is an error to report, while h5 and Forever begin a reason.
TEST(BanDuration, TheGrammar) {
    struct Case {
        const char* word;
        bool meant;                   // taken as a duration, not as the reason's first word
        std::optional<qint64> parsed; // seconds; -1: forever; nothing: refused
    };
    // Ten years end shortly after 3652 days: 521w is 3647 days and passes, 522w is 3654 days and
    // does not, and 87661h is refused for being 13 hours more than 3652 days. The word of twenty
    // nines does not fit in 64 bits and has to be refused, not wrapped into a small number.
    constexpr qint64 kDay = 86400;
    for (const Case& c : std::vector<Case>{
             {"90s", true, 90},
             {"30m", true, 1800},
             {"12h", true, 43200},
             {"7d", true, 7 * kDay},
             {"2w", true, 14 * kDay},
             {"05m", true, 300},
             {"forever", true, -1},
             {"3652d", true, 3652 * kDay}, // within ten years
             {"521w", true, kDay * 7 * 521},
             {"3653d", true, std::nullopt},
             {"522w", true, std::nullopt},
             {"87661h", true, std::nullopt},
             {"99999999999999999999s", true, std::nullopt},
             {"0m", true, std::nullopt},
             {"-5m", true, std::nullopt},
             {"-", true, std::nullopt},
             {"30", true, std::nullopt},
             {"5x", true, std::nullopt},
             {"1.5h", true, std::nullopt},
             {"5M", true, std::nullopt},
             {"5 m", true, std::nullopt},
             {"h5", false, std::nullopt},
             {"spamming", false, std::nullopt},
             {"Forever", false, std::nullopt},
             {"", false, std::nullopt},
         }) {
        EXPECT_EQ(meantAsBanDuration(c.word), c.meant) << c.word;
        const std::optional<BanDuration> duration = parseBanDuration(c.word);
        ASSERT_EQ(duration.has_value(), c.parsed.has_value()) << c.word;
        if (duration) {
            // A ban forever is a parsed duration whose seconds are empty, which is not the same as
            // a word that failed to parse; -1 stands for it in the cases.
            EXPECT_EQ(duration->seconds.value_or(-1), *c.parsed) << c.word;
        }
    }
}

TEST(CommandTable, LinesAndWhereTheyMayBeUsed) {
    struct Case {
        const char* line;
        Place place;
        const char* error; // the start of the usage error; empty: a command
    };
    // Errors are compared by their beginning, so a case can leave out the tail, such as the list
    // of commands after an unknown one. The escape character after frobnicate comes back as a
    // question mark, which keeps a terminal that shows the error from acting on it.
    for (const Case& c : std::vector<Case>{
             {"status", Place::Socket, ""},
             {"status now", Place::Socket, "usage: status"},
             {"who --json", Place::Console, ""},
             {"who --xml", Place::Console, "usage: who [--json]"},
             {"kick", Place::Socket, "usage: kick NAME|#SLOT [REASON]"},
             {"kick  maija  being rude", Place::Socket, ""},
             {"ban maija", Place::Socket, ""},
             {"ban maija spamming", Place::Socket, ""},
             {"ban maija 30m spamming", Place::Socket, ""},
             {"ban maija forever", Place::Socket, ""},
             {"ban bo 5x", Place::Socket,
              "not a duration: 5x; a duration is N followed by s, m, "
              "h, d or w (N from 1, at most ten years), or forever"},
             {"ban bo 30 spamming", Place::Console, "not a duration: 30; "},
             {"ban bo -5m", Place::Socket, "not a duration: -5m; "},
             {"ban bo 0m", Place::Socket, "not a duration: 0m; "},
             {"ban bo 11000d", Place::Socket, "not a duration: 11000d; "},
             {"broadcast", Place::Socket, ""},
             {"log", Place::Socket, ""},
             {"log 20", Place::Console, ""},
             {"log -1", Place::Socket, "usage: log [N]"},
             {"log --follow", Place::Socket, ""},
             {"log --follow 3", Place::Socket, "usage: log --follow"},
             {"log --follow", Place::Console, "log --follow needs the control socket"},
             {"quit", Place::Console, ""},
             {"quit", Place::Socket, "quit works on the headless program's standard input only"},
             {"frobnicate\x1b[2J", Place::Socket, "unknown command 'frobnicate?[2J'; commands: "},
             {"", Place::Console, "unknown command ''"},
         }) {
        const std::optional<QByteArray> error = usageError(c.line, c.place);
        // An accepted line needs a branch of its own, because startsWith() with an empty text
        // would hold for whatever error came back.
        if (*c.error == '\0') {
            EXPECT_FALSE(error) << c.line << ": " << error.value_or("").constData();
        } else {
            ASSERT_TRUE(error) << c.line;
            EXPECT_TRUE(error->startsWith(c.error)) << c.line << ": " << error->constData();
        }
    }
}

TEST(CommandTable, ATwoWordCommandGetsTheRestAfterBothWords) {
    // Both log and log --follow are commands; when the second word fits, the longer name wins,
    // however many spaces lie between the two.
    const std::optional<FoundCommand> follow = findCommand("log  --follow");
    ASSERT_TRUE(follow);
    EXPECT_EQ(follow->command->name, "log --follow");
    EXPECT_TRUE(follow->line.arguments.isEmpty());
    const std::optional<FoundCommand> log = findCommand("log 5");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->command->name, "log");
    EXPECT_EQ(log->line.arguments, QList<QByteArray>{"5"});
    const std::optional<FoundCommand> broadcast = findCommand("broadcast  two  spaces ");
    ASSERT_TRUE(broadcast);
    // One space after the command is taken as the separator and the others belong to the text, so
    // of the two spaces before "two" one stays.
    EXPECT_EQ(broadcast->line.rest, " two  spaces ");
}

// The usages of the commands, in the table's order, for a place.
QList<QByteArray> usagesAt(Place place) {
    QList<QByteArray> usages;
    for (const Command& command : commands()) {
        if (command.usableAt(place)) {
            usages.append(command.usage());
        }
    }
    return usages;
}

QByteArray output(const char* program, const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromLatin1(program), arguments);
    process.waitForFinished(10000);
    EXPECT_EQ(process.exitCode(), 0) << program;
    return process.readAllStandardOutput();
}

// Every command a place takes appears in a help text, each on a line of its own after the
// indent, and no other command does.
void expectListed(const QByteArray& text, Place place, const char* where) {
    // The line breaks and the indent make the match cover a whole line. Without them a short usage
    // such as status could be found inside some other sentence.
    for (const QByteArray& usage : usagesAt(place)) {
        EXPECT_TRUE(text.contains("\n  " + usage + '\n')) << where << ": " << usage.constData();
    }
    for (const Command& command : commands()) {
        if (!command.usableAt(place)) {
            EXPECT_FALSE(text.contains("\n  " + command.usage() + '\n'))
                << where << ": " << command.usage().constData();
        }
    }
}

TEST(CommandTable, EveryHelpTextListsTheCommandsOfItsPlace) {
    const QByteArray serverd = output(ZARVEL_SERVERD_BINARY, {QStringLiteral("--help")});
    EXPECT_TRUE(serverd.startsWith("Usage: zarvel-serverd [--port N]")) << serverd.constData();
    // The space at the end matters: the program's own name, zarvel-serverd, has a d in that place
    // and does not match.
    EXPECT_FALSE(serverd.contains("zarvel-server ")) << serverd.constData();
    EXPECT_FALSE(serverd.contains("--headless"));
    expectListed(serverd, Place::Console, "zarvel-serverd --help");

    const QByteArray server = output(ZARVEL_WINDOW_SERVER_BINARY, {QStringLiteral("--help")});
    EXPECT_TRUE(server.startsWith("Usage: zarvel-server [--headless] [--port N]"));
    expectListed(server, Place::Console, "zarvel-server --help");

    const QByteArray ctl = output(ZARVEL_CTL_BINARY, {QStringLiteral("--help")});
    EXPECT_TRUE(ctl.startsWith("usage: zarvel-ctl "));
    expectListed(ctl, Place::Socket, "zarvel-ctl --help");

    // Each command once, with its help line under it (wrapped where it is long).
    for (const Command& command : commands()) {
        const QByteArray help(command.help.data(), qsizetype(command.help.size()));
        // A command that works in both places is looked for in the zarvel-serverd text; the
        // zarvel-ctl text serves for those that need the socket.
        const QByteArray& text = command.usableAt(Place::Console) ? serverd : ctl;
        // simplified() turns line breaks and indents into single spaces, so a help text wrapped
        // over several lines stands directly behind its usage again.
        EXPECT_EQ(text.simplified().count(command.usage() + ' ' + help), 1)
            << command.usage().constData();
    }
    for (const QByteArray& line : serverd.split('\n') + ctl.split('\n')) {
        EXPECT_LE(line.size(), 79) << line.constData();
    }
}

TEST(CommandTable, TheOperatingGuideListsEveryCommand) {
    QFile file(QStringLiteral(ZARVEL_OPERATING_GUIDE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray readme = file.readAll();
    // The rows of the command table: | `USAGE` | what it does |
    const QRegularExpression row(QStringLiteral("^\\| `([a-z][^`]*)` \\|"),
                                 QRegularExpression::MultilineOption);
    const qsizetype start = readme.indexOf("| command | what it does |");
    ASSERT_GE(start, 0);
    // The table ends at the first blank line, which keeps rows of later tables in the guide out of
    // the list.
    const qsizetype end = readme.indexOf("\n\n", start);
    QList<QByteArray> listed;
    for (auto it = row.globalMatch(QString::fromUtf8(readme.mid(start, end - start)));
         it.hasNext();) {
        // A bar inside a table cell is written with a backslash, so kick NAME\|#SLOT has to become
        // kick NAME|#SLOT before it can equal the usage.
        listed.append(it.next().captured(1).toUtf8().replace("\\|", "|"));
    }
    QList<QByteArray> all;
    for (const Command& command : commands()) {
        all.append(command.usage());
    }
    // Lists are compared, not sets: the guide has to keep the order of the command table too.
    EXPECT_EQ(listed, all);
}

// The manual pages of zarvel-ctl and zarvel-serverd list every command of their place, with
// its help line, and carry this build's version.
TEST(CommandTable, TheManualPagesListEveryCommandOfTheirPlace) {
    const struct {
        const char* page;
        Place place;
    } pages[] = {{"zarvel-ctl.1", Place::Socket}, {"zarvel-serverd.8", Place::Console}};
    for (const auto& [page, place] : pages) {
        const QString path = QStringLiteral(ZARVEL_MAN_DIR "/") + QLatin1String(page);
        const QByteArray text = testing::manPageText(path);
        EXPECT_EQ(testing::manPageVersion(path), ZARVEL_VERSION) << page;
        for (const Command& command : commands()) {
            const QByteArray help(command.help.data(), qsizetype(command.help.size()));
            // Comparing with usableAt() checks both directions: a command of the place must be on
            // the page, and one of the other place alone must not.
            EXPECT_EQ(text.contains('\n' + command.usage() + '\n' + help + '\n'),
                      command.usableAt(place))
                << page << ": " << command.usage().constData();
        }
    }
    // Every option of zarvel-serverd --help is on its page.
    const QByteArray options = output(ZARVEL_SERVERD_BINARY, {QStringLiteral("--help")});
    const QByteArray serverd =
        testing::manPageText(QStringLiteral(ZARVEL_MAN_DIR "/zarvel-serverd.8"));
    const QRegularExpression option(QStringLiteral("^  (--[a-z-]+)"),
                                    QRegularExpression::MultilineOption);
    // Counted because a pattern that matched nothing would let the loop pass without a single
    // check.
    int seen = 0;
    for (auto it = option.globalMatch(QString::fromLatin1(options)); it.hasNext(); ++seen) {
        const QByteArray name = it.next().captured(1).toLatin1();
        EXPECT_TRUE(serverd.contains('\n' + name)) << name.constData();
    }
    EXPECT_GE(seen, 8);
}

} // namespace
} // namespace zarvel::control
