#include "child_process.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace zarvel {
namespace {

// A relative --folder is taken from the folder the program runs in, not the program's own
// folder: --init makes it there, and the server then serves from it (the bot's account exists
// only there, so its login shows which folder was read).
TEST(FolderArgument, RelativeFolderIsTakenFromTheWorkingFolder) {
    QTemporaryDir here;
    QProcess init;
    init.setWorkingDirectory(here.path());
    init.start(QStringLiteral(ZARVEL_SERVER_BINARY),
               {QStringLiteral("--init"), QStringLiteral("--folder"), QStringLiteral("rel/world")});
    ASSERT_TRUE(init.waitForFinished(20000));
    ASSERT_EQ(init.exitCode(), 0) << init.readAllStandardError().constData();
    EXPECT_TRUE(QFileInfo::exists(here.filePath(QStringLiteral("rel/world/zarvel.ini"))));
    ASSERT_TRUE(testing::switchOffFloorPage(here.filePath(QStringLiteral("rel/world"))));
    EXPECT_TRUE(QFileInfo::exists(here.filePath(QStringLiteral("rel/world/USERS/vexari"))));

    QProcess server;
    server.setWorkingDirectory(here.path());
    server.start(
        QStringLiteral(ZARVEL_SERVER_BINARY),
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--folder=rel/world")});
    QByteArray log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!log.contains("Vexari Logged In\n") && server.state() != QProcess::NotRunning &&
           std::chrono::steady_clock::now() < deadline) {
        server.waitForReadyRead(50);
        log += server.readAllStandardOutput();
    }
    EXPECT_TRUE(log.contains("Vexari Logged In\n")) << log.constData();
    server.terminate();
    EXPECT_TRUE(server.waitForFinished(10000));
}

} // namespace
} // namespace zarvel
