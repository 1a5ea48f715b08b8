/*
 * Reassembles length-prefixed packets one at a time from slices of any size. feed() reads the
 * digits, then the payload, then stays in Ready and takes nothing more until takePacket() hands
 * the payload over and resets. Bytes past the packet remain with the caller, who feeds them again
 * from consumed on.
 */
#include "stream_framer.h"

namespace zarvel {

StreamFramer::Outcome StreamFramer::feed(QByteArrayView data, qsizetype& consumed) {
    consumed = 0;
    if (state_ == State::Ready) {
        return Outcome::Packet;
    }
    while (consumed < data.size()) {
        if (state_ == State::Length) {
            const char c = data[consumed++];
            // A sixth digit falls through to the discard below, so length_ stays at 99999 or less
            // and cannot overflow.
            if (c >= '0' && c <= '9' && digits_ < kMaxDigits) {
                length_ = length_ * 10 + (c - '0');
                ++digits_;
                continue;
            }
            if (c == ' ' && digits_ > 0 && length_ <= kMaxPayload) {
                state_ = State::Payload;
                payload_.clear();
                payload_.reserve(length_);
                // No payload byte will follow to trigger the check further down, so "0 " must
                // complete at its space.
                if (length_ == 0) {
                    state_ = State::Ready;
                    return Outcome::Packet;
                }
                continue;
            }
            reset();
            // Without a readable length there is no telling where the next packet starts, so the
            // rest of data goes too.
            consumed = data.size();
            return Outcome::Discarded;
        }
        const qsizetype take =
            std::min<qsizetype>(length_ - payload_.size(), data.size() - consumed);
        payload_.append(data.sliced(consumed, take));
        consumed += take;
        if (payload_.size() == length_) {
            state_ = State::Ready;
            return Outcome::Packet;
        }
    }
    return Outcome::NeedMore;
}

int StreamFramer::peekLength(QByteArrayView start) {
    int length = 0;
    for (qsizetype i = 0; i < start.size(); ++i) {
        const char c = start[i];
        if (c >= '0' && c <= '9' && i < kMaxDigits) {
            length = length * 10 + (c - '0');
            continue;
        }
        // The length counts only once its space is seen: "12 " gives 12, "12" gives -1 and "40000
        // " gives 0.
        return c == ' ' && i > 0 && length <= kMaxPayload ? length : 0;
    }
    return -1;
}

QByteArray StreamFramer::takePacket() {
    QByteArray packet = std::move(payload_);
    reset();
    return packet;
}

qsizetype StreamFramer::wanted() const {
    switch (state_) {
    case State::Length:
        return 1;
    case State::Payload:
        return length_ - payload_.size();
    case State::Ready:
        return 0;
    }
    return 0;
}

void StreamFramer::reset() {
    state_ = State::Length;
    digits_ = 0;
    length_ = 0;
    payload_.clear();
}

} // namespace zarvel
