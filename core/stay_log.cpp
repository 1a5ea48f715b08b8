#include "stay_log.h"

#include "line_log.h"
#include "text_escape.h"

namespace zarvel {
namespace {

QByteArray withReason(const QByteArray& what, const QByteArray& reason) {
    return reason.isEmpty() ? what : what + " (" + escapeControl(reason) + ')';
}

} // namespace

QByteArray stayEndLine(const UserOut& user) {
    QByteArray line =
        user.name.isEmpty() ? QByteArray("Slot") : escapeControl(user.name) + " on slot";
    line += ' ' + QByteArray::number(user.slot);
    if (!user.address.isEmpty()) {
        line += " from " + user.address;
    }
    switch (user.end) {
    case StayEnd::Left:
        return line + " left";
    case StayEnd::Kicked:
        return withReason(line + " was kicked by " + user.by, user.reason);
    case StayEnd::Banned:
        return withReason(line + " was banned by " + user.by, user.reason);
    case StayEnd::Evicted:
        return line + " was closed for a newcomer";
    case StayEnd::FellBehind:
        return line + " was cut off, " + QByteArray::number(user.unsentBytes) + " bytes behind";
    case StayEnd::Stalled:
        return line + " was cut off, nothing acknowledged for " +
               QByteArray::number(user.stalledMs / 1000) + " s";
    case StayEnd::Stopped:
        return line + " was cut off by Stop";
    }
    return line;
}

QByteArray stayEndEvent(StayEnd end) {
    switch (end) {
    case StayEnd::Left:
        return "leave";
    case StayEnd::Kicked:
        return "kick";
    case StayEnd::Banned:
        return "ban";
    case StayEnd::Evicted:
        return "evict";
    case StayEnd::FellBehind:
        return "behind";
    case StayEnd::Stalled:
        return "stalled";
    case StayEnd::Stopped:
        return "stop";
    }
    return "leave";
}

LogPriority stayEndPriority(StayEnd end) {
    switch (end) {
    case StayEnd::Kicked:
    case StayEnd::Banned:
    case StayEnd::Evicted:
        return LogPriority::Notice;
    case StayEnd::FellBehind:
    case StayEnd::Stalled:
        return LogPriority::Warning;
    case StayEnd::Left:
    case StayEnd::Stopped:
        break;
    }
    return LogPriority::Info;
}

void logStayEnd(LineLog& log, const UserOut& user) {
    LineLog::Line line;
    line.text = stayEndLine(user);
    line.escaped = true;
    line.priority = stayEndPriority(user.end);
    line.event = LogEvent{stayEndEvent(user.end), user.name, user.address, user.slot};
    log.append(std::move(line));
}

} // namespace zarvel
