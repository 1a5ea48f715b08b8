#include "path_finder.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zarvel {

// The room's routes are defined by a fill of step counts run in whole passes over the field,
// column by column, each column from y = 0 upwards, followed by a trace from the goal down the
// counts. Which of several equally short routes is taken depends on which tiles hold a count
// when the fill stops, so this finder works out exactly that set from one breadth-first search:
//
// A route to a tile with b moves towards smaller x or y ("back moves") has 2b + rise moves,
// where rise is the tile's x + y minus the start's, so the shortest routes are those with the
// fewest back moves. Within a pass a count travels any distance towards larger x and y (those
// tiles come later in the scan) but only one tile backwards (that tile waits for the next
// pass). A tile whose shortest route needs b back moves is therefore expanded in pass b + 1,
// and the first count it gets is already its final one: the search distance + 1. When the fill
// stops after the pass P in which the goal got its count, the counted tiles are those with
// b < P, and those with b = P that a tile at x + 1 or y + 1 expanded during pass P.
namespace {

constexpr int kField = 100; // tiles 0 to 99 are entered and expanded

// Search cells: the field with a border of blocked cells all round (x and y = -1 and 100), so
// that a neighbour's index never leaves the array and needs no bounds check.
constexpr int kWidth = kField + 2;
constexpr int kCells = kWidth * kWidth;
constexpr int kNeighbours[] = {-kWidth, -1, 1, kWidth};

constexpr int cellOf(int x, int y) {
    return (y + 1) * kWidth + x + 1;
}

constexpr bool inField(int x, int y) {
    return x >= 0 && x < kField && y >= 0 && y < kField;
}

struct Tile {
    int x;
    int y;
};

bool isFree(const RoomGrid& grid, int x, int y) {
    return grid.freeAt(x, y);
}

// A copy of the field for one search: each cell holds kOpen (free, not yet seen), kBlocked, or
// the distance from the start once the search has seen it.
class Search {
public:
    static constexpr std::int16_t kOpen = std::numeric_limits<std::int16_t>::max();
    static constexpr std::int16_t kBlocked = -1;
    static constexpr std::int16_t kProbed = -2; // seen by the walled-in probe

    Search() { cells_.fill(kBlocked); }

    // Every search starts with this copy of 10,000 tiles, most of the cost of a short route,
    // so it has to run as a vector loop. The compiler makes none of a choice on bool, so the
    // flags are read as the bytes they are (0 or 1) and turned into a cell by arithmetic:
    // kBlocked plus 2^15 for a free tile is kOpen.
    void load(const RoomGrid& grid) {
        static_assert(sizeof(bool) == 1 && int{kOpen} - int{kBlocked} == 1 << 15);
        for (int y = 0; y < kField; ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(
                grid.freeGrid[static_cast<std::size_t>(y)].data());
            std::int16_t* cells = &cells_[static_cast<std::size_t>(cellOf(0, y))];
            for (std::size_t x = 0; x < kField; ++x) {
                cells[x] = static_cast<std::int16_t>(kBlocked + (int{row[x]} << 15));
            }
        }
    }

    std::int16_t* cells() { return cells_.data(); }
    std::uint16_t* queue() { return queue_.data(); }

    // The distance of a field tile the search has seen, or -1; x and y may lie on the border.
    int at(int x, int y) const {
        const std::int16_t value = cells_[static_cast<std::size_t>(cellOf(x, y))];
        return value >= 0 && value != kOpen ? value : -1;
    }

private:
    std::array<std::int16_t, kCells> cells_{};
    std::array<std::uint16_t, kField * kField + 4> queue_{};
};

Search& scratch() {
    thread_local Search search;
    return search;
}

// Distances from the start over free field tiles, until the goal has one (true) or everything
// reachable is seen (false); the goal may be off the field. The search must be loaded.
bool spread(Search& search, Tile start, Tile goal) {
    std::int16_t* const cells = search.cells();
    std::uint16_t* const queue = search.queue();
    const int startCell = cellOf(start.x, start.y);
    // An off-field goal is watched through a border cell, which never changes.
    const int goalCell = inField(goal.x, goal.y) ? cellOf(goal.x, goal.y) : 0;
    cells[startCell] = 0;
    queue[0] = static_cast<std::uint16_t>(startCell);
    int head = 0;
    int tail = 1;
    while (head < tail) {
        const int cell = queue[head++];
        const auto next = static_cast<std::int16_t>(cells[cell] + 1);
        for (const int offset : kNeighbours) {
            const int neighbour = cell + offset;
            if (cells[neighbour] == Search::kOpen) {
                cells[neighbour] = next;
                queue[tail++] = static_cast<std::uint16_t>(neighbour);
            }
        }
        if (cells[goalCell] >= 0 && cells[goalCell] != Search::kOpen) {
            return true;
        }
    }
    return false;
}

// Whether the goal lies in a small pocket of free tiles without the start; gives up (false)
// once the pocket holds more than a few dozen tiles. Leaves the search as loaded.
bool walledIn(Search& search, Tile start, Tile goal) {
    constexpr int kProbeLimit = 128;
    std::int16_t* const cells = search.cells();
    std::uint16_t* const queue = search.queue();
    const int startCell = cellOf(start.x, start.y);
    cells[cellOf(goal.x, goal.y)] = Search::kProbed;
    queue[0] = static_cast<std::uint16_t>(cellOf(goal.x, goal.y));
    int head = 0;
    int tail = 1;
    bool pocket = true;
    while (head < tail && pocket) {
        const int cell = queue[head++];
        for (const int offset : kNeighbours) {
            const int neighbour = cell + offset;
            if (neighbour == startCell || tail > kProbeLimit) {
                pocket = false;
                break;
            }
            if (cells[neighbour] == Search::kOpen) {
                cells[neighbour] = Search::kProbed;
                queue[tail++] = static_cast<std::uint16_t>(neighbour);
            }
        }
    }
    for (int n = 0; n < tail; ++n) {
        cells[queue[n]] = Search::kOpen;
    }
    return pocket;
}

// The tiles that the start reaches by moves towards the goal only, inside the rectangle that
// the two span. Their distance is simply the difference in x plus the difference in y, and when
// the goal is among them every tile the trace can use is too (a tile on a shortest route to it
// is reached that way, and any other tile lies at least two moves further off), so most walks
// in an open room need no search at all.
class TowardsGoal {
public:
    // Whether the goal is reached; gives up at the first row of the rectangle that is cut off.
    // Each row is a bit mask (bit i for the tile i moves from the start along x), so a row is
    // worked out in a few operations: the tiles reached from above, carried along x through
    // runs of free tiles by one addition.
    bool build(const RoomGrid& grid, Tile start, Tile goal) {
        start_ = start;
        stepX_ = goal.x >= start.x ? 1 : -1;
        stepY_ = goal.y >= start.y ? 1 : -1;
        width_ = (goal.x - start.x) * stepX_ + 1;
        height_ = (goal.y - start.y) * stepY_ + 1;
        Bits above = 0;
        for (int j = 0; j < height_; ++j) {
            const auto& row = grid.freeGrid[static_cast<std::size_t>(int{start.y + (stepY_ * j)})];
            // Two 64-bit halves: shifts of a 128-bit value cost far more.
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            const int lowCount = std::min(width_, 64);
            for (int i = 0; i < lowCount; ++i) {
                low |= static_cast<std::uint64_t>(row[xAt(i)] ? 1 : 0) << i;
            }
            for (int i = 64; i < width_; ++i) {
                high |= static_cast<std::uint64_t>(row[xAt(i)] ? 1 : 0) << (i - 64);
            }
            Bits open = (static_cast<Bits>(high) << 64) | low;
            Bits seeds = above & open;
            if (j == 0) {
                open |= 1; // the start tile itself need not be free
                seeds = 1;
            }
            const Bits reached = (((open + seeds) ^ open) & open) | seeds;
            rows_[static_cast<std::size_t>(j)] = reached;
            if (reached == 0) {
                return false;
            }
            above = reached;
        }
        return ((above >> (width_ - 1)) & 1) != 0;
    }

    int at(int x, int y) const {
        const int i = (x - start_.x) * stepX_;
        const int j = (y - start_.y) * stepY_;
        if (i < 0 || i >= width_ || j < 0 || j >= height_ ||
            ((rows_[static_cast<std::size_t>(j)] >> i) & 1) == 0) {
            return -1;
        }
        return i + j;
    }

private:
    __extension__ using Bits = unsigned __int128;

    std::size_t xAt(int i) const { return static_cast<std::size_t>(int{start_.x + (stepX_ * i)}); }

    std::array<Bits, kField> rows_{};
    Tile start_{};
    int stepX_ = 1;
    int stepY_ = 1;
    int width_ = 0;
    int height_ = 0;
};

TowardsGoal& towardsGoal() {
    thread_local TowardsGoal reach;
    return reach;
}

// Which tiles hold a count when the fill stops after the pass in which the goal got its count.
template <typename Distances> class StopCounts {
public:
    StopCounts(const Distances& distances, Tile start, Tile goal)
        : distances_(distances)
        , start_(start) {
        const int distance = distances.at(goal.x, goal.y);
        // A goal that is never reached lets the fill run until everything reachable is counted.
        lastPass_ = distance < 0 ? kCells
                                 : backMoves(goal.x, goal.y, distance) +
                                       (reachedFromAhead(goal.x, goal.y, distance) ? 0 : 1);
    }

    // The fill's count of a field tile, or 0.
    int countAt(int x, int y) const {
        const int distance = distances_.at(x, y);
        return distance >= 0 && counted(x, y, distance) ? distance + 1 : 0;
    }

    // Whether a tile at this distance from the start holds a count.
    bool counted(int x, int y, int distance) const {
        const int back = backMoves(x, y, distance);
        return back < lastPass_ || (back == lastPass_ && reachedFromAhead(x, y, distance));
    }

    const Distances& distances() const { return distances_; }

private:
    int backMoves(int x, int y, int distance) const {
        return (distance - (x + y - start_.x - start_.y)) >> 1; // never odd, never negative
    }

    // Whether a tile at x + 1 or y + 1 lies one move nearer the start: the fill then counts the
    // tile from there, in the same pass as that neighbour.
    bool reachedFromAhead(int x, int y, int distance) const {
        if (distance == 0) {
            return false;
        }
        return (x + 1 < kField && distances_.at(x + 1, y) == distance - 1) ||
               (y + 1 < kField && distances_.at(x, y + 1) == distance - 1);
    }

    const Distances& distances_;
    Tile start_;
    int lastPass_ = 0;
};

// Walks from the goal down the counts to the start, looking at y - 1, y + 1, x - 1, x + 1 in
// that order and taking the first that holds a lower count; returns the code of the move that
// entered the start (1 to y - 1, 2 to y + 1, 3 to x - 1, 4 to x + 1), or 0. Neighbouring
// counts differ by exactly one, so the lower count is always the tile's distance.
template <typename Distances> int traceBack(const StopCounts<Distances>& counts, Tile goal) {
    Tile at = goal;
    int code = 0;
    for (int distance = counts.distances().at(goal.x, goal.y); distance > 0; --distance) {
        const Tile options[] = {
            {at.x, at.y - 1}, {at.x, at.y + 1}, {at.x - 1, at.y}, {at.x + 1, at.y}};
        code = 0;
        for (int n = 0; n < 4 && code == 0; ++n) {
            const Tile& option = options[n];
            if (counts.distances().at(option.x, option.y) == distance - 1 &&
                counts.counted(option.x, option.y, distance - 1)) {
                code = n + 1;
                at = option;
            }
        }
        if (code == 0) {
            return 0;
        }
    }
    return code;
}

// The trace code of the route to a goal that is free and not the start, or 0 when it cannot
// be reached.
int routeCode(const RoomGrid& grid, Tile start, Tile goal) {
    Search& search = scratch();
    search.load(grid);
    if (walledIn(search, start, goal)) {
        return 0;
    }
    TowardsGoal& direct = towardsGoal();
    if (direct.build(grid, start, goal)) {
        return traceBack(StopCounts(direct, start, goal), goal);
    }
    if (!spread(search, start, goal)) {
        return 0;
    }
    return traceBack(StopCounts(search, start, goal), goal);
}

} // namespace

std::int16_t stepDirection(int fromY, int toY, int fromX, int toX) {
    if (fromY == toY && toX > fromX) {
        return kTowardsLargerX;
    }
    if (fromY == toY && toX < fromX) {
        return kTowardsSmallerX;
    }
    if (fromX == toX && toY > fromY) {
        return kTowardsLargerY;
    }
    return kTowardsSmallerY;
}

NextStep findNextStep(RoomGrid& grid, std::int16_t posY, std::int16_t posX, std::int16_t goalX,
                      std::int16_t goalY) {
    if (!RoomGrid::contains(posX, posY) || !RoomGrid::contains(goalX, goalY)) {
        return NextStep::unreachable();
    }
    if (posX == goalX && posY == goalY) {
        grid.freeAt(posX, posY) = true;
        return NextStep::stay();
    }
    const Tile start{posX, posY};
    const Tile goal{goalX, goalY};
    if (!inField(start.x, start.y) || !inField(goal.x, goal.y) || !isFree(grid, goal.x, goal.y)) {
        return NextStep::unreachable();
    }
    Tile next = start;
    switch (routeCode(grid, start, goal)) {
    case 1:
        ++next.y;
        break;
    case 2:
        --next.y;
        break;
    case 3:
        ++next.x;
        break;
    case 4:
        --next.x;
        break;
    default:
        return NextStep::unreachable();
    }
    grid.freeAt(next.x, next.y) = false;
    grid.freeAt(posX, posY) = true;
    return NextStep::onto({static_cast<std::int16_t>(next.x), static_cast<std::int16_t>(next.y),
                           stepDirection(posY, next.y, posX, next.x)});
}

void fillCountsAtStop(const RoomGrid& grid, std::int16_t posX, std::int16_t posY,
                      std::int16_t goalX, std::int16_t goalY, RoomGrid::Plane& counts) {
    for (auto& row : counts) {
        row.fill(0);
    }
    const Tile start{posX, posY};
    const Tile goal{goalX, goalY};
    if (!inField(start.x, start.y)) {
        counts[static_cast<std::size_t>(posY)][static_cast<std::size_t>(posX)] = 1;
        return;
    }
    Search& search = scratch();
    search.load(grid);
    spread(search, start, Tile{-1, -1}); // the counts reach past the goal
    const StopCounts stop(search, start, goal);
    for (int x = 0; x < kField; ++x) {
        for (int y = 0; y < kField; ++y) {
            counts[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                static_cast<std::int16_t>(stop.countAt(x, y));
        }
    }
}

} // namespace zarvel
