#include "login_handlers.h"

#include "account_store.h"
#include "avatar_status.h"
#include "line_log.h"
#include "login_limits.h"
#include "messages.h"
#include "outbox.h"
#include "password_work.h"
#include "payload_fields.h"
#include "room_grid.h"
#include "server_stats.h"
#include "text_escape.h"
#include "user_names.h"

#include <memory>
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

// Broadcasts yield, so the room and the connection of every slot are read at its own turn.
bool listedIn(Context& ctx, Slot g, std::int16_t room) {
    return ctx.slots[g].room == room && ctx.out.isConnected(g);
}

// The USERS lines of a room, in slot order, to the slot that enters it, with the slot's own line
// broadcast at its place (and, after GOAWAY, sent to it once more). What the slot is sent alone
// is paced to its reading: the next line waits while much waits unsent for its peer. Its own
// line waits until the world's budget for broadcasts, and the slot's share of it, can pay for it
// before it goes. While it waits the slot's reading is held, so that its later packets still take
// effect after this one; the listing resumes it when it is done. When nothing waits, it all
// happens at once, before the listing returns.
class Listing : public std::enable_shared_from_this<Listing> {
public:
    // held: the slot's reading is held already, and is resumed when the listing is done.
    Listing(Context& ctx, Slot slot, std::int16_t room, bool ownLineTwice, bool held)
        : ctx_(ctx)
        , slot_(slot)
        , connection_(ctx.out.connectionId(slot))
        , room_(room)
        , ownLineTwice_(ownLineTwice)
        , held_(held) {}

    void goOn() {
        for (; g_ <= kLastSlot; nextSlot()) {
            if (ctx_.out.connectionId(slot_) != connection_) {
                return; // the slot changed hands: nothing is sent, nothing resumed
            }
            if (!listedIn(ctx_, g_, room_)) {
                continue;
            }
            if (g_ == slot_ && !broadcastDone_) {
                if (const std::optional<QByteArray> line = usersLineOf(ctx_, g_)) {
                    if (!ctx_.out.payForBroadcast(slot_, *line)) {
                        hold();
                        ctx_.out.whenPayable(slot_, *line,
                                             [self = shared_from_this()] { self->goOn(); });
                        return;
                    }
                    broadcast(ctx_.out, *line);
                }
                broadcastDone_ = true;
                if (!ownLineTwice_) {
                    continue;
                }
            }
            if (!ctx_.out.hasRoomToSend(slot_)) {
                hold();
                ctx_.out.whenRoomToSend(slot_, [self = shared_from_this()] { self->goOn(); });
                return;
            }
            if (const std::optional<QByteArray> line = usersLineOf(ctx_, g_)) {
                ctx_.out.sendToSlot(slot_, *line);
            }
        }
        if (held_ && ctx_.out.connectionId(slot_) == connection_) {
            ctx_.out.resumeReading(slot_);
        }
    }

private:
    void nextSlot() {
        ++g_;
        broadcastDone_ = false;
    }
    void hold() {
        if (!held_) {
            ctx_.out.holdReading(slot_);
            held_ = true;
        }
    }

    Context& ctx_;
    Slot slot_;
    quint64 connection_;
    std::int16_t room_;
    bool ownLineTwice_;
    bool held_;
    Slot g_ = kFirstSlot;
    bool broadcastDone_ = false;
};

// Password work goes beside the event loop.
void besideTheLoop(Context& ctx, std::function<void()> work, std::function<void()> finish) {
    ctx.passwordWork.get().run(std::move(work), std::move(finish));
}

// The address that the per-address limits count for the slot: none for the bot's own
// connection, nor without limits.
QByteArray limitedAddress(Context& ctx, Slot slot) {
    if (ctx.loginLimits == nullptr || ctx.out.isBotConnection(slot)) {
        return {};
    }
    return ctx.out.peerAddress(slot);
}

void countLogin(Context& ctx, bool accepted) {
    if (ctx.stats != nullptr) {
        ++(accepted ? ctx.stats->logins : ctx.stats->failedLogins);
    }
}

// A LOGIN whose password was accepted.
void enterRoom(Context& ctx, const QByteArray& name, Slot slot) {
    ctx.operatorLog.append(name + " Logged In");
    ctx.slots[slot].userName = name;
    if (ctx.loggedIn) {
        ctx.loggedIn(slot, name);
    }
    ctx.out.sendToSlot(slot, messages::room0Map());
    ctx.out.sendToSlot(slot, messages::room0Objects());
    SlotRow& row = ctx.slots[slot];
    // A LOGIN on a slot whose avatar stands on a tile (a return from the other room, a second
    // LOGIN) frees that tile first, as a leave does: else it stays blocked while its user is
    // online, a wall nobody sees.
    if (row.steppedX >= 0 && RoomGrid::contains(row.steppedX, row.steppedY)) {
        ctx.grid.freeAt(row.steppedX, row.steppedY) = true;
    }
    row.steppedX = -1;
    row.steppedY = -1;
    row.posY = 0;
    row.posX = 2;
    // A fresh start on the entry tile: nothing of the slot's previous user shows, and the
    // first walk does not head for a goal left over from before.
    row.status = status::head(name, 2, 0, row.direction) + '/';
    row.goalX = 2;
    row.goalY = 0;
    std::make_shared<Listing>(ctx, slot, 0, false, true)->goOn();
}

} // namespace

// While the password is checked or hashed, the connection's later packets wait, so that
// they still take effect after this one; everybody else goes on meanwhile. The slot may have
// changed hands by the time the work is done: then nothing is sent, and nothing resumed.

void handleLogin(Context& ctx, const QByteArray& payload, Slot slot) {
    ctx.slots[slot].room = 0;
    const QByteArray name = fields::field(payload, 1).value_or(QByteArray());
    const QByteArray password = fields::field(payload, 2).value_or(QByteArray());
    const QByteArray address = limitedAddress(ctx, slot);
    LoginLimits* limits = address.isEmpty() ? nullptr : ctx.loginLimits;
    if (limits != nullptr && limits->loginRefused(address)) {
        countLogin(ctx, false);
        ctx.out.sendToSlot(slot, messages::loginRefusal());
        return;
    }
    // A name the operator barred is checked all the same, so that it takes no less time.
    const bool barred = ctx.loginBarred && ctx.loginBarred(name);
    const quint64 connection = ctx.out.connectionId(slot);
    ctx.out.holdReading(slot);
    const auto check = std::make_shared<AccountStore::LoginCheck>();
    besideTheLoop(
        ctx,
        [&accounts = ctx.accounts, name, password, check] {
            *check = accounts.checkLogin(name, password);
        },
        [&ctx, slot, connection, name, address, limits, barred, check] {
            const bool accepted = check->answer == AccountStore::Answer::Accepted && !barred;
            countLogin(ctx, accepted);
            // A store that could not answer is not the user's failure.
            if (!accepted && limits != nullptr &&
                check->answer != AccountStore::Answer::StoreDown) {
                limits->loginFailed(address);
            }
            if (ctx.out.connectionId(slot) != connection) {
                return;
            }
            if (accepted) {
                ctx.accounts.rememberProfile(slot, name, std::move(check->profile));
                enterRoom(ctx, name, slot); // resumes the reading once its listing is done
                return;
            }
            ctx.out.sendToSlot(slot, messages::loginRefusal());
            ctx.out.resumeReading(slot);
        });
}

namespace {

// A registration beside the loop: counted among its address's registrations an hour, its
// connection held while the work runs. The work says whether the account was made; what follows
// a made account runs on the loop, whether its connection is still there or not.
void registerBesideTheLoop(Context& ctx, Slot slot, std::function<bool()> work,
                           std::function<void()> afterMade) {
    const QByteArray address = limitedAddress(ctx, slot);
    LoginLimits* limits = address.isEmpty() ? nullptr : ctx.loginLimits;
    if (limits != nullptr && !limits->beginRegistration(address)) {
        return;
    }
    const quint64 connection = ctx.out.connectionId(slot);
    ctx.out.holdReading(slot);
    const auto created = std::make_shared<bool>(false);
    besideTheLoop(
        ctx, [work = std::move(work), created] { *created = work(); },
        [&ctx, slot, connection, address, limits, created, afterMade = std::move(afterMade)] {
            if (limits != nullptr) {
                limits->endRegistration(address, *created);
            }
            if (*created && afterMade) {
                afterMade();
            }
            if (ctx.out.connectionId(slot) == connection) {
                ctx.out.resumeReading(slot);
            }
        });
}

} // namespace

void handleRegister(Context& ctx, const QByteArray& payload, Slot slot) {
    const std::optional<AccountStore::NewAccount> account = AccountStore::newAccountOf(payload);
    // A name that could mislead is not valid for a newcomer; one that is taken writes nothing.
    // Neither costs a hash.
    if (!account || !names::registrable(account->name, ctx.hostName)) {
        return;
    }
    AccountStore& accounts = ctx.accounts;
    if (accounts.keptInDatabase()) {
        // From the database the whole registration is one piece of work beside the loop, the
        // check that the name is free included, since the loop never waits for the database.
        registerBesideTheLoop(ctx, slot,
                              [&accounts, payload] {
                                  return accounts.registerInDatabase(payload) ==
                                         AccountStore::Registration::Created;
                              },
                              {});
        return;
    }
    if (accounts.accountExists(account->name)) {
        return;
    }
    registerBesideTheLoop(
        ctx, slot,
        [&accounts, account = *account] {
            return accounts.createAccount(account) == files::NewFolder::Created;
        },
        [&accounts, payload] { accounts.writeProfile(payload); });
}

void handleGoAway(Context& ctx, const QByteArray& /*payload*/, Slot slot) {
    ctx.out.sendToSlot(slot, messages::room1Objects());
    ctx.out.sendToSlot(slot, messages::room1Map());
    ctx.slots[slot].room = 1;
    std::make_shared<Listing>(ctx, slot, 1, true, false)->goOn();
}

} // namespace zarvel
