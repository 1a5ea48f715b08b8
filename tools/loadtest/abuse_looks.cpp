// The abuse run's attacks with big looks: accounts whose pants, shirt and head fill a USERS line
// of 32,670 bytes, which every LOGIN of theirs broadcasts for a packet of 20 bytes or so.

#include "abuse.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace zarvel::load {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kEntrants = 44;
constexpr int kRepeaters = 5;
constexpr qsizetype kLookPart = 10'890; // pants, shirt and head: 32,670 bytes
constexpr qint64 kSlowLine = qint64{128} * 1024;
const QByteArray kLookPassword = "pw";
const QByteArray kReaderName = "lookreader";

QByteArray lookName(int i) {
    return "look" + QByteArray::number(i).rightJustified(2, '0');
}

// Far from the other attacks' addresses: the server counts connections per address.
QByteArray lookAddress(int index) {
    return "127.0.1." + QByteArray::number(70 + index);
}

double millisSince(AbuseClient::Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(AbuseClient::Clock::now() - start).count();
}

QByteArray number(double value) {
    return value < 0 ? QByteArray("-") : QByteArray::number(value, 'f', value < 100 ? 1 : 0);
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool writeLookAccount(const QString& folder, const QByteArray& name, qsizetype part) {
    const QString account =
        QDir(folder).filePath(QStringLiteral("USERS/") + QString::fromLatin1(name));
    const std::pair<const char*, QByteArray> files[] = {
        {"PASSWORD.TXT", kLookPassword},
        {"EMAIL.TXT", name + "@example.invalid"},
        {"PANTS.TXT", QByteArray(part, 'p')},
        {"SHIRT.TXT", QByteArray(part, 's')},
        {"HEAD.TXT", QByteArray(part, 'h')},
        {"MESSENGER.TXT", "big looks"},
        {"STRIP.TXT", "0"},
    };
    if (!QDir().mkpath(account)) {
        return false;
    }
    return std::all_of(std::begin(files), std::end(files), [&](const auto& file) {
        return writeFile(account + u'/' + QLatin1String(file.first), file.second);
    });
}

} // namespace

void AbuseRun::bigLooks() {
    for (int i = 0; i < kEntrants; ++i) {
        if (!writeLookAccount(folder_.path(), lookName(i), kLookPart)) {
            check("the accounts with big looks are written", false, lookName(i));
            return;
        }
    }
    if (!writeLookAccount(folder_.path(), kReaderName, 1)) {
        check("the slow reader's account is written", false, kReaderName);
        return;
    }
    const auto make = [this](int i, int address) {
        auto made = std::make_unique<AbuseClient>(
            lookName(i), kLookPassword, QHostAddress(QString::fromLatin1(lookAddress(address))));
        made->connectTo(server_.port());
        return made;
    };
    // One attack: users with big looks, a reader at 128 KiB/s with a 64 KiB receive buffer, and
    // send(users) starting the attack on every tick. Fails on any cut, a server over 100 MiB, or
    // a bystander's STATUS over 50 ms.
    const auto attack = [&](const QByteArray& title,
                            std::vector<std::unique_ptr<AbuseClient>>& users,
                            const std::function<void(std::size_t tickCount)>& send,
                            milliseconds span, const std::function<bool()>& done) {
        heading(title);
        auto reader = std::make_unique<AbuseClient>(kReaderName, kLookPassword,
                                                    QHostAddress(QStringLiteral("127.0.0.1")));
        reader->connectTo(server_.port());
        runFor(
            seconds(10), [] {},
            [&] {
                return reader->isConnected() &&
                       std::all_of(users.begin(), users.end(),
                                   [](const auto& c) { return c->isConnected() || c->wasCut(); });
            });
        reader->login();
        runFor(
            seconds(10), [] {}, [&] { return reader->loggedIn(); });
        reader->setReceiveBuffer(64 * 1024);
        reader->limitReading(kSlowLine);
        const int cutBefore = server_.countLines(" was cut off, ");
        qint64 rssPeak = server_.residentKiB();
        std::size_t ticks = 0;
        const auto tick = [&] {
            send(ticks++);
            reader->tick();
            for (auto& user : users) {
                user->tick();
            }
            rssPeak = std::max(rssPeak, server_.residentKiB());
        };
        const Clock::time_point start = Clock::now();
        const Witness seen = watch(seconds(6), tick);
        runFor(span, tick, done);
        const double spanS = millisSince(start) / 1000;
        witnessFigures(seen);
        const int cut = server_.countLines(" was cut off, ") - cutBefore;
        const bool anyCut =
            reader->wasCut() ||
            std::any_of(users.begin(), users.end(), [](const auto& c) { return c->wasCut(); });
        figure("the attack ran for", spanS, "s", "", -2);
        figure("bytes a second to the 128 KiB/s reader",
               static_cast<double>(reader->bytesReceived()) / 1024 / spanS, "KiB/s", "< 128 KiB/s",
               -2);
        figure("receivers the server cut off", cut, "", "0", -2);
        figure("server RSS at the peak", static_cast<double>(rssPeak) / 1024, "MiB", "< 100 MiB",
               -2);
        check("nobody is cut off, the users nor the 128 KiB/s reader", !anyCut && cut == 0,
              QByteArray::number(cut) + " cut-off lines in the log");
        check("server RSS stays under 100 MiB", rssPeak < qint64{100} * 1024,
              number(static_cast<double>(rssPeak) / 1024) + " MiB at the peak");
        check("a bystander's STATUS is answered within 50 ms",
              seen.statusWorst >= 0 && seen.statusWorst < 50,
              "worst " + number(seen.statusWorst) + " ms");
        // Their leaves run, and their slots come free, before the next attack: what they
        // pipelined is still handled first. A stay's end is one line that begins with its name.
        std::vector<AbuseClient*> gone{reader.get()};
        for (const auto& user : users) {
            if (user->loggedIn()) {
                gone.push_back(user.get());
            }
        }
        std::vector<int> stays;
        for (AbuseClient* user : gone) {
            stays.push_back(server_.countLines(user->name() + " on slot "));
            user->close();
        }
        int looks = 0;
        const bool left = runFor(
            seconds(30), [] {},
            [&] {
                if (++looks % 20 != 0) {
                    return false; // the server's log is read whole: every 200 ms is enough
                }
                for (std::size_t i = 0; i < gone.size(); ++i) {
                    if (server_.countLines(gone[i]->name() + " on slot ") <= stays[i]) {
                        return false;
                    }
                }
                return true;
            });
        check("their slots come free once they have gone", left, left ? "freed" : "still held");
    };

    std::vector<std::unique_ptr<AbuseClient>> entrants;
    entrants.reserve(kEntrants);
    for (int i = 0; i < kEntrants; ++i) {
        entrants.push_back(make(i, i / 10));
    }
    bool sent = false;
    const auto allIn = [&] {
        return std::all_of(entrants.begin(), entrants.end(),
                           [](const auto& c) { return c->loggedIn() || c->wasCut(); });
    };
    attack(
        QByteArray::number(kEntrants) +
            " users whose looks make 32 KB USERS lines log in at once; a few of them, and a "
            "reader, read at 128 KiB/s",
        entrants,
        [&](std::size_t) {
            if (!sent) {
                for (std::size_t i = 0; i < entrants.size(); ++i) {
                    if (i % 11 == 0) {
                        entrants[i]->limitReading(kSlowLine);
                    }
                    entrants[i]->login();
                }
                sent = true;
            }
        },
        seconds(90), allIn);
    const auto in = std::count_if(entrants.begin(), entrants.end(),
                                  [](const auto& c) { return c->loggedIn(); });
    check("every one of them gets in", in == kEntrants,
          QByteArray::number(in) + " of " + QByteArray::number(kEntrants));
    entrants.clear();

    std::vector<std::unique_ptr<AbuseClient>> repeaters;
    repeaters.reserve(kRepeaters);
    for (int i = 0; i < kRepeaters; ++i) {
        repeaters.push_back(make(i, 0));
    }
    attack(QByteArray::number(kRepeaters) +
               " users whose looks make 32 KB USERS lines send LOGIN ten times a second each; a "
               "reader at 128 KiB/s",
           repeaters,
           [&](std::size_t tick) {
               if (tick % 10 == 0) {
                   for (auto& repeater : repeaters) {
                       repeater->login();
                   }
               }
           },
           seconds(14), {});
    repeaters.clear();
}

} // namespace zarvel::load
