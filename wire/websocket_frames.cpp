/*
 * Builds the WebSocket frames a server sends and decodes the masked frames a client sends.
 * FrameDecoder::feed is a state machine: it gathers a header, has checkStart judge the first two
 * bytes and beginPayload the length, unmasks the payload as it arrives, and lets endFrame turn a
 * finished frame into an outcome. Data frames collect in message_ and control frames in control_,
 * so a Ping between two fragments leaves the message intact. After a failure the decoder takes
 * nothing more until reset.
 */
#include "websocket_frames.h"

#include <QCryptographicHash>

#include <algorithm>
#include <limits>

namespace zarvel::websocket {
namespace {

constexpr quint8 kFinal = 0x80;
constexpr quint8 kReserved = 0x70;
constexpr quint8 kOpcodeBits = 0x0F;
constexpr quint8 kMasked = 0x80;
constexpr quint8 kLengthBits = 0x7F;
constexpr quint8 kLength16 = 126;
constexpr quint8 kLength64 = 127;
constexpr int kMaxControlPayload = 125;
constexpr int kMaskSize = 4;

bool isControl(quint8 opcode) {
    // True for 0x8 to 0xF, undefined opcodes included, so callers test isKnown as well.
    return (opcode & 0x08) != 0;
}

bool isKnown(quint8 opcode) {
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

quint8 byteAt(const QByteArray& bytes, qsizetype index) {
    return static_cast<quint8>(bytes[index]);
}

// A code a peer may send in a Close frame: the ones defined for the protocol (1004, 1005, 1006
// and 1015 never travel in a frame), the registered ones, and those for libraries and
// applications.
bool isSendableCloseCode(quint16 code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

} // namespace

QByteArray acceptKey(QByteArrayView clientKey) {
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    // The key is hashed as the text the client sent, not as the 16 bytes it decodes to, followed
    // by the protocol's fixed GUID; a browser drops the connection when the answer differs.
    sha1.addData(clientKey);
    sha1.addData(QByteArrayView("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    return sha1.result().toBase64();
}

bool isValidKey(QByteArrayView clientKey) {
    // Without the abort option, Qt skips characters outside the alphabet, and a malformed key
    // could still decode to 16 bytes.
    const auto decoded = QByteArray::fromBase64Encoding(clientKey.toByteArray(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 16;
}

QByteArray serverFrame(Opcode opcode, QByteArrayView payload) {
    QByteArray frame;
    const auto size = static_cast<quint64>(payload.size());
    // The longest header is 2 bytes plus an 8-byte length; a server's frames carry no mask.
    frame.reserve(payload.size() + 10);
    frame.append(static_cast<char>(kFinal | static_cast<quint8>(opcode)));
    if (size < kLength16) {
        frame.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        // Lengths go out high byte first: 300 is written as 126, 1, 44.
        frame.append(static_cast<char>(kLength16));
        frame.append(static_cast<char>(size >> 8));
        frame.append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(kLength64));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    frame.append(payload);
    return frame;
}

QByteArray closeFrame(quint16 code) {
    return closeFrame(code, {});
}

QByteArray closeFrame(quint16 code, const QByteArray& reason) {
    QByteArray payload;
    payload.append(static_cast<char>(code >> 8));
    payload.append(static_cast<char>(code & 0xFF));
    for (const char byte : reason) {
        const auto c = static_cast<unsigned char>(byte);
        // The reason is read as Latin-1 and sent as UTF-8, which a Close frame requires: 0xE9
        // becomes 0xC3 0xA9. The width is checked before anything is appended, so the cut at
        // kMaxCloseReason never splits a character.
        const qsizetype width = c < 0x80 ? 1 : 2;
        if (payload.size() - 2 + width > kMaxCloseReason) {
            break;
        }
        if (c < 0x80) {
            payload.append(byte);
        } else {
            payload.append(static_cast<char>(0xC0 | (c >> 6)));
            payload.append(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return serverFrame(Opcode::Close, payload);
}

FrameDecoder::FrameDecoder(qsizetype maxMessage)
    : maxMessage_(maxMessage) {}

void FrameDecoder::reset() {
    state_ = State::Header;
    header_.clear();
    remaining_ = 0;
    maskOffset_ = 0;
    fragmented_ = false;
    message_.clear();
    control_.clear();
    closeCode_ = kNoStatus;
}

// The size is known in two steps: 2 until the first two bytes are in, then 6, 8 or 14 by the
// length field, the mask included.
qsizetype FrameDecoder::headerSize() const {
    if (header_.size() < 2) {
        return 2;
    }
    const quint8 length = byteAt(header_, 1) & kLengthBits;
    const qsizetype extended = length == kLength16 ? 2 : length == kLength64 ? 8 : 0;
    return 2 + extended + kMaskSize;
}

// Reads a header without touching any decoder: 0 means there is no message length to expect (a
// control frame or one that will be refused), -1 that these bytes cannot tell yet. For example
// 0x82 0xFE 0x01 0x00 gives 256.
qint64 FrameDecoder::peekLength(QByteArrayView start) {
    if (start.size() < 2) {
        return -1;
    }
    const auto first = static_cast<quint8>(start[0]);
    const auto second = static_cast<quint8>(start[1]);
    const quint8 opcode = first & kOpcodeBits;
    if (isControl(opcode) || (second & kMasked) == 0 || !isKnown(opcode)) {
        return 0;
    }
    if ((first & kFinal) == 0) {
        return -1; // the length of the whole is told frame by frame
    }
    const quint8 length = second & kLengthBits;
    if (length < kLength16) {
        return length;
    }
    const int bytes = length == kLength16 ? 2 : 8;
    if (start.size() < 2 + bytes) {
        return -1;
    }
    quint64 size = 0;
    for (int i = 0; i < bytes; ++i) {
        size = (size << 8) | static_cast<quint8>(start[2 + i]);
    }
    return static_cast<qint64>(std::min<quint64>(size, std::numeric_limits<qint64>::max()));
}

qsizetype FrameDecoder::wanted() const {
    switch (state_) {
    case State::Header:
        return headerSize() - header_.size();
    case State::Payload:
        // A long payload is asked for in pieces of at most 64 KiB, whatever length the header
        // claims.
        return static_cast<qsizetype>(std::min<quint64>(remaining_, quint64{64} * 1024));
    case State::Failed:
        break;
    }
    return 0;
}

bool FrameDecoder::atMessageStart() const {
    // Between two fragments the header is empty too; fragmented_ is what tells that a message is
    // still open.
    return state_ == State::Header && header_.isEmpty() && !fragmented_;
}

QByteArray FrameDecoder::takeMessage() {
    // Meant for right after Outcome::Message: taken between fragments, it would remove the part
    // gathered so far, and a message left here is cleared when the next one begins.
    return std::exchange(message_, QByteArray());
}

FrameDecoder::Outcome FrameDecoder::fail(quint16 code) {
    state_ = State::Failed;
    closeCode_ = code;
    message_.clear();
    control_.clear();
    return Outcome::Failed;
}

FrameDecoder::Outcome FrameDecoder::checkStart() {
    const quint8 first = byteAt(header_, 0);
    const quint8 second = byteAt(header_, 1);
    const quint8 opcode = first & kOpcodeBits;
    if ((first & kReserved) != 0 || !isKnown(opcode) || (second & kMasked) == 0) {
        return fail(kProtocolError);
    }
    // The markers 126 and 127 are above the limit as well, so a control frame never gets as far as
    // an extended length.
    if (isControl(opcode) &&
        ((first & kFinal) == 0 || (second & kLengthBits) > kMaxControlPayload)) {
        return fail(kProtocolError);
    }
    const bool continuation = opcode == static_cast<quint8>(Opcode::Continuation);
    // Refuses both a continuation with no message open and a new Text or Binary while one is;
    // control frames may come between fragments.
    if (!isControl(opcode) && continuation != fragmented_) {
        return fail(kProtocolError);
    }
    return Outcome::NeedMore;
}

FrameDecoder::Outcome FrameDecoder::beginPayload() {
    const quint8 first = byteAt(header_, 0);
    const quint8 length = byteAt(header_, 1) & kLengthBits;
    quint64 size = length;
    if (length == kLength16 || length == kLength64) {
        const int bytes = length == kLength16 ? 2 : 8;
        size = 0;
        for (int i = 0; i < bytes; ++i) {
            size = (size << 8) | byteAt(header_, 2 + i);
        }
        // The protocol keeps the top bit of a 64-bit length zero.
        if (length == kLength64 && (size >> 63) != 0) {
            return fail(kProtocolError);
        }
    }
    frameType_ = static_cast<Opcode>(first & kOpcodeBits);
    final_ = (first & kFinal) != 0;
    if (isControl(static_cast<quint8>(frameType_))) {
        control_.clear();
    } else {
        if (!fragmented_) {
            messageType_ = frameType_;
            message_.clear();
        }
        // Bounds the whole message, not the frame, before any of this payload is stored: with a
        // limit of 1000 and 600 gathered, a frame of 500 fails because only 400 are left.
        // Subtracting on the right avoids a sum that could overflow.
        if (size > static_cast<quint64>(maxMessage_ - message_.size())) {
            return fail(kMessageTooBig);
        }
        fragmented_ = !final_;
    }
    remaining_ = size;
    maskOffset_ = 0;
    state_ = State::Payload;
    return Outcome::NeedMore;
}

FrameDecoder::Outcome FrameDecoder::endFrame() {
    // Set before the checks below, so that fail() can still replace it with Failed.
    state_ = State::Header;
    header_.clear();
    switch (frameType_) {
    case Opcode::Ping:
        return Outcome::Ping;
    case Opcode::Pong:
        return Outcome::Pong;
    case Opcode::Close:
        if (control_.isEmpty()) {
            closeCode_ = kNoStatus;
        } else if (control_.size() == 1) {
            return fail(kProtocolError);
        } else {
            const auto code =
                static_cast<quint16>((byteAt(control_, 0) << 8) | byteAt(control_, 1));
            // Codes such as 1005 are refused here although the decoder itself reports a missing
            // code as kNoStatus; the text after the two code bytes must be UTF-8.
            if (!isSendableCloseCode(code) || !QByteArrayView(control_).sliced(2).isValidUtf8()) {
                return fail(kProtocolError);
            }
            closeCode_ = code;
        }
        return Outcome::Close;
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
        break;
    }
    return final_ ? Outcome::Message : Outcome::NeedMore;
}

// Stops after the first outcome other than NeedMore, so the caller feeds again from consumed to
// get the rest. Fragments that do not end a message are passed over within the same call.
FrameDecoder::Outcome FrameDecoder::feed(QByteArrayView data, qsizetype& consumed) {
    consumed = 0;
    while (state_ != State::Failed) {
        if (state_ == State::Header) {
            const qsizetype take = std::min(headerSize() - header_.size(), data.size() - consumed);
            header_.append(data.sliced(consumed, take));
            consumed += take;
            // headerSize() is 2 until both bytes are in, so the header stops at exactly 2 once,
            // and the check runs before longer fields are awaited. take > 0 keeps a later call
            // with no data from repeating it.
            if (header_.size() == 2 && take > 0 && checkStart() == Outcome::Failed) {
                return Outcome::Failed;
            }
            if (header_.size() < headerSize()) {
                if (consumed == data.size()) {
                    return Outcome::NeedMore;
                }
                continue; // the first two bytes told how long the header is
            }
            if (beginPayload() == Outcome::Failed) {
                return Outcome::Failed;
            }
        }
        const auto take = static_cast<qsizetype>(
            std::min<quint64>(remaining_, static_cast<quint64>(data.size() - consumed)));
        QByteArray& target = isControl(static_cast<quint8>(frameType_)) ? control_ : message_;
        // The mask is the header's last four bytes, which is why header_ is kept until endFrame.
        const char* mask = header_.constData() + header_.size() - kMaskSize;
        const qsizetype start = target.size();
        target.append(data.sliced(consumed, take));
        char* bytes = target.data() + start;
        // maskOffset_ carries the position across calls: if the first piece held 3 bytes, the next
        // one starts with mask[3].
        for (qsizetype i = 0; i < take; ++i) {
            bytes[i] = static_cast<char>(bytes[i] ^
                                         mask[(maskOffset_ + static_cast<quint64>(i)) % kMaskSize]);
        }
        maskOffset_ += static_cast<quint64>(take);
        remaining_ -= static_cast<quint64>(take);
        consumed += take;
        // An empty payload gets here with nothing taken and ends its frame at once, without
        // waiting for more data.
        if (remaining_ == 0) {
            const Outcome outcome = endFrame();
            if (outcome != Outcome::NeedMore || consumed == data.size()) {
                return outcome;
            }
            continue;
        }
        return Outcome::NeedMore;
    }
    return Outcome::Failed;
}

} // namespace zarvel::websocket
