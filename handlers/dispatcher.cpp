/*
 * Routes a client's payload to the function that its first field names. The payload is listed with
 * its password masked before the table is searched, so unknown commands are listed too. At most
 * one handler runs, and it gets the whole payload to read its own fields from.
 */
#include "dispatcher.h"

#include "avatar_handlers.h"
#include "chat_handlers.h"
#include "line_log.h"
#include "login_handlers.h"
#include "mask_password.h"
#include "messages.h"
#include "outbox.h"
#include "payload_fields.h"
#include "text_escape.h"

#include <array>
#include <string_view>

namespace zarvel {
namespace {

using Handler = void (*)(Context&, const QByteArray&, Slot);

void replyStatusOk(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    ctx.out.sendToSlot(slot, messages::probeReply());
}

void replyBotProbe(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    ctx.out.sendToSlot(slot, messages::botProbeReply());
}

// Keeps STATUSOK a known word: it has no effect, yet is not logged as unknown.
void ignore(Context& /*ctx*/, const QByteArray& /*payload*/, Slot /*slot*/) {}

struct Command {
    std::string_view word;
    Handler handler;
};

// The order is the protocol's; comparisons are of whole words.
constexpr std::array<Command, 13> kCommands{{
    {"STATUS", replyStatusOk},
    {"Vexari", replyBotProbe},
    {"SHOUT", handleShout},
    {"Move", handleMove},
    {"GOAWAY", handleGoAway},
    {"CHAT", handleChat},
    {"REGISTER", handleRegister},
    {"LOGIN", handleLogin},
    {"DROPDRINK", handleDropDrink},
    {"STATUSOK", ignore},
    {"STOP", handleStop},
    {"Dance", handleDance},
    {"CarryDrink", handleCarryDrink},
}};

} // namespace

void dispatchPacket(Context& ctx, const QByteArray& payload, Slot slot) {
    const QByteArray word = fields::field(payload, 0).value_or(QByteArray());
    ctx.packetLog.append(maskPassword(payload));
    // The view points into word's buffer, so word must outlive the loop. Lengths count in the
    // comparison: "STATUSOK" does not match the earlier entry "STATUS".
    const std::string_view view(word.constData(), static_cast<std::size_t>(word.size()));
    for (const Command& command : kCommands) {
        if (command.word == view) {
            command.handler(ctx, payload, slot);
            return;
        }
    }
    // An empty payload has no field 0, so this step cannot run for it.
    if (!payload.isEmpty()) {
        // The word comes from the client, so its control characters are escaped before it enters
        // the log.
        ctx.operatorLog.append("Unkown Packet: " + escapeControl(word), true);
    }
}

} // namespace zarvel
