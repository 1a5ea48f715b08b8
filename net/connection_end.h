#pragma once

#include <QtGlobal>

#include <cstdint>

namespace zarvel {

// Why a connection came to its end, as the connection layer saw it: its leave handler is told.
struct ConnectionEnd {
    enum class Cause : std::uint8_t {
        PeerClosed, // the client closed the connection, or it broke
        ByServer,   // endConnection: the server ended it
        Evicted,    // it never logged in, and was idle long enough or past the login deadline
                    // when a newcomer needed its slot
        FellBehind, // the client did not take what it was sent, and was cut off
        Stalled,    // nothing it was sent was acknowledged for long: the peer has vanished
    };
    Cause cause = Cause::PeerClosed;
    qint64 unsentBytes = 0; // FellBehind: the output that waited for the client
    qint64 stalledMs = 0;   // Stalled: how long its bytes waited for an acknowledgement
};

} // namespace zarvel
