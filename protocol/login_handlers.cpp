#include "login_handlers.h"

#include "account_store.h"
#include "avatar_status.h"
#include "line_log.h"
#include "messages.h"
#include "outbox.h"
#include "payload_fields.h"
#include "server_stats.h"
#include "text_escape.h"

#include <optional>

namespace zarvel {
namespace {

// The USERS line of slot g from the values held now; nothing when an account file of g
// cannot be read. The look and messenger texts come from a client, so nothing in them may
// end a frame or start a line.
std::optional<QByteArray> usersLineOf(Context& ctx, Slot g) {
    const std::optional<QByteArray> pants = ctx.accounts.readPants(g);
    const std::optional<QByteArray> shirt = ctx.accounts.readShirt(g);
    const std::optional<QByteArray> head = ctx.accounts.readHead(g);
    const std::optional<QByteArray> messenger = ctx.accounts.readMessenger(g);
    if (!pants || !shirt || !head || !messenger) {
        return std::nullopt;
    }
    const SlotRow& row = ctx.slots[g];
    return messages::usersLine(row.userName, blankFrameBreakers(*pants), blankFrameBreakers(*shirt),
                               blankFrameBreakers(*head), row.posX, row.posY,
                               blankFrameBreakers(*messenger));
}

void sendUsersLine(Context& ctx, Slot g, Slot to) {
    if (const std::optional<QByteArray> line = usersLineOf(ctx, g)) {
        ctx.out.sendToSlot(to, *line);
    }
}

void broadcastUsersLine(Context& ctx, Slot g) {
    if (const std::optional<QByteArray> line = usersLineOf(ctx, g)) {
        broadcast(ctx.out, *line);
    }
}

// Broadcasts yield, so the room and the connection of every slot are read at its own turn.
bool listedIn(Context& ctx, Slot g, std::int16_t room) {
    return ctx.slots[g].room == room && ctx.out.isConnected(g);
}

} // namespace

void handleLogin(Context& ctx, const QByteArray& payload, Slot slot) {
    ctx.slots[slot].room = 0;
    const QByteArray name = fields::field(payload, 1).value_or(QByteArray());
    const QByteArray password = fields::field(payload, 2).value_or(QByteArray());
    const bool barred = ctx.loginBarred && ctx.loginBarred(name);
    if (barred || !ctx.accounts.checkPassword(name, password)) {
        if (ctx.stats != nullptr) {
            ++ctx.stats->failedLogins;
        }
        ctx.out.sendToSlot(slot, messages::loginRefusal());
        return;
    }
    if (ctx.stats != nullptr) {
        ++ctx.stats->logins;
    }
    ctx.operatorLog.append(name + " Logged In");
    ctx.slots[slot].userName = name;
    ctx.out.sendToSlot(slot, messages::room0Map());
    ctx.out.sendToSlot(slot, messages::room0Objects());
    SlotRow& row = ctx.slots[slot];
    row.posY = 0;
    row.posX = 2;
    // A fresh start on the entry tile: nothing of the slot's previous user shows, and the
    // first walk does not head for a goal left over from before.
    row.status = status::head(name, 2, 0, row.direction) + '/';
    row.goalX = 2;
    row.goalY = 0;
    for (Slot g = kFirstSlot; g <= kLastSlot; ++g) {
        if (!listedIn(ctx, g, 0)) {
            continue;
        }
        if (g == slot) {
            broadcastUsersLine(ctx, g);
        } else {
            sendUsersLine(ctx, g, slot);
        }
    }
}

void handleRegister(Context& ctx, const QByteArray& payload, Slot /*slot*/) {
    ctx.accounts.registerAccount(payload);
}

void handleGoAway(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    ctx.out.sendToSlot(slot, messages::room1Objects());
    ctx.out.sendToSlot(slot, messages::room1Map());
    ctx.slots[slot].room = 1;
    for (Slot g = kFirstSlot; g <= kLastSlot; ++g) {
        if (!listedIn(ctx, g, 1)) {
            continue;
        }
        if (g == slot) {
            broadcastUsersLine(ctx, g);
        }
        sendUsersLine(ctx, g, slot);
    }
}

} // namespace zarvel
