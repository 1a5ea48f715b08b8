#pragma once

#include <QByteArray>

namespace zarvel {

// How the server makes its host bot speak: a packet sent on the bot's own client connection.
class BotLink {
public:
    virtual ~BotLink() = default;

    // Sends one packet with this payload; false (nothing sent, nothing logged) when the bot's
    // connection is not open.
    virtual bool botSend(const QByteArray& text) = 0;

    bool botSay(const QByteArray& text) { return botSend(QByteArrayLiteral("CHAT ") + text); }
};

} // namespace zarvel
