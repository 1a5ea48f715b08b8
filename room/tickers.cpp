#include "tickers.h"

#include <QTimer>

namespace zarvel {

void movementTick(SlotTable& /*slots*/, RoomGrid& /*grid*/, Outbox& /*out*/) {}
void danceTick(SlotTable& /*slots*/, Outbox& /*out*/) {}
void talkTick(SlotTable& /*slots*/, Outbox& /*out*/) {}

namespace {

// Runs one tick unless the previous one of the same timer is still inside a yield.
template <typename Tick> void runOnce(bool& running, Tick tick) {
    if (running) {
        return;
    }
    running = true;
    tick();
    running = false;
}

} // namespace

Tickers::Tickers(SlotTable& slots, RoomGrid& grid, Outbox& out, QObject* parent)
    : QObject(parent)
    , slots_(slots)
    , grid_(grid)
    , out_(out)
    , timermove_(new QTimer(this))
    , tmrDance_(new QTimer(this))
    , tmrTalk_(new QTimer(this)) {
    timermove_->setObjectName(QStringLiteral("timermove"));
    tmrDance_->setObjectName(QStringLiteral("tmr_dance"));
    tmrTalk_->setObjectName(QStringLiteral("tmr_talk"));
    connect(timermove_, &QTimer::timeout, this,
            [this] { runOnce(moving_, [this] { movementTick(slots_, grid_, out_); }); });
    connect(tmrDance_, &QTimer::timeout, this,
            [this] { runOnce(dancing_, [this] { danceTick(slots_, out_); }); });
    connect(tmrTalk_, &QTimer::timeout, this,
            [this] { runOnce(talking_, [this] { talkTick(slots_, out_); }); });
    timermove_->start(kMoveInterval);
    tmrDance_->start(kDanceInterval);
    tmrTalk_->start(kTalkInterval);
}

} // namespace zarvel
