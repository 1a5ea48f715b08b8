#pragma once

#include "slot_table.h"

namespace zarvel {

class AccountStore;
class BotLink;
class BotSayings;
class LineLog;
class LoginLimits;
class Outbox;
class PasswordWork;
struct RoomGrid;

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
    // Where LOGIN and REGISTER hash and check passwords; without it, at once on the caller's
    // thread (handler tests).
    PasswordWork* passwordWork = nullptr;
    // The per-address limits of LOGIN and REGISTER; without them, none.
    LoginLimits* loginLimits = nullptr;
};

} // namespace zarvel
