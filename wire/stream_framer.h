#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Client to server, every packet is its payload's length in decimal, one space, then the
// payload, with no terminator:  5 Dance4 STOP  is the payload Dance, then STOP.
// The length field is 1 to 5 digits with a value from 0 to 32767. A connection is a byte
// stream: a packet may arrive in pieces and several may arrive together.
//
// Server to client, every message is "# " + payload + "##" (see messages.h).

namespace zarvel {

class StreamFramer {
public:
    static constexpr int kMaxDigits = 5;
    static constexpr int kMaxPayload = 32767;

    enum class Outcome {
        NeedMore,  // everything fed was taken; the packet is not complete yet
        Packet,    // a whole packet is ready: takePacket()
        Discarded, // the length field was bad; everything buffered and fed was thrown away
    };

    // Takes bytes from data up to the end of one packet at most and says how many it took.
    Outcome feed(QByteArrayView data, qsizetype& consumed);

    // The payload of the packet that feed() reported ready.
    QByteArray takePacket();

    // How many bytes can be fed next without passing the end of the current packet, so that a
    // reader never takes more than one packet's worth from the socket.
    qsizetype wanted() const;

    // Nothing of a packet has been fed yet.
    bool atPacketStart() const { return state_ == State::Length && digits_ == 0; }

    // The payload length that a packet beginning with these bytes announces, read as feed()
    // reads it; 0 also when the length field is bad (the arrival will be discarded), and -1 when
    // the bytes end before the field does.
    static int peekLength(QByteArrayView start);

    void reset();

private:
    enum class State { Length, Payload, Ready };

    State state_ = State::Length;
    int digits_ = 0;
    int length_ = 0;
    QByteArray payload_;
};

} // namespace zarvel
