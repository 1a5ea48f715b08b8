#include "frame_reader.h"
#include "loopback_client.h"
#include "password_work.h"
#include "server_core.h"
#include "test_files.h"
#include "test_settings.h"
#include "virtual_time.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

namespace zarvel {
namespace {

using testing::pumpUntil;
using testing::VirtualTime;

// A client on a plain socket from a loopback address of its own, with the receive buffer the
// test gives it, that reads only as much as the test lets it: a reader on a slow line. Of what
// it receives it keeps, for every chat line, who said it and the number the line began with.
class RationedClient {
public:
    RationedClient(const char* localAddress, int receiveBuffer)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localAddress, &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    }
    ~RationedClient() { ::close(fd_); }
    RationedClient(const RationedClient&) = delete;
    RationedClient& operator=(const RationedClient&) = delete;

    bool connectTo(quint16 port) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        const bool connected =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return connected;
    }

    void send(const QByteArray& payload) {
        sendRaw(QByteArray::number(payload.size()) + ' ' + payload);
    }
    void sendRaw(const QByteArray& bytes) {
        out_ += bytes;
        flush();
    }

    // Hands the kernel what it takes of the packets not yet sent.
    void flush() {
        while (!out_.isEmpty()) {
            const ssize_t sent =
                ::send(fd_, out_.constData(), static_cast<std::size_t>(out_.size()),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            out_.remove(0, sent);
        }
    }

    // Reads at most allowance bytes of what has arrived.
    void read(qint64 allowance) {
        char buffer[16384];
        while (allowance > 0 && !closed_) {
            const ssize_t got =
                ::recv(fd_, buffer, std::min<std::size_t>(sizeof buffer, allowance), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (got <= 0) {
                closed_ = true;
                return;
            }
            allowance -= got;
            bytesRead_ += got;
            for (const QByteArray& payload : frames_.feed(QByteArrayView(buffer, got))) {
                keep(payload);
            }
        }
    }

    bool closed() const { return closed_; }
    int statusAnswers() const { return statusAnswers_; }
    qint64 bytesRead() const { return bytesRead_; }
    // How many USERS lines of each user name arrived.
    const std::map<QByteArray, int>& usersLines() const { return users_; }
    int usersLinesOf(const QByteArray& name) const {
        const auto found = users_.find(name);
        return found == users_.end() ? 0 : found->second;
    }
    // For each sender, the numbers of its chat lines in the order they arrived.
    const std::map<QByteArray, std::vector<int>>& chats() const { return chats_; }
    std::size_t chatLines() const {
        std::size_t lines = 0;
        for (const auto& [sender, numbers] : chats_) {
            lines += numbers.size();
        }
        return lines;
    }

private:
    void keep(const QByteArray& payload) {
        static const QByteArray chat = "CHAT \r";
        static const QByteArray users = "USERS \r";
        statusAnswers_ += payload == "STATUSOK" ? 1 : 0;
        if (payload.startsWith(users)) {
            ++users_[payload.mid(users.size(), payload.indexOf(" \n") - users.size())];
        }
        if (!payload.startsWith(chat)) {
            return;
        }
        const qsizetype nameEnd = payload.indexOf(' ', chat.size());
        const QByteArray text = payload.mid(nameEnd + 1).trimmed();
        chats_[payload.mid(chat.size(), nameEnd - chat.size())].push_back(
            text.left(text.indexOf(' ')).toInt());
    }

    int fd_;
    QByteArray out_;
    FrameReader frames_;
    bool closed_ = false;
    int statusAnswers_ = 0;
    qint64 bytesRead_ = 0;
    std::map<QByteArray, std::vector<int>> chats_;
    std::map<QByteArray, int> users_;
};

// One legal burst from a full world: 38 users on 4 addresses send two chats of 32 KiB each, as
// their own pacing allows, while 12 readers with a 64 KiB receive buffer read at 10 MiB/s and
// 1 MiB/s. The world's budget spreads the burst out, so that nobody falls a megabyte behind:
// nobody is cut, and every reader gets every line, each sender's in its order.
TEST(WorldBudget, ABurstOfBigChatsFromAFullWorldCutsNoReader) {
    constexpr int kSenders = 38;
    constexpr int kLinesEach = 2;
    constexpr qint64 kStepMs = 20;
    VirtualTime clock;
    QTemporaryDir folder;
    Settings settings = testing::quietServerSettings(folder.path());
    settings.limits.exempt = AddressList(); // the per-address limit holds for loopback too
    ServerCore core(settings);
    core.startServer();
    const quint16 port = core.connections().listenerPort();

    struct Member {
        std::unique_ptr<RationedClient> client;
        qint64 bytesPerSecond; // 0: reads whatever arrives
    };
    std::vector<Member> members;
    for (int i = 0; i < kSlotCount; ++i) {
        const bool sender = i < kSenders;
        const QByteArray address = sender ? "127.0.2." + QByteArray::number(i / 10 + 1)
                                          : "127.0.3." + QByteArray::number(i % 2 + 1);
        const qint64 rate = sender ? 0 : (i % 2 == 0 ? 10 : 1) * qint64{1024} * 1024;
        members.push_back({std::make_unique<RationedClient>(address.constData(), 64 * 1024), rate});
        ASSERT_TRUE(members.back().client->connectTo(port));
        const auto slot = static_cast<Slot>(kLastSlot - i);
        ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(slot); }));
        if (sender) {
            core.slots()[slot].userName = "s" + QByteArray::number(i).rightJustified(2, '0');
        }
    }
    for (int line = 1; line <= kLinesEach; ++line) {
        for (int i = 0; i < kSenders; ++i) {
            QByteArray payload = "CHAT " + QByteArray::number(line) + ' ';
            payload += QByteArray(32767 - payload.size(), 'x');
            members[static_cast<std::size_t>(i)].client->send(payload);
        }
    }

    // Time moves a step a round, the server's wake timer with it; the readers read what a step
    // of their speed lets them.
    const auto done = [&] {
        for (const Member& member : members) {
            if (member.client->chatLines() < std::size_t{kSenders} * kLinesEach ||
                member.client->closed()) {
                return false;
            }
        }
        return true;
    };
    int rounds = 0;
    for (; rounds < 10'000 && !done(); ++rounds) {
        clock.advance(std::chrono::milliseconds(kStepMs));
        for (Member& member : members) {
            member.client->flush();
            member.client->read(member.bytesPerSecond == 0
                                    ? qint64{1} << 30
                                    : member.bytesPerSecond * kStepMs / 1000);
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const RationedClient& client = *members[i].client;
        EXPECT_FALSE(client.closed());
        EXPECT_EQ(client.chats().size(), std::size_t{kSenders});
        for (const auto& [sender, numbers] : client.chats()) {
            EXPECT_EQ(numbers, (std::vector<int>{1, 2})) << sender.toStdString();
        }
    }
    for (const LineLog::Line& line : core.operatorLog().lines()) {
        EXPECT_FALSE(line.text.contains(" was cut off, ")) << line.text.toStdString();
    }
    // Spread out, not at once: 2.4 MiB at 64 KiB a second after a burst of 256 KiB.
    EXPECT_GE(rounds * kStepMs, 30'000);
}

// Big chats whose bytes arrive in two pieces each, from more senders than the world's burst
// covers: what each could cost is held back as it starts, so the world is never spent twice
// over, and a STATUS from someone else is answered within milliseconds of the clock.
TEST(WorldBudget, BigChatsArrivingInPiecesDoNotHoldUpSmallPackets) {
    constexpr int kSenders = 16; // twice the chats of 32 KiB that the burst of 256 KiB covers
    VirtualTime clock;
    QTemporaryDir folder;
    ServerCore core(testing::quietServerSettings(folder.path()));
    core.startServer();
    const quint16 port = core.connections().listenerPort();
    std::vector<std::unique_ptr<RationedClient>> clients;
    for (int i = 0; i <= kSenders; ++i) {
        clients.push_back(std::make_unique<RationedClient>("127.0.4.1", 0));
        ASSERT_TRUE(clients.back()->connectTo(port));
        const auto slot = static_cast<Slot>(kLastSlot - i);
        ASSERT_TRUE(pumpUntil([&] { return core.connections().isConnected(slot); }));
    }
    QByteArray packet = "32767 CHAT 1 ";
    packet += QByteArray(32767 + 6 - packet.size(), 'x');
    const qsizetype half = packet.size() / 2;
    const auto serve = [&] {
        for (int round = 0; round < 200; ++round) {
            QCoreApplication::processEvents();
            for (auto& client : clients) {
                client->flush();
                client->read(qint64{1} << 30);
            }
        }
    };
    for (int i = 0; i < kSenders; ++i) {
        clients[static_cast<std::size_t>(i)]->sendRaw(packet.left(half));
    }
    serve();
    for (int i = 0; i < kSenders; ++i) {
        clients[static_cast<std::size_t>(i)]->sendRaw(packet.mid(half));
    }
    serve();
    RationedClient& prober = *clients.back();
    prober.send("STATUS");
    qint64 waited = 0;
    for (; waited < 10'000 && prober.statusAnswers() == 0; ++waited) {
        clock.advance(std::chrono::milliseconds(1));
        prober.read(qint64{1} << 30);
    }
    EXPECT_EQ(prober.statusAnswers(), 1);
    EXPECT_LE(waited, 10) << "milliseconds of the clock before the STATUS was answered";
}

} // namespace
} // namespace zarvel

namespace zarvel {
namespace {

// Password work finished on a later turn of the event loop, as the server's workers finish it:
// never within the packet that asked for it.
class LaterPasswordWork : public PasswordWork {
public:
    void run(std::function<void()> work, std::function<void()> finish) override {
        QTimer::singleShot(0, QCoreApplication::instance(),
                           [work = std::move(work), finish = std::move(finish)] {
                               work();
                               finish();
                           });
    }
};

// Users whose looks fill a USERS line of about 32 KB (REGISTER accepts them so), and readers on
// slow lines, on a clock of the test's own: a round moves it 20 ms, the server's wake timer with
// it, and lets every client send what waits and read what its speed allows. A prober reading
// at full speed asks STATUS every 200 ms and notes the longest wait for the answer.
class RoomEntries : public ::testing::Test {
protected:
    static constexpr qint64 kStepMs = 20;
    static constexpr qint64 kSlowReader = qint64{128} * 1024; // bytes a second
    static constexpr qsizetype kLookPart = 10'890;            // pants, shirt and head: 32,670

    struct Member {
        std::unique_ptr<RationedClient> client;
        qint64 bytesPerSecond; // 0: reads whatever arrives
    };

    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        core = std::make_unique<ServerCore>(testing::quietServerSettings(folder.path()), work);
        core->startServer();
    }

    static QByteArray bigName(int i) {
        return "big" + QByteArray::number(i).rightJustified(2, '0');
    }

    void writeBigLook(const QByteArray& name) const {
        const QString account =
            folder.path() + QStringLiteral("/USERS/") + QString::fromLatin1(name);
        const std::pair<const char*, QByteArray> files[] = {
            {"PASSWORD.TXT", "pw"},
            {"EMAIL.TXT", name + "@example.invalid"},
            {"PANTS.TXT", QByteArray(kLookPart, 'p')},
            {"SHIRT.TXT", QByteArray(kLookPart, 's')},
            {"HEAD.TXT", QByteArray(kLookPart, 'h')},
            {"MESSENGER.TXT", "m"},
            {"STRIP.TXT", "0"},
        };
        for (const auto& [file, content] : files) {
            testing::writeFile(account + u'/' + QLatin1String(file), content);
        }
    }

    // A client in the next free slot (the highest), from the address given.
    RationedClient& join(const char* address, qint64 bytesPerSecond, int receiveBuffer = 0) {
        members.push_back(
            {std::make_unique<RationedClient>(address, receiveBuffer), bytesPerSecond});
        RationedClient& client = *members.back().client;
        EXPECT_TRUE(client.connectTo(core->connections().listenerPort()));
        const auto slot = static_cast<Slot>(kLastSlot + 1 - static_cast<int>(members.size()));
        EXPECT_TRUE(testing::pumpUntil([&] { return core->connections().isConnected(slot); }));
        return client;
    }

    void round() {
        clock.advance(std::chrono::milliseconds(kStepMs));
        // The turn ends as when the loop would wait: what it gathered is written.
        core->connections().flushGathered();
        for (Member& member : members) {
            member.client->flush();
            member.client->read(member.bytesPerSecond == 0
                                    ? qint64{1} << 30
                                    : member.bytesPerSecond * kStepMs / 1000);
        }
        if (prober == nullptr) {
            return;
        }
        if (prober->statusAnswers() > probesAnswered) {
            probesAnswered = prober->statusAnswers();
            worstProbeMs = std::max(worstProbeMs, clock.now() - probeSentMs);
            probeSentMs = -1;
        }
        if (probeSentMs < 0 && clock.now() >= nextProbeMs) {
            prober->send("STATUS");
            probeSentMs = clock.now();
            nextProbeMs = clock.now() + 200;
        }
    }

    bool anyClosed() const {
        return std::any_of(members.begin(), members.end(),
                           [](const Member& member) { return member.client->closed(); });
    }

    void expectNobodyCut() const {
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_FALSE(members[i].client->closed()) << "client " << i;
        }
        for (const LineLog::Line& line : core->operatorLog().lines()) {
            EXPECT_FALSE(line.text.contains(" was cut off, ")) << line.text.toStdString();
        }
        EXPECT_GT(probesAnswered, 0);
        EXPECT_LE(worstProbeMs, 2 * kStepMs) << "the prober's longest wait for STATUSOK";
        EXPECT_LT(probeSentMs, 0) << "a STATUS is left unanswered";
    }

    VirtualTime clock;
    QTemporaryDir folder;
    LaterPasswordWork work;
    std::unique_ptr<ServerCore> core;
    std::vector<Member> members;
    RationedClient* prober = nullptr;
    int probesAnswered = 0;
    qint64 probeSentMs = -1;
    qint64 nextProbeMs = 0;
    qint64 worstProbeMs = 0;
};

// 44 users with big looks log in at once: 1.4 MB of USERS lines that every receiver must take,
// for 20-byte packets. Each line is paid from the world's budget before it goes, so readers at
// 128 KiB/s with a 64 KiB receive buffer are never a megabyte behind; and each newcomer's own
// list of everybody's lines (up to 1.4 MB) is sent as fast as it reads, not all at once, to
// newcomers at 128 KiB/s as to those at loopback speed.
TEST_F(RoomEntries, FortyFourBigLooksLoggingInAtOnceCutNoReader) {
    constexpr int kEntrants = 44;
    constexpr int kReaders = 5;
    std::vector<RationedClient*> entrants;
    std::vector<RationedClient*> readers;
    entrants.reserve(kEntrants);
    readers.reserve(kReaders);
    for (int i = 0; i < kEntrants; ++i) {
        writeBigLook(bigName(i));
        const QByteArray address = "127.0.5." + QByteArray::number(i / 10 + 1);
        // A few of them read slowly themselves: their lists wait for them.
        entrants.push_back(i % 11 == 0 ? &join(address.constData(), kSlowReader, 64 * 1024)
                                       : &join(address.constData(), 0));
    }
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(&join("127.0.6.1", kSlowReader, 64 * 1024));
    }
    prober = &join("127.0.7.1", 0);
    for (int i = 0; i < kEntrants; ++i) {
        entrants[static_cast<std::size_t>(i)]->send("LOGIN " + bigName(i) + " pw");
    }
    const auto everyLineEverywhere = [&] {
        for (RationedClient* client : readers) {
            for (int i = 0; i < kEntrants; ++i) {
                if (client->usersLinesOf(bigName(i)) == 0) {
                    return false;
                }
            }
        }
        for (int i = 0; i < kEntrants; ++i) {
            if (entrants[static_cast<std::size_t>(i)]->usersLinesOf(bigName(i)) == 0) {
                return false;
            }
        }
        return true;
    };
    const qint64 start = clock.now();
    for (int rounds = 0; rounds < 10'000 && !anyClosed() && !everyLineEverywhere(); ++rounds) {
        round();
    }
    for (int rounds = 0; rounds < 100; ++rounds) {
        round(); // the last lists are finished
    }
    expectNobodyCut();
    for (std::size_t r = 0; r < readers.size(); ++r) {
        for (int i = 0; i < kEntrants; ++i) {
            EXPECT_EQ(readers[r]->usersLinesOf(bigName(i)), 1) << "reader " << r << ' ' << i;
        }
    }
    // Every newcomer is sent every line once: the others' and its own.
    for (int i = 0; i < kEntrants; ++i) {
        EXPECT_EQ(entrants[static_cast<std::size_t>(i)]->usersLinesOf(bigName(i)), 1);
    }
    // Spread out at the world's rate: 1.4 MB at 64 KiB a second after a burst of 256 KiB.
    EXPECT_GE(clock.now() - start, 15'000);
}

// Five users with big looks send LOGIN again and again, ten a second each. Each one's line is
// paid before it is broadcast, so together they get the world's rate and no more: readers at
// 128 KiB/s are never cut, and each repeater still gets its turn.
TEST_F(RoomEntries, FiveUsersRepeatingBigLookLoginsCutNoReader) {
    constexpr int kRepeaters = 5;
    constexpr int kReaders = 10;
    constexpr qint64 kSpanMs = 30'000;
    std::vector<RationedClient*> repeaters;
    std::vector<RationedClient*> readers;
    repeaters.reserve(kRepeaters);
    readers.reserve(kReaders);
    for (int i = 0; i < kRepeaters; ++i) {
        writeBigLook(bigName(i));
        repeaters.push_back(&join("127.0.5.1", 0));
    }
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(&join("127.0.6.1", kSlowReader, 64 * 1024));
    }
    prober = &join("127.0.7.1", 0);
    const qint64 start = clock.now();
    for (int rounds = 0; clock.now() - start < kSpanMs && !anyClosed(); ++rounds) {
        if (rounds % 5 == 0) {
            for (int i = 0; i < kRepeaters; ++i) {
                repeaters[static_cast<std::size_t>(i)]->send("LOGIN " + bigName(i) + " pw");
            }
        }
        round();
    }
    expectNobodyCut();
    // The world's burst and its rate, with room for the lines of other kinds.
    const qint64 allowed = qint64{256} * 1024 + qint64{64} * 1024 * kSpanMs / 1000 * 11 / 10;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        EXPECT_LE(readers[r]->bytesRead(), allowed) << "reader " << r;
        for (int i = 0; i < kRepeaters; ++i) {
            EXPECT_GE(readers[r]->usersLinesOf(bigName(i)), 5) << "reader " << r << ' ' << i;
        }
    }
}

} // namespace
} // namespace zarvel
