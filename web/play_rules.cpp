/*
 * Settles which address a play connection counts as and which origins may open one. Addresses go
 * through plainAddress() and origins through withoutSlash() before they are compared, so case,
 * outer spaces and trailing slashes make no difference.
 */
#include "play_rules.h"

#include <QString>

namespace zarvel::play {
namespace {

// One entry of X-Forwarded-For: an address, an IPv6 one perhaps in brackets, perhaps with a
// port.
QHostAddress parseForwarded(QByteArray entry) {
    entry = entry.trimmed();
    if (entry.startsWith('[')) {
        const qsizetype close = entry.indexOf(']');
        // With the closing bracket at index 4, mid(1, 3) keeps the three characters inside; a port
        // after it is dropped.
        entry = close < 0 ? QByteArray() : entry.mid(1, close - 1);
    } else if (entry.count(':') == 1) {
        entry = entry.first(entry.indexOf(':')); // IPv4 with a port
    }
    const QHostAddress address(QString::fromLatin1(entry));
    return plainAddress(address);
}

QByteArray withoutSlash(QByteArray origin) {
    origin = origin.trimmed().toLower();
    while (origin.endsWith('/')) {
        origin.chop(1);
    }
    return origin;
}

} // namespace

QHostAddress countedAddress(const QHostAddress& peer, const QByteArray& forwardedFor,
                            const AddressList& trustedProxies) {
    const QHostAddress own = plainAddress(peer);
    if (!trustedProxies.contains(own) || forwardedFor.trimmed().isEmpty()) {
        return own;
    }
    // The last entry is the one the nearest proxy added; earlier ones may be whatever the client
    // sent. An unreadable entry falls back to the proxy's own address.
    const QHostAddress forwarded = parseForwarded(forwardedFor.split(',').last());
    return forwarded.isNull() ? own : forwarded;
}

bool originAllowed(const QByteArray& origin, const QByteArray& host, bool secure,
                   const QList<QByteArray>& allowed) {
    const QByteArray asked = withoutSlash(origin);
    if (asked.isEmpty()) {
        return false;
    }
    // A port in Host takes part, so the same name on another port is another origin.
    if (!host.trimmed().isEmpty() &&
        asked == (secure ? "https://" : "http://") + host.trimmed().toLower()) {
        return true;
    }
    for (const QByteArray& entry : allowed) {
        if (asked == withoutSlash(entry)) {
            return true;
        }
    }
    return false;
}

QList<QByteArray> originList(const QByteArray& text) {
    QList<QByteArray> origins;
    for (const QByteArray& entry : text.split(',')) {
        const QByteArray origin = withoutSlash(entry);
        if (!origin.isEmpty()) {
            origins.append(origin);
        }
    }
    return origins;
}

} // namespace zarvel::play
