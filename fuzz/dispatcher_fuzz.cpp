#include "dispatcher.h"
#include "event_yield.h"
#include "test_context.h"
#include "tickers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

using namespace zarvel;

namespace {

// A program folder with two accounts (plain password records) and the bot's sayings, laid
// out afresh for every input so that no input sees what an earlier one registered.
struct Folder {
    QTemporaryDir dir;

    void reset() {
        QDir(dir.filePath(QStringLiteral("USERS"))).removeRecursively();
        for (const char* name : {"alice", "vexari"}) {
            const QString account = dir.filePath(QStringLiteral("USERS/") + QLatin1String(name));
            QDir().mkpath(account);
            write(account + QStringLiteral("/PASSWORD.TXT"), "secret");
            write(account + QStringLiteral("/PANTS.TXT"), "1");
            write(account + QStringLiteral("/MESSENGER.TXT"), "hi");
        }
        QDir().mkpath(dir.filePath(QStringLiteral("BOTS")));
        write(sayings(), "thanks_message = kiitos\r\nabout = x = y\r\n");
    }
    QString sayings() const { return dir.filePath(QStringLiteral("BOTS/vexari-fi.txt")); }
    static void write(const QString& path, const QByteArray& content) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(content);
        }
    }
};

bool isAccountCommand(const QByteArray& payload) {
    return payload.startsWith("LOGIN") || payload.startsWith("REGISTER");
}

} // namespace

// The first byte picks the sender's slot; the rest, cut at every LF, are its payloads. Every
// handler runs against fakes, then one movement tick walks whatever goals were set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    static const bool ready = (setYieldFunction([] {}), true);
    if (size == 0 || !ready) {
        return 0;
    }
    folder.reset();
    testing::TestWorld world(folder.dir.path(), folder.sayings());
    resetFreeGrid(world.grid);
    buildRoomMap(world.grid);
    const Slot sender = static_cast<Slot>(1 + data[0] % kSlotCount);
    for (const Slot slot : {Slot{1}, Slot{49}, Slot{50}, sender}) {
        world.out.connect(slot);
    }
    // A password hash costs tens of milliseconds: one account command per input.
    int accountCommands = 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1,
                          static_cast<qsizetype>(size) - 1);
    for (const QByteArray& payload : rest.split('\n')) {
        if (!isAccountCommand(payload) || accountCommands++ == 0) {
            dispatchPacket(world.ctx, payload, sender);
        }
    }
    movementTick(world.slots, world.grid, world.out);
    return 0;
}
