#include "tickers.h"

#include "avatar_status.h"
#include "event_yield.h"
#include "messages.h"
#include "outbox.h"
#include "path_finder.h"
#include "timer.h"

#include <QElapsedTimer>

namespace zarvel {
namespace {

void settleAnnounced(SlotRow& row, Outbox& out) {
    broadcast(out, messages::prefixedStatus(row.status));
    row.settled = true;
}

// One step of a walk. Every field is read again after each broadcast, since other handlers
// run during its yields.
void takeStep(SlotRow& row, const PathStep& step, Outbox& out) {
    // The tile is this avatar's from now on, so a leave during the broadcast frees it.
    row.steppedX = step.nextX;
    row.steppedY = step.nextY;
    broadcast(out, messages::stepMessage(row.userName, row.posX, row.posY, step.nextDirection,
                                         step.nextX, step.nextY, status::tailOf(row.status)));
    if (row.steppedX != step.nextX || row.steppedY != step.nextY) {
        return; // the user left (or the server restarted) while the step went out
    }
    row.posX = step.nextX;
    row.posY = step.nextY;
    row.direction = step.nextDirection;
    // Marks added while the step message went out (a drink from a CHAT) are kept.
    row.status = status::rebuilt(row.userName, row.posX, row.posY, row.direction,
                                 status::tailOf(row.status));
    row.settled = false;
}

} // namespace

void movementTick(SlotTable& slots, RoomGrid& grid, Outbox& out) {
    movementTick(slots, grid, out, findNextStep);
}

void movementTick(SlotTable& slots, RoomGrid& grid, Outbox& out, StepFinder finder) {
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        SlotRow& row = slots[slot];
        if (!row.settled) {
            // Only y is compared, and never on row 0: a goal on row 0 is not announced.
            if (row.posY == row.goalY && row.posY != 0) {
                settleAnnounced(row, out);
            }
            if (row.posX != row.goalX || row.posY != row.goalY) {
                const NextStep next = finder(grid, row.posY, row.posX, row.goalX, row.goalY);
                if (next.kind == NextStep::Kind::Step) {
                    takeStep(row, next.step, out);
                    yieldToEventLoop();
                } else {
                    settleAnnounced(row, out);
                }
            }
        }
        yieldToEventLoop();
    }
}

void danceTick(SlotTable& slots, Outbox& out) {
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        SlotRow& row = slots[slot];
        if (status::tailContains(row.status, "dance")) {
            row.settled = false;
            broadcast(out, messages::prefixedStatus(row.status));
        }
    }
}

void talkTick(SlotTable& slots, Outbox& out) {
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        SlotRow& row = slots[slot];
        if (status::tailContains(row.status, "talk")) {
            row.settled = true;
            status::removeAll(row.status, status::kTalkMark);
            broadcast(out, messages::prefixedStatus(row.status));
        }
    }
}

Tickers::Tickers(SlotTable& slots, RoomGrid& grid, Outbox& out, QObject* parent)
    : QObject(parent)
    , slots_(slots)
    , grid_(grid)
    , out_(out)
    , moveTimer_(new Timer(this))
    , danceTimer_(new Timer(this))
    , talkTimer_(new Timer(this)) {
    moveTimer_->setObjectName(QStringLiteral("timermove"));
    danceTimer_->setObjectName(QStringLiteral("tmr_dance"));
    talkTimer_->setObjectName(QStringLiteral("tmr_talk"));
    connect(moveTimer_, &Timer::timeout, this, [this] {
        moving_.run([this] {
            QElapsedTimer clock;
            clock.start();
            movementTick(slots_, grid_, out_);
            if (movementTickWatcher_) {
                movementTickWatcher_(clock.nsecsElapsed() / 1000);
            }
        });
    });
    connect(danceTimer_, &Timer::timeout, this,
            [this] { dancing_.run([this] { danceTick(slots_, out_); }); });
    connect(talkTimer_, &Timer::timeout, this,
            [this] { talking_.run([this] { talkTick(slots_, out_); }); });
    moveTimer_->start(kMoveInterval);
    danceTimer_->start(kDanceInterval);
    talkTimer_->start(kTalkInterval);
}

} // namespace zarvel
