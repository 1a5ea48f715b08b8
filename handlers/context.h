#pragma once

#include "slot_table.h"

#include <QByteArray>

#include <functional>

namespace zarvel {

class AccountStore;
class BotLink;
class BotSayings;
class LineLog;
class LoginLimits;
class Outbox;
class PasswordWork;
struct RoomGrid;
struct ServerStats;

// The shared state a handler works on. Handlers are plain functions over it; the server
// core owns every piece, tests put fakes in.
struct Context {
    SlotTable& slots;
    RoomGrid& grid;
    Outbox& out;
    LineLog& operatorLog; // logLine() appends here
    LineLog& packetLog;   // the packet viewer
    AccountStore& accounts;
    BotSayings& sayings;
    BotLink& bot;
    // Where LOGIN and REGISTER hash and check passwords: the server's workers, or work done at
    // once on the caller's thread (handler tests).
    std::reference_wrapper<PasswordWork> passwordWork;
    // The per-address limits of LOGIN and REGISTER; without them, none.
    LoginLimits* loginLimits = nullptr;
    ServerStats* stats = nullptr; // logins and failed logins are counted here when set
    // The host bot's name: REGISTER refuses it and the names that look like it.
    QByteArray hostName = {};
    // A name the operator has barred: its LOGIN is refused like a wrong password.
    std::function<bool(const QByteArray& name)> loginBarred = {};
    // Told of every LOGIN accepted, as its user enters the room.
    std::function<void(Slot slot, const QByteArray& name)> loggedIn = {};
};

} // namespace zarvel
