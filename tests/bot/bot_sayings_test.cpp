/*
 * Runs BotSayings over real files in a temporary folder and checks the table a load builds, the
 * lookups in it, and what happens when a load or a lookup is entered again at a yield. The fixture
 * holds the folder, the language code that the path callback reads, and a hook that counts yields
 * and can run one planted action in the middle of a load or lookup. Its tests write a file, call
 * load() and compare the table or a lookup, so code_ and onYield_ have to be set before the call
 * they are meant to affect.
 */
#include "bot_sayings.h"

#include "yield_hook.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvel {
namespace {

using Table = std::vector<QByteArray>;

// A sayings file in a temporary BOTS folder, chosen by its language code as the server does.
class SayingsFixture : public ::testing::Test {
protected:
    SayingsFixture() {
        QDir(dir_.path()).mkdir(QStringLiteral("BOTS"));
        // The action is moved out of onYield_ before it runs, so the yields it causes itself are
        // counted and nothing more. Otherwise a planted load would start itself again at its own
        // first yield.
        yieldHook_.onYield = [this] {
            ++yields_;
            if (onYield_) {
                std::exchange(onYield_, {})();
            }
        };
    }

    QString pathFor(const QByteArray& code) const {
        return QDir(dir_.path())
            .filePath(QStringLiteral("BOTS/vexari-") + QString::fromLatin1(code) +
                      QStringLiteral(".txt"));
    }

    // Opening for WriteOnly truncates, so a second write replaces the file. An ASSERT that fails
    // here returns from this helper, not from the test that called it.
    void write(const QByteArray& code, const QByteArray& content) {
        QFile file(pathFor(code));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    // Loads the file of the current language code, counting the yields of the load alone.
    void load() {
        yields_ = 0;
        sayings_.loadSayings();
        loadYields_ = yields_;
    }

    QTemporaryDir dir_;
    QByteArray code_ = "fi";
    BotSayings sayings_{[this] { return pathFor(code_); },
                        [this](const QByteArray& line) {
                            notes_.push_back(line);
                        }};
    std::vector<QByteArray> notes_; // the log lines of the loads
    int yields_ = 0;
    int loadYields_ = 0;
    std::function<void()> onYield_; // runs once, at the next yield
    // Declared last and so destroyed first, while the counter and the action that its callback
    // uses still exist.
    testing::YieldHook yieldHook_;
};

// Entry i of keys and of values comes from line i of the file. A line without a saying holds its
// place with empty strings when a saying follows it, as the four lines before thanks_message do;
// five lines without a single saying leave just the one empty entry.
struct FileCase {
    const char* name;
    QByteArray content;
    Table keys;
    Table values;
};

// A case shows as its name in the results.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class SayingsFile : public SayingsFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SayingsFile, BuildsTheTableByLineNumber) {
    const FileCase& c = GetParam();
    write("fi", c.content);
    load();
    EXPECT_EQ(sayings_.sayingKeys(), c.keys);
    EXPECT_EQ(sayings_.sayingValues(), c.values);
    // Lines that add no entry yield too. "a = 1\r\nb = 2\r\n" has two breaks, so three lines and
    // three yields, for a table of two entries.
    EXPECT_EQ(loadYields_, c.content.count("\r\n") + 1) << "one yield per line";
}

// The separator is an equals sign with a space on both sides, and further spaces belong to the
// text: "x  = y" gives the key "x " and "z =  w" the value " w". A second separator ends the
// value, which is why "a = 1\nb = 2\n", a single line without a CR LF, gives the value "1\nb".
INSTANTIATE_TEST_SUITE_P(
    Rules, SayingsFile,
    ::testing::Values(
        FileCase{"CommentsBeforeTheKey",
                 "# sayings\r\n; comment\r\n\r\nplain words\r\nthanks_message = Kiitos paljon!",
                 {"", "", "", "", "thanks_message"},
                 {"", "", "", "", "Kiitos paljon!"}},
        FileCase{"SecondSeparatorEndsTheValue", "a = b = c = d", {"a"}, {"b"}},
        FileCase{"EqualsWithoutSingleSpacesDoesNotCount",
                 "a=b\r\nc  =d\r\ne=  f\r\ng =h\r\ni= j",
                 {""},
                 {""}},
        FileCase{"AnyExactSeparatorCounts", "x  = y\r\nz =  w", {"x ", "z"}, {"y", " w"}},
        FileCase{"LeadingSpacesStayInTheKey", "  greeting = hi  ", {"  greeting"}, {"hi  "}},
        FileCase{"LfOnlyIsOneLine", "a = 1\nb = 2\n", {"a"}, {"1\nb"}},
        FileCase{
            "LoneCrStaysInTheLine", "a = x\ry\r\n\r\nb = 2", {"a", "", "b"}, {"x\ry", "", "2"}},
        FileCase{"TrailingLineBreakAddsNoEntry", "a = 1\r\nb = 2\r\n", {"a", "b"}, {"1", "2"}},
        FileCase{"EmptyKeyAndEmptyValue", " = v\r\nk = ", {"", "k"}, {"v", ""}},
        FileCase{"BlankLinesOnly", "   \r\n\r\n", {""}, {""}}),
    [](const ::testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

struct LookupCase {
    const char* content;
    QByteArray name;
    // "unknown" is the answer when no key matches; an empty string means that a key was found with
    // an empty value.
    QByteArray expected;
};

// A lookup shows as the name looked up and what it should find, each quoted and escaped.
void PrintTo(const LookupCase& c, std::ostream* os) {
    PrintTo(c.name, os);
    *os << " finds ";
    PrintTo(c.expected, os);
}

class SayingsLookup : public SayingsFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(SayingsLookup, FindsTheFirstKeyOfAnyCase) {
    write("fi", GetParam().content);
    load();
    EXPECT_EQ(sayings_.lookupSaying(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SayingsLookup,
    ::testing::Values(LookupCase{"x\r\nthanks_message = Kiitos", "THANKS_MESSAGE", "Kiitos"},
                      LookupCase{"x\r\nThanks_Message = Kiitos", "thanks_message", "Kiitos"},
                      LookupCase{"K\xC4SI = hand", "k\xE4si", "hand"}, // Latin-1 letters fold too
                      LookupCase{"k = first\r\nK = second", "k", "first"},
                      LookupCase{"  greeting = hi", "greeting", "unknown"},
                      LookupCase{"greeting = hi", " greeting", "unknown"},
                      LookupCase{"a = 1", "b", "unknown"}, LookupCase{"k = ", "k", ""},
                      // The empty name matches the empty key of a skipped line.
                      LookupCase{"# none\r\nk = v", "", ""}, LookupCase{"k = v", "", "unknown"},
                      LookupCase{" = v", "", "v"}));

// The yield follows a comparison that failed: looking up c passes a and b and matches the third
// entry without yielding, while z passes three entries.
TEST_F(SayingsFixture, YieldsOncePerEntryThatDoesNotMatch) {
    write("fi", "a = 1\r\nb = 2\r\nc = 3");
    load();
    yields_ = 0;
    EXPECT_EQ(sayings_.lookupSaying("c"), "3");
    EXPECT_EQ(yields_, 2);
    yields_ = 0;
    EXPECT_EQ(sayings_.lookupSaying("z"), "unknown");
    EXPECT_EQ(yields_, 3);
}

TEST_F(SayingsFixture, FailedLoadsLeaveOneEmptyEntry) {
    write("fi", "k = v");
    write("empty", "");
    QDir(dir_.path()).mkdir(QStringLiteral("BOTS/vexari-dir.txt"));
    for (const QByteArray code : {"en", "empty", "dir"}) {
        SCOPED_TRACE(code.constData());
        code_ = "fi";
        load();
        ASSERT_EQ(sayings_.lookupSaying("k"), "v");
        code_ = code;
        load();
        EXPECT_EQ(sayings_.sayingKeys(), Table{""});
        EXPECT_EQ(sayings_.sayingValues(), Table{""});
        // A file without bytes counts as a failed load, not as one empty line, which would have
        // yielded once.
        EXPECT_EQ(loadYields_, 0);
        EXPECT_EQ(sayings_.lookupSaying("k"), "unknown");
    }
}

TEST_F(SayingsFixture, ReadsOnlyRegularFilesAndNeverWaits) {
    write("fi", "k = v");
    // A plain open of a FIFO for reading blocks until a writer opens it, so a loader that just
    // opened the path would hang here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pathFor("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("BOTS/vexari-dir.txt")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), pathFor("device")));
    ASSERT_TRUE(QFile::link(pathFor("fi"), pathFor("link")));
    struct Case {
        QByteArray code;
        QByteArray value;
        const char* kind; // what the one log line says, or none
    };
    const Case cases[] = {
        {"fifo", "unknown", "a FIFO"},     {"dir", "unknown", "a folder"},
        {"device", "unknown", "a device"}, {"link", "v", nullptr},
        {"missing", "unknown", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.constData());
        code_ = c.code;
        notes_.clear();

        // A load that waits for a writer of the FIFO is set free after five seconds, and fails.
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool freed = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
                freed = true;
                const QByteArray fifo = QFile::encodeName(pathFor("fifo"));
                // A non-blocking open for writing fails while nobody has the FIFO open for
                // reading, hence the retries, 100 of them 50 ms apart. Once it succeeds, a waiting
                // reader gets its open back, and the close then shows it the end of the file.
                for (int tries = 0; tries < 100 && !done; ++tries) {
                    const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
                }
            }
        });
        load();
        {
            // Set under the lock, so that the watchdog cannot miss the change between testing done
            // and going to sleep.
            const std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        watchdog.join();

        EXPECT_FALSE(freed) << "the load waited";
        EXPECT_EQ(sayings_.lookupSaying("k"), c.value);
        if (c.kind == nullptr) {
            EXPECT_TRUE(notes_.empty());
            continue;
        }
        ASSERT_EQ(notes_.size(), 1U);
        EXPECT_TRUE(notes_[0].contains(QFile::encodeName(pathFor(c.code)))) << notes_[0].data();
        EXPECT_TRUE(notes_[0].contains(c.kind)) << notes_[0].data();
    }
}

TEST_F(SayingsFixture, ReadsTheFileOfTheLanguageCodeAtEachLoad) {
    write("fi", "thanks_message = Kiitos");
    write("en", "thanks_message = Thank you");
    load();
    EXPECT_EQ(sayings_.lookupSaying("thanks_message"), "Kiitos");
    code_ = "en";
    EXPECT_EQ(sayings_.lookupSaying("thanks_message"), "Kiitos") << "only a load reads the code";
    load();
    EXPECT_EQ(sayings_.lookupSaying("thanks_message"), "Thank you");
}

TEST_F(SayingsFixture, ReadsOnlyTheFirst32768Lines) {
    QByteArray content;
    // Numbering starts at 0, so the 32768 lines that count end with k32767, and k32768 is the
    // first one left out.
    for (int n = 0; n < 40000; ++n) {
        content += "k" + QByteArray::number(n) + " = v" + QByteArray::number(n) + "\r\n";
    }
    write("fi", content);
    load();
    EXPECT_EQ(sayings_.sayingKeys().size(), std::size_t{32768});
    EXPECT_EQ(loadYields_, 32768);
    EXPECT_EQ(sayings_.lookupSaying("k32767"), "v32767");
    EXPECT_EQ(sayings_.lookupSaying("k32768"), "unknown");
}

TEST_F(SayingsFixture, LookupDuringALoadSeesTheLinesLoadedSoFar) {
    write("fi", "a = 1\r\nb = 2\r\nc = 3");
    QByteArray seenA;
    QByteArray seenC;
    onYield_ = [&] {
        seenA = sayings_.lookupSaying("a");
        seenC = sayings_.lookupSaying("c");
    };
    load();
    EXPECT_EQ(seenA, "1");
    EXPECT_EQ(seenC, "unknown");
}

// A reload that runs during one of a lookup's yields replaces the table under it; the lookup
// goes on over the new table and never reads past its end.
TEST_F(SayingsFixture, LookupGoesOnOverAReloadedTable) {
    struct Case {
        QByteArray reloaded;
        QByteArray expected;
    };
    // The reload happens after entry 0 failed to match, and the lookup goes on from entry 1. "d =
    // short" puts d at entry 0, already passed, so it is not found; three blank lines put d at
    // entry 3, still ahead, so the new value is.
    for (const Case& c :
         {Case{"d = short", "unknown"}, Case{"\r\n\r\n\r\nd = new", "new"}, Case{"", "unknown"}}) {
        SCOPED_TRACE(c.reloaded.constData());
        write("fi", "a = 1\r\nb = 2\r\nc = 3\r\nd = old");
        load();
        onYield_ = [&] {
            write("fi", c.reloaded);
            sayings_.loadSayings();
        };
        EXPECT_EQ(sayings_.lookupSaying("d"), c.expected);
    }
}

TEST_F(SayingsFixture, NewerLoadSupersedesOneStillYielding) {
    write("fi", "a = 1\r\nb = 2\r\nc = 3\r\nd = 4");
    write("en", "x = 9");
    for (const QByteArray second : {"en", "fi"}) {
        SCOPED_TRACE(second.constData());
        code_ = "fi";
        // The second load runs to its end inside the first load's first yield. The outer load then
        // has to stop, or its lines b to d would end up in the newer table.
        onYield_ = [&] {
            code_ = second;
            sayings_.loadSayings();
        };
        load();
        BotSayings alone([&] { return pathFor(second); });
        alone.loadSayings();
        EXPECT_EQ(sayings_.sayingKeys(), alone.sayingKeys());
        EXPECT_EQ(sayings_.sayingValues(), alone.sayingValues());
    }
}

TEST(SayingsContent, BuildsTheSameTableWithoutAFile) {
    const testing::YieldHook noYields;
    BotSayings sayings([] { return QString(); });
    // The rules are those of a file: the comment keeps entry 0, the second separator ends the
    // value, and the last line break adds no entry.
    sayings.loadFromContent("# c\r\nk = v = w\r\n");
    EXPECT_EQ(sayings.sayingKeys(), (Table{"", "k"}));
    EXPECT_EQ(sayings.sayingValues(), (Table{"", "v"}));
}

} // namespace
} // namespace zarvel
