/*
 * Works out which addresses have reached their connection limit and keeps them as a set, so that
 * isFull() needs only a lookup under the lock and never touches the outbox.
 */
#include "play_gate.h"

#include "outbox.h"
#include "slot_table.h"

#include <QHash>
#include <QMutexLocker>

namespace zarvel {

void PlayGate::recount(const Outbox& out, int perAddress, const AddressList& exempt) {
    QSet<QHostAddress> full;
    if (perAddress > 0) {
        QHash<QHostAddress, int> from;
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            if (!out.isConnected(slot)) {
                continue;
            }
            const QHostAddress address =
                plainAddress(QHostAddress(QString::fromLatin1(out.peerAddress(slot))));
            // With a limit of 3, the third connection makes the address full; null and exempt
            // addresses are never counted.
            if (!address.isNull() && !exempt.contains(address) && ++from[address] >= perAddress) {
                full.insert(address);
            }
        }
    }
    // Counting is done before locking, so readers wait only for the swap. A limit of 0 stores an
    // empty set.
    const QMutexLocker lock(&mutex_);
    full_ = std::move(full);
}

bool PlayGate::isFull(const QHostAddress& address) const {
    const QHostAddress plain = plainAddress(address);
    const QMutexLocker lock(&mutex_);
    return full_.contains(plain);
}

} // namespace zarvel
