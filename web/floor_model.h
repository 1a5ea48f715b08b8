#pragma once

#include "outbox.h"
#include "slot_table.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <map>
#include <optional>

namespace zarvel {

// The floor as the world's clients see it, rebuilt from the messages that go out to all of
// them: USERS lines place avatars, statuses move and mark them, step messages walk them, CHAT
// and SHOUT speak, a parked status takes them off the floor. Who is online, and in which room,
// is read from the slot table at the moments the page is told. Nothing else is kept: no
// address, no e-mail, no password.
class FloorModel {
public:
    explicit FloorModel(QByteArray hostName);

    // Reads one message that every client is being sent; returns the change it makes as an
    // event for the page, or nothing when it makes none (other messages, operator text).
    std::optional<QJsonObject> observe(const QByteArray& payload);

    // Everyone leaves at once (Stop cuts every connection without a leave).
    void clear() { avatars_.clear(); }

    // The logged-in users on open connections, in slot order: name, room and whether it is
    // the host.
    QJsonArray online(const SlotTable& slots, const Outbox& out) const;

    // The room, every avatar and who is online, as one object.
    QJsonObject snapshot(const SlotTable& slots, const Outbox& out, bool started) const;

    // The room-0 floor: its height map rows (x or X blocked) and its objects.
    static QJsonObject room();

    struct Avatar {
        int x = 0;
        int y = 0;
        int direction = 4;
        QByteArray tail; // the marks after the status head
    };
    const std::map<QByteArray, Avatar>& avatars() const { return avatars_; }

private:
    std::optional<QJsonObject> observeStatus(const QByteArray& status);
    static QJsonObject readRoom();
    static QJsonObject describe(const QByteArray& name, const Avatar& avatar);

    QByteArray hostName_;
    std::map<QByteArray, Avatar> avatars_;
};

} // namespace zarvel
