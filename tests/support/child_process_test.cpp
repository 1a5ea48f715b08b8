#include "child_process.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zarvel::testing {
namespace {

QByteArray readIni(const QTemporaryDir& folder) {
    QFile file(folder.filePath(QStringLiteral("zarvel.ini")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeIni(const QTemporaryDir& folder, const QByteArray& text) {
    QFile file(folder.filePath(QStringLiteral("zarvel.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Whatever the file held, the page is off afterwards and every other line stays as it was.
TEST(SwitchOffFloorPage, EmptiesTheListenLineOrAddsOne) {
    const struct {
        const char* name;
        QByteArray before; // "<missing>": no file at all
        QByteArray after;
    } cases[] = {
        {"no file", "<missing>", "[web]\nlisten=\n"},
        {"no [web] section, no last newline", "[bot]\nenabled=false",
         "[bot]\nenabled=false\n[web]\nlisten=\n"},
        {"the page on its default address",
         "[web]\n; comment listen=1\nlisten = 127.0.0.1:8091\n[control]\nlisten=kept\n",
         "[web]\n; comment listen=1\nlisten=\n[control]\nlisten=kept\n"},
        {"a listen key elsewhere only", "[other]\nlisten=x\n",
         "[other]\nlisten=x\n[web]\nlisten=\n"},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        if (c.before != "<missing>") {
            writeIni(folder, c.before);
        }
        ASSERT_TRUE(switchOffFloorPage(folder.path())) << c.name;
        EXPECT_EQ(readIni(folder), c.after) << c.name;
        EXPECT_EQ(Settings::load(folder.path()).webListen, "") << c.name;
    }
}

} // namespace
} // namespace zarvel::testing
