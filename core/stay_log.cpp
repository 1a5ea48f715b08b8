/*
 * Turns the end of a stay into one operator log entry. logStayEnd takes the sentence, the event
 * word and the priority from three functions that each switch on the cause. None of the switches
 * has a default branch, so a new cause needs a case in all three.
 */
#include "stay_log.h"

#include "line_log.h"
#include "text_escape.h"

namespace zarvel {
namespace {

using Cause = ConnectionEnd::Cause;

// With the reason "spam" the line ends in " (spam)"; an empty reason adds no brackets.
QByteArray withReason(const QByteArray& what, const QByteArray& reason) {
    return reason.isEmpty() ? what : what + " (" + escapeControl(reason) + ')';
}

} // namespace

// User bob on slot 5 gives "bob on slot 5 left", and a connection that never logged in gives "Slot
// 5 left"; a known address goes in before the verb.
QByteArray stayEndLine(const UserOut& user) {
    QByteArray line =
        user.name.isEmpty() ? QByteArray("Slot") : escapeControl(user.name) + " on slot";
    line += ' ' + QByteArray::number(user.slot);
    if (!user.address.isEmpty()) {
        line += " from " + user.address;
    }
    const ConnectionEnd& end = user.end;
    switch (end.cause) {
    case Cause::PeerClosed:
    case Cause::ByServer:
        return line + " left";
    case Cause::Kicked:
        return withReason(line + " was kicked by " + end.by, end.reason);
    case Cause::Banned:
        return withReason(line + " was banned by " + end.by, end.reason);
    case Cause::Evicted:
        return line + " was closed for a newcomer";
    case Cause::FellBehind:
        return line + " was cut off, " + QByteArray::number(end.unsentBytes) + " bytes behind";
    case Cause::Stalled:
        // Whole seconds, rounded down: 30500 ms reads as 30 s.
        return line + " was cut off, nothing acknowledged for " +
               QByteArray::number(end.stalledMs / 1000) + " s";
    case Cause::Unfinished:
        return line + " was cut off, a message unfinished after " +
               QByteArray::number(end.stalledMs / 1000) + " s";
    case Cause::Stopped:
        return line + " was cut off by Stop";
    }
    // Reached only by a value outside the cases, which leaves the line without an ending.
    return line;
}

QByteArray stayEndEvent(Cause cause) {
    switch (cause) {
    case Cause::PeerClosed:
    case Cause::ByServer:
        return "leave";
    case Cause::Kicked:
        return "kick";
    case Cause::Banned:
        return "ban";
    case Cause::Evicted:
        return "evict";
    case Cause::FellBehind:
        return "behind";
    case Cause::Stalled:
        return "stalled";
    case Cause::Unfinished:
        return "unfinished";
    case Cause::Stopped:
        return "stop";
    }
    return "leave";
}

// Acts against a user rank as notices, connections that failed to keep up as warnings, and
// ordinary ends as info.
LogPriority stayEndPriority(Cause cause) {
    switch (cause) {
    case Cause::Kicked:
    case Cause::Banned:
    case Cause::Evicted:
        return LogPriority::Notice;
    case Cause::FellBehind:
    case Cause::Stalled:
    case Cause::Unfinished:
        return LogPriority::Warning;
    case Cause::PeerClosed:
    case Cause::ByServer:
    case Cause::Stopped:
        break;
    }
    return LogPriority::Info;
}

void logStayEnd(LineLog& log, const UserOut& user) {
    LineLog::Line line;
    line.text = stayEndLine(user);
    // Name and reason were escaped while the line was built, and the flag tells the log so. The
    // event below carries the name as it came.
    line.escaped = true;
    line.priority = stayEndPriority(user.end.cause);
    line.event = LogEvent{stayEndEvent(user.end.cause), user.name, user.address, user.slot};
    log.append(std::move(line));
}

} // namespace zarvel
