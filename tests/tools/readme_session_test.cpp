#include "child_process.h"

// The README's "A first session", replayed against a real server with the bot enabled: the
// lines the client types go out one at a time, and what the client prints must be the
// README's lines, so that the README stays true when the server changes.

#include <QByteArrayList>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace zarvel {
namespace {

// One typed line and the lines the README shows the client printing after it; the first step
// types nothing (what the client prints when it connects).
struct Step {
    QByteArray typed;
    QByteArrayList shown;
};

struct Session {
    QByteArray port; // as the README's client command names it
    std::vector<Step> steps;
};

// The README shows the client's command behind "$ ", the lines typed at that indent and the
// lines printed indented further.
Session readSession(const QByteArray& readme) {
    Session session;
    const qsizetype heading = readme.indexOf("\n### A first session\n");
    if (heading < 0) {
        return session;
    }
    const QByteArray command = "    $ build/zarvel-client localhost ";
    const qsizetype at = readme.indexOf(command, heading);
    if (at < 0) {
        return session;
    }
    const qsizetype end = readme.indexOf("\n\n", at);
    const QByteArrayList lines = readme.mid(at, end - at).split('\n');
    session.port = lines.front().mid(command.size()).trimmed();
    session.steps.push_back({});
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].startsWith("        ")) {
            session.steps.back().shown.append(lines[i].mid(8));
        } else if (lines[i].startsWith("    ")) {
            session.steps.push_back({lines[i].mid(4), {}});
        }
    }
    return session;
}

// What the README leaves out or says may vary: the bot's own walking (its STATUS lines, bare
// or prefixed, and the tile in its USERS line), and the STATUS line that carries a talk mark,
// which the walking timer sends only when it comes before the talk timer clears the mark.
bool varies(const QByteArray& line) {
    return line.startsWith("STATUS \\rVexari ") || line.startsWith("Vexari ") ||
           (line.startsWith("STATUS \\r") && line.contains("/talk/"));
}

QByteArray withoutBotTile(const QByteArray& line) {
    static const QRegularExpression tile(
        QStringLiteral("^(USERS \\\\rVexari \\\\n[^ ]*) \\d+ \\d+ "));
    QString text = QString::fromLatin1(line);
    text.replace(tile, QStringLiteral("\\1 X Y "));
    return text.toLatin1();
}

// A README line that ends in "…" is cut short: it stands for every line it begins.
bool matches(const QByteArray& shown, const QByteArray& printed) {
    const QByteArray ellipsis = "\xE2\x80\xA6";
    const QByteArray expected = withoutBotTile(shown);
    const QByteArray actual = withoutBotTile(printed);
    if (expected.endsWith(ellipsis)) {
        return actual.startsWith(expected.chopped(ellipsis.size()));
    }
    return actual == expected;
}

QByteArrayList kept(const QByteArrayList& lines) {
    QByteArrayList out;
    for (const QByteArray& line : lines) {
        if (!varies(line)) {
            out.append(line);
        }
    }
    return out;
}

// Reads from the process, in rounds bounded in number and time, until done() holds.
template <typename Done> bool readUntil(QProcess& process, QByteArray& sink, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline ||
            process.state() == QProcess::NotRunning) {
            sink += process.readAll();
            return done();
        }
        process.waitForReadyRead(50);
        sink += process.readAll();
    }
    return true;
}

// The bot's answers come over its own connection, so each may overtake the server's own lines
// for the same typed line, but never the chat it answers. The other lines are compared in
// order, the bot's answers in order, and each answer must come after the last CHAT line before
// it in the README.
bool isBotAnswer(const QByteArray& line) {
    return line.startsWith("CHAT \\rVexari ");
}

bool sameSession(const QByteArrayList& expected, const QByteArrayList& actual) {
    if (expected.size() != actual.size()) {
        return false;
    }
    QList<qsizetype> expectedOthers;
    QList<qsizetype> actualOthers;
    QList<qsizetype> expectedAnswers;
    QList<qsizetype> actualAnswers;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        (isBotAnswer(expected[i]) ? expectedAnswers : expectedOthers).append(i);
        (isBotAnswer(actual[i]) ? actualAnswers : actualOthers).append(i);
    }
    if (expectedOthers.size() != actualOthers.size()) {
        return false;
    }
    for (qsizetype k = 0; k < expectedOthers.size(); ++k) {
        if (!matches(expected[expectedOthers[k]], actual[actualOthers[k]])) {
            return false;
        }
    }
    for (qsizetype k = 0; k < expectedAnswers.size(); ++k) {
        if (!matches(expected[expectedAnswers[k]], actual[actualAnswers[k]])) {
            return false;
        }
        qsizetype asked = -1; // the chat it answers, among the other lines
        for (qsizetype o = 0; o < expectedOthers.size() && expectedOthers[o] < expectedAnswers[k];
             ++o) {
            if (expected[expectedOthers[o]].startsWith("CHAT \\r")) {
                asked = o;
            }
        }
        if (asked >= 0 && actualOthers[asked] > actualAnswers[k]) {
            return false;
        }
    }
    return true;
}

QByteArrayList completeLines(const QByteArray& text) {
    QByteArrayList lines = text.split('\n');
    lines.removeLast(); // the part after the last line end
    return lines;
}

TEST(ReadmeSession, ClientPrintsWhatTheReadmeShows) {
    QFile file(QStringLiteral(ZARVEL_README));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Session session = readSession(file.readAll());
    ASSERT_FALSE(session.port.isEmpty()) << "no client command in the README's first session";
    ASSERT_GT(session.steps.size(), 1U);

    QTemporaryDir folder;
    QProcess init;
    init.start(QStringLiteral(ZARVEL_SERVER_BINARY),
               {QStringLiteral("--init"), QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(init.waitForFinished(20000));
    ASSERT_EQ(init.exitCode(), 0);
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));

    QProcess server;
    server.start(
        QStringLiteral(ZARVEL_SERVER_BINARY),
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--folder"), folder.path()});
    QByteArray log;
    ASSERT_TRUE(readUntil(server, log, [&] { return log.contains("Vexari Logged In\n"); }))
        << log.constData();
    const qsizetype at = log.indexOf("Listening on port ") + 18;
    const QByteArray port = log.mid(at, log.indexOf('\n', at) - at);

    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(ZARVEL_CLIENT_BINARY),
                 {QStringLiteral("localhost"), QString::fromLatin1(port)});
    ASSERT_TRUE(client.waitForStarted(10000));

    QByteArrayList expected;
    QByteArray printed;
    for (Step& step : session.steps) {
        for (QByteArray& line : step.shown) {
            line.replace(session.port, port);
        }
        if (!step.typed.isEmpty()) {
            client.write(step.typed + '\n');
        }
        expected += kept(step.shown);
        // The next line is typed once this one's answers are there, as a person would.
        readUntil(client, printed,
                  [&] { return kept(completeLines(printed)).size() >= expected.size(); });
    }
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(10000));
    printed += client.readAll();
    server.terminate();
    server.waitForFinished(10000);

    EXPECT_TRUE(sameSession(expected, kept(completeLines(printed))))
        << "the README shows:\n"
        << expected.join('\n').constData() << "\n\nthe client printed:\n"
        << printed.constData();
}

} // namespace
} // namespace zarvel
