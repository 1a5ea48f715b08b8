#pragma once

#include <cstdint>
#include <functional>

namespace zarvel {

// Every place where the server lets other events run in the middle of its work (a broadcast
// after each slot, the movement tick, Start, a registration, the sayings) calls
// yieldToEventLoop. What runs in a yield may itself yield. The rules of what may happen there
// are these, and each is decided here; the connections, the tickers and the deletion of dropped
// connections ask this module instead of keeping counts of their own.
//
// 1. How deep yields nest: at most kMaxYieldDepth; a deeper yield returns at once, so that a
//    flood of packets cannot exhaust the stack.
//
// 2. What may start inside a yield:
//    - packets, from the event loop and from the yields of work started there, never from a
//      yield inside a yield (PacketTurn::mayBegin): nested work cannot multiply, and what began
//      earlier finishes first;
//    - a timer's tick, unless the previous tick of the same timer is still under way in one of
//      its own yields (OnceAtATime);
//    - a connection's leave, which is queued and so never runs inside one of the signals of
//      the connection's own socket.
//
// 3. How many packets a yield may start: one in all, whichever connection it comes from; from
//    the event loop itself, a connection gets kPacketsPerTurn before the others get their turn
//    (PacketTurn).
//
// 4. Work that must never yield (NoYield): the leave of a slot that never logged in, when its
//    connection is closed to make room for a newcomer. The newcomer is placed in the slot as soon
//    as that leave returns; a yield in between would let a connection accepted in that yield take
//    the slot first, or a packet of the connection being closed start. A user who never logged in
//    has nothing to announce, so the leave has no broadcast that would need a yield.
//
// 5. When the sweep runs: a dropped connection's socket is deleted only while no yield and no read
//    is under way (maySweep), since a socket dropped during a yield may be in the middle of
//    emitting one of its own signals further up the stack.

// Lets pending events run, within the rules above. By default it processes the pending events of
// the event loop; tests replace it to run a chosen event at a chosen yield.
void yieldToEventLoop();

using YieldFunction = std::function<void()>;

// Replaces what a yield does and returns the previous function; an empty function restores
// the default.
YieldFunction setYieldFunction(YieldFunction function);

// What the default yield asks before it makes a pass of the event loop: whether input has
// arrived on the sockets the owner watches since it was last asked. While any probe is given on
// the yielding thread, a yield makes a pass only when one of them says so, or when the last pass is
// kIdlePassUs old (for timers, queued work and sockets no probe watches); without probes every
// yield may make one. A pass looks at every socket, and most yields of a broadcast would find
// nothing.
using ReadyProbe = std::function<bool()>;
void addReadyProbe(const void* owner, ReadyProbe probe);
void removeReadyProbe(const void* owner);
inline constexpr int kIdlePassUs = 1000;

// Rule 1.
inline constexpr int kMaxYieldDepth = 4;

int yieldDepth();

// A number for the innermost yield under way, different for every yield; 0 outside yields.
std::uint64_t yieldSerial();

// Rules 2 and 3 for packets. The deepest yield a packet may start in.
inline constexpr int kDeepestReadingYield = 1;
// Packets one connection may start from the event loop before the others get a turn.
inline constexpr int kPacketsPerTurn = 16;

// One read of one connection: while it lives it counts as a read under way (rule 5), and before
// every packet it says whether another may start (rule 3).
class PacketTurn {
public:
    // Whether a read may begin at the depth of the current yield (rule 2).
    static bool mayBegin();

    PacketTurn();
    ~PacketTurn();
    PacketTurn(const PacketTurn&) = delete;
    PacketTurn& operator=(const PacketTurn&) = delete;

    // Whether the read may go on: its turn is not used up, and no packet has started in the
    // current yield yet when the next read begins a packet.
    bool mayGoOn(bool atPacketStart) const;
    // A packet has started, in the current yield.
    void packetStarted();

private:
    int limit_;
    int started_ = 0;
};

// Rule 2 for ticks: work of one kind that never starts again while it is under way.
class OnceAtATime {
public:
    // Runs work unless work given to this object earlier is still running.
    template <typename Work> void run(Work&& work) {
        if (running_) {
            return;
        }
        running_ = true;
        struct Done {
            bool& running;
            ~Done() { running = false; }
        } done{running_};
        work();
    }

    bool running() const { return running_; }

private:
    bool running_ = false;
};

// Rule 4: while one lives, yields return at once without letting anything run.
class NoYield {
public:
    NoYield();
    ~NoYield();
    NoYield(const NoYield&) = delete;
    NoYield& operator=(const NoYield&) = delete;
};

// Rule 5: whether dropped sockets may be deleted now.
bool maySweep();

} // namespace zarvel
