#pragma once

#include "websocket_frames.h"

#include <QByteArray>
#include <QByteArrayView>

namespace zarvel::websocket {

// What a server reads from one WebSocket client, for every endpoint alike: the messages, with
// the control frames between them handled on the way. A Ping is answered with its Pong (the
// frame to send is appended to the answer given), a Pong is let go, and the client's Close or a
// stream that breaks the rules ends the reading with the code to close with.
class MessageReader {
public:
    enum class Event {
        None,    // nothing for the caller; perhaps a Pong to send
        Message, // a whole message: messageType() and takeMessage()
        Closed,  // the client closed: answer with closeCode() and close
        Failed,  // the stream broke the rules: close with closeCode(); nothing more is read
    };

    explicit MessageReader(qsizetype maxMessage)
        : decoder_(maxMessage) {}

    // Takes bytes up to the end of one message or control frame at most; used says how many.
    Event feed(QByteArrayView bytes, qsizetype& used, QByteArray& answer);

    // How many bytes can be fed next without passing the end of the current frame part.
    qsizetype wanted() const { return decoder_.wanted(); }
    // Nothing of a message, and no frame, has been fed since the last event.
    bool atMessageStart() const { return decoder_.atMessageStart(); }
    Opcode messageType() const { return decoder_.messageType(); }
    QByteArray takeMessage() { return decoder_.takeMessage(); }
    // After Closed or Failed: the code of the Close frame that ends the connection.
    quint16 closeCode() const { return closeCode_; }

private:
    FrameDecoder decoder_;
    quint16 closeCode_ = kNormalClosure;
};

} // namespace zarvel::websocket
