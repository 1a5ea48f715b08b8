#pragma once

#include "slot_table.h"

namespace zarvel {

class AccountStore;
class BotLink;
class BotSayings;
class LineLog;
class Outbox;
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
};

} // namespace zarvel
