/*
 * Runs the server program's account commands as a child process and checks what they leave on
 * disk, print and return. The fixture gives each test a new folder with a USERS folder and one
 * account, guest, made by the program itself. Passwords go in on standard input, and the outcome
 * is checked by reading the account's files or by asking an AccountStore in the test's own
 * process. Status 1 stands for refused input and status 2 for options that do not fit together.
 */
#include "account_store.h"
#include "child_process.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using testing::readFile;

using testing::ProgramRun;

// The server program with the arguments, the input on its standard input.
ProgramRun runServer(const QStringList& arguments, const QByteArray& input) {
    return testing::runProgram(QStringLiteral(ZARVEL_SERVER_BINARY), arguments, input);
}

class AccountCommands : public ::testing::Test {
protected:
    // USERS has to be there first, because the program refuses to add an account to a folder
    // without it. A failed assertion here keeps the test body from running, so the tests can count
    // on guest with the password secret.
    void SetUp() override {
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("USERS")));
        ASSERT_EQ(
            run({QStringLiteral("--add-account"), QStringLiteral("guest")}, "secret\n").status, 0);
    }
    ProgramRun run(QStringList arguments, const QByteArray& input) {
        arguments << QStringLiteral("--folder") << folder.path();
        return runServer(arguments, input);
    }
    QString file(const char* relative) const {
        return QDir(folder.path()).filePath(QString::fromLatin1(relative));
    }
    // Builds a new store for each question, so no store from before the command is asked about a
    // password that the child process has since changed.
    bool passwordWorks(const QByteArray& name, const QByteArray& password) {
        return AccountStore(folder.path(), slots).checkPassword(name, password);
    }

    QTemporaryDir folder;
    SlotTable slots;
};

TEST_F(AccountCommands, AddWritesWhatARegistrationWrites) {
    const ProgramRun added =
        run({QStringLiteral("--add-account"), QStringLiteral("Maija")}, "  Kukka \n");
    ASSERT_EQ(added.status, 0) << added.err.constData();
    EXPECT_TRUE(added.err.isEmpty());
    for (const char* empty : {"EMAIL.TXT", "PANTS.TXT", "SHIRT.TXT", "HEAD.TXT", "MESSENGER.TXT"}) {
        EXPECT_EQ(readFile(file("USERS/maija/") + QString::fromLatin1(empty)), "") << empty;
    }
    EXPECT_EQ(readFile(file("USERS/maija/STRIP.TXT")), "0");
    const QByteArray record = readFile(file("USERS/maija/PASSWORD.TXT"));
    // Lowered before the search, so the password is found whether it was kept as typed, Kukka, or
    // folded to kukka.
    EXPECT_FALSE(record.toLower().contains("kukka"));
    EXPECT_FALSE((added.out + added.err).toLower().contains("kukka"));
    // Spaces around it and letter case do not count, as at a login.
    EXPECT_TRUE(passwordWorks("MAIJA", "kukka"));
}

TEST_F(AccountCommands, SetPasswordReplacesOnlyThePassword) {
    // Read before the command runs, to be compared with the file afterwards.
    const QByteArray email = readFile(file("USERS/guest/EMAIL.TXT"));
    const ProgramRun set =
        run({QStringLiteral("--set-password"), QStringLiteral("GUEST")}, "Omena\r\n");
    ASSERT_EQ(set.status, 0) << set.err.constData();
    EXPECT_TRUE(passwordWorks("guest", "omena"));
    EXPECT_FALSE(passwordWorks("guest", "secret"));
    // The search text leaves out the first letter, so it would match both Omena as typed and omena
    // in lower case.
    EXPECT_FALSE(readFile(file("USERS/guest/PASSWORD.TXT")).contains("mena"));
    EXPECT_EQ(readFile(file("USERS/guest/EMAIL.TXT")), email);
    EXPECT_EQ(readFile(file("USERS/guest/STRIP.TXT")), "0");
    // Nothing of the work is left beside USERS.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("USERS")});
}

TEST_F(AccountCommands, ListGivesOneNameALine) {
    ASSERT_EQ(run({QStringLiteral("--add-account"), QStringLiteral("Aino")}, "x\n").status, 0);
    // What a registration cut short by a crash left under its temporary name is no account.
    ASSERT_TRUE(QDir(file("USERS")).mkdir(QStringLiteral("#a1b2c3")));
    const ProgramRun listed = run({QStringLiteral("--list-accounts")}, {});
    EXPECT_EQ(listed.status, 0);
    // Aino is listed under the lower-case name its account got, guest comes from SetUp, and the
    // folder #a1b2c3 must not show up.
    EXPECT_EQ(listed.out, "aino\nguest\n");
}

TEST_F(AccountCommands, RefuseBadInputWithOneLine) {
    const QString users = file("USERS");
    // The state before the refused commands. It is compared once after all of them, so a folder
    // left behind or a changed record in any one case fails the test.
    const QStringList accountsBefore = QDir(users).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const QByteArray guestRecord = readFile(file("USERS/guest/PASSWORD.TXT"));
    struct Case {
        QStringList arguments;
        QByteArray input;
        // A part of the message expected on standard error, not the whole line.
        const char* says;
    };
    const QString add = QStringLiteral("--add-account");
    const QString set = QStringLiteral("--set-password");
    const Case cases[] = {
        {{add, QStringLiteral("a/b")}, "pw\n", "cannot be a user name"},
        {{add, QStringLiteral("..")}, "pw\n", "cannot be a user name"},
        {{add, QStringLiteral(".")}, "pw\n", "cannot be a user name"},
        {{add, QStringLiteral("x#y")}, "pw\n", "cannot be a user name"},
        {{add, QStringLiteral("two words")}, "pw\n", "cannot be a user name"},
        {{add, QString()}, "pw\n", "cannot be a user name"},
        {{set, QStringLiteral("..\\x")}, "pw\n", "cannot be a user name"},
        {{add, QStringLiteral("Guest")}, "pw\n", "exists already"},
        {{set, QStringLiteral("nobody")}, "pw\n", "no account named 'nobody'"},
        {{add, QStringLiteral("new")}, "", "no password"},
        {{add, QStringLiteral("new")}, "\n", "password is empty"},
        {{add, QStringLiteral("new")}, "two words\n", "cannot hold a space"},
        {{set, QStringLiteral("guest")}, "   \n", "password is empty"},
        {{add, QStringLiteral("Zo\u00eb\u0161")}, "pw\n", "outside Latin-1"},
    };
    for (const Case& c : cases) {
        // Names the arguments and the input in each failure message, since the cases share the
        // same expectations.
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString() + " < " +
                     c.input.toStdString());
        const ProgramRun refused = run(c.arguments, c.input);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(refused.err.startsWith("zarvel-server: ")) << refused.err.constData();
        // One line end together with the prefix checked above means a single line of complaint,
        // without a usage text or a second error behind it.
        EXPECT_EQ(refused.err.count('\n'), 1);
        EXPECT_TRUE(refused.err.contains(c.says)) << refused.err.constData();
    }
    EXPECT_EQ(QDir(users).entryList(QDir::Dirs | QDir::NoDotAndDotDot), accountsBefore);
    EXPECT_EQ(readFile(file("USERS/guest/PASSWORD.TXT")), guestRecord);

    // Without USERS nothing is made: the operator is sent to --init.
    QTemporaryDir bare;
    // These go through runServer, as run would add the fixture's folder, which does have USERS.
    for (const QStringList& arguments : {QStringList{add, QStringLiteral("new")},
                                         QStringList{QStringLiteral("--list-accounts")}}) {
        const ProgramRun refused =
            runServer(arguments + QStringList{QStringLiteral("--folder"), bare.path()}, "pw\n");
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(refused.err.contains("no USERS folder")) << refused.err.constData();
        EXPECT_TRUE(refused.err.contains("--init"));
        // Still empty: a refused command must not make USERS or leave a temporary file behind.
        EXPECT_TRUE(QDir(bare.path()).isEmpty());
    }

    // Options that do not go together are a usage error.
    for (const QStringList& arguments :
         {QStringList{add}, QStringList{add, QStringLiteral("x"), QStringLiteral("--headless")},
          QStringList{QStringLiteral("--init"), QStringLiteral("--list-accounts")}}) {
        // The three are an add without a name, an add together with --headless, and two commands
        // at once. Status 2 tells them apart from the refused names and passwords above, which
        // give 1.
        const ProgramRun refused = run(arguments, "pw\n");
        EXPECT_EQ(refused.status, 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(refused.err.count('\n'), 1);
    }
}

} // namespace
} // namespace zarvel
