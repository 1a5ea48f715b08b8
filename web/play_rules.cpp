/*
 * Judges what a request says about itself (its forwarded address, its Host, its Origin) against
 * the page's configured identity, and turns settings text into the lists used for that. The
 * functions keep no state. hostKnown and originAllowed both lower the request's text, cut it with
 * splitAuthority and pass the host to nameKnown. nameKnown compares byte for byte, so the names in
 * PageIdentity must already be lower case, without a final dot, as hostList and originHosts give
 * them.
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
        // [::1]:80 gives ::1. Without a closing bracket the entry becomes empty, which parses to a
        // null address.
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

struct Authority {
    // Stays false on every early return, so callers must test it before they use host or port.
    bool valid = false;
    QByteArray host; // lower case, an IPv6 address in brackets, without a final dot
    int port = -1;   // -1: none given
};

// host[:port], the host an IPv6 address in brackets.
Authority splitAuthority(QByteArrayView text) {
    Authority authority;
    qsizetype end = 0;
    if (text.startsWith('[')) {
        end = text.indexOf(']');
        if (end < 0) {
            return authority;
        }
        ++end;
    } else {
        end = text.indexOf(':');
        end = end < 0 ? text.size() : end;
    }
    authority.host = text.first(end).toByteArray();
    while (authority.host.endsWith('.')) {
        authority.host.chop(1);
    }
    const QByteArrayView rest = text.sliced(end);
    if (!rest.isEmpty()) {
        bool ok = false;
        const uint port = rest.sliced(1).toUInt(&ok);
        // The size counts the colon and at most five digits: ":00080" passes, ":000080" does not.
        // A lone ":" fails too, because an empty text is no number.
        if (!rest.startsWith(':') || !ok || port > 65535 || rest.size() > 6) {
            return authority;
        }
        authority.port = static_cast<int>(port);
    }
    authority.valid = !authority.host.isEmpty();
    return authority;
}

bool isAddressLiteral(const QByteArray& host) {
    // The brackets go first because QHostAddress parses ::1 but not [::1].
    const QByteArray bare =
        host.startsWith('[') && host.endsWith(']') ? host.mid(1, host.size() - 2) : host;
    return !QHostAddress(QString::fromLatin1(bare)).isNull();
}

bool nameKnown(const QByteArray& host, const PageIdentity& page) {
    if (host == page.listenHost || page.hosts.contains(host)) {
        return true;
    }
    if ((page.loopback || page.anyAddress) && host == "localhost") {
        return true; // browsers and resolvers keep this name on loopback
    }
    return page.anyAddress && isAddressLiteral(host);
}

} // namespace

QHostAddress countedAddress(const QHostAddress& peer, const QByteArray& forwardedFor,
                            const AddressList& trustedProxies) {
    const QHostAddress own = plainAddress(peer);
    if (!trustedProxies.contains(own) || forwardedFor.trimmed().isEmpty()) {
        return own;
    }
    const QHostAddress forwarded = parseForwarded(forwardedFor.split(',').last());
    return forwarded.isNull() ? own : forwarded;
}

bool hostKnown(const QByteArray& authority, const PageIdentity& page) {
    const QByteArray text = authority.trimmed().toLower();
    if (text.isEmpty()) {
        return true;
    }
    const Authority asked = splitAuthority(text);
    return asked.valid && nameKnown(asked.host, page);
}

bool originAllowed(const QByteArray& origin, const PageIdentity& page,
                   const QList<QByteArray>& allowed) {
    const QByteArray asked = withoutSlash(origin);
    if (asked.isEmpty()) {
        return false;
    }
    for (const QByteArray& entry : allowed) {
        if (asked == withoutSlash(entry)) {
            return true;
        }
    }
    const QByteArray scheme = page.secure ? "https://" : "http://";
    if (!asked.startsWith(scheme)) {
        return false;
    }
    const Authority own = splitAuthority(asked.sliced(scheme.size()));
    if (!own.valid || !nameKnown(own.host, page)) {
        return false;
    }
    const int defaultPort = page.secure ? 443 : 80;
    if ((own.port < 0 ? defaultPort : own.port) == page.port) {
        return true;
    }
    return own.port < 0 && page.hosts.contains(own.host);
}

QList<QByteArray> originHosts(const QList<QByteArray>& origins) {
    QList<QByteArray> hosts;
    for (const QByteArray& origin : origins) {
        const qsizetype separator = origin.indexOf("://");
        const Authority named = splitAuthority(QByteArrayView(origin)
                                                   .sliced(separator < 0 ? 0 : separator + 3)
                                                   .toByteArray()
                                                   .toLower());
        if (named.valid) {
            hosts.append(named.host);
        }
    }
    return hosts;
}

QList<QByteArray> hostList(const QByteArray& text) {
    QList<QByteArray> hosts;
    for (const QByteArray& entry : text.split(',')) {
        QByteArray host = entry.trimmed().toLower();
        while (host.endsWith('.')) {
            host.chop(1);
        }
        if (!host.isEmpty()) {
            hosts.append(host);
        }
    }
    return hosts;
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
