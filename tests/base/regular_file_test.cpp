/*
 * Checks that readRegularFile() returns the bytes of a regular file up to a size bound, and for
 * anything else an outcome with its reason in words. One temporary folder holds a plain file, a
 * FIFO, a folder and links to some of them. A table then reads each by name.
 */
#include "regular_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zarvel {
namespace {

// Every kind of thing that can stand where a file is read. A FIFO is never opened: were it
// opened, the read would wait for a writer, and the test would end only at its time limit.
TEST(RegularFile, ReadsOnlyARegularFileAndSaysWhatElseStandsThere) {
    const QTemporaryDir folder;
    const QDir dir(folder.path());
    const auto path = [&](const char* name) {
        return dir.filePath(QString::fromLatin1(name));
    };
    // The length is given because the bytes hold a NUL, at which the text would otherwise end: 6
    // for "line\r\n", 2 high bytes, the NUL and 3 for "end" make 12.
    const QByteArray eightBit("line\r\n\xE4\xFF\0end", 12);
    {
        QFile file(path("plain"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(eightBit);
    }
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(dir.mkdir(QStringLiteral("folder")));
    ASSERT_TRUE(QFile::link(path("plain"), path("to-plain")));
    ASSERT_TRUE(QFile::link(path("fifo"), path("to-fifo")));
    // The target is not made, so the link leads nowhere and must be reported like a missing file.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dangling")));

    using Outcome = FileRead::Outcome;
    const struct {
        const char* name;
        // The bound is inclusive: the 12 bytes are read with a bound of 12 and refused with 11.
        qint64 bound;
        Outcome outcome;
        QByteArray why;
    } cases[] = {
        {"plain", 1024, Outcome::Read, {}},
        {"to-plain", 1024, Outcome::Read, {}},
        {"plain", 12, Outcome::Read, {}},
        {"plain", 11, Outcome::TooLarge, "it is larger than 11 bytes"},
        {"fifo", 1024, Outcome::NotRegular, "it is a FIFO, not a regular file"},
        {"to-fifo", 1024, Outcome::NotRegular, "it is a FIFO, not a regular file"},
        {"folder", 1024, Outcome::NotRegular, "it is a folder, not a regular file"},
        {"/dev/null", 1024, Outcome::NotRegular, "it is a device, not a regular file"},
        {"missing", 1024, Outcome::Missing, "there is no such file"},
        {"dangling", 1024, Outcome::Missing, "there is no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString where = c.name[0] == '/' ? QString::fromLatin1(c.name) : path(c.name);
        const FileRead read = readRegularFile(where, c.bound);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.why, c.why);
        // Each outcome other than Read leaves the content empty; a file that is too large does not
        // yield its first bytes.
        EXPECT_EQ(read.content, c.outcome == Outcome::Read ? eightBit : QByteArray());
    }
    EXPECT_EQ(readRegularFile(path("plain"), qint64{1} << 20).outcome, Outcome::Read);
    // An empty path counts as a missing file.
    EXPECT_EQ(readRegularFile(QString(), 1024).outcome, Outcome::Missing);
}

} // namespace
} // namespace zarvel
