#pragma once

#include <QByteArray>

#include <cstdint>

// Every message the server sends, built in one place. On the wire each goes out as
// "# " + payload + "##" with nothing escaped; these builders give the payloads only.
// CR (13) separates a message's command word from its body; USERS lines use LF (10) inside.
//
//   STATUSOK                           reply to STATUS
//   pr                                 reply to the bot probe
//   HEIGHTMAP <row>CR<row>...          a room's height map
//   OBJECTS <room>[CR<name> <numbers>] a room's objects
//   USERS CR<name> LF<pants>,<shirt>,<head> <x> <y> 0 LF<messenger>
//   ERROR: login in                    a refused login
//   CHAT CR<name> <text>               a chat line (the text begins with its own space)
//   SHOUT CR<name> <text>              a shout
//   <status>                           a bare status
//   STATUS CR<status>                  a prefixed status
//   STATUS CR<name> <x>,<y>,0,<d>,<d>/mv <nx>,<ny>,0/<tail>   one step of a walk
namespace zarvel::messages {

QByteArray probeReply();
QByteArray botProbeReply();
QByteArray loginRefusal();

QByteArray room0Map();
QByteArray room0Objects();
QByteArray room1Objects();
QByteArray room1Map();

// The pieces are placed as given; callers blank client text (see blankFrameBreakers).
QByteArray usersLine(const QByteArray& name, const QByteArray& pants, const QByteArray& shirt,
                     const QByteArray& head, std::int16_t x, std::int16_t y,
                     const QByteArray& messenger);

QByteArray chat(const QByteArray& name, const QByteArray& text);
QByteArray shout(const QByteArray& name, const QByteArray& text);
QByteArray leaveNotice(const QByteArray& name);

QByteArray prefixedStatus(const QByteArray& status);
QByteArray stepMessage(const QByteArray& name, std::int16_t oldX, std::int16_t oldY,
                       std::int16_t direction, std::int16_t newX, std::int16_t newY,
                       const QByteArray& tail);

// What goes on the wire for one payload.
QByteArray frame(const QByteArray& payload);

} // namespace zarvel::messages
