#pragma once

#include <QByteArray>
#include <QByteArrayView>

// WebSocket framing (RFC 6455), the server's side: the handshake's accept key, the frames the
// server sends (never masked, never fragmented), and the cutting of what a client sends into
// messages and control frames. Pure code over bytes.

namespace zarvel::websocket {

enum class Opcode : quint8 {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close codes the server uses.
constexpr quint16 kNormalClosure = 1000;
constexpr quint16 kGoingAway = 1001;
constexpr quint16 kProtocolError = 1002;
constexpr quint16 kUnsupportedData = 1003;
constexpr quint16 kNoStatus = 1005; // a Close frame that gave no code; never sent
constexpr quint16 kPolicyViolation = 1008;
constexpr quint16 kMessageTooBig = 1009;
constexpr quint16 kTryAgainLater = 1013;
// The server's own codes, for a player's page: an operator's kick and ban.
constexpr quint16 kKicked = 4001;
constexpr quint16 kBanned = 4003;
// The most bytes a Close frame's reason may take (a control frame's payload is at most 125).
constexpr qsizetype kMaxCloseReason = 123;

// The Sec-WebSocket-Accept value that answers a client's Sec-WebSocket-Key.
QByteArray acceptKey(QByteArrayView clientKey);

// Whether a Sec-WebSocket-Key is what a client must send: 16 bytes in base64.
bool isValidKey(QByteArrayView clientKey);

// One whole unmasked frame.
QByteArray serverFrame(Opcode opcode, QByteArrayView payload);
// A Close frame with its code and no reason.
QByteArray closeFrame(quint16 code);
// A Close frame with its code and a reason in plain words: the 8-bit text as UTF-8, as a Close
// frame's reason must be, cut at a character to at most kMaxCloseReason bytes.
QByteArray closeFrame(quint16 code, const QByteArray& reason);

// Cuts a client's byte stream into messages and control frames. It takes bytes up to the end of
// one message or control frame at a time, and tells how many the current frame part still
// needs, so that a reader can take from its socket no more than it is ready to handle; a
// message is at most maxMessage bytes, however fragmented.
// Everything RFC 6455 requires a server to refuse fails the stream: a frame without a mask,
// reserved bits, an unknown opcode, a control frame over 125 bytes or fragmented, a
// continuation that continues nothing, a new message inside a fragmented one, a Close frame of
// one byte, with a code that no peer may send, or with a reason that is not UTF-8.
class FrameDecoder {
public:
    enum class Outcome {
        NeedMore, // everything fed was taken; nothing is complete yet
        Message,  // a whole message: messageType() and takeMessage()
        Ping,     // controlPayload() is to be sent back in a Pong
        Pong,
        Close,  // the client closes: closeCode(), controlPayload() the whole payload
        Failed, // the stream broke the rules: close with closeCode(); nothing more is taken
    };

    explicit FrameDecoder(qsizetype maxMessage);

    // Takes bytes from data up to the end of one message or control frame at most and says how
    // many it took.
    Outcome feed(QByteArrayView data, qsizetype& consumed);

    // The payload length that a message beginning with these bytes announces: its first frame's,
    // when that frame is the whole message; -1 when the header is not all there or the message
    // is fragmented; 0 for a control frame or a header that will fail the stream.
    static qint64 peekLength(QByteArrayView start);
    static constexpr qsizetype kMaxHeader = 14;

    // How many bytes can be fed next without passing the end of the current frame part.
    qsizetype wanted() const;
    // Nothing of a message, and no frame, has been fed since the last outcome.
    bool atMessageStart() const;

    Opcode messageType() const { return messageType_; }
    QByteArray takeMessage();
    const QByteArray& controlPayload() const { return control_; }
    quint16 closeCode() const { return closeCode_; }

    void reset();

private:
    enum class State { Header, Payload, Failed };

    qsizetype headerSize() const;
    Outcome fail(quint16 code);
    // Checks the first two bytes of a header; NeedMore when they are sound.
    Outcome checkStart();
    // Checks the whole header and moves to its payload; NeedMore when sound.
    Outcome beginPayload();
    Outcome endFrame();

    qsizetype maxMessage_;
    State state_ = State::Header;
    QByteArray header_;
    Opcode frameType_ = Opcode::Continuation;
    bool final_ = false;
    quint64 remaining_ = 0;
    quint64 maskOffset_ = 0;
    bool fragmented_ = false; // a message's first frame came without FIN
    Opcode messageType_ = Opcode::Binary;
    QByteArray message_;
    QByteArray control_;
    quint16 closeCode_ = kNoStatus;
};

} // namespace zarvel::websocket
