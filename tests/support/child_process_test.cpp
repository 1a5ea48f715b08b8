/*
 * Checks the rewriting of the settings file twice over: byte for byte against the expected text,
 * and through the settings loader, which must then read an empty listen address. Each case gets a
 * temporary folder of its own, so no case sees another's file.
 */
#include "child_process.h"
#include "settings.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zarvel::testing {
namespace {

QString iniOf(const QTemporaryDir& folder) {
    return folder.filePath(QStringLiteral("zarvel.ini"));
}

// Whatever the file held, the page is off afterwards and every other line stays as it was.
TEST(SwitchOffFloorPage, EmptiesTheListenLineOrAddsOne) {
    // The third case holds two decoys, a comment that mentions listen and a listen key under
    // [control]; both must survive, since only the key inside [web] counts.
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
            writeFile(iniOf(folder), c.before);
        }
        ASSERT_TRUE(switchOffFloorPage(folder.path())) << c.name;
        EXPECT_EQ(readFile(iniOf(folder)), c.after) << c.name;
        EXPECT_EQ(Settings::load(folder.path()).webListen, "") << c.name;
    }
}

} // namespace
} // namespace zarvel::testing
