#include "child_process.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace zarvel {
namespace {

// Port 1 needs the privilege to bind low ports; the kernel checks it before whether the port
// is taken. As root, the program is run as nobody, which drops every capability.
TEST(ListenHint, HeadlessSaysHowToGetThePortAndExitsWithOne) {
    QStringList command{QStringLiteral(ZARVEL_SERVER_BINARY)};
    if (::geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) {
            GTEST_SKIP() << "needs setpriv to drop root's privilege";
        }
        command = QStringList{setpriv, QStringLiteral("--reuid=65534"),
                              QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")} +
                  command;
    }
    QTemporaryDir folder;
    ASSERT_TRUE(testing::switchOffFloorPage(folder.path()));
    // Run as nobody, the server still reads the folder's zarvel.ini, which keeps the page off.
    ASSERT_TRUE(
        QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ExeOther));
    QProcess server;
    // The program is taken off the list before the list is used as its arguments.
    const QString program = command.takeFirst();
    server.start(program, command + QStringList{QStringLiteral("--headless"),
                                                QStringLiteral("--port"), QStringLiteral("1"),
                                                QStringLiteral("--folder"), folder.path()});
    ASSERT_TRUE(server.waitForFinished(10000));
    const QByteArray out = server.readAllStandardOutput();
    if (out.contains("Listening on port 1\n")) {
        GTEST_SKIP() << "this machine lets anybody bind port 1";
    }
    EXPECT_EQ(server.exitCode(), 1);
    EXPECT_TRUE(out.contains("Could not listen on port 1: "));
    const QByteArray err = server.readAllStandardError();
    EXPECT_EQ(err.count('\n'), 1) << err.constData();
    EXPECT_TRUE(err.contains("setcap cap_net_bind_service=+ep ")) << err.constData();
    EXPECT_TRUE(err.contains("libcap2-bin")) << err.constData();
    EXPECT_TRUE(err.contains("--port")) << err.constData();
}

} // namespace
} // namespace zarvel
