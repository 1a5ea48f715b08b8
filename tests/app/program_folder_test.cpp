/*
 * Checks which entries make a folder a program folder, and what the server does with the folder it
 * is given. The first test asks isProgramFolder() directly. The others run the real server binary
 * on a temporary folder and compare its status and output. runServer() is for runs that end by
 * themselves; the run that goes on listening has a QProcess of its own, which the test terminates.
 */
#include "child_process.h"
#include "program_folder.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

using ServerRun = testing::ProgramRun;
using testing::writeFile;

ServerRun runServer(const QStringList& arguments) {
    return testing::runProgram(QStringLiteral(ZARVEL_SERVER_BINARY), arguments);
}

TEST(ProgramFolder, AnyOfSettingsUsersOrBotsMakesOne) {
    struct Case {
        const char* made; // a folder when it ends in '/'
        bool isOne;
    };
    // Kind and case of the name both count: a plain file USERS and a folder users/ make no program
    // folder, while an empty zarvel.ini is enough.
    for (const Case& c :
         {Case{"", false}, Case{"zarvel.ini", true}, Case{"USERS/", true}, Case{"BOTS/", true},
          Case{"USERS", false}, Case{"users/", false}, Case{"world.txt", false}}) {
        QTemporaryDir folder;
        const QString made = QString::fromLatin1(c.made);
        // The slash is a mark of the table and is cut off: "USERS/" makes a folder USERS. The
        // empty name makes nothing, so the bare folder is tested.
        if (made.endsWith(QLatin1Char('/'))) {
            ASSERT_TRUE(QDir(folder.path()).mkdir(made.chopped(1)));
        } else if (!made.isEmpty()) {
            writeFile(QDir(folder.path()).filePath(made), "");
        }
        EXPECT_EQ(isProgramFolder(folder.path()), c.isOne) << c.made;
    }
}

TEST(ProgramFolder, TheServerStopsOnOneThatIsNoneWithTheInitToRun) {
    QTemporaryDir folder;
    // Port 0 leaves the choice of port to the system, so a taken port cannot be the cause of
    // status 1.
    const ServerRun run =
        runServer({QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
                   QStringLiteral("--folder"), folder.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zarvel-serverd: " + QFile::encodeName(folder.path()) +
                           " is not a program folder (it holds no zarvel.ini, USERS or BOTS); "
                           "prepare it with '" ZARVEL_SERVER_BINARY " --init --folder " +
                           QFile::encodeName(folder.path()) +
                           "', or name the world's folder with --folder DIR\n");
    EXPECT_TRUE(QDir(folder.path()).isEmpty()) << "nothing is made in it";
}

// A world's port comes from its zarvel.ini unless the command line gives one; a port that
// another world holds gets a line that says where this world's own is set.
TEST(ProgramFolder, PortFromTheSettingsAndALineWhenAnotherHoldsIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    QTcpServer otherWorld;
    // The listener stays open to the end of the test, so the port is taken in each run below.
    ASSERT_TRUE(otherWorld.listen(QHostAddress::Any, 0));
    const QByteArray taken = QByteArray::number(otherWorld.serverPort());
    const QString ini = QDir(folder.path()).filePath(QStringLiteral("zarvel.ini"));
    QFile file(ini);
    // Appended, since switchOffFloorPage() has already written to this file and truncating would
    // lose its lines.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("[server]\nport=" + taken + "\n");
    // Closing flushes the lines to the disk, where the child process reads them.
    file.close();

    const ServerRun run =
        runServer({QStringLiteral("--headless"), QStringLiteral("--folder"), folder.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("Could not listen on port " + taken + ": ")) << run.out.data();
    EXPECT_EQ(run.err, "Port " + taken +
                           " is in use, by another world perhaps: give each world a port of its "
                           "own with [server] port= in " +
                           QFile::encodeName(ini) + " (or --port N)\n");

    // Settings kept elsewhere, as the service keeps them in /etc/zarvel, linked from the
    // folder: the line names the file to edit.
    QTemporaryDir elsewhere;
    const QString kept = QDir(elsewhere.path()).filePath(QStringLiteral("world.ini"));
    // Renamed first: the link takes the old name, which must be free by then.
    ASSERT_TRUE(QFile::rename(ini, kept));
    ASSERT_TRUE(QFile::link(kept, ini));
    const ServerRun linked =
        runServer({QStringLiteral("--headless"), QStringLiteral("--folder"), folder.path()});
    // The canonical path also resolves links in the temporary folder's own path.
    EXPECT_TRUE(linked.err.contains(
        " in " + QFile::encodeName(QFileInfo(kept).canonicalFilePath()) + " (or --port N)\n"))
        << linked.err.constData();

    QProcess server;
    server.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                 {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--folder"), folder.path()});
    QByteArray out;
    const quint16 port = testing::waitForListeningPort(server, out);
    // The file still names the taken port, so a port that listens must come from --port 0.
    EXPECT_NE(port, 0) << "--port wins over the file: " << out.constData();
    EXPECT_NE(port, otherWorld.serverPort());
    server.terminate();
    server.waitForFinished(10000);
}

} // namespace
} // namespace zarvel
