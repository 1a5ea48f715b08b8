#pragma once

#include "account_store.h"
#include "bot_link.h"
#include "bot_sayings.h"
#include "context.h"
#include "fake_outbox.h"
#include "line_log.h"
#include "password_work.h"
#include "room_grid.h"
#include "slot_table.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace zarvel::testing {

// A bot that records what it was made to send; `up` says whether its connection is open.
// Given an outbox, it also records how many messages that outbox had sent by each send.
class FakeBot : public BotLink {
public:
    FakeBot() = default;
    explicit FakeBot(const FakeOutbox& watched)
        : watched_(&watched) {}

    bool botSend(const QByteArray& text) override {
        if (!up) {
            return false;
        }
        sent.push_back(text);
        if (watched_ != nullptr) {
            sentAfter.push_back(watched_->sent.size());
        }
        return true;
    }

    bool up = true;
    std::vector<QByteArray> sent;
    std::vector<std::size_t> sentAfter;

private:
    const FakeOutbox* watched_ = nullptr;
};

// A bot whose connection is down: every send fails.
struct DownBot : FakeBot {
    DownBot() { up = false; }
};

// Every piece of shared state a handler needs, made of local objects and fakes.
struct TestWorld {
    explicit TestWorld(QString folder = QString(), QString sayingsFile = QString())
        : accounts(std::move(folder), slots)
        , sayings([file = std::move(sayingsFile)] { return file; }) {}

    SlotTable slots;
    RoomGrid grid;
    FakeOutbox out;
    LineLog operatorLog;
    LineLog packetLog;
    AccountStore accounts;
    BotSayings sayings;
    FakeBot bot;
    InlinePasswordWork passwordWork;
    Context ctx{slots, grid, out, operatorLog, packetLog, accounts, sayings, bot, passwordWork};

    std::vector<QByteArray> logLines() const {
        std::vector<QByteArray> lines;
        for (const LineLog::Line& line : operatorLog.lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }
    std::vector<QByteArray> packetLines() const {
        std::vector<QByteArray> lines;
        for (const LineLog::Line& line : packetLog.lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }
};

} // namespace zarvel::testing
