#pragma once

#include "admission.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

namespace zarvel::play {

// The address a browser's connection to the play endpoint counts as, for the per-address
// limits, the lockout and the bans: the peer's own, or, only for a peer listed in
// trustedProxies, the last address of X-Forwarded-For (the one that proxy added). A trusted
// proxy that names no address that parses is counted as itself.
QHostAddress countedAddress(const QHostAddress& peer, const QByteArray& forwardedFor,
                            const AddressList& trustedProxies);

// The page as the operator configured it, never as a request says it is: where it listens and
// the names it answers to.
struct PageIdentity {
    bool secure = false;
    quint16 port = 0;
    QByteArray listenHost;   // the address listened on as an authority writes it: 127.0.0.1, [::1]
    bool anyAddress = false; // 0.0.0.0 or [::]: every address of the machine
    bool loopback = false;
    QList<QByteArray> hosts; // [web] hosts and the names of [web] origins, lower case
};

// Whether a request for this authority (host[:port], from Host or an absolute-form target) is
// one the page answers: the address listened on, a name of hosts, localhost when the page
// listens on loopback or every address, and any address literal when it listens on every
// address. No other name: a name someone else controls can be made to point here (DNS
// rebinding), and a browser then takes the page for that name's own. Nothing to judge (no Host,
// as HTTP/1.0 may send) is let pass. The port is not judged: a proxy may have its own.
bool hostKnown(const QByteArray& authority, const PageIdentity& page);

// Whether a WebSocket handshake may open, by its Origin: one of allowed, or the page's own
// origin: its scheme, a host the page answers to (hostKnown), and the page's port (a name of
// [web] hosts may also come without a port, as through a proxy on the scheme's own), compared
// without regard to case. A handshake without an Origin is refused: browsers always send one.
bool originAllowed(const QByteArray& origin, const PageIdentity& page,
                   const QList<QByteArray>& allowed);

// A comma-separated list of host names as the settings give it, in lower case.
QList<QByteArray> hostList(const QByteArray& text);
// The host names of origins (as originList gives them): a page that lets an origin in answers
// to its name too, as it does behind a proxy that passes the browser's Host on.
QList<QByteArray> originHosts(const QList<QByteArray>& origins);

// A comma-separated list of origins as the settings give it.
QList<QByteArray> originList(const QByteArray& text);

} // namespace zarvel::play
