#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zarvel {
namespace {

// The window program where no display can be opened: one line and status 1, never Qt's abort.
// Either nothing names a display, or the display named is not there.
TEST(NoDisplay, WindowProgramSaysSoInOneLineAndExitsWithOne) {
    // A display number whose socket does not exist here.
    const QString absent = QStringLiteral(":4179");
    ASSERT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X4179")));
    const struct {
        const char* name;
        QStringList set; // NAME=value pairs on top of an environment without display variables
    } cases[] = {
        {"nothing names a display", {}},
        {"an X display that is not there", {QStringLiteral("DISPLAY=") + absent}},
        {"the X plugin asked for, no display", {QStringLiteral("QT_QPA_PLATFORM=xcb")}},
    };
    for (const auto& c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(QString::fromLatin1(name));
        }
        for (const QString& pair : c.set) {
            environment.insert(pair.section(QLatin1Char('='), 0, 0),
                               pair.section(QLatin1Char('='), 1));
        }
        QTemporaryDir folder;
        QProcess server;
        server.setProcessEnvironment(environment);
        server.start(QStringLiteral(ZARVEL_WINDOW_SERVER_BINARY),
                     {QStringLiteral("--folder"), folder.path()});
        ASSERT_TRUE(server.waitForFinished(10000)) << c.name;
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(server.exitCode(), 1) << c.name;
        EXPECT_EQ(server.readAllStandardError(),
                  "zarvel-server: no display available; use --headless, or zarvel-serverd\n")
            << c.name;
        EXPECT_EQ(server.readAllStandardOutput(), "") << c.name;
    }
}

} // namespace
} // namespace zarvel
