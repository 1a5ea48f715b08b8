#include "chat_handlers.h"

#include "avatar_status.h"
#include "bot_link.h"
#include "bot_sayings.h"
#include "messages.h"
#include "outbox.h"
#include "payload_fields.h"
#include "text_escape.h"

namespace zarvel {
namespace {

constexpr int kChatTextStart = 5;
constexpr int kShoutTextStart = 6;

// A keyword's drink: the mark goes on the speaker, who is taken up by the movement ticker
// again, and everybody sees the new status. Each step stands on its own: a refused mark
// or a bot that is away does not stop the rest.
template <typename Thanks>
void handOutDrink(Context& ctx, Slot slot, QByteArrayView mark, Thanks thank) {
    status::appendMark(ctx.slots[slot].status, mark);
    thank();
    ctx.slots[slot].settled = false;
    broadcastLive(ctx.out, [&] { return ctx.slots[slot].status; });
}

} // namespace

QByteArray aboutBanner() {
    return QByteArrayLiteral("<< Vexari, host of the Zarvel dance club: say beer, olut or coffee "
                             "for a drink >>");
}

void handleShout(Context& ctx, const QByteArray& payload, Slot slot) {
    const QByteArray text = fields::textFrom(payload, kShoutTextStart);
    broadcast(ctx.out, messages::shout(blankFrameBreakers(ctx.slots[slot].userName),
                                       blankFrameBreakers(text)));
}

void handleChat(Context& ctx, const QByteArray& payload, Slot slot) {
    const QByteArray text = fields::textFrom(payload, kChatTextStart);

    // What others receive is blanked so that no text can end the frame early; the keywords
    // are matched on the text as received.
    broadcast(ctx.out, messages::chat(blankFrameBreakers(ctx.slots[slot].userName),
                                      blankFrameBreakers(text)));
    status::appendMark(ctx.slots[slot].status, status::kTalkMark);
    ctx.slots[slot].settled = false;

    if (text == " beer") {
        handOutDrink(ctx, slot, status::kBeerMark,
                     [&] { ctx.bot.botSend(QByteArrayLiteral("CHAT kiitos")); });
    } else if (text == " olut") {
        handOutDrink(ctx, slot, status::kBeerMark, [&] {
            ctx.bot.botSend("CHAT " +
                            ctx.sayings.lookupSaying(QByteArrayLiteral("thanks_message")));
        });
    } else if (text == " reloadlan") {
        ctx.sayings.loadSayings();
        ctx.bot.botSay(QByteArrayLiteral("Reloaded Bot sayings and bot info"));
    } else if (text == " coffee") {
        handOutDrink(ctx, slot, status::kCoffeeMark, [&] {
            ctx.bot.botSay(ctx.sayings.lookupSaying(QByteArrayLiteral("thanks_message")));
        });
    } else if (text == " about") {
        ctx.bot.botSay(aboutBanner());
    } else if (text == " radioida") {
        const int online = connectedCount(ctx.out);
        ctx.bot.botSend("CHAT " + QByteArray::number(online) + " users online. Port " +
                        QByteArray::number(ctx.out.listenerPort()) + " Drinks: Beer, Coffee, Olut");
    }
}

} // namespace zarvel
