/*
 * Checks how zarvel.ini is read into Settings, at start over the defaults and at a reload over the
 * values in force. loadFrom() takes the way of a start, through a file on disk. The reload tests
 * parse the content with SettingsFile::fromContent() and hand it to reloadedSettings(), whose
 * result holds the values in force, the values read, the changed keys and the lines to report. The
 * last two tests compare settingKeys() with the settings guide and the manual page, so a change to
 * a key must be made there too.
 */
#include "settings.h"

#include "man_page.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace zarvel {
namespace {

const QByteArray kLoopback = "127.0.0.0/8,::1"; // the default of [limits] exempt

// A settings file with the bot's password, per_address and exempt; nothing leaves a line out.
QByteArray fileWith(std::optional<QByteArray> perAddress, std::optional<QByteArray> exempt,
                    std::optional<QByteArray> password = QByteArray("secret")) {
    // Both section headers are written even when their keys are left out, so a missing key is
    // tested without a missing section.
    QByteArray file = "[bot]\n";
    if (password) {
        file += "password=" + *password + '\n';
    }
    file += "[limits]\n";
    // No value leaves the line out, while an empty one writes "per_address=". The two differ: a
    // key left out means its default, an empty value is judged by the key's type.
    if (perAddress) {
        file += "per_address=" + *perAddress + '\n';
    }
    if (exempt) {
        file += "exempt=" + *exempt + '\n';
    }
    return file;
}

// The content goes through a real file, as at a start. The folder is deleted on return, and the
// caller keeps only the loaded values.
Settings loadFrom(const QByteArray& content) {
    const QTemporaryDir folder;
    QFile file(QDir(folder.path()).filePath(Settings::fileName()));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closed before the load, so that all bytes are on the disk by then.
    file.close();
    return Settings::load(folder.path());
}

// Finds a key by its id, written section/name, such as limits/per_address.
const SettingKey& key(const char* id) {
    for (const SettingKey& each : settingKeys()) {
        if (each.id() == id) {
            return each;
        }
    }
    // The failure does not end the test, and a reference must still be returned, so an unknown id
    // gets the first key.
    ADD_FAILURE() << "no key " << id;
    return settingKeys().front();
}

// The values a case expects to hold after a file was read. exempt is the list as its text() gives
// it: without quotes and with no spaces around the commas.
struct Standing {
    int perAddress;
    QByteArray exempt;
    QByteArray password;
};

// Each file read at start (over the defaults) and at a reload over a server that runs with
// per_address 3, exempt 10.0.0.0/8 and the password secret.
TEST(Settings, ValuesAtStartAndAtReload) {
    const QByteArray inForceFile = fileWith("3", "10.0.0.0/8");
    const Settings inForce = loadFrom(inForceFile);
    // The reload cases compare against these values, so the file behind them must be free of
    // problems.
    ASSERT_TRUE(inForce.problems.isEmpty()) << inForce.problems.join('\n').constData();
    ASSERT_EQ(inForce.limits.perAddress, 3);

    // In a usable file a refused value costs only its own key. For per_address=1001, above the
    // limit of 1000, a start uses the default 10 and a reload keeps 3, each with one line. An
    // unusable file costs everything: the case with a stray line holds per_address=5, yet a start
    // ends at 10 and a reload at 3.
    const struct {
        const char* what;
        QByteArray file;
        Standing start;
        int startProblems;
        Standing reload;
        // The ids of the keys whose value differs from the one in force. A refused value changes
        // nothing and is not named; a key left out is named, as its default replaces the value in
        // force.
        QList<QByteArray> changed;
        // Counts the lines on single values. A file that cannot be used gives none here; its
        // reason stands in the failure instead.
        int reloadLines;
        // False when the reload rejects the file as a whole and keeps all values.
        bool reloadUsed;
    } cases[] = {
        {"good",
         fileWith("5", "10.0.0.0/8"),
         {5, "10.0.0.0/8", "secret"},
         0,
         {5, "10.0.0.0/8", "secret"},
         {"limits/per_address"},
         0,
         true},
        {"bad type",
         fileWith("abc", "10.0.0.0/8"),
         {10, "10.0.0.0/8", "secret"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         1,
         true},
        {"above the range",
         fileWith("1001", "10.0.0.0/8"),
         {10, "10.0.0.0/8", "secret"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         1,
         true},
        {"below the range",
         fileWith("-1", "10.0.0.0/8"),
         {10, "10.0.0.0/8", "secret"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         1,
         true},
        {"list as --init writes it",
         fileWith("3", kLoopback),
         {3, kLoopback, "secret"},
         0,
         {3, kLoopback, "secret"},
         {"limits/exempt"},
         0,
         true},
        {"quoted list",
         fileWith("3", "\"127.0.0.0/8,::1\""),
         {3, kLoopback, "secret"},
         0,
         {3, kLoopback, "secret"},
         {"limits/exempt"},
         0,
         true},
        {"spaced list",
         fileWith("3", " 127.0.0.0/8 ,  ::1\t"),
         {3, kLoopback, "secret"},
         0,
         {3, kLoopback, "secret"},
         {"limits/exempt"},
         0,
         true},
        {"items quoted apart, and a comment",
         fileWith("3", "\"127.0.0.0/8\", \"::1\" ; loopback"),
         {3, kLoopback, "secret"},
         0,
         {3, kLoopback, "secret"},
         {"limits/exempt"},
         0,
         true},
        {"bad list item",
         fileWith("3", "127.0.0.0/8, localhost"),
         {3, kLoopback, "secret"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         1,
         true},
        {"empty list",
         fileWith("3", ""),
         {3, "", "secret"},
         0,
         {3, "", "secret"},
         {"limits/exempt"},
         0,
         true},
        {"a key left out means its default",
         fileWith("3", "10.0.0.0/8", std::nullopt),
         {3, "10.0.0.0/8", "plum"},
         0,
         {3, "10.0.0.0/8", "plum"},
         {"bot/password"},
         0,
         true},
        {"empty file", "", {10, kLoopback, "plum"}, 1, {3, "10.0.0.0/8", "secret"}, {}, 0, false},
        {"comments only",
         "; all gone\r\n# here too\n\n",
         {10, kLoopback, "plum"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         0,
         false},
        {"garbage",
         QByteArray("\x7F"
                    "ELF\x02\x01\0\0\n\xFF\xFE=\x01\n",
                    14),
         {10, kLoopback, "plum"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         0,
         false},
        {"one stray line spoils the file",
         fileWith("5", "") + "per_address 6\n",
         {10, kLoopback, "plum"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         0,
         false},
        {"a section not closed",
         "[limits\nper_address=5\n",
         {10, kLoopback, "plum"},
         1,
         {3, "10.0.0.0/8", "secret"},
         {},
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings start = loadFrom(c.file);
        EXPECT_EQ(start.limits.perAddress, c.start.perAddress);
        EXPECT_EQ(start.limits.exempt.text(), c.start.exempt);
        EXPECT_EQ(start.botPassword, c.start.password);
        EXPECT_EQ(start.problems.size(), c.startProblems) << start.problems.join('\n').constData();

        // The first argument is the values in force, the second the settings as last read from the
        // file. Here no restart is pending between the two, so they are the same.
        const SettingsReload reload =
            reloadedSettings(inForce, inForce, SettingsFile::fromContent(c.file));
        EXPECT_EQ(reload.inForce.limits.perAddress, c.reload.perAddress);
        EXPECT_EQ(reload.inForce.limits.exempt.text(), c.reload.exempt);
        EXPECT_EQ(reload.inForce.botPassword, c.reload.password);
        EXPECT_EQ(reload.changed, c.changed);
        EXPECT_EQ(reload.lines.size(), c.reloadLines) << reload.lines.join('\n').constData();
        // The failure text is empty exactly when the file was used, so it serves as the sign for
        // both outcomes.
        EXPECT_EQ(reload.failure.isEmpty(), c.reloadUsed) << reload.failure.constData();
    }
}

// A line names the file, the line, the key and the value, and what stands in its place; a
// password is never shown.
TEST(Settings, ProblemLinesSayWhatStands) {
    const QByteArray file = "[bot]\npassword=two words\n[limits]\nper_address=abc\n";
    EXPECT_EQ(loadFrom(file).problems,
              (QList<QByteArray>{
                  "zarvel.ini line 2: [bot] password (the value is not shown) is not a password "
                  "of 1 to 255 characters (no space, no control character, no #); the default "
                  "plum is used",
                  "zarvel.ini line 4: [limits] per_address=abc is not a whole number from 0 to "
                  "1000; the default 10 is used"}));

    Settings inForce;
    inForce.limits.perAddress = 3;
    inForce.botPassword = "secret";
    // The same file as above, but at a reload the lines end with what stays in force. The number 3
    // is shown there, while the password is mentioned without its value.
    EXPECT_EQ(reloadedSettings(inForce, inForce, SettingsFile::fromContent(file)).lines,
              (QList<QByteArray>{
                  "zarvel.ini line 2: [bot] password (the value is not shown) is not a password "
                  "of 1 to 255 characters (no space, no control character, no #); the password "
                  "in force stays",
                  "zarvel.ini line 4: [limits] per_address=abc is not a whole number from 0 to "
                  "1000; 3 stays in force"}));
    // A file without any key=value line is one problem as a whole, not one for each key that lacks
    // a value.
    EXPECT_EQ(loadFrom("").problems,
              (QList<QByteArray>{"zarvel.ini cannot be used: it holds no key=value line; every "
                                 "key has its default"}));
}

// What a key accepts, as the file may say it, and the value it then holds.
TEST(Settings, TypesAndRanges) {
    // Numbers are tried at both ends of their range and one step beyond: port takes 1 and 65535
    // but not 0 or 65536. The byte rate of 23 digits does not fit 64 bits and must be refused, not
    // wrapped into the range.
    const struct {
        const char* key;
        QByteArray written;
        // The value in its plain form, which can differ from what was written: "007" holds 7,
        // "yes" holds true, and a list loses the spaces after its commas.
        std::optional<QByteArray> holds; // none: refused
    } cases[] = {
        {"server/port", "1", "1"},
        {"server/port", "65535", "65535"},
        {"server/port", "0", std::nullopt},
        {"server/port", "65536", std::nullopt},
        {"limits/per_address", "0", "0"},
        {"limits/per_address", " 1000 ", "1000"},
        {"limits/per_address", "\"7\"", "7"},
        {"limits/per_address", "007", "7"},
        {"limits/per_address", "+7", std::nullopt},
        {"limits/per_address", "7x", std::nullopt},
        {"limits/per_address", "7.0", std::nullopt},
        {"limits/per_address", "", std::nullopt},
        {"limits/per_address", "\"7", std::nullopt}, // a quote that is not closed
        {"limits/byte_rate", "1073741824", "1073741824"},
        {"limits/byte_rate", "1073741825", std::nullopt},
        {"limits/byte_rate", "99999999999999999999999", std::nullopt},
        {"bot/enabled", "FALSE", "false"},
        {"bot/enabled", "off", "false"},
        {"bot/enabled", "yes", "true"},
        {"bot/enabled", "1", "true"},
        {"bot/enabled", "maybe", std::nullopt},
        {"bot/enabled", "", std::nullopt},
        {"bot/name", "V\xE9xari", "V\xE9xari"}, // 8-bit bytes stay as they are
        {"bot/name", "Host,Bot", "Host,Bot"},   // a comma is a character of a single text
        {"bot/name", "two words", std::nullopt},
        {"bot/name", "a/b", std::nullopt},
        {"bot/name", "", std::nullopt},
        {"bot/password", "p\xE4ss,w\xF6rd", "p\xE4ss,w\xF6rd"},
        {"bot/password", "pass;the rest is a comment", "pass"},
        {"bot/password", "\"pass;word\"", "pass;word"},
        {"bot/password", "\"with space\"", std::nullopt},
        {"bot/password", "a#b", std::nullopt},
        {"bot/password", "", std::nullopt},
        {"bot/language", "en", "en"},
        {"bot/language", "pt_BR-x", "pt_BR-x"},
        {"bot/language", "../x", std::nullopt},
        {"bot/language", "", std::nullopt},
        {"web/listen", "", ""},
        {"web/listen", "[::]:8091", "[::]:8091"},
        {"web/listen", "127.0.0.1:0", "127.0.0.1:0"},
        {"web/listen", "localhost:8091", std::nullopt},
        {"web/listen", "127.0.0.1", std::nullopt},
        {"web/listen", "127.0.0.1:65536", std::nullopt},
        {"web/origins", "", ""},
        {"web/origins", "https://play.example.org, http://127.0.0.1:8091",
         "https://play.example.org,http://127.0.0.1:8091"},
        {"web/origins", "ftp://play.example.org", std::nullopt},
        {"web/origins", "https://play.example.org/path", std::nullopt},
        {"web/origins", "play.example.org", std::nullopt},
        {"web/origins", "https://", std::nullopt},
        {"web/hosts", "", ""},
        {"web/hosts", "play.example.org, 192.0.2.7,[2001:db8::1]",
         "play.example.org,192.0.2.7,[2001:db8::1]"},
        {"web/hosts", "play.example.org:8091", std::nullopt}, // the page's port is its own
        {"web/hosts", "https://play.example.org", std::nullopt},
        {"web/hosts", "[play.example.org]", std::nullopt},
        {"web/hosts", "pl ay.example.org", std::nullopt},
        {"web/trusted_proxies", "10.0.0.1, fd00::/8", "10.0.0.1,fd00::/8"},
        {"web/trusted_proxies", "proxy.example.org", std::nullopt},
        {"limits/exempt", "::ffff:127.0.0.1, fe80::/10", "::ffff:127.0.0.1,fe80::/10"},
        {"limits/exempt", "10.0.0.0/8,", "10.0.0.0/8"},
        {"limits/exempt", "10.0.0.0/33", std::nullopt},
        {"limits/exempt", "10.0.0.0/", std::nullopt},
        {"limits/exempt", "::/129", std::nullopt},
        {"control/socket", "\"/run/zarvel/ctl.sock\"", "/run/zarvel/ctl.sock"},
        {"control/socket", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + '=' + c.written.toStdString());
        const SettingKey& k = key(c.key);
        // Builds a file of this one key: limits/per_address with "0" becomes
        // "[limits]\nper_address=0\n". Any problem found therefore belongs to the value under
        // test.
        const SettingsFile file = SettingsFile::fromContent(QByteArray("[") + k.section + "]\n" +
                                                            k.name + '=' + c.written + '\n');
        Settings settings;
        file.applyTo(settings, SettingsFile::Moment::Start);
        EXPECT_EQ(file.problems().isEmpty(), c.holds.has_value())
            << file.problems().join('\n').constData();
        // A refused value leaves the fresh Settings at the key's default, so that is what a case
        // without a held value must show.
        EXPECT_EQ(k.valueIn(settings), c.holds.value_or(k.defaultValue));
    }
}

// Lines that set nothing are problems too, and the file is still used.
TEST(Settings, UnknownAndRepeatedKeys) {
    // Four of the five key lines are at fault: one stands before any section, one is misspelt, one
    // is set twice and one is in an unknown section. All have the form key=value, which keeps the
    // file usable, unlike a stray line without the equals sign.
    const SettingsFile file = SettingsFile::fromContent("port=92\n"
                                                        "[limits]\n"
                                                        "per_adress=4\n"
                                                        "per_address=4\n"
                                                        "per_address=5\n"
                                                        "[other]\n"
                                                        "listen=x\n");
    ASSERT_TRUE(file.usable());
    // The repeated key is reported at its earlier line, which names the later one that overrides
    // it.
    EXPECT_EQ(file.problems(),
              (QList<QByteArray>{"line 1: (before any [section]) port=92 is not a setting",
                                 "line 3: [limits] per_adress=4 is not a setting",
                                 "line 4: [limits] per_address=4 is set again on line 5",
                                 "line 7: [other] listen=x is not a setting"}));
    Settings settings;
    // applyTo() gives back the four problems and still applies what is valid.
    EXPECT_EQ(file.applyTo(settings, SettingsFile::Moment::Start).size(), 4);
    // The last setting of a repeated key counts, so 5 and not 4.
    EXPECT_EQ(settings.limits.perAddress, 5);
    // The port=92 before any section does not reach [server] port, which keeps its default.
    EXPECT_EQ(settings.port, 91);
}

// Only a restart moves the port, the control socket and the floor page; a file that is still
// missing changes nothing, one that has gone missing is not used.
TEST(Settings, AReloadKeepsWhatOnlyARestartChangesAndAMissingFile) {
    Settings inForce;
    inForce.port = 4000;
    // All three values are valid, and the empty ones are real values and not omissions, so nothing
    // here is refused. The keys hold back solely because they take effect at a restart.
    const SettingsReload reload = reloadedSettings(
        inForce, inForce,
        SettingsFile::fromContent("[server]\nport=5000\n[web]\nlisten=\n[control]\nsocket=\n"));
    EXPECT_EQ(reload.inForce.port, 4000);
    EXPECT_EQ(reload.inForce.webListen, "127.0.0.1:8091");
    EXPECT_EQ(reload.inForce.controlSocket, QStringLiteral("zarvel.sock"));
    // The result has two sides: inForce is what the server goes on running with, read is what the
    // file says. They part here, with 4000 on one and 5000 on the other.
    EXPECT_EQ(reload.read.port, 5000);
    // The keys are named as changed although inForce keeps their old values, so a reload can tell
    // of changes that wait for a restart.
    EXPECT_EQ(reload.changed, (QList<QByteArray>{"control/socket", "server/port", "web/listen"}));

    const QTemporaryDir empty;
    const SettingsFile missing = SettingsFile::read(empty.path());
    ASSERT_TRUE(missing.missing());
    // fileMissing records that there was no file before either. With it set, a missing file is no
    // news and the reload succeeds; without it, the same file is a failure.
    inForce.fileMissing = true;
    EXPECT_TRUE(reloadedSettings(inForce, inForce, missing).failure.isEmpty());
    inForce.fileMissing = false;
    EXPECT_EQ(reloadedSettings(inForce, inForce, missing).failure, "there is no such file");
}

// A reload tells a file cut short from keys removed on purpose by the last whole file it took:
// the keys of a cut file are the first ones of that file and hold nothing of its last section.
TEST(Settings, AFileCutShortKeepsTheValuesInForceOfWhatItLacks) {
    const QByteArray head = "[server]\nport=91\n[bot]\nname=Host\n";
    // Six keys in four sections: server/port, bot/name, bot/password, limits/per_address,
    // web/listen and web/play. The last section is [web], so a file that holds any key of it does
    // not count as cut short.
    const QByteArray whole =
        head + "password=secret\n[limits]\nper_address=3\n[web]\nlisten=\nplay=false\n";
    const Settings inForce = Settings::fromFile(QString(), SettingsFile::fromContent(whole));
    ASSERT_EQ(inForce.fileKeys.size(), 6);
    // Without its last key, the file still holds the first five of the six, but web/listen is
    // among them, so it is taken as meant and play returns to its default, true. Without the
    // password, or in another order, the keys are not the first ones of the whole file, and the
    // missing ones get their defaults.
    const struct {
        const char* what;
        QByteArray file;
        bool cutShort;
        // In the file cut within a line the password reads "sec", which would be valid by itself.
        // The one in force, "secret", must stay all the same.
        QByteArray password;
        int perAddress;
        bool play;
    } cases[] = {
        {"cut after [server]", "[server]\nport=91\n", true, "secret", 3, false},
        {"cut after [limits]", head + "password=secret\n[limits]\nper_address=3\n", true, "secret",
         3, false},
        {"cut in the middle of a line", head + "password=sec", true, "secret", 3, false},
        {"the password taken out", head + "[limits]\nper_address=3\n[web]\nlisten=\nplay=false\n",
         false, "plum", 3, false},
        {"the last key taken out",
         head + "password=secret\n[limits]\nper_address=3\n[web]\nlisten=\n", false, "secret", 3,
         true},
        {"the order changed", "[bot]\nname=Host\n[server]\nport=91\n", false, "plum", 10, true},
        {"a key changed and one added", whole + "origins=\n", false, "secret", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SettingsFile file = SettingsFile::fromContent(c.file);
        const SettingsReload reload = reloadedSettings(inForce, inForce, file);
        EXPECT_TRUE(reload.failure.isEmpty());
        EXPECT_EQ(reload.cutShort, c.cutShort);
        EXPECT_EQ(reload.inForce.botPassword, c.password);
        EXPECT_EQ(reload.inForce.limits.perAddress, c.perAddress);
        EXPECT_EQ(reload.inForce.webPlay, c.play);
        EXPECT_EQ(reload.inForce.botName, "Host");
        // A file that is not cut short gives no line, and its keys become the measure for the next
        // reload.
        if (!c.cutShort) {
            EXPECT_EQ(reload.lines, QList<QByteArray>());
            EXPECT_EQ(reload.read.fileKeys, file.keys());
            continue;
        }
        ASSERT_EQ(reload.lines.size(), 1);
        EXPECT_TRUE(reload.lines[0].startsWith("zarvel.ini looks cut short: it holds the first "))
            << reload.lines[0].constData();
        EXPECT_TRUE(reload.lines[0].endsWith(
            " keep their values in force (a restart takes the file as it stands)"));
        // Nothing counts as changed, since the keys that the file lacks keep their values instead
        // of falling back to the defaults.
        EXPECT_EQ(reload.changed, QList<QByteArray>());
        // The last whole file stays the measure: the same file fails the next reload too.
        EXPECT_EQ(reload.read.fileKeys, inForce.fileKeys);
        EXPECT_TRUE(reloadedSettings(reload.inForce, reload.read, file).cutShort);
    }
    // The count and the list must add up: 1 key is held, and the other 5 of the 6 are named one by
    // one.
    EXPECT_EQ(
        reloadedSettings(inForce, inForce, SettingsFile::fromContent("[server]\nport=91\n")).lines,
        QList<QByteArray>{"zarvel.ini looks cut short: it holds the first 1 of the 6 keys it "
                          "held before and nothing of [web]; bot/name, bot/password, "
                          "limits/per_address, web/listen, web/play keep their values in "
                          "force (a restart takes the file as it stands)"});

    // Without a whole file before (none at start), any file is taken as it is.
    Settings fromNothing;
    // This Settings was not read from a file and has no keys on record, so the short file cannot
    // be seen as the beginning of another. The password it lacks falls to the default, plum.
    fromNothing.botPassword = "secret";
    const SettingsReload first = reloadedSettings(fromNothing, fromNothing,
                                                  SettingsFile::fromContent("[server]\nport=91\n"));
    EXPECT_FALSE(first.cutShort);
    EXPECT_EQ(first.inForce.botPassword, "plum");
}

// The settings guide's table of keys is this one, row for row.
TEST(Settings, TheGuideListsEveryKeyWithItsTypeAndRange) {
    // The expected table is built from settingKeys(), in its order, and compared as text, so a row
    // that is moved or worded differently in the guide fails the test.
    QByteArray table =
        "| key | type and range | default | takes effect |\n| --- | --- | --- | --- |\n";
    for (const SettingKey& k : settingKeys()) {
        const QByteArray value = k.defaultValue;
        // A bar inside the type text would end the table cell and is therefore escaped. An empty
        // default is written as the bare word empty, without backquotes, to set it apart from a
        // value.
        table += "| `[" + QByteArray(k.section) + "] " + k.name + "` | " +
                 k.typeText().replace("|", "\\|") + " | " +
                 (value.isEmpty() ? QByteArray("empty") : '`' + value + '`') + " | " +
                 (k.atRestart ? "at a restart" : "at a reload") + " |\n";
    }
    QFile file(QStringLiteral(ZARVEL_SETTINGS_GUIDE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray readme = file.readAll();
    // The heading row alone is used to find the table, so a difference in a later row shows up in
    // the comparison and not as a missing table.
    const qsizetype start = readme.indexOf(table.first(table.indexOf('\n')));
    ASSERT_GE(start, 0) << "docs/settings.md lacks the table of keys:\n" << table.constData();
    // The table ends at the first blank line. The 1 added keeps the line break of the last row,
    // with which the built table ends too. An extra row in the guide falls within this range and
    // fails the comparison.
    EXPECT_EQ(readme.mid(start, readme.indexOf("\n\n", start) + 1 - start), table)
        << table.constData();
}

// zarvel.ini(5) names every key of the table with its type and range, its default and when it
// takes effect, and no other.
TEST(Settings, TheManualPageListsEveryKey) {
    const QByteArray page = testing::manPageText(QStringLiteral(ZARVEL_MAN_DIR "/zarvel.ini.5"));
    int listed = 0;
    for (const SettingKey& k : settingKeys()) {
        const QByteArray value = k.defaultValue;
        // The entry starts and ends with a line break, so it must fill whole lines of the page. A
        // default of 10, for example, is not matched by a page that says 100.
        const QByteArray entry =
            "\n[" + QByteArray(k.section) + "] " + k.name + '\n' + k.typeText() + "; default " +
            (value.isEmpty() ? QByteArray("empty") : value) + "; takes effect " +
            (k.atRestart ? "at a restart" : "at a reload") + ".\n";
        EXPECT_TRUE(page.contains(entry)) << entry.constData();
        ++listed;
    }
    // The loop finds entries that are lacking, but not ones that are too many; the count does. The
    // phrase is cut after "re" so that it fits both "restart" and "reload".
    EXPECT_EQ(page.count("; takes effect at a re"), listed);
}

} // namespace
} // namespace zarvel
