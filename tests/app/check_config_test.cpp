/*
 * Runs the real server binary as a child process and compares its exit status and its standard
 * output, to the byte, with a table. Each case gets a temporary folder and a process of its own,
 * so no case can affect the next. The helper prepares the folder, waits for the process and hands
 * back both results; the test only compares them.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zarvel {
namespace {

// What stands where zarvel.ini would be.
enum class Place { File, Nothing, Fifo, Folder };

// zarvel-serverd --check-config on a folder holding the file (or what place says): the exit
// status and what it printed. A FIFO is never opened, so the check ends at once; a check that
// waited on it would be killed after 20 s.
std::pair<int, QByteArray> checkConfig(const QByteArray& content, Place place) {
    // Removed with all it holds when the function returns, which is after the process has ended or
    // been killed.
    const QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("zarvel.ini"));
    if (place == Place::File) {
        // The file closes at the end of this block, which flushes the content before the process
        // starts and reads it.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    } else if (place == Place::Fifo) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (place == Place::Folder) {
        EXPECT_TRUE(QDir().mkpath(path));
    }
    QProcess process;
    process.start(QStringLiteral(ZARVEL_SERVER_BINARY),
                  {QStringLiteral("--check-config"), QStringLiteral("--folder"), folder.path()});
    // Also false when the binary could not be started. The status of -1 matches no case, so both
    // failures show in the test.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        return {-1, {}};
    }
    // The temporary path differs at each run, so it is replaced to let the table hold fixed text.
    return {process.exitCode(),
            process.readAllStandardOutput().replace(QFile::encodeName(path), "zarvel.ini")};
}

TEST(CheckConfig, PrintsEachProblemAndExitsOneUnlessTheFileIsSound) {
    const struct {
        const char* what;
        QByteArray file;
        int status;
        QByteArray printed;
        Place place = Place::File;
    } cases[] = {
        {"sound", "[bot]\nname=Host\n[limits]\nexempt=127.0.0.0/8, ::1\n", 0,
         "zarvel.ini is sound\n"},
        {"bad values and an unknown key",
         "[limits]\nper_address=abc\nexempt=\"10.0.0.0/8,nowhere\"\n[bot]\nnmae=Host\n", 1,
         "zarvel.ini line 2: [limits] per_address=abc is not a whole number from 0 to 1000\n"
         "zarvel.ini line 3: [limits] exempt=10.0.0.0/8,nowhere holds nowhere, which is "
         "neither an address nor a network such as 10.0.0.0/8\n"
         "zarvel.ini line 5: [bot] nmae=Host is not a setting\n"
         "zarvel.ini: 3 problems\n"},
        {"garbage", QByteArray("\x01\x02\xFF\n", 4), 1,
         "zarvel.ini cannot be used: line 1 is neither a [section] nor a key=value line\n"},
        {"empty", "", 1, "zarvel.ini cannot be used: it holds no key=value line\n"},
        {"missing", {}, 1, "zarvel.ini cannot be used: there is no such file\n", Place::Nothing},
        {"a FIFO",
         {},
         1,
         "zarvel.ini cannot be used: it is a FIFO, not a regular file\n",
         Place::Fifo},
        {"a folder",
         {},
         1,
         "zarvel.ini cannot be used: it is a folder, not a regular file\n",
         Place::Folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [status, printed] = checkConfig(c.file, c.place);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(printed, c.printed);
    }
}

} // namespace
} // namespace zarvel
