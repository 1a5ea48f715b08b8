#pragma once

#include "admission.h"

#include <QHostAddress>
#include <QMutex>
#include <QSet>

namespace zarvel {

class Outbox;

// The addresses that are at the world's limit of connections from one address, as the world's
// thread last counted them, for the play endpoint on the page's thread: a browser's handshake
// from such an address is refused before it is answered, in HTTP, with a line that says why.
// A count can be a moment old; the world's own admission stays the one that decides, and tells
// a browser it refuses in the Close frame.
class PlayGate {
public:
    // On the world's thread: counts the connections of every slot by address (IPv4-mapped
    // addresses as IPv4), as the world's admission does.
    void recount(const Outbox& out, int perAddress, const AddressList& exempt);
    // On any thread.
    bool isFull(const QHostAddress& address) const;

private:
    mutable QMutex mutex_;
    QSet<QHostAddress> full_;
};

} // namespace zarvel
