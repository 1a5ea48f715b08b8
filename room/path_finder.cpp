#include "path_finder.h"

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

// Search cells: rows y = -1 to 100 of kWidth cells, x = 0 to 100. Row -1, row 100 and column
// 100 are walls, so a neighbour index never leaves the array: x - 1 from x = 0 lands on column
// 100 of the row before.
constexpr int kWidth = RoomGrid::kSide;
constexpr int kCells = kWidth * (RoomGrid::kSide + 1);

constexpr int cellOf(int x, int y) {
    return (y + 1) * kWidth + x;
}

constexpr bool inField(int x, int y) {
    return x >= 0 && x < kField && y >= 0 && y < kField;
}

// Marks hold (epoch << 16) | distance, so a new search needs no clearing: anything below the
// current epoch is unseen, and walls sit above every epoch.
class Search {
public:
    Search() { reset(); }

    void begin() {
        if (++epoch_ == kLastEpoch) {
            reset();
        }
        base_ = epoch_ << 16;
    }

    bool unseen(int cell) const { return marks_[index(cell)] < base_; }
    bool seen(int cell) const { return marks_[index(cell)] >= base_ && !isWall(cell); }
    bool seenAt(int cell, int distance) const {
        return marks_[index(cell)] == (base_ | static_cast<std::uint32_t>(distance));
    }
    int distance(int cell) const { return static_cast<int>(marks_[index(cell)] & 0xFFFFU); }
    void mark(int cell, int distance) {
        marks_[index(cell)] = base_ | static_cast<std::uint32_t>(distance);
    }

    void push(int cell) {
        queue_[static_cast<std::size_t>(tail_++)] = static_cast<std::uint16_t>(cell);
    }
    int pop() { return queue_[static_cast<std::size_t>(head_++)]; }
    bool queued() const { return head_ < tail_; }
    int queuedCount() const { return tail_; }
    void clearQueue() { head_ = tail_ = 0; }

private:
    static constexpr std::uint32_t kWall = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kLastEpoch = 0xFFFFU;

    static std::size_t index(int cell) { return static_cast<std::size_t>(cell); }
    bool isWall(int cell) const { return marks_[index(cell)] == kWall; }

    void reset() {
        marks_.fill(0);
        for (int x = 0; x <= kField; ++x) {
            marks_[index(cellOf(x, -1))] = kWall;
            marks_[index(cellOf(x, kField))] = kWall;
        }
        for (int y = -1; y <= kField; ++y) {
            marks_[index(cellOf(kField, y))] = kWall;
        }
        epoch_ = 1;
        base_ = epoch_ << 16;
    }

    std::array<std::uint32_t, kCells> marks_{};
    std::array<std::uint16_t, kField * kField + 8> queue_{};
    int head_ = 0;
    int tail_ = 0;
    std::uint32_t epoch_ = 0;
    std::uint32_t base_ = 0;
};

Search& scratch() {
    thread_local Search search;
    return search;
}

struct Tile {
    int x;
    int y;
};

Tile tileOf(int cell) {
    const int y = cell / kWidth - 1;
    return {cell - (y + 1) * kWidth, y};
}

bool isFree(const RoomGrid& grid, int x, int y) {
    return grid.freeAt(x, y) == -1;
}

// Distances from the start over free field tiles, until the tile `stopAt` is reached (true)
// or everything reachable is seen (false). A start on x or y = 100 expands nothing.
bool spread(const RoomGrid& grid, Search& search, Tile start, int stopAt) {
    search.begin();
    search.clearQueue();
    if (!inField(start.x, start.y)) {
        return false;
    }
    search.mark(cellOf(start.x, start.y), 0);
    search.push(cellOf(start.x, start.y));
    while (search.queued()) {
        const int cell = search.pop();
        const Tile at = tileOf(cell);
        const int next = search.distance(cell) + 1;
        // Walls are looked at before the grid, so the grid is read on the field only.
        const auto enter = [&](int neighbour, int x, int y) {
            if (!search.unseen(neighbour) || !isFree(grid, x, y)) {
                return false;
            }
            search.mark(neighbour, next);
            search.push(neighbour);
            return neighbour == stopAt;
        };
        if (enter(cell - kWidth, at.x, at.y - 1) || enter(cell - 1, at.x - 1, at.y) ||
            enter(cell + 1, at.x + 1, at.y) || enter(cell + kWidth, at.x, at.y + 1)) {
            return true;
        }
    }
    return false;
}

// Whether the goal lies in a small pocket of free tiles without the start; gives up (false)
// once the pocket holds more than a few dozen tiles.
bool walledIn(const RoomGrid& grid, Search& search, Tile start, Tile goal) {
    constexpr int kProbeLimit = 128;
    search.begin();
    search.clearQueue();
    const int startCell = cellOf(start.x, start.y);
    search.mark(cellOf(goal.x, goal.y), 0);
    search.push(cellOf(goal.x, goal.y));
    while (search.queued()) {
        if (search.queuedCount() > kProbeLimit) {
            return false;
        }
        const int cell = search.pop();
        const Tile at = tileOf(cell);
        const auto reaches = [&](int neighbour, int x, int y) {
            if (neighbour == startCell) {
                return true;
            }
            if (search.unseen(neighbour) && isFree(grid, x, y)) {
                search.mark(neighbour, 0);
                search.push(neighbour);
            }
            return false;
        };
        if (reaches(cell - kWidth, at.x, at.y - 1) || reaches(cell - 1, at.x - 1, at.y) ||
            reaches(cell + 1, at.x + 1, at.y) || reaches(cell + kWidth, at.x, at.y + 1)) {
            return false;
        }
    }
    return true;
}

// Which searched tiles hold a count when the fill stops after pass lastPass.
class StopCounts {
public:
    StopCounts(const Search& search, Tile start, int lastPass)
        : search_(search)
        , start_(start)
        , lastPass_(lastPass) {}

    // The fill's count of a field tile, or 0.
    int countAt(int x, int y) const {
        const int cell = cellOf(x, y);
        if (!search_.seen(cell)) {
            return 0;
        }
        const int distance = search_.distance(cell);
        const int back = backMoves(x, y, distance);
        if (back < lastPass_ || (back == lastPass_ && reachedFromAhead(x, y, distance))) {
            return distance + 1;
        }
        return 0;
    }

    int backMoves(int x, int y, int distance) const {
        return (distance - (x + y - start_.x - start_.y)) / 2;
    }

    // Whether a tile at x + 1 or y + 1 lies one move nearer the start: the fill then counts the
    // tile from there, in the same pass as that neighbour.
    bool reachedFromAhead(int x, int y, int distance) const {
        if (distance == 0) {
            return false;
        }
        return (x + 1 < kField && search_.seenAt(cellOf(x + 1, y), distance - 1)) ||
               (y + 1 < kField && search_.seenAt(cellOf(x, y + 1), distance - 1));
    }

private:
    const Search& search_;
    Tile start_;
    int lastPass_;
};

// The pass in which the goal, seen at distance, first gets its count.
int goalPass(const StopCounts& counts, Tile goal, int distance) {
    const int back = counts.backMoves(goal.x, goal.y, distance);
    return counts.reachedFromAhead(goal.x, goal.y, distance) ? back : back + 1;
}

// Walks from the goal down the counts to the start, looking at y - 1, y + 1, x - 1, x + 1 in
// that order and keeping the first strictly lower count; returns the code of the move that
// entered the start (1 to y - 1, 2 to y + 1, 3 to x - 1, 4 to x + 1), or 0.
int traceBack(const StopCounts& counts, Tile start, Tile goal) {
    Tile at = goal;
    int minimum = counts.countAt(goal.x, goal.y);
    int code = 0;
    for (int moves = 0; moves < kCells; ++moves) {
        const auto consider = [&](int x, int y, int neighbourCode) {
            const int count = counts.countAt(x, y);
            if (count > 0 && count < minimum) {
                minimum = count;
                code = neighbourCode;
            }
        };
        if (at.y >= 1) {
            consider(at.x, at.y - 1, 1);
        }
        if (at.y <= kField - 2) {
            consider(at.x, at.y + 1, 2);
        }
        if (at.x >= 1) {
            consider(at.x - 1, at.y, 3);
        }
        if (at.x <= kField - 2) {
            consider(at.x + 1, at.y, 4);
        }
        switch (code) {
        case 1:
            --at.y;
            break;
        case 2:
            ++at.y;
            break;
        case 3:
            --at.x;
            break;
        case 4:
            ++at.x;
            break;
        default:
            return 0;
        }
        if (at.x == start.x && at.y == start.y) {
            return code;
        }
        if (!inField(at.x, at.y)) {
            return 0;
        }
    }
    return 0;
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

std::string_view findNextStep(RoomGrid& grid, std::int16_t posY, std::int16_t posX,
                              std::int16_t goalX, std::int16_t goalY, PathStep& step) {
    if (!RoomGrid::contains(posX, posY) || !RoomGrid::contains(goalX, goalY)) {
        return kNoStep;
    }
    if (posX == goalX && posY == goalY) {
        grid.freeAt(posX, posY) = -1;
        return kNoStep;
    }
    const Tile start{posX, posY};
    const Tile goal{goalX, goalY};
    if (!inField(start.x, start.y) || !inField(goal.x, goal.y) || !isFree(grid, goal.x, goal.y)) {
        return kNoStep;
    }
    Search& search = scratch();
    if (walledIn(grid, search, start, goal) ||
        !spread(grid, search, start, cellOf(goal.x, goal.y))) {
        return kNoStep;
    }
    const int goalDistance = search.distance(cellOf(goal.x, goal.y));
    const StopCounts probe(search, start, 0);
    const StopCounts counts(search, start, goalPass(probe, goal, goalDistance));

    Tile next = start;
    switch (traceBack(counts, start, goal)) {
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
        return kNoStep;
    }
    step.nextX = static_cast<std::int16_t>(next.x);
    step.nextY = static_cast<std::int16_t>(next.y);
    step.nextDirection = stepDirection(posY, next.y, posX, next.x);
    grid.freeAt(next.x, next.y) = 0;
    grid.freeAt(posX, posY) = -1;
    return kStepFound;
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
    spread(grid, search, start, -1);
    // A goal that is never reached lets the fill run on until everything reachable is counted.
    int lastPass = kCells;
    if (inField(goal.x, goal.y) && search.seen(cellOf(goal.x, goal.y))) {
        const StopCounts probe(search, start, 0);
        lastPass = goalPass(probe, goal, search.distance(cellOf(goal.x, goal.y)));
    }
    const StopCounts stop(search, start, lastPass);
    for (int x = 0; x < kField; ++x) {
        for (int y = 0; y < kField; ++y) {
            counts[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                static_cast<std::int16_t>(stop.countAt(x, y));
        }
    }
}

} // namespace zarvel
