/*
 * Runs the built zarvel-ctl as a child process and compares its exit status and printed text with
 * what a user should see. Each run goes through runCtl, which decides what the child sees of
 * ZARVEL_FOLDER, so the caller's shell cannot steer a test. The first two tests start no server
 * and check how the tool picks a folder and explains that it cannot reach one. The last two start
 * a real server on a temporary folder, change the files in it and reload, looking both at the
 * tool's answer and at the server's log.
 */
#include "child_process.h"
#include "child_server.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvel {
namespace {

using testing::writeFile;

using CtlRun = testing::ProgramRun;

// An empty folderVariable leaves ZARVEL_FOLDER unset in the child, which is not the same as
// setting it to an empty value. The program can be replaced so that a copy of the binary in
// another place can be run.
CtlRun runCtl(const QStringList& arguments,
              const QString& program = QStringLiteral(ZARVEL_CTL_BINARY),
              const QByteArray& folderVariable = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed first, since a value inherited from the developer's shell would otherwise choose the
    // folder in the tests that pass none.
    environment.remove(QStringLiteral("ZARVEL_FOLDER"));
    if (!folderVariable.isEmpty()) {
        environment.insert(QStringLiteral("ZARVEL_FOLDER"), QFile::decodeName(folderVariable));
    }
    return testing::runProgram(program, arguments, {}, environment);
}

// A socket file that no server listens on: what a server that crashed leaves.
void leaveStaleSocket(const QString& path) {
    // bind() creates the socket file and close() does not remove it. As listen() is never called
    // and the descriptor is closed, the file stays behind with nobody to accept a connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so that the name copied in below ends in a zero byte; on Linux that holds for names
    // of up to 107 bytes.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    // A failed ASSERT returns from this helper only; the test that called it is marked as failed
    // but goes on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(Ctl, EachWayOfNotReachingAServerIsSaidInPlainWords) {
    QTemporaryDir root;
    const QString base = root.path();
    const QByteArray dir = QFile::encodeName(base);
    // The closing hint of the two cases where the folder itself may be wrong: it is missing, or it
    // holds no socket. The other messages name a more exact cause and leave the hint out.
    const QByteArray other = "Name the world's folder with --folder DIR, --world NAME or "
                             "ZARVEL_FOLDER\n";
    QDir(base).mkpath(QStringLiteral("empty"));
    QDir(base).mkpath(QStringLiteral("file"));
    writeFile(base + QStringLiteral("/file/zarvel.sock"), "not a socket");
    QDir(base).mkpath(QStringLiteral("stale"));
    leaveStaleSocket(base + QStringLiteral("/stale/zarvel.sock"));
    // No mkpath comes before this file or the next, so the test relies on writeFile to make the
    // folders off and long.
    writeFile(base + QStringLiteral("/off/zarvel.ini"), "[control]\nsocket=\n");
    // The socket's name is taken relative to the folder: "/long/" is 6 bytes and the name 120,
    // hence dir.size() + 126 in the expected message. Those 126 bytes alone exceed the limit of
    // 107, so the case holds however short the temporary path is.
    writeFile(base + QStringLiteral("/long/zarvel.ini"),
              "[control]\nsocket=" + QByteArray(120, 's') + "\n");

    struct Case {
        QStringList arguments;
        int status;
        QByteArray err;
    };
    // Status 3 stands for a server that cannot be reached, status 2 for a world name refused
    // before any folder is looked at. The messages are compared whole, so a change of wording in
    // the tool has to be made here too. The last case needs a machine that has no world called
    // no-such-world.
    const std::vector<Case> cases = {
        {{QStringLiteral("--folder"), base + QStringLiteral("/missing")},
         3,
         "zarvel-ctl: no server is running at " + dir +
             "/missing (there is no such folder); is the folder right? " + other},
        {{QStringLiteral("--folder"), base + QStringLiteral("/empty")},
         3,
         "zarvel-ctl: no server is running at " + dir + "/empty (there is no control socket " +
             dir + "/empty/zarvel.sock); is the folder right? " + other},
        {{QStringLiteral("--folder"), base + QStringLiteral("/file")},
         3,
         "zarvel-ctl: no server is running at " + dir + "/file: " + dir +
             "/file/zarvel.sock is not a socket\n"},
        {{QStringLiteral("--folder"), base + QStringLiteral("/stale")},
         3,
         "zarvel-ctl: no server is running at " + dir + "/stale: its control socket " + dir +
             "/stale/zarvel.sock is left from a server that has ended\n"},
        {{QStringLiteral("--socket"), base + QStringLiteral("/stale/zarvel.sock")},
         3,
         "zarvel-ctl: no server is running at " + dir + "/stale/zarvel.sock: its control socket " +
             dir + "/stale/zarvel.sock is left from a server that has ended\n"},
        {{QStringLiteral("--folder"), base + QStringLiteral("/off")},
         3,
         "zarvel-ctl: the control socket is switched off in " + dir +
             "/off/zarvel.ini ([control] socket= is empty), so nothing can reach the server "
             "there\n"},
        {{QStringLiteral("--folder"), base + QStringLiteral("/long")},
         3,
         "zarvel-ctl: the control socket's path " + dir + "/long/" + QByteArray(120, 's') +
             " is too long for a Unix socket (" + QByteArray::number(dir.size() + 126) +
             " bytes, at most 107); set a shorter [control] socket= in zarvel.ini\n"},
        {{QStringLiteral("--world"), QStringLiteral("../etc")},
         2,
         "zarvel-ctl: '../etc' cannot name a world: a world's name is a folder's name below "
         "/var/lib/zarvel/worlds\n"},
        {{QStringLiteral("--world"), QStringLiteral("no-such-world")},
         3,
         "zarvel-ctl: there is no world no-such-world: /var/lib/zarvel/worlds/no-such-world does "
         "not exist; its first 'systemctl start zarvel-server@no-such-world' prepares it\n"},
    };
    for (const Case& c : cases) {
        // The command is the same harmless one each time; only the options before it differ.
        const CtlRun run = runCtl(c.arguments + QStringList{QStringLiteral("who")});
        EXPECT_EQ(run.status, c.status) << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

TEST(Ctl, WithoutAFolderTheWorldInUse) {
    QTemporaryDir named;
    // ZARVEL_FOLDER comes first.
    const CtlRun fromVariable = runCtl({QStringLiteral("who")}, QStringLiteral(ZARVEL_CTL_BINARY),
                                       QFile::encodeName(named.path()));
    // The temporary folder is empty, so the message goes on with a reason in brackets. The
    // comparison stops at the bracket, because the test above checks the reasons.
    EXPECT_TRUE(fromVariable.err.startsWith("zarvel-ctl: no server is running at " +
                                            QFile::encodeName(named.path()) + " ("))
        << fromVariable.err.constData();
    // From the build folder, the world scripts/serve runs, which may well be running now: the
    // help names the folder, and a command either reaches its server or says none runs there.
    EXPECT_TRUE(runCtl({QStringLiteral("--help")}).out.contains("\n  " ZARVEL_BUILD_WORLD "\n"));
    const CtlRun fromBuild = runCtl({QStringLiteral("who")});
    EXPECT_TRUE(
        fromBuild.status == 0 ||
        fromBuild.err.startsWith("zarvel-ctl: no server is running at " ZARVEL_BUILD_WORLD " ("))
        << fromBuild.err.constData();
    // Installed anywhere else, the service's world.
    QTemporaryDir bin;
    // The same binary gives another default once it lies outside the build folder, so the choice
    // depends on where the program is and not only on how it was built.
    const QString copy = QDir(bin.path()).filePath(QStringLiteral("zarvel-ctl"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZARVEL_CTL_BINARY), copy));
    const CtlRun installed = runCtl({QStringLiteral("who")}, copy);
    EXPECT_TRUE(installed.err.contains("/var/lib/zarvel")) << installed.err.constData();
    EXPECT_TRUE(runCtl({QStringLiteral("--help")}, copy).out.contains("\n  /var/lib/zarvel\n"));
}

// Against a real server: ZARVEL_FOLDER reaches it, and a reload that meets a value it cannot
// read fails, so that systemctl reload fails with it and the journal says why.
TEST(Ctl, AReloadOfABadSettingFails) {
    // Declared before the process, so it is destroyed after it: the folder is still there for as
    // long as the server may use it.
    QTemporaryDir folder;
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    QProcess server;
    QByteArray log;
    ASSERT_NE(child::startHeadless(server, QStringLiteral(ZARVEL_SERVER_BINARY), folder.path(), log,
                                   std::chrono::seconds(10)),
              0)
        << log.constData();
    const QByteArray name = QFile::encodeName(folder.path());
    // A reload that succeeds first, so that the failure below can only come from the line added in
    // between.
    EXPECT_EQ(runCtl({QStringLiteral("reload")}, QStringLiteral(ZARVEL_CTL_BINARY), name).status,
              0);
    QFile ini(QDir(folder.path()).filePath(QStringLiteral("zarvel.ini")));
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("[server]\nport=abc\n");
    ini.close();
    const CtlRun bad = runCtl({QStringLiteral("reload")}, QStringLiteral(ZARVEL_CTL_BINARY), name);
    EXPECT_EQ(bad.status, 1);
    const QByteArray kept = "zarvel.ini line 4: [server] port=abc is not a whole number from 1 to "
                            "65535; 0 stays in force";
    EXPECT_TRUE(bad.err.startsWith("zarvel-ctl: " + kept + "\nReloaded by control: "))
        << bad.err.constData();
    // The same sentence has to reach the server's own output, not just the caller of zarvel-ctl.
    EXPECT_TRUE(testing::waitForOutput(server, log, kept));
    server.terminate();
    server.waitForFinished(10000);
}

// zarvel.ini and BANS.TXT as FIFOs, which an open would wait on for a writer: the server starts
// and listens, a reload answers at once and fails with a line naming each file, the values and
// bans in force stay, and zarvel-ctl (which reads zarvel.ini for the socket's path) does not
// wait either. Every step is bounded: a server that waited would not listen within 10 s, and
// each zarvel-ctl run is ended after 20 s.
TEST(Ctl, FifosInPlaceOfTheFilesHoldNothingUp) {
    QTemporaryDir folder;
    const QDir dir(folder.path());
    const QString ini = dir.filePath(QStringLiteral("zarvel.ini"));
    const QString bans = dir.filePath(QStringLiteral("BANS.TXT"));
    // mkfifo fails when the path exists, so whatever is there goes first. On the first call there
    // is nothing to remove and the result of remove is ignored; on the second call regular files
    // are replaced.
    const auto makeFifos = [&] {
        for (const QString& path : {ini, bans}) {
            QFile::remove(path);
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
    };
    makeFifos();
    QProcess server;
    QByteArray log;
    ASSERT_NE(child::startHeadless(server, QStringLiteral(ZARVEL_SERVER_BINARY), folder.path(), log,
                                   std::chrono::seconds(10)),
              0)
        << log.constData();
    EXPECT_TRUE(testing::waitForOutput(
        server, log,
        "zarvel.ini cannot be used: it is a FIFO, not a regular file; every key has its default"));
    EXPECT_TRUE(testing::waitForOutput(
        server, log, "BANS.TXT: not read: it is a FIFO, not a regular file; the 0 bans in force"));

    const QByteArray name = QFile::encodeName(folder.path());
    const auto ctl = [&](const QStringList& arguments) {
        return runCtl(arguments, QStringLiteral(ZARVEL_CTL_BINARY), name);
    };
    // The FIFOs must go before the files are written: opening a FIFO for writing would wait for a
    // reader.
    QFile::remove(ini);
    QFile::remove(bans);
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    writeFile(bans, "name maija forever rude\n");
    // Puts the one ban in force, which gives the next reload something to keep.
    EXPECT_EQ(ctl({QStringLiteral("reload")}).status, 0);

    makeFifos();
    const CtlRun reload = ctl({QStringLiteral("reload")});
    EXPECT_EQ(reload.status, 1);
    EXPECT_TRUE(reload.err.contains(
        "zarvel.ini (not used: it is a FIFO, not a regular file; nothing changed)"))
        << reload.err.constData();
    EXPECT_TRUE(reload.err.contains("BANS.TXT (1 bans in force, the file not read)"))
        << reload.err.constData();
    EXPECT_TRUE(testing::waitForOutput(
        server, log,
        "BANS.TXT: not read: it is a FIFO, not a regular file; the 1 ban in force stays"));
    // BANS.TXT is a FIFO by now, so this line can only come from the bans the server holds in
    // memory.
    EXPECT_EQ(ctl({QStringLiteral("bans")}).out, "name maija forever rude\n");
    const CtlRun status = ctl({QStringLiteral("status")});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(status.out.startsWith("state: started")) << status.out.constData();

    // The check of the settings is a run of its own beside the running server; it too must report
    // the FIFO and end instead of waiting on it.
    const testing::ProgramRun check = testing::runProgram(
        QStringLiteral(ZARVEL_SERVER_BINARY),
        {QStringLiteral("--check-config"), QStringLiteral("--folder"), folder.path()});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(check.out.endsWith("cannot be used: it is a FIFO, not a regular file\n"))
        << check.out.constData();
    server.terminate();
    server.waitForFinished(10000);
}

} // namespace
} // namespace zarvel
