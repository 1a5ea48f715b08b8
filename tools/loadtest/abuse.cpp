#include "abuse.h"
#include "tick_loop.h"

#include "abuse_page.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace zarvel::load {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// setUp waits for this name in the log, since the bot holds one of the 50 slots that the attacks
// count with.
const QByteArray kBotName = "Vexari";
const QByteArray kBotPassword = "plum";
// The accounts of the burst's senders and readers follow these.
constexpr int kAccounts = 8;
// Accounts by role.
constexpr int kListener = 1;
constexpr int kTalker = 2;
constexpr int kProber = 3;
// This account is logged in only while its LOGIN is timed, so that each measurement starts from
// outside.
constexpr int kRealUser = 4;
constexpr int kTarget = 5; // the account whose password the attackers guess
constexpr int kChatFlooder = 6;
constexpr int kSlowReader = 7;
// Short enough for the test command; the default is 30 s.
constexpr int kIdleSeconds = 10;
// In bytes a second; the burst's faster readers get ten times this.
constexpr qint64 kReaderSpeed = qint64{1024} * 1024;
// The floor page's header deadline for the run; the default is 10 s.
constexpr int kPageHeaderSeconds = 3;
constexpr int kPagePerAddress = 16;
// At 16 from one address the places take four addresses to fill. A fifth address is then refused
// because the page is full, not because of its own share.
constexpr int kPagePlaces = 64;
// The size of the whole payload, with "CHAT " and the line's number inside it and the length in
// front not counted.
constexpr int kBigChat = 32767;
// The burst: senders on four addresses, and readers with a small receive buffer at two speeds.
constexpr int kBurstSenders = 38;
// With 38 senders, the three witnesses and the bot this makes 49 of 50 slots, leaving one for the
// real user's LOGIN. Raising either count would shut that user out.
constexpr int kBurstReaders = 7;
constexpr int kBurstChats = 2;
constexpr int kFirstBurstAccount = kAccounts;
// Accounts 8 to 45 are the senders and 46 to 52 the readers.
constexpr int kAllAccounts = kAccounts + kBurstSenders + kBurstReaders;

double millisSince(AbuseClient::Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(AbuseClient::Clock::now() - start).count();
}

QByteArray number(double value) {
    return value < 0 ? QByteArray("-") : QByteArray::number(value, 'f', value < 100 ? 1 : 0);
}

// The loopback address an attacker's connections come from: the server limits connections
// per address, and the well-behaved clients use 127.0.0.1.
QByteArray attackerAddress(int index) {
    // The attacks keep to their own indexes: 1 and 2 for passwords, 3 and 4 for REGISTER, 5 for
    // big chats, 10 to 14 for squatters, 20 to 24 for short chats, 40 to 43 and 45 for the burst.
    // A new attack needs a fresh one, or it starts with a lockout or an account quota already used
    // up.
    return "127.0.1." + QByteArray::number(index);
}

// A lost, repeated or swapped line shows at the first place where number and index differ: 0, 2
// fails at index 1 and 0, 1, 1 at index 2. An empty sequence passes, so the burst compares the
// length as well.
bool inOrderFromZero(const std::vector<int>& sequence) {
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (sequence[i] != static_cast<int>(i)) {
            return false;
        }
    }
    return true;
}

} // namespace

AbuseRun::AbuseRun(QString server)
    : program_(std::move(server)) {}

void AbuseRun::heading(const QByteArray& text) {
    std::printf("\n%s\n", text.constData());
    std::fflush(stdout);
}

// The goal is only printed here; what can fail the run goes through check. A value without a unit
// is a count and prints as a whole number. In without, -2 leaves the calm column blank, while -1
// is a calm measurement that failed and prints as "-".
void AbuseRun::figure(const QByteArray& name, double value, const QByteArray& unit,
                      const QByteArray& goal, double without) {
    const QByteArray shown = unit.isEmpty() ? QByteArray::number(static_cast<long long>(value))
                                            : number(value) + ' ' + unit;
    const QByteArray calm = without == -2 ? QByteArray() : "no attack " + number(without);
    std::printf("  %-46s %12s   %-22s %s\n", name.constData(), shown.constData(),
                goal.isEmpty() ? "" : ("goal " + goal).constData(), calm.constData());
    std::fflush(stdout);
}

// Only a missing answer, marked by -1, fails the run. The goals in milliseconds are for the
// reader, so a slow machine does not turn them into failures.
void AbuseRun::witnessFigures(const Witness& seen) {
    figure("other clients' STATUS, median", seen.statusMedian, "ms", "< 5 ms", calm_.statusMedian);
    figure("other clients' STATUS, worst", seen.statusWorst, "ms", "< 50 ms", calm_.statusWorst);
    figure("a real user's LOGIN", seen.loginMs, "ms", "< 100 ms", calm_.loginMs);
    figure("a chat line back to its speaker", seen.echoMs, "ms", "", calm_.echoMs);
    figure("the same line at the last slot reached", seen.reachMs, "ms", "< 1000 ms",
           calm_.reachMs);
    check("the real user gets in", seen.loginMs >= 0, "LOGIN " + number(seen.loginMs) + " ms");
    check("the chat line reaches its speaker and the others", seen.echoMs >= 0 && seen.reachMs >= 0,
          "echo " + number(seen.echoMs) + " ms, last slot " + number(seen.reachMs) + " ms");
}

void AbuseRun::check(const QByteArray& name, bool ok, const QByteArray& detail) {
    const char* mark = ok ? "PASS" : "FAIL";
    std::printf("  %s  %s: %s\n", mark, name.constData(), detail.constData());
    std::fflush(stdout);
    failed_ += ok ? 0 : 1;
}

bool AbuseRun::runFor(milliseconds span, const std::function<void()>& tick,
                      const std::function<bool()>& done) {
    if (done && done()) {
        return true;
    }
    return runTicking(
        span,
        [&] {
            tick();
            for (AbuseClient* witness : {listener_.get(), talker_.get(), prober_.get()}) {
                if (witness != nullptr) {
                    witness->tick();
                }
            }
        },
        done);
}

// The connection has only been started on return, so callers wait for isConnected before they log
// in. The caller owns the client.
std::unique_ptr<AbuseClient> AbuseRun::client(int account, const QByteArray& from) {
    auto made = std::make_unique<AbuseClient>(WorldFolder::userName(account),
                                              WorldFolder::password(account),
                                              QHostAddress(QString::fromLatin1(from)));
    made->connectTo(server_.port());
    return made;
}

// Connections beyond the tenth move to the next address: 45 of them from base 20 use 20 to 24,
// with five on the last. They are not logged in, and some may have been cut when this returns,
// since the wait accepts either outcome and its result is dropped.
std::vector<std::unique_ptr<AbuseClient>> AbuseRun::attackers(int count, int account,
                                                              int addressBase) {
    std::vector<std::unique_ptr<AbuseClient>> made;
    made.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // At most ten from one address, as the server allows.
        made.push_back(client(account, attackerAddress(addressBase + i / 10)));
    }
    runFor(
        seconds(10), [] {},
        [&] {
            return std::all_of(made.begin(), made.end(),
                               [](const auto& c) { return c->isConnected() || c->wasCut(); });
        });
    return made;
}

bool AbuseRun::setUp() {
    // Port 0 lets the system pick a free port for the page; the wait for a non-zero pagePort below
    // learns which.
    const QByteArray page =
        "listen=127.0.0.1:0\nheader_timeout=" + QByteArray::number(kPageHeaderSeconds) + "\n";
    if (!folder_.create(kAllAccounts, kBotName, kBotPassword, page)) {
        std::fprintf(stderr, "abuse: cannot prepare the server's folder\n");
        return false;
    }
    // Loopback is exempt by default; here the limits apply to it, as to any remote address.
    QFile ini(QDir(folder_.path()).filePath(QStringLiteral("zarvel.ini")));
    // The limits are appended after create has written the file and before the server starts and
    // reads it.
    if (!ini.open(QIODevice::Append) || ini.write("[limits]\nexempt=\nidle_unauthenticated=" +
                                                  QByteArray::number(kIdleSeconds) + "\n") < 0) {
        return false;
    }
    ini.close();
    if (!server_.start(program_, folder_.path(), seconds(20))) {
        std::fprintf(stderr, "abuse: %s did not start listening\n", qPrintable(program_));
        return false;
    }
    // The bot has to be in before the witnesses connect, so that the slots the attacks reckon with
    // are really taken.
    runFor(
        seconds(10), [] {},
        [&] {
            return server_.countLines(kBotName + " Logged In") >= 1 && server_.pagePort() != 0;
        });
    // The listener connects before the other two are even started, which fixes the order in which
    // the server meets them. The figures for the last slot reached are read from this client.
    listener_ = client(kListener, "127.0.0.1");
    runFor(
        seconds(5), [] {}, [&] { return listener_->isConnected(); });
    talker_ = client(kTalker, "127.0.0.1");
    prober_ = client(kProber, "127.0.0.1");
    runFor(
        seconds(5), [] {}, [&] { return talker_->isConnected() && prober_->isConnected(); });
    for (AbuseClient* witness : {listener_.get(), talker_.get(), prober_.get()}) {
        witness->login();
    }
    // The result is kept until the two extra logins below are done, and it depends on the
    // witnesses alone.
    const bool in = runFor(
        seconds(20), [] {},
        [&] { return listener_->loggedIn() && talker_->loggedIn() && prober_->loggedIn(); });
    // The first LOGIN of an account turns its plain password record into a hash: the real
    // user and the attackers' target log in once before anything is measured.
    for (const int account : {kRealUser, kTarget}) {
        auto once = client(account, "127.0.0.1");
        runFor(
            seconds(5), [] {}, [&] { return once->isConnected(); });
        once->login();
        runFor(
            seconds(10), [] {}, [&] { return once->loggedIn(); });
    }
    return in;
}

// The clock starts before the connection is made, so the figure includes connecting and any wait
// for a slot. The result is -1 when the user is refused, cut off or not in within 15 s. The
// attack's tick goes on throughout.
double AbuseRun::realLogin(const std::function<void()>& tick) {
    const Clock::time_point start = Clock::now();
    auto user = client(kRealUser, "127.0.0.1");
    bool sent = false;
    runFor(seconds(15), tick, [&] {
        // The LOGIN goes out from the condition, the first place that sees the connection ready;
        // sent keeps it to one.
        if (!sent && user->isConnected()) {
            user->login();
            sent = true;
        }
        return user->loggedIn() || user->wasCut() || user->refusals() > 0;
    });
    const double taken =
        user->loggedIn()
            ? std::chrono::duration<double, std::milli>(*user->loggedInAt() - start).count()
            : -1;
    user->close();
    // The close gets time to go out, so that the slot can be free for the next LOGIN, and the
    // attack does not pause meanwhile.
    runFor(milliseconds(100), tick, [] { return false; });
    return taken;
}

// Works in three parts: a third of the span with probes only, then one LOGIN and one chat line
// with the probes still running, then another third. With 3 s this takes 2 s plus however long the
// LOGIN and the line need.
AbuseRun::Witness AbuseRun::watch(milliseconds span, const std::function<void()>& tick) {
    // A probe every 150 ms at most: a client that asks faster is over its packet budget, and
    // waits for it, which is what the attackers are to measure, not the witness.
    Clock::time_point nextProbe = Clock::now();
    const auto probing = [&] {
        tick();
        if (Clock::now() >= nextProbe) {
            prober_->probe();
            // Counted from now and not from the last due time, so a delayed tick does not bring
            // several probes at once.
            nextProbe = Clock::now() + milliseconds(150);
        }
    };
    // Drops the probes of earlier attacks, which would otherwise count in this median.
    prober_->clearProbes();
    runFor(span / 3, probing);
    Witness seen;
    seen.loginMs = realLogin(probing);
    // The counter makes the tag new for each call, and the closing x keeps t1x from being the
    // beginning of t12x.
    const QByteArray tag = "t" + QByteArray::number(++tags_) + "x";
    const Clock::time_point said = Clock::now();
    talker_->send("CHAT " + tag);
    runFor(seconds(20), probing, [&] {
        return talker_->chatArrived(tag).has_value() && listener_->chatArrived(tag).has_value();
    });
    // A line that did not arrive within the 20 s gives -1, which witnessFigures reports as a
    // failure.
    const auto since = [&](std::optional<Clock::time_point> at) {
        return at ? std::chrono::duration<double, std::milli>(*at - said).count() : -1.0;
    };
    seen.echoMs = since(talker_->chatArrived(tag));
    seen.reachMs = since(listener_->chatArrived(tag));
    runFor(span / 3, probing);
    std::vector<double> waits = prober_->probeMillis();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        // With an even number of probes this is the upper of the two middle ones: of four, the
        // third.
        seen.statusMedian = waits[waits.size() / 2];
        seen.statusWorst = waits.back();
    }
    return seen;
}

void AbuseRun::wrongPasswords(int connections) {
    heading("Wrong-password LOGINs pipelined on " + QByteArray::number(connections) +
            (connections == 1 ? " connection" : " connections from one address"));
    // The second run has its own address, since the first one's is locked out by then.
    const int address = connections == 1 ? 1 : 2;
    auto guessers = attackers(connections, kTarget, address);
    int guess = 0;
    const auto flood = [&] {
        for (auto& guesser : guessers) {
            QByteArray block;
            // Each tick only fills the queue up to about 4 KiB. The server's reading thus sets the
            // pace, and the client does not pile up memory when the server holds back.
            while (guesser->unsent() + block.size() < 4096 && block.size() < 4096) {
                const QByteArray payload = "LOGIN " + WorldFolder::userName(kTarget) + " wrong" +
                                           QByteArray::number(++guess);
                // A packet is its payload's length, a space and the payload: "REGISTER nm1" goes
                // out as "12 REGISTER nm1". sendRaw takes such framed bytes, while send is given
                // the bare payload.
                block += QByteArray::number(payload.size()) + ' ' + payload;
            }
            guesser->sendRaw(block);
        }
    };
    const Clock::time_point start = Clock::now();
    const Witness seen = watch(seconds(3), flood);
    int refused = 0;
    for (const auto& guesser : guessers) {
        refused += guesser->refusals();
    }
    witnessFigures(seen);
    figure("LOGINs refused a second, checked or locked out", refused / (millisSince(start) / 1000),
           "/s", "locked out after 10", -2);
    // The guessers go first, so that the login below is the only one under way from this address.
    guessers.clear();

    // The right password, from the attacker's address, once it has failed more than ten times.
    const bool lockoutLogged =
        server_.countLines("Too many failed logins from " + attackerAddress(address)) > 0;
    auto late = client(kTarget, attackerAddress(address));
    runFor(
        seconds(5), [] {}, [&] { return late->isConnected(); });
    late->login();
    runFor(
        seconds(10), [] {}, [&] { return late->loggedIn() || late->refusals() > 0; });
    // An explicit refusal is required besides not being let in; a connection that just gets no
    // answer within 10 s does not pass for a lockout.
    check("the attacker, locked out, is refused even with the right password",
          lockoutLogged && !late->loggedIn() && late->refusals() > 0,
          QByteArray(lockoutLogged ? "lockout logged" : "no lockout line") +
              (late->loggedIn() ? ", let in" : ", refused"));
}

// Counts account folders on the disk, so accounts whose answer did not reach the client are
// included. The prefix must not begin the name of any account made elsewhere.
int AbuseRun::accountsNamed(const QByteArray& prefix) const {
    const QDir users(QDir(folder_.path()).filePath(QStringLiteral("USERS")));
    return static_cast<int>(
        users.entryList({QString::fromLatin1(prefix) + u'*'}, QDir::Dirs | QDir::NoDotAndDotDot)
            .size());
}

void AbuseRun::registerFlood() {
    heading("REGISTER flood from 4 connections of one address");
    auto flooders = attackers(4, kTarget, 3);
    // Work begun just before the flood: a REGISTER and a chat line.
    const QByteArray early = "early" + QByteArray::number(++tags_);
    // The existence of this file is taken as the sign that the REGISTER went through.
    const QString earlyFile = QDir(folder_.path())
                                  .filePath(QStringLiteral("USERS/") + QString::fromLatin1(early) +
                                            QStringLiteral("/STRIP.TXT"));
    const QByteArray tag = "t" + QByteArray::number(++tags_) + "x";
    const Clock::time_point before = Clock::now();
    talker_->send("REGISTER " + early + " secret e@example.invalid 1,2,3 a b c d e hi");
    // The line travels behind the REGISTER on the same connection, so its time includes whatever
    // that REGISTER holds up.
    talker_->send("CHAT " + tag);
    int made = 0;
    const auto flood = [&] {
        for (std::size_t i = 0; i < flooders.size(); ++i) {
            QByteArray block;
            while (flooders[i]->unsent() + block.size() < 4096 && block.size() < 4096) {
                const QByteArray payload = "REGISTER fl" + QByteArray::number(++made) +
                                           " secret f@example.invalid 1,2,3 a b c d e hi";
                block += QByteArray::number(payload.size()) + ' ' + payload;
            }
            flooders[i]->sendRaw(block);
        }
    };
    double earlyMs = -1;
    double reachMs = -1;
    runFor(seconds(20), flood, [&] {
        // The file is polled, so this time is good to about 10 ms; the chat line's time comes from
        // the moment the listener recorded.
        if (earlyMs < 0 && QFile::exists(earlyFile)) {
            earlyMs = millisSince(before);
        }
        if (reachMs < 0 && listener_->chatArrived(tag)) {
            reachMs =
                std::chrono::duration<double, std::milli>(*listener_->chatArrived(tag) - before)
                    .count();
        }
        return earlyMs >= 0 && reachMs >= 0;
    });
    const Witness seen = watch(seconds(3), flood);
    figure("a REGISTER sent just before the flood", earlyMs, "ms", "< 1000 ms", -2);
    figure("a chat line sent just before, at the last slot", reachMs, "ms", "< 1000 ms",
           calm_.reachMs);
    witnessFigures(seen);
    // The flood is ended before its accounts are counted.
    flooders.clear();
    const int created = accountsNamed("fl");
    figure("accounts the flood created", created, "", "<= 20 an hour", -2);
    check("the REGISTER sent before the flood creates its account", earlyMs >= 0,
          number(earlyMs) + " ms");
    check("at most 20 accounts an hour from one address", created <= 20,
          QByteArray::number(created) + " created");
}

// Runs from an address that has registered nothing yet, with its own name prefix, so neither the
// quota nor the count mixes with the flood before it.
void AbuseRun::nameOnlyRegisters() {
    heading("REGISTER with only a name, as fast as possible");
    auto flooders = attackers(1, kTarget, 4);
    int made = 0;
    const Witness seen = watch(seconds(3), [&] {
        QByteArray block;
        while (flooders[0]->unsent() + block.size() < 4096 && block.size() < 4096) {
            const QByteArray payload = "REGISTER nm" + QByteArray::number(++made);
            block += QByteArray::number(payload.size()) + ' ' + payload;
        }
        flooders[0]->sendRaw(block);
    });
    flooders.clear();
    witnessFigures(seen);
    const int created = accountsNamed("nm");
    figure("accounts created", created, "", "<= 20 an hour", -2);
    check("at most 20 name-only accounts an hour from one address", created <= 20,
          QByteArray::number(created) + " created");
}

void AbuseRun::bigChats() {
    heading("32 KiB CHATs as fast as the server takes them, one reader at 1 MiB/s");
    const qint64 rssBefore = server_.residentKiB();
    auto reader = client(kSlowReader, "127.0.0.1");
    auto flooder = client(kChatFlooder, attackerAddress(5));
    runFor(
        seconds(5), [] {}, [&] { return reader->isConnected() && flooder->isConnected(); });
    reader->login();
    flooder->login();
    runFor(
        seconds(10), [] {}, [&] { return reader->loggedIn() && flooder->loggedIn(); });
    // The limit starts after the LOGIN, so only the flood is read slowly.
    reader->limitReading(kReaderSpeed);
    int sent = 0;
    qint64 rssPeak = 0;
    const Clock::time_point start = Clock::now();
    const qint64 readBefore = reader->bytesReceived();
    runFor(seconds(8), [&] {
        // Keeps about four chats queued. Without the test for a connection, a flooder that was cut
        // off could keep this loop going for good.
        while (flooder->unsent() < qint64{128} * 1024 && flooder->isConnected()) {
            QByteArray payload = "CHAT f" + QByteArray::number(sent++) + ':';
            // Pads to exactly 32767 bytes: "CHAT f7:" has 8, so 32759 follow. The number after the
            // f is what floodSequence is compared by later.
            payload.append(kBigChat - payload.size(), 'x');
            flooder->send(payload);
        }
        // runFor serves only the witnesses, so this reader's limited reading has to be driven from
        // here.
        reader->tick();
        rssPeak = std::max(rssPeak, server_.residentKiB());
    });
    const double spanS = millisSince(start) / 1000;
    // Taken before the flooder closes, so that the rate covers the measured span and not the three
    // seconds of draining after it.
    const std::vector<int> atReader = reader->floodSequence(flooder->name());
    const double chatsPerS = static_cast<double>(atReader.size()) / spanS;
    const double kibPerS = static_cast<double>(reader->bytesReceived() - readBefore) / 1024 / spanS;
    flooder->close();
    runFor(seconds(3), [&] { reader->tick(); });
    const qint64 rssAfter = server_.residentKiB();
    figure("32 KiB chats reaching every receiver", chatsPerS, "/s", "", -2);
    figure("bytes a second to the 1 MiB/s reader", kibPerS, "KiB/s", "< 1024 KiB/s", -2);
    figure("server RSS at the peak", static_cast<double>(rssPeak) / 1024, "MiB", "< 100 MiB",
           static_cast<double>(rssBefore) / 1024);
    figure("server RSS after the flooder left", static_cast<double>(rssAfter) / 1024, "MiB",
           "< 100 MiB", static_cast<double>(rssBefore) / 1024);
    // Read later than the slow reader's list, after the drain, so the listener is expected to hold
    // at least as many lines.
    const std::vector<int> atListener = listener_->floodSequence(flooder->name());
    check("the reader at 1 MiB/s stays connected", reader->isConnected() && !reader->wasCut(),
          reader->isConnected() ? "connected" : "cut off");
    // Only lines that arrived are judged. Those still queued when the flooder left are no loss,
    // which is why sent appears in the text but not in the condition.
    check("every 32 KiB line reaches both readers once, in order",
          inOrderFromZero(atReader) && inOrderFromZero(atListener) &&
              atListener.size() >= atReader.size(),
          QByteArray::number(sent) + " written, " + QByteArray::number(atListener.size()) +
              " at full speed, " + QByteArray::number(atReader.size()) + " at 1 MiB/s");
}

void AbuseRun::burst() {
    heading("A burst: " + QByteArray::number(kBurstSenders) + " users on 4 addresses send " +
            QByteArray::number(kBurstChats) + " chats of 32 KiB each; " +
            QByteArray::number(kBurstReaders) +
            " readers with a 64 KiB receive buffer at 10 and 1 MiB/s");
    std::vector<std::unique_ptr<AbuseClient>> senders;
    std::vector<std::unique_ptr<AbuseClient>> readers;
    senders.reserve(kBurstSenders);
    readers.reserve(kBurstReaders);
    for (int i = 0; i < kBurstSenders; ++i) {
        // The 38 senders fall on indexes 40 to 43, ten on each but the last, which has eight. The
        // readers keep to 45, so no address exceeds ten.
        senders.push_back(client(kFirstBurstAccount + i, attackerAddress(40 + i / 10)));
    }
    for (int i = 0; i < kBurstReaders; ++i) {
        readers.push_back(client(kFirstBurstAccount + kBurstSenders + i, attackerAddress(45)));
    }
    const auto everyone = [&](const std::function<bool(const AbuseClient&)>& holds) {
        return std::all_of(senders.begin(), senders.end(),
                           [&](const auto& c) { return holds(*c); }) &&
               std::all_of(readers.begin(), readers.end(),
                           [&](const auto& c) { return holds(*c); });
    };
    runFor(
        seconds(10), [] {},
        [&] { return everyone([](const AbuseClient& c) { return c.isConnected(); }); });
    for (auto* group : {&senders, &readers}) {
        for (auto& member : *group) {
            member->login();
        }
    }
    runFor(
        seconds(30), [] {},
        [&] { return everyone([](const AbuseClient& c) { return c.loggedIn(); }); });
    for (std::size_t i = 0; i < readers.size(); ++i) {
        readers[i]->setReceiveBuffer(64 * 1024);
        // Readers 0, 2, 4 and 6 take 10 MiB/s, and 1, 3 and 5 take 1 MiB/s, so fast and slow ones
        // are served side by side.
        readers[i]->limitReading((i % 2 == 0 ? 10 : 1) * kReaderSpeed);
    }
    const auto readAll = [&] {
        for (auto& reader : readers) {
            reader->tick();
        }
    };
    // Counts lines only; their order is checked at the end.
    const auto complete = [&](const AbuseClient& reader) {
        for (const auto& sender : senders) {
            if (reader.floodSequence(sender->name()).size() < std::size_t{kBurstChats}) {
                return false;
            }
        }
        return true;
    };
    // The log covers the whole run, so cut-offs from earlier attacks are subtracted below.
    const int cutBefore = server_.countLines(" was cut off, ");
    const Clock::time_point start = Clock::now();
    // The outer loop is over lines, so everyone's first chat is queued before anyone's second.
    // Together the 76 chats come to about 2.4 MiB for each receiver, or well over two seconds of
    // reading at 1 MiB/s.
    for (int line = 0; line < kBurstChats; ++line) {
        for (auto& sender : senders) {
            QByteArray payload = "CHAT f" + QByteArray::number(line) + ':';
            payload.append(kBigChat - payload.size(), 'x');
            sender->send(payload);
        }
    }
    const Witness seen = watch(seconds(6), readAll);
    // A reader that was cut off counts as finished, or one loss would hold the run here for the
    // full 120 s; the check on cut-offs reports it.
    runFor(seconds(120), readAll, [&] {
        return std::all_of(readers.begin(), readers.end(), [&](const auto& reader) {
            return complete(*reader) || reader->wasCut();
        });
    });
    const double spanS = millisSince(start) / 1000;
    witnessFigures(seen);
    // The time includes watch above, which alone takes at least four seconds, so a smaller figure
    // cannot appear here.
    figure("until every reader had every line", spanS, "s", "", -2);
    const int cut = server_.countLines(" was cut off, ") - cutBefore;
    figure("receivers the server cut off", cut, "", "0", -2);
    const bool nobodyCut = everyone([](const AbuseClient& c) { return !c.wasCut(); });
    check("nobody is cut off, senders nor readers", nobodyCut && cut == 0,
          QByteArray::number(cut) + " cut-off lines in the log");
    // Both tests are needed for each pair of reader and sender: the order alone would accept a
    // missing last line, or none at all.
    bool inOrder = true;
    for (AbuseClient* reader : {listener_.get()}) {
        for (const auto& sender : senders) {
            inOrder = inOrder && inOrderFromZero(reader->floodSequence(sender->name())) &&
                      reader->floodSequence(sender->name()).size() == std::size_t{kBurstChats};
        }
    }
    for (const auto& reader : readers) {
        for (const auto& sender : senders) {
            inOrder = inOrder && inOrderFromZero(reader->floodSequence(sender->name())) &&
                      reader->floodSequence(sender->name()).size() == std::size_t{kBurstChats};
        }
    }
    check("every line reaches every reader, each sender's in its order", inOrder,
          QByteArray::number(kBurstSenders * kBurstChats) + " lines to " +
              QByteArray::number(kBurstReaders + 1) + " readers");
    senders.clear();
    readers.clear();
    // Their leaves run and their slots come free before the next attack.
    runFor(seconds(1), [] {});
}

void AbuseRun::chatFromEverySlot() {
    // One slot stays free for the real user's LOGIN.
    heading("Short CHATs pipelined from every free slot but one (45 connections)");
    // Of 50 slots the bot and the three witnesses hold four, and one is left open. These
    // connections do not log in, so their chats come from strangers to the world.
    auto flooders = attackers(50 - 5, kTarget, 20);
    const auto flood = [&] {
        for (auto& flooder : flooders) {
            QByteArray block;
            while (flooder->unsent() + block.size() < 1024 && block.size() < 1024) {
                // Eight bytes a packet, so an empty queue is refilled with 128 of them.
                block += "6 CHAT x";
            }
            flooder->sendRaw(block);
        }
    };
    const Witness seen = watch(seconds(3), flood);
    witnessFigures(seen);
    flooders.clear();
    // Their leaves run and their slots come free before the next attack.
    runFor(seconds(1), [] {});
}

// Uses an address of its own, so the places held by the slow clients' addresses do not count
// against it. The request asks for the connection to be closed, which makes the close the sign
// that the answer is complete; no close within 5 s leaves whatever came to be judged.
bool AbuseRun::pageAnswers() {
    PageClient client(QHostAddress(QStringLiteral("127.0.2.200")), server_.pagePort());
    bool sent = false;
    runFor(
        seconds(5), [] {},
        [&] {
            if (!sent && client.isConnected()) {
                client.send(
                    "GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                sent = true;
            }
            return client.wasClosed();
        });
    return client.received().startsWith("HTTP/1.1 200 OK\r\n");
}

void AbuseRun::slowPageClients() {
    heading("Floor page: " + QByteArray::number(kPagePlaces) +
            " connections sending a header byte a second, an endless header, 200 live pages "
            "opened and closed");
    const qint64 rssBefore = server_.residentKiB();
    std::vector<std::unique_ptr<PageClient>> slow;
    for (int i = 0; i < kPagePlaces; ++i) {
        const QByteArray from = "127.0.2." + QByteArray::number(1 + i / kPagePerAddress);
        slow.push_back(std::make_unique<PageClient>(QHostAddress(QString::fromLatin1(from)),
                                                    server_.pagePort()));
    }
    runFor(
        seconds(5), [] {},
        [&] {
            return std::all_of(slow.begin(), slow.end(),
                               [](const auto& c) { return c->isConnected() || c->wasClosed(); });
        });
    for (auto& client : slow) {
        client->send("GET / HTTP/1.1\r\n");
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point nextDrip = start;
    const auto drip = [&] {
        if (Clock::now() >= nextDrip) {
            for (auto& client : slow) {
                client->send("X");
            }
            nextDrip += seconds(1);
        }
    };
    // The world's own clients are not touched by what holds the page.
    const Witness seen = watch(seconds(2), drip);
    witnessFigures(seen);
    const auto held = [&] {
        return std::count_if(slow.begin(), slow.end(),
                             [](const auto& c) { return c->isConnected(); });
    };
    figure("page connections held by the slow clients, at first", static_cast<double>(held()), "",
           "", -2);
    // Meanwhile the page is full but for the places kept for /play, and says so once for each
    // address.
    PageClient overFull(QHostAddress(QStringLiteral("127.0.2.5")), server_.pagePort());
    bool overFullAsked = false;
    runFor(seconds(5), drip, [&] {
        if (!overFullAsked && overFull.isConnected()) {
            overFull.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            overFullAsked = true;
        }
        return overFull.wasClosed();
    });
    const bool fullLogged =
        server_.countLines("Refused page connection from 127.0.2.5: page full") == 1;
    check("a 65th page connection is refused, with a log line", overFull.wasClosed() && fullLogged,
          QByteArray(overFull.wasClosed() ? "refused" : "let in") +
              (fullLogged ? ", logged" : ", not logged"));
    runFor(seconds(kPageHeaderSeconds + 10), drip, [&] { return held() == 0; });
    const double closedAfter = millisSince(start) / 1000;
    figure("the last slow client closed after", closedAfter, "s",
           "the header deadline, " + QByteArray::number(kPageHeaderSeconds) + " s", -2);
    check("the slow page clients are closed by the header deadline", held() == 0,
          QByteArray::number(held()) + " still open");
    slow.clear();
    check("a GET is answered once they are gone", pageAnswers(), "GET /state.json");

    // One header line that never ends, as fast as the server takes it.
    PageClient endless(QHostAddress(QStringLiteral("127.0.2.100")), server_.pagePort());
    const QByteArray filler(qsizetype{64} * 1024, 'a');
    qint64 sent = 0;
    qint64 rssPeak = 0;
    bool begun = false;
    runFor(
        seconds(20), [] {},
        [&] {
            if (endless.isConnected() && !begun) {
                endless.send("GET / HTTP/1.1\r\nX-Endless: ");
                begun = true;
            }
            while (begun && endless.isConnected() && endless.unsent() < 4 * filler.size() &&
                   sent < qint64{400} * 1024 * 1024) {
                endless.send(filler);
                sent += filler.size();
            }
            rssPeak = std::max(rssPeak, server_.residentKiB());
            return endless.wasClosed();
        });
    figure("server RSS at the peak of an endless header", static_cast<double>(rssPeak) / 1024,
           "MiB", "< 100 MiB", static_cast<double>(rssBefore) / 1024);
    check("an endless header is answered 431 and closed",
          endless.wasClosed() && endless.received().startsWith("HTTP/1.1 431 "),
          QByteArray::number(sent / 1024) + " KiB sent, answer " +
              endless.received().left(12).trimmed());
    check("server RSS stays under 100 MiB", rssPeak < qint64{100} * 1024,
          number(static_cast<double>(rssPeak) / 1024) + " MiB");

    // Live pages, opened and closed one after another: each gives its place back. A page that
    // finds the places still taken tries again a little later, twice at most: the page's thread
    // may not yet have seen the close before it, or the slow clients' ends, on a busy machine;
    // a place that is never given back makes every later round fail all the same.
    const auto openLive = [this] {
        PageClient live(QHostAddress(QStringLiteral("127.0.2.101")), server_.pagePort());
        bool asked = false;
        runFor(
            seconds(5), [] {},
            [&] {
                if (!asked && live.isConnected()) {
                    live.send(
                        "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
                    asked = true;
                }
                return live.received().contains("\r\n\r\n") || live.wasClosed();
            });
        const bool upgraded = live.received().startsWith("HTTP/1.1 101 ");
        live.close();
        return upgraded;
    };
    int opened = 0;
    for (int round = 0; round < 200; ++round) {
        bool upgraded = openLive();
        for (int again = 0; again < 2 && !upgraded; ++again) {
            runFor(milliseconds(200), [] {});
            upgraded = openLive();
        }
        opened += upgraded ? 1 : 0;
    }
    runFor(milliseconds(200), [] {});
    check("200 live pages opened and closed, then a GET answered", opened == 200 && pageAnswers(),
          QByteArray::number(opened) + " of 200 opened");
}

// Shows that silent connections can fill the server only for a while: a newcomer is refused at
// first, and gets a slot once the squatters have been idle for the configured time.
void AbuseRun::squatters() {
    heading("Every free slot held by connections that never log in: idle, or half a packet");
    const int free = 50 - 4; // the bot and the three well-behaved clients hold the others
    std::vector<std::unique_ptr<AbuseClient>> squat = attackers(free, kTarget, 10);
    for (std::size_t i = 0; i < squat.size(); i += 2) {
        // Every second squatter announces 32767 bytes and sends five, so the server is left
        // waiting inside a packet; the others send nothing.
        squat[i]->sendRaw("32767 CHAT ");
    }
    const int held = static_cast<int>(
        std::count_if(squat.begin(), squat.end(), [](const auto& c) { return c->isConnected(); }));
    figure("slots held", held, "", "", -2);
    // At once the room is full: a newcomer is refused, and the operator sees it.
    const double early = realLogin([] {});
    // The log line decides this check; how the early LOGIN went only words the detail.
    const bool logged = server_.countLines("Refused connection from 127.0.0.1: server full") > 0;
    check("a refusal is logged", logged, early < 0 ? "newcomer refused" : "newcomer let in");
    // Lets the squatters pass the idle limit before the LOGIN inside watch asks for a slot.
    runFor(seconds(kIdleSeconds), [] {});
    const Witness seen = watch(seconds(2), [] {});
    figure("a real user gets in, squatters idle " + QByteArray::number(kIdleSeconds) + " s",
           seen.loginMs, "ms", "< 1000 ms", calm_.loginMs);
    witnessFigures(seen);
    const int evicted = static_cast<int>(
        std::count_if(squat.begin(), squat.end(), [](const auto& c) { return c->wasCut(); }));
    // The client's view and the log both have to show it, and one closed squatter is enough, as
    // one newcomer needs one slot.
    check("the newcomer's slot comes from a squatter, with a log line",
          evicted >= 1 && server_.countLines("Closed idle connection from") >= 1,
          QByteArray::number(evicted) + " squatters closed");
}

int AbuseRun::run() {
    std::printf("Abuse benchmark: each figure under attack, its goal, and the same figure with "
                "no attack\n");
    std::fflush(stdout);
    if (!setUp()) {
        check("the server starts and the well-behaved clients log in", false, "set-up failed");
        return -1;
    }
    heading("No attack");
    calm_ = watch(seconds(3), [] {});
    figure("STATUS, median", calm_.statusMedian, "ms", "", -2);
    figure("STATUS, worst", calm_.statusWorst, "ms", "", -2);
    figure("a real user's LOGIN", calm_.loginMs, "ms", "", -2);
    figure("a chat line back to its speaker", calm_.echoMs, "ms", "", -2);
    figure("the same line at the last slot reached", calm_.reachMs, "ms", "", -2);

    wrongPasswords(1);
    wrongPasswords(4);
    registerFlood();
    nameOnlyRegisters();
    bigChats();
    slowPageClients();
    chatFromEverySlot();
    burst();
    bigLooks();
    squatters();
    const int pageFailed = pageAbuse(program_);
    failed_ += pageFailed < 0 ? 1 : pageFailed;
    wssNonReader();

    heading("The server");
    const bool running = server_.isRunning();
    const int status = server_.stop(seconds(10));
    check("the server runs throughout and stops cleanly", running && status == 0,
          QByteArray(running ? "running" : "NOT running") + " at the end, exit status " +
              QByteArray::number(status));
    std::printf("abuse: %d failed\n", failed_);
    std::fflush(stdout);
    return failed_;
}

} // namespace zarvel::load
