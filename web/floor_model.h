#pragma once

#include "outbox.h"
#include "slot_table.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace zarvel {

// The floor as the world's clients see it, rebuilt from the messages that go out to all of
// them: USERS lines place avatars, statuses move and mark them, step messages walk them, CHAT
// and SHOUT speak, a parked status takes them off the floor. Who is online, and in which room,
// is read from the slot table at the moments the page is told. Nothing else is kept: no
// address, no e-mail, no password.
//
// Every change is numbered, and a snapshot says the number it is complete up to, so that a
// page that starts from a snapshot and then applies the changes numbered after it misses
// nothing and applies nothing twice, whenever it opened.
class FloorModel {
public:
    using Clock = std::function<qint64()>; // milliseconds since the epoch, UTC
    // Whether a name is logged in on a connected slot now.
    using Presence = std::function<bool(const QByteArray& name)>;
    static constexpr int kSaidKept = 20; // the chat lines a page shows when it opens

    explicit FloorModel(QByteArray hostName, Clock clock = {});

    // From now on, only names present are drawn: a status or USERS line of anybody else (the
    // timers go on announcing the slots of users who are gone, after a Stop too) places
    // nothing, and takes an avatar of that name off the floor. Without it, every name counts.
    void setPresence(Presence present) { present_ = std::move(present); }

    // Reads one message that every client is being sent; returns the change it makes, with its
    // number, as an event for the page, or nothing when it makes none (other messages,
    // operator text). The change is also kept until takeEvents().
    std::optional<QJsonObject> observe(const QByteArray& payload);

    // The changes observed since the last call, oldest first.
    QJsonArray takeEvents();
    // The number of the last change observed.
    qint64 sequence() const { return sequence_; }

    // Everyone leaves at once (Stop cuts every connection without a leave). The changes not yet
    // taken are dropped: a snapshot takes their place.
    void clear();

    // Takes off the floor every avatar whose name is not in names, each as a change.
    void keepOnly(const QSet<QByteArray>& names);

    // The logged-in users on open connections, sorted by name: name, room and whether it is
    // the host.
    QJsonArray online(const SlotTable& slots, const Outbox& out) const;

    // The room, every avatar, who is online and the last chat lines, as one object that is
    // complete up to sequence().
    QJsonObject snapshot(const SlotTable& slots, const Outbox& out, bool started) const;

    // The room-0 floor: its height map rows, its objects and the tiles the server's grid blocks.
    static QJsonObject room();

    struct Avatar {
        int x = 0;
        int y = 0;
        int direction = 4;
        QByteArray tail; // the marks after the status head
    };
    const std::map<QByteArray, Avatar>& avatars() const { return avatars_; }

private:
    std::optional<QJsonObject> read(const QByteArray& payload);
    std::optional<QJsonObject> absent(const QByteArray& name);
    void numbered(QJsonObject event);
    std::optional<QJsonObject> readStatus(const QByteArray& status);
    std::optional<QJsonObject> readSpeech(const QByteArray& body, bool shout) const;
    static QJsonObject readRoom();
    static QJsonObject describe(const QByteArray& name, const Avatar& avatar);

    QByteArray hostName_;
    Clock clock_;
    Presence present_;
    std::map<QByteArray, Avatar> avatars_;
    std::deque<QJsonObject> said_;
    QJsonArray events_;
    qint64 sequence_ = 0;
};

} // namespace zarvel
