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

// Whether a WebSocket handshake may open, by its Origin: the page's own origin (the scheme of
// the page and the Host the browser asked for) or one of allowed, compared without regard to
// case. A handshake without an Origin is refused: browsers always send one.
bool originAllowed(const QByteArray& origin, const QByteArray& host, bool secure,
                   const QList<QByteArray>& allowed);

// A comma-separated list of origins as the settings give it.
QList<QByteArray> originList(const QByteArray& text);

} // namespace zarvel::play
