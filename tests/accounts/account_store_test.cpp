/*
 * Runs an account store on real files in a temporary program folder and judges it by what is on
 * disk, names, bytes, modes and owners, besides its own answers. An account comes either from a
 * REGISTER payload or from a plain-text record written by hand, which the first accepted password
 * check turns into a hash. A yield hook lets a test count the pauses inside a registration or act
 * during one. Deaths in mid-work are played in forked children, whose effects the parent sees
 * through the files. File size limits, signal handlers and the umask belong to the whole process,
 * so they are put back.
 */
#include "account_store.h"
#include "password_hash.h"
#include "test_files.h"
#include "yield_hook.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <optional>
#include <vector>

namespace zarvel {
namespace {

using Content = std::optional<QByteArray>;

constexpr std::array<const char*, 7> kFileNames{"PASSWORD.TXT", "EMAIL.TXT", "PANTS.TXT",
                                                "SHIRT.TXT",    "HEAD.TXT",  "MESSENGER.TXT",
                                                "STRIP.TXT"};

// Stands for "a hashed record of this password" in the tables below.
QByteArray hashed(const char* password) {
    // The marker has eight characters, and the registration test cuts it off with mid(8), so the
    // two must change together.
    return QByteArrayLiteral("<hashed>") + password;
}

// A program folder with an empty USERS inside a temporary folder, so that a test can see
// everything that appears beside the program folder too.
class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("prog/USERS")));
        // The count goes up before the test's own callback runs, so onYield gets 1 at the first
        // yield. A test that compares the count sets it to zero itself before each payload.
        yieldHook.onYield = [this] {
            ++yields;
            if (onYield) {
                onYield(yields);
            }
        };
    }

    QString path(const QString& relative) const { return root.filePath(relative); }
    QString accountFile(const QString& folder, const char* file) const {
        return path(QStringLiteral("prog/USERS/") + folder + u'/' + QString::fromLatin1(file));
    }

    Content read(const QString& file) const {
        QFile f(file);
        // A file that is missing or cannot be opened gives nullopt, while an empty file gives an
        // empty array. Comparisons need the difference, since a registration step may leave an
        // empty file or no file.
        if (!f.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return f.readAll();
    }
    void write(const QString& file, const QByteArray& content) const {
        testing::writeFile(file, content);
    }
    // A name that work cut short leaves in a folder, or one like it: a folder (holding a file)
    // or a file, and whether the cleaning is to remove it.
    struct Leftover {
        const char* name;
        bool folder;
        bool removed;
    };
    void leave(const QString& folder, const std::vector<Leftover>& leftovers) const {
        for (const Leftover& l : leftovers) {
            const QString entry = folder + u'/' + QString::fromLatin1(l.name);
            write(l.folder ? entry + QStringLiteral("/PASSWORD.TXT") : entry, "x");
        }
    }
    // Cleans, and checks that exactly the two leftovers to remove went, that the link stays a
    // link, the file outside that it leads to is kept, and maija's account still opens.
    void expectCleaned(const QString& folder, const std::vector<Leftover>& leftovers,
                       const QString& link, const QString& outside) {
        EXPECT_EQ(store.removeUnfinishedRegistrations(), 2);
        for (const Leftover& l : leftovers) {
            EXPECT_EQ(QFileInfo::exists(folder + u'/' + QString::fromLatin1(l.name)), !l.removed)
                << l.name;
        }
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(read(outside), "kept");
        EXPECT_TRUE(store.checkPassword("maija", "pw"));
    }
    void makeAccount(const QString& folder, const QByteArray& record) const {
        // mkdir fails on a folder that is already there, so each account needs a name of its own
        // within a test. The store looks names up in lower case, so pass the folder in lower case.
        // A failed ASSERT ends this helper alone; the calling test goes on.
        ASSERT_TRUE(QDir(path(QStringLiteral("prog/USERS"))).mkdir(folder));
        write(accountFile(folder, "PASSWORD.TXT"), record);
    }

    // Every file and folder below the temporary root, relative to it.
    QStringList everything() const {
        QStringList entries;
        // Hidden entries count too, so a temporary file starting with a dot would show up. Without
        // FollowSymlinks a link to a folder is not entered.
        QDirIterator it(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            entries << QDir(root.path()).relativeFilePath(it.next());
        }
        entries.sort();
        return entries;
    }

    // The store is built from root and slots, so both must be declared before it. yieldHook comes
    // last and is destroyed first, while yields and onYield, which its callback uses, still exist.
    QTemporaryDir root;
    SlotTable slots;
    AccountStore store{root.filePath(QStringLiteral("prog")), slots};
    int yields = 0;
    std::function<void(int)> onYield;
    testing::YieldHook yieldHook;
};

TEST(AccountStoreRules, UserNames) {
    for (const char* name : {"guest", "Guest", "a.b", "x-y_z", "~", "\xC9l\xE9na", "a b"}) {
        EXPECT_TRUE(AccountStore::validUserName(name)) << name;
    }
    // One dot inside a name passes above, as in a.b, but two in a row do not, and neither does a
    // name of dots alone. 0x1F is the last code before the space, and a space between letters is
    // still accepted above.
    const std::array<QByteArray, 22> refused{
        "",  ".", "..", "a..b", "../x", "a/b", "a\\b", "#",    "a#b",  "x#",       ":",
        "*", "?", "\"", "<",    ">",    "|",   "\x01", "\x1F", "a\tb", "line\r\n", "..."};
    for (const QByteArray& name : refused) {
        EXPECT_FALSE(AccountStore::validUserName(name)) << name.toHex().constData();
    }
    // The length 3 is given because a plain literal would stop at its NUL byte and test the name a
    // instead.
    EXPECT_FALSE(AccountStore::validUserName(QByteArray("a\0b", 3)));
}

TEST(AccountStoreRules, NormalisePasswordTrimsSpacesOnlyAndLowersEveryLetter) {
    EXPECT_EQ(AccountStore::normalisePassword("  PlUm  "), "plum");
    EXPECT_EQ(AccountStore::normalisePassword("\tPlum\r\n"), "\tplum\r\n");
    // The lowering has to cover Latin-1 letters and not just A to Z: 0xC9 becomes 0xE9 and 0xD6
    // becomes 0xF6. The space in the middle stays, since trimming touches the ends alone.
    EXPECT_EQ(AccountStore::normalisePassword("\xC9T\xC9 \xD6"), "\xE9t\xE9 \xF6");
    EXPECT_EQ(AccountStore::normalisePassword("   "), "");
}

struct Registration {
    const char* what;
    QByteArray payload;
    QString folder;               // empty: nothing may be created
    std::array<Content, 7> files; // in the order of kFileNames; nullopt: must not exist
    int yields;
};

TEST_F(AccountStoreTest, RegistrationWritesExactlyTheStepsThatCanRun) {
    const QString none;
    const Content no;
    // Fields are split at single spaces, with the messenger in the eleventh; the five words before
    // it end up in no file. Two spaces in a row make an empty field, so the case with the empty
    // password still finds e@x as its e-mail. When a field is absent its own file is still made,
    // empty, and the work ends there: REGISTER nomail p leaves an empty EMAIL.TXT after one yield.
    // The looks differ: 3,5 has two parts where three are needed, so no look file is made.
    const std::vector<Registration> cases{
        {"complete",
         "REGISTER Guest PlumTree g@x.fi 3,5,7 f5 f6 f7 f8 f9 msn",
         QStringLiteral("guest"),
         {hashed("PlumTree"), "g@x.fi", "3", "5", "7", "msn", "0"},
         2},
        {"looks beyond the third dropped",
         "REGISTER four p e 3,5,7,9 a b c d e m",
         QStringLiteral("four"),
         {hashed("p"), "e", "3", "5", "7", "m", "0"},
         2},
        {"empty looks kept",
         "REGISTER blank p e ,, a b c d e m",
         QStringLiteral("blank"),
         {hashed("p"), "e", "", "", "", "m", "0"},
         2},
        {"8-bit texts kept byte for byte",
         "REGISTER \xC9lan p \xE9@x \xE9,\xFF,\x80 a b c d e \xA9",
         QString::fromUtf8("\xC3\xA9lan"),
         {hashed("p"), "\xE9@x", "\xE9", "\xFF", "\x80", "\xA9", "0"},
         2},
        {"name only", "REGISTER solo", QStringLiteral("solo"), {"", no, no, no, no, no, no}, 0},
        {"empty password goes on",
         "REGISTER nopw  e@x",
         QStringLiteral("nopw"),
         {"", "e@x", no, no, no, no, no},
         2},
        {"no e-mail",
         "REGISTER nomail p",
         QStringLiteral("nomail"),
         {hashed("p"), "", no, no, no, no, no},
         1},
        {"two looks only",
         "REGISTER two p e 3,5 a b c d e m",
         QStringLiteral("two"),
         {hashed("p"), "e", no, no, no, no, no},
         2},
        {"no messenger field",
         "REGISTER ten p e 3,5,7 a b c d e",
         QStringLiteral("ten"),
         {hashed("p"), "e", "3", "5", "7", "", no},
         2},
        {"no name", "REGISTER", none, {}, 0},
        {"empty name", "REGISTER  p e 3,5,7 a b c d e m", none, {}, 0},
    };
    for (const Registration& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder tree, so the expected listing is what stood before plus what
        // this payload adds. Each folder name therefore has to be new.
        const QStringList before = everything();
        yields = 0;
        store.registerAccount(c.payload);
        EXPECT_EQ(yields, c.yields);

        QStringList expected = before;
        if (!c.folder.isEmpty()) {
            expected << QStringLiteral("prog/USERS/") + c.folder;
            for (std::size_t i = 0; i < kFileNames.size(); ++i) {
                if (c.files[i]) {
                    expected << QStringLiteral("prog/USERS/") + c.folder + u'/' +
                                    QString::fromLatin1(kFileNames[i]);
                }
            }
        }
        expected.sort();
        // An ASSERT, because the reads below call value() on files that must exist. The full
        // listing also shows that no temporary name is left behind.
        ASSERT_EQ(everything(), expected);

        for (std::size_t i = 0; i < kFileNames.size() && !c.folder.isEmpty(); ++i) {
            if (!c.files[i]) {
                continue;
            }
            SCOPED_TRACE(kFileNames[i]);
            const QByteArray content = read(accountFile(c.folder, kFileNames[i])).value();
            const QByteArray want = *c.files[i];
            if (want.startsWith("<hashed>")) {
                const QByteArray password = want.mid(8);
                EXPECT_TRUE(content.startsWith("$argon2id$")) << content.constData();
                EXPECT_TRUE(passwords::verifyPassword(content, password.toLower()));
                // A short password would be found by chance: p already stands in the p= parameter
                // of an argon2 record. PlumTree, with eight letters, is long enough for the search
                // to mean something.
                if (password.size() > 4) {
                    EXPECT_FALSE(content.toLower().contains(password.toLower()));
                }
            } else {
                EXPECT_EQ(content, want);
            }
        }
    }
    EXPECT_TRUE(store.checkPassword("GUEST", "pLUMtREE"));
    EXPECT_TRUE(store.checkPassword("\xC9LAN", "P"));
}

TEST_F(AccountStoreTest, RegisteringAnExistingNameChangesNothing) {
    store.registerAccount("REGISTER Guest Plum g@x 1,2,3 a b c d e m");
    std::array<Content, 7> before;
    for (std::size_t i = 0; i < kFileNames.size(); ++i) {
        before[i] = read(accountFile(QStringLiteral("guest"), kFileNames[i]));
    }
    yields = 0;
    store.registerAccount("REGISTER GUEST other h@y 4,5,6 a b c d e n");
    // With a new name this payload would write an empty PASSWORD.TXT; here it must not empty the
    // one that exists.
    store.registerAccount("REGISTER guest");
    EXPECT_EQ(yields, 0);
    for (std::size_t i = 0; i < kFileNames.size(); ++i) {
        EXPECT_EQ(read(accountFile(QStringLiteral("guest"), kFileNames[i])), before[i])
            << kFileNames[i];
    }
    EXPECT_TRUE(store.checkPassword("guest", "PLUM"));
    EXPECT_FALSE(store.checkPassword("guest", "other"));
}

TEST_F(AccountStoreTest, WithoutUsersNothingIsCreatedAndNobodyLogsIn) {
    ASSERT_TRUE(QDir(path(QStringLiteral("prog/USERS"))).removeRecursively());
    store.registerAccount("REGISTER guest p e 1,2,3 a b c d e m");
    EXPECT_EQ(everything(), QStringList{QStringLiteral("prog")});
    EXPECT_FALSE(store.checkPassword("guest", "p"));
}

TEST_F(AccountStoreTest, HostileNamesTouchNothing) {
    // Records and look files that a traversal would reach: the program folder, USERS itself
    // and the temporary root beside the program folder.
    write(path(QStringLiteral("PASSWORD.TXT")), "secret");
    write(path(QStringLiteral("prog/PASSWORD.TXT")), "secret");
    write(path(QStringLiteral("prog/USERS/PASSWORD.TXT")), "secret");
    write(path(QStringLiteral("prog/PANTS.TXT")), "leak");
    write(path(QStringLiteral("prog/USERS/PANTS.TXT")), "leak");
    const QStringList before = everything();

    const std::array<QByteArray, 12> names{"..",         ".",   "../..", "../evil",
                                           "../../evil", "a/b", "/tmp",  "a\\b",
                                           "#x",         "x:y", "a..b",  "\x01"};
    Slot slot = kFirstSlot;
    for (const QByteArray& name : names) {
        SCOPED_TRACE(name.toHex().constData());
        store.registerAccount("REGISTER " + name + " secret e 1,2,3 a b c d e m");
        EXPECT_FALSE(store.checkPassword(name, "secret"));
        // The name goes straight into the slot, past any login, so readPants has to refuse it by
        // itself. From USERS the name .. would lead to prog/PANTS.TXT and the name . to
        // USERS/PANTS.TXT; both hold leak, so an empty answer shows that neither was read.
        slots[slot].userName = name;
        EXPECT_EQ(store.readPants(slot), QByteArray());
        ++slot;
    }
    EXPECT_EQ(everything(), before);
    // The records are plain text with the very password that was tried, so a check that reached
    // one would have accepted it and replaced it with a hash.
    for (const char* file : {"PASSWORD.TXT", "prog/PASSWORD.TXT", "prog/USERS/PASSWORD.TXT"}) {
        EXPECT_EQ(read(path(QString::fromLatin1(file))), "secret") << file;
    }
}

struct PasswordCase {
    const char* what;
    QByteArray record;
    QByteArray typed;
    bool accepted;
};

TEST_F(AccountStoreTest, PlainRecords) {
    // An empty record, which REGISTER with a name alone leaves, accepts nothing, not even an empty
    // password. A record that starts with $argon2id$ is not compared as plain text even when it is
    // no valid hash, so typing the record itself is refused.
    const std::vector<PasswordCase> cases{
        {"same text", "plum", "plum", true},
        {"any case", "PlUm", "pLuM", true},
        {"spaces around the record", "  plum  ", "PLUM", true},
        {"spaces around the typed text", "plum", "  Plum ", true},
        {"Latin-1 letters in any case", "\xC9t\xE9", "\xE9T\xC9", true},
        {"CR LF is not trimmed", "plum\r\n", "plum", false},
        {"other text", "plum", "plums", false},
        {"empty typed text", "plum", "", false},
        {"empty record", "", "", false},
        {"empty record, any text", "", "x", false},
        {"marker without a valid hash", "$argon2id$nonsense", "$argon2id$nonsense", false},
    };
    int n = 0;
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = QStringLiteral("user") + QString::number(++n);
        makeAccount(folder, c.record);
        EXPECT_EQ(store.checkPassword(folder.toLatin1(), c.typed), c.accepted);
        const QByteArray after = read(accountFile(folder, "PASSWORD.TXT")).value();
        if (!c.accepted) {
            EXPECT_EQ(after, c.record);
            continue;
        }
        // Upgraded once to a hashed record, under which the same password still works.
        EXPECT_TRUE(after.startsWith("$argon2id$")) << after.constData();
        EXPECT_TRUE(passwords::verifyPassword(after, AccountStore::normalisePassword(c.typed)));
        EXPECT_TRUE(store.checkPassword(folder.toUpper().toLatin1(), c.typed));
        // Hashing again with a fresh salt would change the text, so equal bytes show that a hashed
        // record is left as it is.
        EXPECT_EQ(read(accountFile(folder, "PASSWORD.TXT")), after);
        EXPECT_FALSE(store.checkPassword(folder.toLatin1(), "wrong"));
        EXPECT_EQ(QDir(path(QStringLiteral("prog/USERS/")) + folder).entryList(QDir::Files),
                  QStringList{QStringLiteral("PASSWORD.TXT")});
    }
}

TEST_F(AccountStoreTest, ChecksThatCannotReadARecordRefuse) {
    EXPECT_FALSE(store.checkPassword("nobody", "x"));
    EXPECT_FALSE(store.checkPassword("", ""));
    // A PASSWORD.TXT that exists but cannot be read.
    ASSERT_TRUE(
        QDir(path(QStringLiteral("prog/USERS"))).mkpath(QStringLiteral("odd/PASSWORD.TXT")));
    // PASSWORD.TXT is a folder here, which even root cannot open for reading, whereas taking away
    // read permission would not stop root.
    EXPECT_FALSE(store.checkPassword("odd", ""));
}

TEST_F(AccountStoreTest, FailedUpgradeLeavesThePlainRecord) {
    makeAccount(QStringLiteral("guest"), "plum");
    // A file size limit below the length of a hashed record stands in for a full disk; it
    // stops root as well, which a read-only folder would not.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Lowering the soft limit alone lets the process raise it again afterwards without privileges.
    // Sixteen bytes leave room for the four of plum but not for a hashed record.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool accepted = store.checkPassword("guest", "PLUM");
    // Limit and handler go back before the expectations, so that a test report written to a file
    // is not cut off and the later check can upgrade the record.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(accepted);
    EXPECT_EQ(read(accountFile(QStringLiteral("guest"), "PASSWORD.TXT")), "plum");
    EXPECT_EQ(QDir(path(QStringLiteral("prog/USERS/guest"))).entryList(QDir::Files),
              QStringList{QStringLiteral("PASSWORD.TXT")});

    EXPECT_TRUE(store.checkPassword("guest", "plum"));
    EXPECT_TRUE(
        read(accountFile(QStringLiteral("guest"), "PASSWORD.TXT"))->startsWith("$argon2id$"));
}

// The readers find the account through the slot's userName, whatever its case, and have three
// results: the bytes of the file, an empty array when the name or the file is missing, and nullopt
// when the file exists but cannot be read. A caller can thus tell an account without looks from a
// failed read.
TEST_F(AccountStoreTest, ProfileReaders) {
    store.registerAccount("REGISTER Guest p e 3,\xE9,7 a b c d e m4");
    store.registerAccount("REGISTER half p e 1,2");
    slots[1].userName = "GuEsT";
    EXPECT_EQ(store.readPants(1), "3");
    EXPECT_EQ(store.readShirt(1), "\xE9");
    EXPECT_EQ(store.readHead(1), "7");
    EXPECT_EQ(store.readMessenger(1), "m4");

    slots[2].userName = "half"; // registration stopped before the look files
    slots[3].userName = "";
    slots[4].userName = "nobody";
    for (Slot slot : {2, 3, 4}) {
        EXPECT_EQ(store.readPants(slot), QByteArray()) << slot;
        EXPECT_EQ(store.readShirt(slot), QByteArray()) << slot;
        EXPECT_EQ(store.readHead(slot), QByteArray()) << slot;
        EXPECT_EQ(store.readMessenger(slot), QByteArray()) << slot;
    }

    // A look file that exists but cannot be read makes the read fail.
    ASSERT_TRUE(QDir(path(QStringLiteral("prog/USERS/half"))).mkdir(QStringLiteral("PANTS.TXT")));
    EXPECT_EQ(store.readPants(2), std::nullopt);
    EXPECT_EQ(store.readAppFile("USERS/half/PANTS.TXT"), std::nullopt);
    EXPECT_EQ(store.readAppFile("USERS/half/EMAIL.TXT"), "e");
    EXPECT_EQ(store.readAppFile("USERS/half/none.txt"), QByteArray());
}

TEST_F(AccountStoreTest, OtherEventsRunBetweenTheStepsOfARegistration) {
    slots[7].userName = "NEW";
    std::vector<QStringList> filesAtYield;
    onYield = [&](int) {
        filesAtYield.push_back(
            QDir(path(QStringLiteral("prog/USERS/new"))).entryList(QDir::Files, QDir::Name));
        if (filesAtYield.size() == 1) {
            // The account can be logged in to already, with empty looks, and the name is taken.
            EXPECT_TRUE(store.checkPassword("new", "plum"));
            EXPECT_EQ(store.readPants(7), QByteArray());
            EXPECT_EQ(store.readMessenger(7), QByteArray());
            store.registerAccount("REGISTER New other second@x 9,9,9 a b c d e z");
        }
    };
    store.registerAccount("REGISTER new plum first@x 1,2,3 a b c d e m");

    // The second registration finds the name taken and returns without yielding; had it gone on,
    // its yields would be in this list too.
    ASSERT_EQ(filesAtYield.size(), 2u);
    EXPECT_EQ(filesAtYield[0], QStringList{QStringLiteral("PASSWORD.TXT")});
    EXPECT_EQ(filesAtYield[1],
              (QStringList{QStringLiteral("EMAIL.TXT"), QStringLiteral("PASSWORD.TXT")}));
    EXPECT_EQ(read(accountFile(QStringLiteral("new"), "EMAIL.TXT")), "first@x");
    EXPECT_EQ(store.readPants(7), "1");
    EXPECT_EQ(store.readMessenger(7), "m");
    EXPECT_FALSE(store.checkPassword("new", "other"));
}

} // namespace
} // namespace zarvel

namespace zarvel {
namespace {

TEST_F(AccountStoreTest, SetPasswordReplacesTheRecordOfAnExistingAccountOnly) {
    makeAccount(QStringLiteral("guest"), "old");
    EXPECT_TRUE(store.accountExists("GUEST"));
    EXPECT_FALSE(store.accountExists("nobody"));
    EXPECT_FALSE(store.accountExists("../prog"));

    // The new password is trimmed and lower-cased before hashing, so NEW opens the account below.
    // The old password is not asked for; the plain record is simply replaced.
    EXPECT_TRUE(store.setPassword("Guest", " New "));
    const Content record = read(accountFile(QStringLiteral("guest"), "PASSWORD.TXT"));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->startsWith("$argon2id$"));
    EXPECT_FALSE(record->contains("new"));
    EXPECT_TRUE(store.checkPassword("guest", "NEW"));
    EXPECT_FALSE(store.checkPassword("guest", "old"));

    const QStringList before = everything();
    EXPECT_FALSE(store.setPassword("nobody", "x"));
    EXPECT_FALSE(store.setPassword("..", "x"));
    EXPECT_EQ(everything(), before);
}

} // namespace
} // namespace zarvel

namespace zarvel {
namespace {

TEST(PasswordRecords, TheDummyRecordCostsWhatARealCheckCosts) {
    // A LOGIN for a name without an account is checked against it: with other limits than
    // real records, its time would tell which names exist.
    EXPECT_TRUE(passwords::hasCurrentLimits(passwords::dummyRecord()));
    EXPECT_TRUE(passwords::hasCurrentLimits(passwords::hashPassword("x").value()));
    EXPECT_FALSE(
        passwords::hasCurrentLimits("$argon2id$v=19$m=19456,t=3,p=1$JL+IAD9heFL35kSB0QVnwQ$"
                                    "54HprB1spkZE/1iIvQ3sLjZF52USoINuato9t0g1R4k"));
    EXPECT_FALSE(passwords::verifyPassword(passwords::dummyRecord(), ""));
}

// Restores the umask when it goes.
struct Umask {
    explicit Umask(mode_t mask)
        : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    mode_t previous;
};

// Uses lstat, so a link is described itself rather than what it points at. EXPECT is used because
// ASSERT returns without a value and does not compile in a function that returns one; on failure
// the struct stays zeroed.
struct stat statOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

TEST_F(AccountStoreTest, AccountFilesAreTheOwnersAloneWhateverTheUmask) {
    const Umask umask(022);
    store.registerAccount("REGISTER Guest pw g@x 1,2,3 a b c d e m");
    ASSERT_TRUE(store.setPassword("guest", "new"));
    makeAccount(QStringLiteral("plain"), "plum"); // as an older server left it: 0644
    ASSERT_TRUE(store.checkPassword("plain", "plum"));

    // Eight entries come from guest, its folder and seven files, and the ninth is the record of
    // plain, written again by the upgrade. The folder of plain is left out because the test made
    // it itself, under the umask of 022.
    QStringList made = everything().filter(QStringLiteral("prog/USERS/guest"));
    made << QStringLiteral("prog/USERS/plain/PASSWORD.TXT");
    ASSERT_EQ(made.size(), 9);
    for (const QString& entry : made) {
        const struct stat info = statOf(path(entry));
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u)
            << entry.toStdString();
    }
}

TEST_F(AccountStoreTest, RunByRootTheFilesGoToTheOwnerOfTheProgramFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    constexpr uid_t kService = 65534;
    // Just the program folder changes hands; USERS stays with root. The new files must therefore
    // take their owner and group from prog, not from the folder they are made in.
    ASSERT_EQ(
        ::chown(QFile::encodeName(path(QStringLiteral("prog"))).constData(), kService, kService),
        0);
    store.registerAccount("REGISTER Guest pw g@x 1,2,3 a b c d e m");
    ASSERT_TRUE(store.setPassword("guest", "new"));
    const QStringList made = everything().filter(QStringLiteral("prog/USERS/guest"));
    ASSERT_EQ(made.size(), 8);
    for (const QString& entry : made) {
        const struct stat info = statOf(path(entry));
        EXPECT_EQ(info.st_uid, kService) << entry.toStdString();
        EXPECT_EQ(info.st_gid, kService) << entry.toStdString();
    }
}

// A file size limit below the length of a hashed record: the file system refuses the write.
class RefusedWrites {
public:
    // With fatal false, a write that takes a file past 16 bytes fails with an error and the
    // process goes on; with fatal true, the signal's default action ends the process there. Both
    // settings hold for the whole process, so keep the object in a scope that ends before other
    // files are written.
    explicit RefusedWrites(bool fatal) {
        previousHandler_ = std::signal(SIGXFSZ, fatal ? SIG_DFL : SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit small = previous_;
        small.rlim_cur = 16;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~RefusedWrites() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    RefusedWrites(const RefusedWrites&) = delete;
    RefusedWrites& operator=(const RefusedWrites&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(AccountStoreTest, ARegistrationTheFileSystemRefusesLeavesTheNameFree) {
    const QStringList before = everything();
    {
        // The inner scope lifts the limit before the second registration, which then shows that
        // the refused attempt did not take the name.
        const RefusedWrites refused(false);
        store.registerAccount("REGISTER guest pw g@x 1,2,3 a b c d e m");
    }
    EXPECT_EQ(everything(), before);
    store.registerAccount("REGISTER guest pw g@x 1,2,3 a b c d e m");
    EXPECT_TRUE(store.checkPassword("guest", "pw"));
}

// What a registration cut short leaves in USERS goes; every other name stays, and nothing is
// followed out of USERS.
TEST_F(AccountStoreTest, UnfinishedRegistrationsAreRemovedAndNothingElse) {
    const QString users = path(QStringLiteral("prog/USERS"));
    makeAccount(QStringLiteral("maija"), "pw");
    const std::vector<Leftover> leftovers = {
        {"#a1Z9qX", true, true}, // as a registration names its temporary folder
        {"#000000", true, true},   {"#a1Z9q", true, false}, // one letter short
        {"#a1Z9qXy", true, false},                          // one too many
        {"#a1Z-qX", true, false},                           // a character it never puts
        {"xa1Z9qX", true, false},                           // no prefix
        {"#b2Y8pW", false, false},                          // a file of that name
    };
    leave(users, leftovers);
    // A link of that form to a folder outside USERS: neither it nor what it points at goes.
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("outside")));
    write(path(QStringLiteral("outside/KEEP.TXT")), "kept");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), users + QStringLiteral("/#c3X7oV")));

    expectCleaned(users, leftovers, users + QStringLiteral("/#c3X7oV"),
                  path(QStringLiteral("outside/KEEP.TXT")));
}

// What a file's write cut short leaves inside an account folder goes at the same time; the
// account's own files, other names, folders and links stay.
TEST_F(AccountStoreTest, UnfinishedFileWritesInAccountFoldersAreRemovedAndNothingElse) {
    const QString maija = path(QStringLiteral("prog/USERS/maija"));
    makeAccount(QStringLiteral("maija"), "pw");
    // The same form as in USERS, # and six letters or digits, but here it must be a file: #Zx8cV7
    // fits by name and stays because it is a folder, the reverse of #b2Y8pW in the test above.
    const std::vector<Leftover> leftovers = {
        {"#Qw3rT9", false, true}, // as a file's write names its temporary file
        {"#000000", false, true},  {"#Qw3rT", false, false},  {"#Qw3rT9x", false, false},
        {"#Qw3r.9", false, false}, {"xQw3rT9", false, false}, {"#Zx8cV7", true, false},
    };
    leave(maija, leftovers);
    // A link of that form to a file outside, and a link in USERS to a folder outside that
    // holds one: neither is followed.
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("outside")));
    write(path(QStringLiteral("outside/#Kp4mN2")), "kept");
    ASSERT_TRUE(
        QFile::link(path(QStringLiteral("outside/#Kp4mN2")), maija + QStringLiteral("/#Lp5nM3")));
    ASSERT_TRUE(
        QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("prog/USERS/linked"))));

    expectCleaned(maija, leftovers, maija + QStringLiteral("/#Lp5nM3"),
                  path(QStringLiteral("outside/#Kp4mN2")));
}

// A process killed in the middle of a password write leaves its temporary file beside the
// record, which stays whole; the cleaning takes the file away.
TEST_F(AccountStoreTest, AKilledPasswordWriteLeavesATemporaryFileThatTheCleaningRemoves) {
    makeAccount(QStringLiteral("maija"), "pw");
    // The child gets a copy of any output still in the stdio buffers. Flushing before the fork
    // keeps that output from being written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ also dumps core; a limit of zero keeps the expected death
        // from leaving a core file.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const RefusedWrites fatal(true); // SIGXFSZ ends the process in the middle of the write
        // If the write were not refused, the child would reach _exit and the WIFSIGNALED check in
        // the parent would fail. _exit runs no destructors, so the child cannot remove the
        // temporary folder that the parent still uses.
        store.setPassword("maija", "new password");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const QDir folder(path(QStringLiteral("prog/USERS/maija")));
    const QStringList left = folder.entryList({QStringLiteral("#*")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(store.checkPassword("maija", "pw"));

    EXPECT_EQ(store.removeUnfinishedRegistrations(), 1);
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("PASSWORD.TXT")});
    EXPECT_TRUE(store.checkPassword("maija", "pw"));
}

// Where the child that registers dies.
enum class Death { AtThePasswordWrite, AtTheFirstYield, AtTheSecondYield, Never };

TEST_F(AccountStoreTest, AKilledRegistrationLeavesNoAccountThatRefusesItsPassword) {
    struct Case {
        Death death;
        bool exists; // afterwards
    };
    // An account must appear together with its password record: a death during that write leaves
    // no account, while a death at the first yield leaves one that already accepts its password.
    // The case without an account has to come first, because its branch below expects nothing but
    // # names in USERS, and the accounts of earlier rounds would break that.
    const std::vector<Case> cases{
        {Death::AtThePasswordWrite, false},
        {Death::AtTheFirstYield, true},
        {Death::AtTheSecondYield, true},
        {Death::Never, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        const Death death = c.death;
        const bool exists = c.exists;
        SCOPED_TRACE(round);
        const QByteArray name = "user" + QByteArray::number(++round);
        const QByteArray payload = "REGISTER " + name + " Secret e@x 1,2,3 a b c d e m";
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            int yieldsSeen = 0;
            // This replaces the fixture's hook in the child alone, since the fork gave it its own
            // memory. SIGKILL cannot be caught, so nothing in the store gets a chance to tidy up.
            setYieldFunction([&] {
                ++yieldsSeen;
                if ((death == Death::AtTheFirstYield && yieldsSeen == 1) ||
                    (death == Death::AtTheSecondYield && yieldsSeen == 2)) {
                    ::raise(SIGKILL);
                }
            });
            // The optional lets the limit apply to one case while the object still lives through
            // the registration; emplace builds it in place because it cannot be copied.
            std::optional<RefusedWrites> fatal;
            if (death == Death::AtThePasswordWrite) {
                fatal.emplace(true); // SIGXFSZ ends the process in the middle of the write
            }
            store.registerAccount(payload);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WIFSIGNALED(status), death != Death::Never);

        EXPECT_EQ(store.accountExists(name), exists);
        if (exists) {
            EXPECT_TRUE(store.checkPassword(name, "secret"));
        } else {
            // The name is free, and what the child left of its work is private.
            for (const QString& left : QDir(path(QStringLiteral("prog/USERS")))
                                           .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
                EXPECT_TRUE(left.startsWith(u'#')) << left.toStdString();
                EXPECT_EQ(statOf(path(QStringLiteral("prog/USERS/") + left)).st_mode & 0077, 0u);
            }
            // What the child left is still there when the same name registers again, so it must
            // not stand in the way.
            store.registerAccount(payload);
            EXPECT_TRUE(store.checkPassword(name, "secret"));
            // What the child left is what a restart clears.
            EXPECT_GE(store.removeUnfinishedRegistrations(), 1);
            EXPECT_EQ(QDir(path(QStringLiteral("prog/USERS")))
                          .entryList({QStringLiteral("#*")}, QDir::AllEntries | QDir::Hidden),
                      QStringList());
        }
    }
}

} // namespace
} // namespace zarvel
