#pragma once

#include "frame_reader.h"
#include "load_client.h"

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

namespace zarvel::load {

// One connection that sends its packets and waits for a LOGIN's answer: the room's map or the
// refusal. It closes once answered, so that its slot is free for the next.
class LoginAttempt {
public:
    enum class Answer { None, Accepted, Refused };

    // Connects at once; the packets go as soon as the connection is made.
    LoginAttempt(quint16 port, const QList<QByteArray>& packets);
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    Answer answer() const { return answer_; }
    Clock::time_point sentAt() const { return sentAt_; }
    Clock::time_point answeredAt() const { return answeredAt_; }

private:
    QTcpSocket socket_;
    FrameReader frames_;
    Clock::time_point sentAt_;
    Clock::time_point answeredAt_;
    Answer answer_ = Answer::None;
};

} // namespace zarvel::load
