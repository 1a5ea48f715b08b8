/*
 * Turns each decoder outcome into a reader event, absorbing Pings and Pongs on the way.
 */
#include "websocket_reader.h"

namespace zarvel::websocket {

MessageReader::Event MessageReader::feed(QByteArrayView bytes, qsizetype& used,
                                         QByteArray& answer) {
    using Outcome = FrameDecoder::Outcome;
    switch (decoder_.feed(bytes, used)) {
    case Outcome::NeedMore:
    case Outcome::Pong:
        break;
    case Outcome::Ping:
        answer += serverFrame(Opcode::Pong, decoder_.controlPayload());
        break;
    case Outcome::Message:
        return Event::Message;
    case Outcome::Close:
        // The client's own code is not echoed: a Close carrying 1001 still leaves 1000 here.
        closeCode_ = kNormalClosure;
        return Event::Closed;
    case Outcome::Failed:
        closeCode_ = decoder_.closeCode();
        return Event::Failed;
    }
    // After a Ping or Pong, used may be less than the bytes given; the caller feeds the rest
    // again.
    return Event::None;
}

} // namespace zarvel::websocket
