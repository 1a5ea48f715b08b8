/*
 * Takes a user out of the room and resets the slot's row for its next holder.
 */
#include "leave.h"

#include "avatar_status.h"
#include "messages.h"
#include "outbox.h"
#include "room_grid.h"

namespace zarvel {

void leaveSlot(Context& ctx, Slot slot) {
    SlotRow& row = ctx.slots[slot];
    ctx.out.closeSlot(slot);
    row.room = 0;
    // A slot without a user name has nobody to announce, so both broadcasts are skipped.
    if (!row.userName.isEmpty()) {
        const QByteArray name = row.userName;
        broadcast(ctx.out, messages::leaveNotice(name));
        row.status = status::parked(name);
        broadcastLive(ctx.out, [&row] { return row.status; });
        row.userName.clear();
    }
    // A user who left neither walks on nor keeps a tile blocked.
    if (row.steppedX >= 0 && RoomGrid::contains(row.steppedX, row.steppedY)) {
        ctx.grid.freeAt(row.steppedX, row.steppedY) = true;
    }
    row.steppedX = -1;
    row.steppedY = -1;
    // With the goal at the position, no walk is left over.
    row.goalX = row.posX;
    row.goalY = row.posY;
    row.settled = true;
    row.slotFree = true;
}

} // namespace zarvel
