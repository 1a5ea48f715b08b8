/*
 * Builds the payloads of the server's messages by plain concatenation, without checking the
 * pieces; frame() then adds the wire markers.
 */
#include "messages.h"

#include "avatar_status.h"

namespace zarvel::messages {

QByteArray probeReply() {
    return QByteArrayLiteral("STATUSOK");
}

QByteArray botProbeReply() {
    return QByteArrayLiteral("pr");
}

QByteArray loginRefusal() {
    return QByteArrayLiteral("ERROR: login in");
}

QByteArray room0Map() {
    QByteArray map = QByteArrayLiteral("HEIGHTMAP XX0xxxxxxxxxxxxx\r00000000000000000");
    // The literal holds rows 0 and 1, so the loop brings the map to 26 rows.
    for (int row = 2; row <= 25; ++row) {
        map.append("\r0000000000000000");
    }
    return map;
}

QByteArray room0Objects() {
    return QByteArrayLiteral("OBJECTS 0\rfridgeA 2 10 7 0");
}

QByteArray room1Objects() {
    return QByteArrayLiteral("OBJECTS 1");
}

QByteArray room1Map() {
    return QByteArrayLiteral("HEIGHTMAP 000000000000000400000000\r0000000000");
}

QByteArray usersLine(const QByteArray& name, const QByteArray& pants, const QByteArray& shirt,
                     const QByteArray& head, std::int16_t x, std::int16_t y,
                     const QByteArray& messenger) {
    QByteArray line = QByteArrayLiteral("USERS \r");
    // The space before each LF and the 0 after y belong to the line: ann at 3,4 gives "ann ", LF,
    // "p,s,h 3 4 0 ", LF, then messenger.
    line.append(name)
        .append(" \n")
        .append(pants)
        .append(',')
        .append(shirt)
        .append(',')
        .append(head)
        .append(' ')
        .append(QByteArray::number(x))
        .append(' ')
        .append(QByteArray::number(y))
        .append(" 0 \n")
        .append(messenger);
    return line;
}

QByteArray chat(const QByteArray& name, const QByteArray& text) {
    return QByteArrayLiteral("CHAT \r") + name + ' ' + text;
}

QByteArray shout(const QByteArray& name, const QByteArray& text) {
    return QByteArrayLiteral("SHOUT \r") + name + ' ' + text;
}

QByteArray leaveNotice(const QByteArray& name) {
    // The name goes in twice, as the speaker and as the start of the text.
    return chat(name, name + QByteArrayLiteral(" has left the server"));
}

QByteArray prefixedStatus(const QByteArray& status) {
    return QByteArrayLiteral("STATUS \r") + status;
}

QByteArray stepMessage(const QByteArray& name, std::int16_t oldX, std::int16_t oldY,
                       std::int16_t direction, std::int16_t newX, std::int16_t newY,
                       const QByteArray& tail) {
    QByteArray message = QByteArrayLiteral("STATUS \r");
    // head() stops short of its "/", so "/mv " supplies it. The head keeps the old tile while mv
    // names the new one: ann 3,4,0,4,4/mv 3,5,0/ and then the tail.
    message.append(status::head(name, oldX, oldY, direction))
        .append("/mv ")
        .append(QByteArray::number(newX))
        .append(',')
        .append(QByteArray::number(newY))
        .append(",0/")
        .append(tail);
    return message;
}

QByteArray frame(const QByteArray& payload) {
    QByteArray wire;
    // The 4 bytes are the two markers. FrameReader ends a frame at the first "##", so a payload
    // must neither hold one nor end in "#".
    wire.reserve(payload.size() + 4);
    wire.append("# ").append(payload).append("##");
    return wire;
}

} // namespace zarvel::messages
