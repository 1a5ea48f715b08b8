#pragma once

#include "slot_table.h"

#include <QByteArray>

#include <functional>

namespace zarvel {

// How handlers reach clients. The connection layer implements it over sockets; tests use a
// fake that records what every slot was sent.
class Outbox {
public:
    virtual ~Outbox() = default;

    // Frames the payload and sends it on the slot's socket if that socket is connected, and
    // lists it in the packet viewer; otherwise does nothing. Never yields.
    virtual void sendToSlot(Slot slot, const QByteArray& payload) = 0;

    virtual bool isConnected(Slot slot) const = 0;

    // Closes the slot's connection without running any leave handling.
    virtual void closeSlot(Slot slot) = 0;

    // The listener's local port as read back from it (0 while it does not listen).
    virtual quint16 listenerPort() const = 0;

    // The peer's address as the operator reads it (dotted decimal for IPv4), or empty when the
    // slot has no connection.
    virtual QByteArray peerAddress(Slot slot) const {
        (void)slot;
        return {};
    }

    // Told once at the start of every broadcast, before any slot is sent to: what every
    // client is about to be told; and once at its end, after the last slot. Another broadcast
    // may start and end in between, in the yields.
    virtual void broadcastStarted(const QByteArray& payload) { (void)payload; }
    virtual void broadcastEnded(const QByteArray& payload) { (void)payload; }

    // For work that sends much, and lets other events run while it waits (a user entering a
    // room, whose USERS line is broadcast and who is sent everybody's). The caller holds the
    // slot's reading for as long as it waits.
    //
    // Whether the slot's work may broadcast payload now, paid for before it is sent from the
    // world's budget for broadcasts and the slot's share of it: when true, the broadcast of
    // payload that the caller starts next, at once, is paid; false pays nothing.
    virtual bool payForBroadcast(Slot payer, const QByteArray& payload) {
        (void)payer;
        (void)payload;
        return true;
    }
    // Runs then once payForBroadcast(payer, payload) may hold, or the payer's connection is gone.
    virtual void whenPayable(Slot payer, const QByteArray& payload,
                             const std::function<void()>& then) {
        (void)payer;
        (void)payload;
        then();
    }
    // Whether what waits unsent for the slot's peer leaves room for more sent to it alone; true
    // without a connection.
    virtual bool hasRoomToSend(Slot slot) const {
        (void)slot;
        return true;
    }
    // Runs then once hasRoomToSend(slot) holds.
    virtual void whenRoomToSend(Slot slot, const std::function<void()>& then) {
        (void)slot;
        then();
    }

    // While a slot's reading is held, none of its packets are handled; they wait, in order,
    // until it is resumed. For work that finishes later, beside the event loop.
    virtual void holdReading(Slot slot) { (void)slot; }
    virtual void resumeReading(Slot slot) { (void)slot; }

    // Names the connection that holds the slot now, differently from every connection before
    // it (0: none), so that work finished later can tell whether its connection is still there.
    virtual quint64 connectionId(Slot slot) const {
        (void)slot;
        return 0;
    }

    // Whether the slot's connection is the host bot's own, made by this process.
    virtual bool isBotConnection(Slot slot) const {
        (void)slot;
        return false;
    }
};

// sendToSlot to every slot 1 to 50 in order, yielding after every slot.
void broadcast(Outbox& out, const QByteArray& payload);

// The same, with the payload built afresh for every slot (a bare status changes while the
// broadcast yields, and the later slots receive the new text).
void broadcastLive(Outbox& out, const std::function<QByteArray()>& payload);

// The number of slots 1 to 50 whose socket is connected.
int connectedCount(const Outbox& out);

} // namespace zarvel
