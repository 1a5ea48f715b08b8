// One table of account cases, through the LOGIN and REGISTER handlers, run against both
// stores: the program folder's USERS and the network's PostgreSQL. Each case must give the same
// answers, and leave the same account (each file's bytes, or its absence) in either.
#include "account_database.h"
#include "account_store.h"
#include "login_handlers.h"
#include "login_limits.h"
#include "messages.h"
#include "password_hash.h"
#include "pg_connection.h"
#include "shared_database.h"
#include "test_context.h"
#include "test_database.h"
#include "test_files.h"
#include "text_escape.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace zarvel {
namespace {

using Content = std::optional<QByteArray>;
using testing::TestDatabase;

// The parameter of the suite: every TEST_P below runs once per value, and SetUp, stored and plant
// branch on it through GetParam(), so the test bodies never ask which store they use.
enum class Store { Folder, Database };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Store;
// without it a failure would show the parameter as a bare value.
void PrintTo(Store store, std::ostream* out) {
    *out << (store == Store::Folder ? "the folder" : "PostgreSQL");
}

// This order is a contract: index i names the same file here, in the pointers of filesOf and in
// AccountCase::files. A change to one needs the same change in the others.
constexpr std::array<const char*, 7> kFileNames{"PASSWORD.TXT", "EMAIL.TXT", "PANTS.TXT",
                                                "SHIRT.TXT",    "HEAD.TXT",  "MESSENGER.TXT",
                                                "STRIP.TXT"};

// The pointers lead into r, so they are valid only while r lives, and writing through them fills
// the record. It takes a non-const reference, which is why callers holding a const record copy it
// first.
std::array<Content*, 7> filesOf(accountdb::Record& r) {
    return {&r.password, &r.email, &r.pants, &r.shirt, &r.head, &r.messenger, &r.strip};
}

// Stands for "a hashed record of this password" in the table.
QByteArray hashed(const char* password) {
    // The table test recognises the 8 characters of the marker and checks what follows with
    // verifyPassword instead of comparing bytes.
    return QByteArrayLiteral("<hashed>") + password;
}

// GoogleTest builds a new fixture for each test, so the folder, the limits and the world start
// afresh every time. The handlers write through world.ctx, while stored and plant go to the store
// directly and so check the handlers from outside.
class AccountStores : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("USERS")));
        // The tests count on this number: of five registrations from one slot r0 to r2 must
        // succeed, and the taken-name test makes exactly three.
        limits.registrationsPerHour = 3;
        limits.loginFailures = 0; // the refusals of the table would lock the address out
        world.ctx.loginLimits = &loginLimits;
        // The table's VEXARI and its accented look-alike are refused because of this name.
        world.ctx.hostName = "Vexari";
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            world.out.addresses.at(static_cast<std::size_t>(slot)) =
                "10.0.0." + QByteArray::number(slot);
        }
        // The folder run skips this block, and world keeps the folder it was built with.
        if (GetParam() == Store::Database) {
            ASSERT_TRUE(database.available() || !TestDatabase::required())
                << database.missing().constData();
            // A missing database fails the test above when one is required and skips it here
            // otherwise. Either way SetUp returns early with shared still null, and GoogleTest
            // does not run the test body.
            if (!database.available()) {
                GTEST_SKIP() << database.missing().constData();
            }
            shared = std::make_shared<db::SharedDatabase>(database.conninfo());
            shared->setPreparation(accountdb::prepare);
            // The handlers now use the same SharedDatabase that stored and plant run their own
            // queries on.
            world.accounts.useDatabase(shared, "test world");
        }
    }

    // The account as the store holds it: each file's bytes, or none; nothing at all when there
    // is no account.
    std::optional<accountdb::Record> stored(const QByteArray& key) {
        accountdb::Record record;
        // An empty key would otherwise make the path USERS/ itself, which exists, and the folder
        // run would report an account.
        if (key.isEmpty()) {
            return std::nullopt;
        }
        if (GetParam() == Store::Database) {
            // Starting from Failed makes a run that never calls the lambda count as a failure
            // rather than as a missing account.
            accountdb::Outcome found = accountdb::Outcome::Failed;
            EXPECT_TRUE(
                shared->run([&](db::Connection& c) { found = accountdb::find(c, key, &record); }));
            EXPECT_NE(found, accountdb::Outcome::Failed);
            if (found != accountdb::Outcome::Done) {
                return std::nullopt;
            }
            // Set in both branches, so that the records of either store compare equal field by
            // field.
            record.key = key;
            return record;
        }
        const QString account =
            QDir(folder.path()).filePath(QStringLiteral("USERS/") + QString::fromLatin1(key));
        // The account's folder alone decides that it exists; one without any file gives a record
        // with every field unset.
        if (!QDir(account).exists()) {
            return std::nullopt;
        }
        record.key = key;
        const std::array<Content*, 7> files = filesOf(record);
        for (std::size_t i = 0; i < kFileNames.size(); ++i) {
            QFile file(account + u'/' + QString::fromLatin1(kFileNames[i]));
            // A file that does not open leaves its field unset, while an empty file gives a set
            // but empty value. The table tells these two apart as no and "".
            if (file.open(QIODevice::ReadOnly)) {
                *files[i] = file.readAll();
            }
        }
        return record;
    }

    // An account as an earlier server left it.
    void plant(const accountdb::Record& record) {
        // Written to the store without REGISTER, so that a test can plant a password record of its
        // own choosing, such as plain text.
        if (GetParam() == Store::Database) {
            accountdb::Insert inserted = accountdb::Insert::Failed;
            ASSERT_TRUE(shared->run(
                [&](db::Connection& c) { inserted = accountdb::insert(c, record, "earlier"); }));
            // A failed ASSERT leaves only plant, not the calling test, which then goes on without
            // the account.
            ASSERT_EQ(inserted, accountdb::Insert::Inserted);
            return;
        }
        const QString account =
            QDir(folder.path())
                .filePath(QStringLiteral("USERS/") + QString::fromLatin1(record.key));
        ASSERT_TRUE(QDir().mkpath(account));
        accountdb::Record copy = record;
        const std::array<Content*, 7> files = filesOf(copy);
        for (std::size_t i = 0; i < kFileNames.size(); ++i) {
            // Unset fields make no file, the counterpart of how stored reads them.
            if (*files[i]) {
                testing::writeFile(account + u'/' + QString::fromLatin1(kFileNames[i]), **files[i]);
            }
        }
    }

    // What the slot was sent for its LOGIN: nothing but the refusal, or the room and its own
    // USERS line.
    std::vector<QByteArray> login(Slot slot, const QByteArray& payload) {
        // Clearing after the connect leaves only the output of this LOGIN, so callers can count
        // it: 1 message for a refusal, 3 for an accepted login.
        world.out.connect(slot);
        world.out.clear();
        handleLogin(world.ctx, payload, slot);
        // Gone again, so that the next LOGIN lists nobody else.
        world.out.disconnect(slot);
        world.slots[slot].userName.clear();
        return world.out.to(slot);
    }

    // The order of these members matters: world takes the path of folder, and loginLimits takes
    // limits and the operator log of world, so each must be built after what it uses.
    QTemporaryDir folder;
    TestDatabase database;
    std::shared_ptr<db::SharedDatabase> shared;
    Limits limits;
    testing::TestWorld world{folder.path()};
    LoginLimits loginLimits{limits, world.operatorLog, [](const QByteArray&) {
                                return false;
                            }};
};

// Empty fields choose the path through the test. Without a key, REGISTER must leave no account;
// with a key but no login, the account must exist and yet refuse a LOGIN with the password p.
struct AccountCase {
    const char* what;
    QByteArray registration;
    QByteArray key;               // the account made, folded; empty: none may be made
    std::array<Content, 7> files; // in the order of kFileNames; none: no such file
    QByteArray login;             // a LOGIN that must be accepted, or empty
    QByteArray looks;             // pants,shirt,head of the own USERS line
    QByteArray messenger;
};

TEST_P(AccountStores, RegisterAndLoginGiveTheSameAccountsInEitherStore) {
    const Content no;
    // Both texts are 32768 bytes long but of different bytes, so pants and shirt stored the wrong
    // way round would show.
    const QByteArray big(qsizetype{32} * 1024, '\xE4');
    const QByteArray bigger(qsizetype{32} * 1024, '7');
    const std::vector<AccountCase> cases{
        {"complete",
         "REGISTER Guest PlumTree g@x.fi 3,5,7 f5 f6 f7 f8 f9 msn",
         "guest",
         {hashed("PlumTree"), "g@x.fi", "3", "5", "7", "msn", "0"},
         "LOGIN GUEST plumtree",
         "3,5,7",
         "msn"},
        {"8-bit texts byte for byte",
         "REGISTER \xC9lan p \xE9@x \xE9,\xFF,\x80 a b c d e \xA9\x01",
         "\xE9lan",
         {hashed("p"), "\xE9@x", "\xE9", "\xFF", "\x80", "\xA9\x01", "0"},
         "LOGIN \xC9LAN P",
         "\xE9,\xFF,\x80",
         "\xA9\x01"},
        {"32 KB look fields",
         "REGISTER big p e " + big + ',' + bigger + ",x a b c d e " + big,
         "big",
         {hashed("p"), "e", big, bigger, "x", big, "0"},
         "LOGIN big p",
         big + ',' + bigger + ",x",
         big},
        {"empty looks and messenger",
         "REGISTER blank p e ,, a b c d e ",
         "blank",
         {hashed("p"), "e", "", "", "", "", "0"},
         "LOGIN blank p",
         ",,",
         ""},
        {"looks beyond the third dropped",
         "REGISTER four p e 3,5,7,9 a b c d e m",
         "four",
         {hashed("p"), "e", "3", "5", "7", "m", "0"},
         "LOGIN four p",
         "3,5,7",
         "m"},
        {"frame breakers blanked on the wire, kept in the store",
         "REGISTER evil p e a#b,\r,c a b c d e ##",
         "evil",
         {hashed("p"), "e", "a#b", "\r", "c", "##", "0"},
         "LOGIN evil p",
         "a#b,\r,c",
         "##"},
        {"name only", "REGISTER solo", "solo", {"", no, no, no, no, no, no}, "", "", ""},
        {"empty password goes on",
         "REGISTER nopw  e@x",
         "nopw",
         {"", "e@x", no, no, no, no, no},
         "",
         "",
         ""},
        {"no e-mail",
         "REGISTER nomail p",
         "nomail",
         {hashed("p"), "", no, no, no, no, no},
         "LOGIN nomail p",
         ",,",
         ""},
        {"two looks only",
         "REGISTER two p e 3,5 a b c d e m",
         "two",
         {hashed("p"), "e", no, no, no, no, no},
         "LOGIN two p",
         ",,",
         ""},
        {"no messenger field",
         "REGISTER ten p e 3,5,7 a b c d e",
         "ten",
         {hashed("p"), "e", "3", "5", "7", "", no},
         "LOGIN ten p",
         "3,5,7",
         ""},
        {"a dot is fine",
         "REGISTER a.b p e 1,2,3 a b c d e m",
         "a.b",
         {hashed("p"), "e", "1", "2", "3", "m", "0"},
         "LOGIN A.B p",
         "1,2,3",
         "m"},
        {"two dots", "REGISTER a..b p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"a #", "REGISTER a#b p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"a slash", "REGISTER a/b p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"a control byte", "REGISTER a\x01 p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"a C1 control byte", "REGISTER a\x85 p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"the host's name", "REGISTER VEXARI p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"the host's look-alike", "REGISTER v\xEBxari p e 1,2,3 a b c d e m", "", {}, "", "", ""},
        {"no name", "REGISTER", "", {}, "", "", ""},
        {"empty name", "REGISTER  p e 3,5,7 a b c d e m", "", {}, "", "", ""},
    };
    Slot from = kFirstSlot;
    for (const AccountCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each from an address of its own, so that the hourly limit stays out of the way.
        world.out.clear();
        handleRegister(world.ctx, c.registration, from++);
        // REGISTER sends nothing whether it makes an account or not, so only the store and the
        // LOGIN below can tell the cases apart.
        EXPECT_TRUE(world.out.sent.empty());
        // A bare REGISTER has no second part, and value(1) then gives an empty name instead of
        // failing; two spaces in a row give an empty name too.
        const QByteArray name = c.registration.split(' ').value(1);
        // A refused case has no key, so the name it sent is looked up in lower case: VEXARI as
        // vexari.
        const std::optional<accountdb::Record> record =
            stored(c.key.isEmpty() ? name.toLower() : c.key);
        if (c.key.isEmpty()) {
            EXPECT_FALSE(record.has_value());
            EXPECT_EQ(login(40, "LOGIN " + name + " p"),
                      std::vector<QByteArray>{messages::loginRefusal()});
            continue;
        }
        ASSERT_TRUE(record.has_value());
        accountdb::Record copy = *record;
        const std::array<Content*, 7> files = filesOf(copy);
        for (std::size_t i = 0; i < kFileNames.size(); ++i) {
            SCOPED_TRACE(kFileNames[i]);
            const Content& want = c.files[i];
            // Stops before the dereferences below, and catches an empty file where none should be,
            // or the reverse.
            ASSERT_EQ(files[i]->has_value(), want.has_value());
            if (want && want->startsWith("<hashed>")) {
                EXPECT_TRUE((*files[i])->startsWith("$argon2id$"));
                // mid(8) cuts the marker off. The hash is of the lower-case password: PlumTree in
                // the registration must verify as plumtree.
                EXPECT_TRUE(passwords::verifyPassword(**files[i], want->mid(8).toLower()));
            } else if (want) {
                EXPECT_EQ(**files[i], *want);
            }
        }
        // These accounts were registered with no password or an empty one, and their stored
        // password is empty.
        if (c.login.isEmpty()) {
            EXPECT_EQ(login(40, "LOGIN " + name + " p"),
                      std::vector<QByteArray>{messages::loginRefusal()});
            continue;
        }
        const QList<QByteArray> looks = c.looks.split(',');
        // The line carries the name as typed at LOGIN, GUEST and not the key guest. The looks are
        // blanked here because the store check above expects the raw bytes, such as a#b.
        const QByteArray own = messages::usersLine(
            c.login.split(' ').value(1), blankFrameBreakers(looks.value(0)),
            blankFrameBreakers(looks.value(1)), blankFrameBreakers(looks.value(2)), 2, 0,
            blankFrameBreakers(c.messenger));
        const std::vector<QByteArray> sent = login(40, c.login);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent.back(), own);
    }
}

TEST_P(AccountStores, ATakenNameInAnyCaseChangesNothing) {
    handleRegister(world.ctx, "REGISTER Guest Plum g@x 1,2,3 a b c d e m", 1);
    const std::optional<accountdb::Record> before = stored("guest");
    ASSERT_TRUE(before.has_value());
    handleRegister(world.ctx, "REGISTER GUEST other h@y 4,5,6 a b c d e n", 2);
    handleRegister(world.ctx, "REGISTER guest", 3);
    // Compares the whole record, the password hash included, so even a rewrite of a single field
    // would show.
    EXPECT_EQ(stored("guest"), before);
    EXPECT_EQ(login(4, "LOGIN guest other"), std::vector<QByteArray>{messages::loginRefusal()});
    EXPECT_EQ(login(5, "LOGIN gUEST PLUM").size(), 3u);
    // The taken names cost no registration of the address.
    for (int i = 0; i < 3; ++i) {
        // With the refused GUEST this makes four requests from slot 2 against a limit of 3; had
        // that one counted, n2 would be missing.
        handleRegister(world.ctx, "REGISTER n" + QByteArray::number(i) + " p e 1,2,3 a b c d e m",
                       2);
        EXPECT_TRUE(stored("n" + QByteArray::number(i)).has_value()) << i;
    }
}

TEST_P(AccountStores, RegistrationsAnHourFromOneAddress) {
    for (int i = 0; i < 5; ++i) {
        handleRegister(world.ctx, "REGISTER r" + QByteArray::number(i) + " p e 1,2,3 a b c d e m",
                       7);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stored("r" + QByteArray::number(i)).has_value(), i < limits.registrationsPerHour)
            << i;
    }
    // Another address still has its own allowance after slot 7 has used up its three.
    handleRegister(world.ctx, "REGISTER other p e 1,2,3 a b c d e m", 8);
    EXPECT_TRUE(stored("other").has_value());
}

struct PlainCase {
    const char* what;
    QByteArray record;
    QByteArray typed;
    bool accepted;
};

// Each case plants a record, logs in and reads the password back: a refused login must leave it as
// it was, an accepted one must replace it with a hash.
TEST_P(AccountStores, PlainRecordsAreUpgradedAtTheFirstLogin) {
    // The record "  PlUm  " accepts pLUM, so surrounding spaces and case do not count. The marker
    // case is refused although the typed text equals the record: a record with the marker is not
    // compared as plain text.
    const std::vector<PlainCase> cases{
        {"same text", "plum", "plum", true},
        {"spaces around the record", "  PlUm  ", "pLUM", true},
        {"Latin-1 letters in any case", "\xC9t\xE9", "\xE9T\xC9", true},
        {"CR LF is not trimmed", "plum\r\n", "plum", false},
        {"empty record", "", "", false},
        {"marker without a valid hash", "$argon2id$nonsense", "$argon2id$nonsense", false},
    };
    int n = 0;
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray key = "user" + QByteArray::number(++n);
        accountdb::Record record;
        record.key = key;
        record.password = c.record;
        record.pants = "1";
        plant(record);
        const std::vector<QByteArray> sent = login(9, "LOGIN " + key.toUpper() + ' ' + c.typed);
        EXPECT_EQ(sent.size(), c.accepted ? 3u : 1u);
        const QByteArray after = stored(key).value().password.value();
        if (!c.accepted) {
            EXPECT_EQ(after, c.record);
            continue;
        }
        EXPECT_TRUE(after.startsWith("$argon2id$")) << after.constData();
        EXPECT_EQ(login(9, "LOGIN " + key + ' ' + c.typed).size(), 3u);
        // The second login is checked against the hash and must not write a new one.
        EXPECT_EQ(stored(key).value().password, after);
        EXPECT_EQ(login(9, "LOGIN " + key + " wrong").size(), 1u);
    }
}

// The empty first argument leaves out the prefix, and the generator names the runs, as in
// AccountStores.RegistrationsAnHourFromOneAddress/Folder. Such names may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(, AccountStores, ::testing::Values(Store::Folder, Store::Database),
                         [](const ::testing::TestParamInfo<Store>& param) {
                             return param.param == Store::Folder ? "Folder" : "PostgreSQL";
                         });

} // namespace
} // namespace zarvel
