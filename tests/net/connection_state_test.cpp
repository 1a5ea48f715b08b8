#include "connection_state.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include <set>
#include <string>

namespace zarvel {
namespace {

using Phase = ConnectionState::Phase;
using Ending = ConnectionState::Ending;
using Event = ConnectionState::Event;
using Next = ConnectionState::Next;

// A state written as its phase's letter (C closed, I idle, R reading, W waiting, P paced,
// L leaving), then h when held, then q when its leave is queued or w when the leave waits.
ConnectionState parse(const std::string& text) {
    static const std::string letters = "CIRWPL";
    static const Phase phases[] = {Phase::Closed,  Phase::Idle,  Phase::Reading,
                                   Phase::Waiting, Phase::Paced, Phase::Leaving};
    const std::size_t found = letters.find(text.at(0));
    EXPECT_NE(found, std::string::npos) << text;
    const bool held = text.find('h') != std::string::npos;
    const Ending ending = text.find('q') != std::string::npos   ? Ending::Queued
                          : text.find('w') != std::string::npos ? Ending::Waits
                                                                : Ending::None;
    return {phases[found], held, ending};
}

std::string name(const ConnectionState& state) {
    std::string text(1, "CIRWPL"[static_cast<int>(state.phase())]);
    text += state.held() ? "h" : "";
    text += state.ending() == Ending::Queued ? "q" : state.ending() == Ending::Waits ? "w" : "";
    return text;
}

// Applies the event and tells whether its answer asks the connection layer to act: a read
// starts (data), the leave runs now rather than a read (refill, resumed), a visit is queued
// (resume), the leave is queued (peer), the leave handler runs (due).
bool apply(ConnectionState& state, Event event) {
    switch (event) {
    case Event::Accepted:
        state.accepted();
        return false;
    case Event::DataArrived:
        return state.dataArrived();
    case Event::TurnOver:
        state.turnOver();
        return false;
    case Event::BudgetSpent:
        state.budgetSpent();
        return false;
    case Event::ReadEnded:
        state.readEnded();
        return false;
    case Event::BudgetRefilled:
        return state.budgetRefilled() == Next::Leave;
    case Event::Hold:
        state.hold();
        return false;
    case Event::Resume:
        return state.resume();
    case Event::Resumed:
        return state.resumed() == Next::Leave;
    case Event::PeerClosed:
        return state.peerClosed();
    case Event::LeaveDue:
        return state.leaveDue();
    case Event::Evicted:
        state.evicted();
        return false;
    case Event::LeaveDone:
        state.leaveDone();
        return false;
    case Event::Dispose:
        state.disposed();
        return false;
    }
    return false;
}

constexpr Event kColumns[] = {
    Event::Accepted,  Event::DataArrived,    Event::TurnOver, Event::BudgetSpent,
    Event::ReadEnded, Event::BudgetRefilled, Event::Hold,     Event::Resume,
    Event::Resumed,   Event::PeerClosed,     Event::LeaveDue, Event::Evicted,
    Event::LeaveDone, Event::Dispose,
};

struct Row {
    const char* state;
    const char* next; // one cell per column: the state that follows, * when the layer acts
};

// Every state a connection can be in, and what each event makes of it; x: the event cannot
// happen there (it is asserted in debug builds).
// clang-format off
const Row kTable[] = {
//   state   accept data  turn spent ended refill hold  resume resumed peer  due   evict done dispose
    {"C",   "I     x     x    x     x     x      C     C      x       x     x     x     C    C"},
    {"I",   "x     R*    x    x     x     x      Ih    I      I       Iq*   x     L     x    C"},
    {"Iq",  "x     Rq*   x    x     x     x      Ihq   Iq     Iq      Iq    L*    x     x    C"},
    {"Iw",  "x     Rw*   x    x     x     x      Ihw   Iw     Iq*     Iw    x     x     x    C"},
    {"Ih",  "x     Ih    x    x     x     x      Ih    I*     x       Ihq*  x     x     x    C"},
    {"Ihq", "x     Ihq   x    x     x     x      Ihq   Iq*    x       Ihq   Ihw   x     x    C"},
    {"Ihw", "x     Ihw   x    x     x     x      Ihw   Iw*    x       Ihw   x     x     x    C"},
    {"R",   "x     R     W    P     I     x      Rh    R      R       Rq*   x     x     x    C"},
    {"Rq",  "x     Rq    Wq   Pq    Iq    x      Rhq   Rq     Rq      Rq    L*    x     x    C"},
    {"Rw",  "x     Rw    Ww   Pw    Iw    x      Rhw   Rw     Rq*     Rw    x     x     x    C"},
    {"Rh",  "x     Rh    x    x     Ih    x      Rh    R*     x       Rhq*  x     x     x    C"},
    {"Rhq", "x     Rhq   x    x     Ihq   x      Rhq   Rq*    x       Rhq   Rhw   x     x    C"},
    {"Rhw", "x     Rhw   x    x     Ihw   x      Rhw   Rw*    x       Rhw   x     x     x    C"},
    {"W",   "x     R*    x    x     x     I      Wh    W      W       Wq*   x     L     x    C"},
    {"Wq",  "x     Rq*   x    x     x     Iq     Whq   Wq     Wq      Wq    Ww    x     x    C"},
    {"Ww",  "x     Rw*   x    x     x     Iq*    Whw   Ww     Wq*     Ww    x     x     x    C"},
    {"Wh",  "x     Wh    x    x     x     x      Wh    W*     x       Whq*  x     x     x    C"},
    {"Whq", "x     Whq   x    x     x     x      Whq   Wq*    x       Whq   Whw   x     x    C"},
    {"Whw", "x     Whw   x    x     x     x      Whw   Ww*    x       Whw   x     x     x    C"},
    {"P",   "x     R*    x    x     x     I      Ph    P      P       Pq*   x     L     x    C"},
    {"Pq",  "x     Rq*   x    x     x     Iq     Phq   Pq     Pq      Pq    L*    x     x    C"},
    {"Pw",  "x     Rw*   x    x     x     Iq*    Phw   Pw     Pq*     Pw    x     x     x    C"},
    {"Ph",  "x     Ph    x    x     x     x      Ph    P*     x       Phq*  x     x     x    C"},
    {"Phq", "x     Phq   x    x     x     x      Phq   Pq*    x       Phq   Phw   x     x    C"},
    {"Phw", "x     Phw   x    x     x     x      Phw   Pw*    x       Phw   x     x     x    C"},
    {"L",   "x     L     x    x     x     x      L     L      L       L     x     x     C    C"},
};
// clang-format on

TEST(ConnectionState, EveryEventInEveryStateLeadsWhereTheTableSays) {
    std::set<std::string> listed;
    for (const Row& row : kTable) {
        listed.insert(row.state);
        const QList<QByteArray> cells = QByteArray(row.next).simplified().split(' ');
        ASSERT_EQ(cells.size(), std::size(kColumns)) << row.state;
        for (std::size_t column = 0; column < std::size(kColumns); ++column) {
            const std::string cell = cells[static_cast<qsizetype>(column)].toStdString();
            SCOPED_TRACE(std::string(row.state) + ", event " + std::to_string(column));
            ConnectionState state = parse(row.state);
            ASSERT_EQ(name(state), row.state);
            if (cell == "x") {
                EXPECT_FALSE(state.permits(kColumns[column]));
                continue;
            }
            ASSERT_TRUE(state.permits(kColumns[column]));
            const bool acts = apply(state, kColumns[column]);
            const bool starred = cell.back() == '*';
            EXPECT_EQ(name(state), starred ? cell.substr(0, cell.size() - 1) : cell);
            EXPECT_EQ(acts, starred);
        }
    }
    // Every combination a connection can reach is a row: the four phases that are read, held or
    // not, with each ending; closed and leaving only as themselves.
    std::set<std::string> reachable{"C", "L"};
    for (const char* phase : {"I", "R", "W", "P"}) {
        for (const char* held : {"", "h"}) {
            for (const char* ending : {"", "q", "w"}) {
                reachable.insert(std::string(phase) + held + ending);
            }
        }
    }
    EXPECT_EQ(listed, reachable);
    EXPECT_EQ(std::size(kTable), reachable.size());
}

// What the rest of the connection layer reads off a state: whether sending reaches the peer,
// whether the wake timer visits it, and whether it may be closed for a newcomer.
TEST(ConnectionState, TellsWhoIsConnectedVisitedAndQuiet) {
    struct Case {
        const char* state;
        bool connected;
        bool awaitsWake;
        bool quiet;
    };
    const Case cases[] = {
        {"C", false, false, false}, {"I", true, false, true},     {"Iq", false, false, false},
        {"Ih", true, false, false}, {"R", true, false, false},    {"W", true, true, true},
        {"Wh", true, false, false}, {"Ww", false, true, false},   {"P", true, true, true},
        {"Pq", false, true, false}, {"Phq", false, false, false}, {"L", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const ConnectionState state = parse(c.state);
        EXPECT_EQ(state.isConnected(), c.connected);
        EXPECT_EQ(state.awaitsWake(), c.awaitsWake);
        EXPECT_EQ(state.isQuiet(), c.quiet);
    }
}

// The checks of each event's precondition are on in every test build (the build defines
// QT_FORCE_ASSERTS), so the tests that drive the connection layer stop at the first event its
// state does not permit, in the normal build as under the sanitizers.
TEST(ConnectionStateDeathTest, AnEventItsStateDoesNotPermitStopsTheTestBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(parse("C").permits(Event::TurnOver));
    EXPECT_DEATH(parse("C").turnOver(), "permits\\(Event::TurnOver\\)");
    ASSERT_FALSE(parse("I").permits(Event::LeaveDone));
    EXPECT_DEATH(parse("I").leaveDone(), "permits\\(Event::LeaveDone\\)");
}

} // namespace
} // namespace zarvel
