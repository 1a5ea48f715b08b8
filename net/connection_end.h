#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <utility>

namespace zarvel {

// How a stay came to its end: one value, made where the end is decided (the connection layer
// for a close, an eviction or a cut, the operator's command for a kick or a ban, Stop), and
// carried as it is to the leave, the core's user out and the stay's one log line.
struct ConnectionEnd {
    enum class Cause : std::uint8_t {
        PeerClosed, // the client closed the connection, or it broke
        ByServer,   // endConnection without a cause of its own: told as a leave
        Evicted,    // it never logged in, and was idle long enough or past the login deadline
                    // when a newcomer needed its slot
        FellBehind, // the client did not take what it was sent, and was cut off
        Stalled,    // nothing it was sent was acknowledged for long: the peer has vanished
        Unfinished, // it never logged in, and left a message half sent past its transport's
                    // deadline
        Kicked,     // an operator kicked the user
        Banned,     // an operator banned the user's name or address
        Stopped,    // Stop cut every connection
    };
    Cause cause = Cause::PeerClosed;
    qint64 unsentBytes = 0; // FellBehind: the output that waited for the client
    QByteArray by{};        // Kicked, Banned: who asked for it ("console", "control")
    QByteArray reason{};    // Kicked, Banned: the operator's reason, if one was given
    qint64 stalledMs = 0;   // Stalled: how long what it was sent waited for an acknowledgement;
                            // Unfinished: how long its message had been under way

    // An operator's kick or ban, with who asked and why.
    static ConnectionEnd asked(Cause why, QByteArray who, QByteArray text) {
        return ConnectionEnd{why, 0, std::move(who), std::move(text)};
    }
};

} // namespace zarvel
