/*
 * Edits a slot's walking goal and the marks in its status text at a client's command. The handlers
 * change the row in ctx.slots and clear settled; status changes are then broadcast to the room,
 * while a move sends nothing itself. Dance and stop first go through dropDrink(), which sends its
 * own broadcast when a drink was carried, so one command can show the others two statuses.
 */
#include "avatar_handlers.h"

#include "avatar_status.h"
#include "move_fields.h"
#include "outbox.h"
#include "payload_fields.h"

namespace zarvel {
namespace {

constexpr QByteArrayView kCarriedPrefix = "/carryd ";
// STOP takes these six characters, not the whole mark: the opening "/" stays.
constexpr QByteArrayView kDanceEnd = "dance/";

// Hands over a callable instead of a copy, so the text is read from the slot when the callable
// runs.
void broadcastStatus(Context& ctx, Slot slot) {
    broadcastLive(ctx.out, [&ctx, slot] { return ctx.slots[slot].status; });
}

// A missing field or a refused coordinate leaves the goal as it was, so a move with one good value
// changes that axis alone.
void setGoal(std::int16_t& goal, const QByteArray& payload, int field) {
    if (const auto text = fields::field(payload, field)) {
        if (const auto value = moveCoordinate(*text)) {
            goal = *value;
        }
    }
}

} // namespace

void handleMove(Context& ctx, const QByteArray& payload, Slot slot) {
    setGoal(ctx.slots[slot].goalX, payload, 1);
    setGoal(ctx.slots[slot].goalY, payload, 2);
    ctx.slots[slot].settled = false;
}

void handleDance(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    dropDrink(ctx, slot);
    // Old marks go first, so repeated dances do not pile up.
    status::removeAll(ctx.slots[slot].status, status::kDanceMark);
    status::appendMark(ctx.slots[slot].status, status::kDanceMark);
    ctx.slots[slot].settled = false;
    broadcastStatus(ctx, slot);
}

void handleStop(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    dropDrink(ctx, slot);
    status::removeAll(ctx.slots[slot].status, kDanceEnd);
    ctx.slots[slot].settled = false;
    broadcastStatus(ctx, slot);
}

void handleCarryDrink(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    status::appendMark(ctx.slots[slot].status, status::kBeerMark);
    ctx.slots[slot].settled = false;
    broadcastStatus(ctx, slot);
}

void handleDropDrink(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    dropDrink(ctx, slot);
}

void dropDrink(Context& ctx, Slot slot) {
    QByteArray& status = ctx.slots[slot].status;
    const qsizetype carried = status.indexOf(kCarriedPrefix);
    // With nothing carried there is neither a change nor a broadcast.
    if (carried < 0) {
        return;
    }
    // In "x/carryd tea/" carried is 1, nameStart 9 and nameEnd 12, so drink is "tea" and "/carryd
    // tea/" is removed.
    const qsizetype nameStart = carried + kCarriedPrefix.size();
    const qsizetype nameEnd = status.indexOf('/', nameStart);
    const QByteArray drink = status.mid(nameStart, nameEnd < 0 ? -1 : nameEnd - nameStart);
    status::removeAll(status, kCarriedPrefix.toByteArray() + drink + '/');
    ctx.slots[slot].settled = false;
    broadcastStatus(ctx, slot);
}

} // namespace zarvel
