#pragma once

#include "connection_end.h"
#include "slot_table.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace zarvel {

class BotClient;
struct Settings;

// A user in: a LOGIN accepted, as its user enters the room.
struct UserIn {
    Slot slot = 0;
    QByteArray name;
    QByteArray address;
};

// A user out: the end of a connection's stay, whether it logged in or not, with the end as it
// was made where it was decided.
struct UserOut {
    Slot slot = 0;
    QByteArray name; // empty for a connection that never logged in
    QByteArray address;
    ConnectionEnd end;
};

// What the server core tells the parts that follow it. Any number of them connect to each
// signal; all are emitted on the event loop's thread, and a receiver must not yield.
class CoreEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // A payload about to go out to every client, told once, before its first send: for views
    // that follow the world as its clients see it.
    void broadcastSent(const QByteArray& payload);
    void userIn(const zarvel::UserIn& user);
    // After the leave: the others have been told and the slot is free. At Stop, as the
    // connections are cut.
    void userOut(const zarvel::UserOut& user);
    // Start listens (true), Stop has closed everything (false).
    void startedChanged(bool started);
    // Start could not listen; lacksPrivilege: the port needs a privilege the process lacks.
    void listenFailed(const QString& reason, bool lacksPrivilege);
    // A new connection closed at once, before it took a slot.
    void connectionRefused(const QByteArray& address, const QByteArray& reason);
    void botCreated(zarvel::BotClient* bot);
    // After a reload: every part that keeps settings of its own takes the new ones here.
    void settingsReloaded(const zarvel::Settings& settings);
};

} // namespace zarvel
