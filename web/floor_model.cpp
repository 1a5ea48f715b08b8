/*
 * Turns the server's outgoing messages into numbered JSON changes and full snapshots of the floor
 * for the web page. observe() passes a payload to read(), which updates the avatars or builds a
 * chat line; a result gets the next sequence number and waits in events_ until takeEvents() drains
 * it. snapshot() describes the same state together with the current number. keepOnly() also makes
 * numbered changes, so it has to run before the snapshot and the events of one update are
 * collected.
 */
#include "floor_model.h"

#include "messages.h"
#include "room_grid.h"

#include <QDateTime>
#include <QList>

#include <algorithm>
#include <utility>
#include <vector>

namespace zarvel {
namespace {

constexpr int kMaxAvatars = 256; // beyond what 50 slots can name; operator text adds no more
// Coordinates run from 0 to 100 with both ends included.
constexpr int kGridLast = 100;

// Latin-1 gives each byte one character, so no name or text fails to decode and toLatin1()
// restores the same bytes.
QString text(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}

// Accepts what fits a short: "12" gives 12, while "40000", "4x" and an empty field give nothing.
std::optional<int> number(QByteArrayView digits) {
    bool ok = false;
    const short value = digits.toShort(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

// "<name> <x>,<y>,0,<d>,<d>": the head of a status, up to its first "/".
struct Head {
    QByteArray name;
    int x = 0;
    int y = 0;
    int direction = 0;
};

// "anna 5,7,0,4,2" gives anna at 5,7 with direction 4. The head must hold exactly one space and
// five numbers; the third and fifth are checked but not kept, which helps to tell a status from
// free text that happens to contain a slash.
std::optional<Head> parseHead(QByteArrayView head) {
    const qsizetype space = head.indexOf(' ');
    if (space < 0 || head.indexOf(' ', space + 1) >= 0) {
        return std::nullopt;
    }
    const QList<QByteArray> numbers = head.sliced(space + 1).toByteArray().split(',');
    if (numbers.size() != 5) {
        return std::nullopt;
    }
    const auto x = number(numbers[0]);
    const auto y = number(numbers[1]);
    const auto direction = number(numbers[3]);
    if (!x || !y || !direction || !number(numbers[2]) || !number(numbers[4])) {
        return std::nullopt;
    }
    return Head{head.first(space).toByteArray(), *x, *y, *direction};
}

bool onGrid(int x, int y) {
    return x >= 0 && x <= kGridLast && y >= 0 && y <= kGridLast;
}

// A mark needs its slash on both sides, so the bare word inside other text does not count.
QJsonObject marks(const QByteArray& tail) {
    QJsonObject marks;
    marks.insert(QStringLiteral("dance"), tail.contains("/dance/"));
    marks.insert(QStringLiteral("talk"), tail.contains("/talk/"));
    // The drink taken last is the one in hand: a later mark replaces an earlier one.
    const qsizetype carry = tail.lastIndexOf("/carryd ");
    if (carry >= 0) {
        // 8 is the length of "/carryd ". In "/carryd tea/carryd milk/" the last mark starts at 11,
        // so the drink is read from 19 up to the next slash: milk. Without a closing slash the
        // rest of the tail is the drink.
        const qsizetype from = carry + 8;
        const qsizetype end = tail.indexOf('/', from);
        marks.insert(QStringLiteral("drink"), text(tail.mid(from, end < 0 ? -1 : end - from)));
    }
    return marks;
}

} // namespace

// An empty clock is replaced by the system time, because calling an empty std::function would
// throw when the first chat line is stamped.
FloorModel::FloorModel(QByteArray hostName, Clock clock)
    : hostName_(std::move(hostName))
    , clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {
}

// Changes and snapshots share these fields; the caller adds "t" where the object is an event.
QJsonObject FloorModel::describe(const QByteArray& name, const Avatar& avatar) {
    return {{QStringLiteral("name"), text(name)},
            {QStringLiteral("x"), avatar.x},
            {QStringLiteral("y"), avatar.y},
            {QStringLiteral("dir"), avatar.direction},
            {QStringLiteral("marks"), marks(avatar.tail)}};
}

std::optional<QJsonObject> FloorModel::observe(const QByteArray& payload) {
    std::optional<QJsonObject> event = read(payload);
    if (!event) {
        return std::nullopt;
    }
    // The number rises only for a payload that made a change, so ignored messages leave no gaps.
    // It is set before the copies into said_ and events_, so both carry it.
    event->insert(QStringLiteral("seq"), ++sequence_);
    if (event->value(QStringLiteral("t")) == QStringLiteral("chat")) {
        said_.push_back(*event);
        // The 21st line pushes out the oldest.
        if (said_.size() > kSaidKept) {
            said_.pop_front();
        }
    }
    events_.append(*event);
    return event;
}

// For changes that come from no message; they draw on the same counter as observe(), which keeps
// one order for all.
void FloorModel::numbered(QJsonObject event) {
    event.insert(QStringLiteral("seq"), ++sequence_);
    events_.append(event);
}

void FloorModel::keepOnly(const QSet<QByteArray>& names) {
    for (auto it = avatars_.begin(); it != avatars_.end();) {
        if (names.contains(it->first)) {
            ++it;
            continue;
        }
        // The event is built before the erase, since the erase destroys the name that it->first
        // refers to.
        numbered({{QStringLiteral("t"), QStringLiteral("gone")},
                  {QStringLiteral("name"), text(it->first)}});
        it = avatars_.erase(it);
    }
}

// A name that is not present places nothing; its avatar, if one is drawn, goes.
std::optional<QJsonObject> FloorModel::absent(const QByteArray& name) {
    if (avatars_.erase(name) == 0) {
        return std::nullopt;
    }
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("gone")},
                       {QStringLiteral("name"), text(name)}};
}

QJsonArray FloorModel::takeEvents() {
    return std::exchange(events_, QJsonArray());
}

// The sequence number and the chat lines stay: later changes must still number higher than those a
// page has already applied, and the next snapshot still shows what was said.
void FloorModel::clear() {
    avatars_.clear();
    events_ = QJsonArray();
}

// "<command> CR <name> <text>" of CHAT and SHOUT. A typed text begins with the space after the
// command word, which only separates; the leave notice is the one chat whose text does not.
std::optional<QJsonObject> FloorModel::readSpeech(const QByteArray& body, bool shout) const {
    const qsizetype space = body.indexOf(' ');
    if (space <= 0) {
        return std::nullopt; // nobody to show it over
    }
    QByteArray said = body.sliced(space + 1);
    // Decided before the separating space is removed. "anna  hi" leaves " hi", which is shown as
    // "hi" and is no notice; "anna left" leaves "left" and is one. An empty text is not a notice
    // either.
    const bool notice = !said.isEmpty() && !said.startsWith(' ');
    if (said.startsWith(' ')) {
        said.remove(0, 1);
    }
    QJsonObject event{{QStringLiteral("t"), QStringLiteral("chat")},
                      {QStringLiteral("name"), text(body.first(space))},
                      {QStringLiteral("text"), text(said)},
                      {QStringLiteral("shout"), shout},
                      {QStringLiteral("at"), clock_()}};
    if (notice) {
        event.insert(QStringLiteral("notice"), true);
    }
    return event;
}

// Updates the floor but assigns no number; observe() does that. Each count given to sliced() is
// the length of its prefix including the space and the CR, such as 8 for STATUS.
std::optional<QJsonObject> FloorModel::read(const QByteArray& payload) {
    if (payload.startsWith("STATUS \r")) {
        return readStatus(payload.sliced(8));
    }
    if (payload.startsWith("CHAT \r")) {
        return readSpeech(payload.sliced(6), false);
    }
    if (payload.startsWith("SHOUT \r")) {
        return readSpeech(payload.sliced(7), true);
    }
    if (payload.startsWith("USERS \r")) {
        // USERS CR <name> " " LF <looks> " " <x> " " <y> " 0 " LF <messenger>
        const QList<QByteArray> lines = payload.sliced(7).split('\n');
        // A first line shorter than two characters is a lone space without a name.
        if (lines.size() < 2 || !lines[0].endsWith(' ') || lines[0].size() < 2) {
            return std::nullopt;
        }
        const QByteArray name = lines[0].chopped(1);
        const QList<QByteArray> fields = lines[1].trimmed().split(' ');
        if (fields.size() < 3 || name.contains(' ')) {
            return std::nullopt;
        }
        if (present_ && !present_(name)) {
            return absent(name);
        }
        // Counted from the end, so that spaces within the looks shift nothing: in "a b 5 7 0" the
        // fields third and second from last are x 5 and y 7.
        const auto x = number(fields[fields.size() - 3]);
        const auto y = number(fields[fields.size() - 2]);
        if (!x || !y || !onGrid(*x, *y)) {
            return std::nullopt;
        }
        // The limit holds back new names only; avatars already drawn go on moving when the map is
        // full.
        if (avatars_.count(name) == 0 && avatars_.size() >= kMaxAvatars) {
            return std::nullopt;
        }
        // A new name starts with the default direction and no marks. A known one keeps its own, as
        // a USERS line carries neither.
        Avatar& avatar = avatars_[name];
        avatar.x = *x;
        avatar.y = *y;
        QJsonObject event = describe(name, avatar);
        event.insert(QStringLiteral("t"), QStringLiteral("at"));
        return event;
    }
    return readStatus(payload); // a bare status, or nothing
}

std::optional<QJsonObject> FloorModel::readStatus(const QByteArray& status) {
    const qsizetype slash = status.indexOf('/');
    if (slash < 0) {
        return std::nullopt;
    }
    const std::optional<Head> head = parseHead(QByteArrayView(status).first(slash));
    if (!head || head->name.isEmpty()) {
        return std::nullopt;
    }
    QByteArray tail = status.sliced(slash + 1);
    int x = head->x;
    int y = head->y;
    std::optional<std::pair<int, int>> from;
    if (tail.startsWith("mv ")) {
        // A step: the head holds the tile it leaves, "/mv x,y,0/" the tile it enters.
        const qsizetype end = tail.indexOf('/');
        // For "anna 5,7,0,4,4/mv 5,8,0//dance/" the tail is "mv 5,8,0//dance/" and its first slash
        // is at 8. The five characters from 3 are the tile entered, and "/dance/" remains as the
        // marks.
        const QList<QByteArray> next = tail.mid(3, end < 0 ? -1 : end - 3).split(',');
        if (end < 0 || next.size() != 3 || !number(next[0]) || !number(next[1])) {
            return std::nullopt;
        }
        // Keeps the tile being left before x and y are overwritten with the one entered, which is
        // the tile the grid test below looks at.
        from = std::pair{x, y};
        x = *number(next[0]);
        y = *number(next[1]);
        tail = tail.sliced(end + 1);
    }
    if (!onGrid(x, y) || (present_ && !present_(head->name))) {
        // Parked off the floor (the user has left), or nobody of that name is here.
        return absent(head->name);
    }
    if (avatars_.count(head->name) == 0 && avatars_.size() >= kMaxAvatars) {
        return std::nullopt;
    }
    Avatar& avatar = avatars_[head->name];
    // A status replaces the whole avatar, so a mark it no longer carries is gone.
    avatar = Avatar{x, y, head->direction, tail};
    QJsonObject event = describe(head->name, avatar);
    if (from) {
        event.insert(QStringLiteral("t"), QStringLiteral("step"));
        event.insert(QStringLiteral("fromX"), from->first);
        event.insert(QStringLiteral("fromY"), from->second);
    } else {
        event.insert(QStringLiteral("t"), QStringLiteral("at"));
    }
    return event;
}

QJsonArray FloorModel::online(const SlotTable& slots, const Outbox& out) const {
    std::vector<Slot> present;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        // A slot can still hold a name after its connection has closed; such a user is not online.
        if (!slots[slot].userName.isEmpty() && out.isConnected(slot)) {
            present.push_back(slot);
        }
    }
    // By name whatever its letter case; one name on two slots in slot order.
    std::stable_sort(present.begin(), present.end(), [&slots](Slot a, Slot b) {
        return slots[a].userName.compare(slots[b].userName, Qt::CaseInsensitive) < 0;
    });
    QJsonArray users;
    for (const Slot slot : present) {
        const SlotRow& row = slots[slot];
        // The host is matched with exact letter case, unlike the sorting above.
        users.append(QJsonObject{{QStringLiteral("name"), text(row.userName)},
                                 {QStringLiteral("room"), row.room},
                                 {QStringLiteral("host"), row.userName == hostName_}});
    }
    return users;
}

QJsonObject FloorModel::room() {
    // Read once, on the first call; later calls return the same floor.
    static const QJsonObject room = readRoom();
    return room;
}

QJsonObject FloorModel::readRoom() {
    // HEIGHTMAP <row> CR <row> ...: one row per y, one character per x.
    const QByteArray map = messages::room0Map().sliced(10);
    QJsonArray rows;
    for (const QByteArray& row : map.split('\r')) {
        rows.append(text(row));
    }
    // OBJECTS 0 CR <name> <x> <y> ...
    QJsonArray objects;
    const QList<QByteArray> lines = messages::room0Objects().split('\r');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        if (fields.size() >= 3) {
            objects.append(QJsonObject{{QStringLiteral("name"), text(fields[0])},
                                       {QStringLiteral("x"), fields[1].toInt()},
                                       {QStringLiteral("y"), fields[2].toInt()}});
        }
    }
    // The tiles the server's own grid blocks within the map, [x, y] each: the map's characters
    // are what clients draw, the grid is where avatars may walk.
    RoomGrid grid;
    resetFreeGrid(grid);
    buildRoomMap(grid);
    QJsonArray blocked;
    for (int y = 0; y < rows.size(); ++y) {
        for (int x = 0; x < rows[y].toString().size(); ++x) {
            // The bounds test comes first, so a map character outside the grid is never looked up
            // and is not listed as blocked.
            if (RoomGrid::contains(x, y) && !grid.freeAt(x, y)) {
                blocked.append(QJsonArray{x, y});
            }
        }
    }
    return {{QStringLiteral("rows"), rows},
            {QStringLiteral("objects"), objects},
            {QStringLiteral("blocked"), blocked}};
}

// Changes nothing in the model: an avatar whose user is offline is left out here but stays in
// avatars_ until keepOnly() or a later message removes it.
QJsonObject FloorModel::snapshot(const SlotTable& slots, const Outbox& out, bool started) const {
    const QJsonArray users = online(slots, out);
    QSet<QString> here; // only who is online is drawn, whatever was announced
    for (const auto& user : users) {
        here.insert(user[QStringLiteral("name")].toString());
    }
    QJsonArray avatars;
    for (const auto& [name, avatar] : avatars_) {
        // Both sides went through text(), so the names compare as the same Latin-1 strings.
        if (here.contains(text(name))) {
            avatars.append(describe(name, avatar));
        }
    }
    QJsonArray said;
    for (const QJsonObject& line : said_) {
        said.append(line);
    }
    return {{QStringLiteral("t"), QStringLiteral("snapshot")},
            {QStringLiteral("seq"), sequence_},
            {QStringLiteral("started"), started},
            {QStringLiteral("said"), said},
            {QStringLiteral("room"), room()},
            {QStringLiteral("avatars"), avatars},
            {QStringLiteral("online"), users}};
}

} // namespace zarvel
