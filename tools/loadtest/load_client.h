#pragma once

#include "frame_reader.h"

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <chrono>
#include <map>
#include <vector>

namespace zarvel::load {

using Clock = std::chrono::steady_clock;

// One client of the server under test, speaking the protocol over loopback: packets out with
// their length prefix, frames in cut at "# " ... "##". It keeps what it received of every
// other client's chat lines, the leave notices and its STATUS probes.
class LoadClient : public QObject {
    Q_OBJECT
public:
    enum class Role { Chatter, Prober, Staller, HalfPacket, Flooder, Vanisher };

    LoadClient(QByteArray name, QByteArray password, Role role);

    void connectTo(quint16 port);
    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    // The server closed the connection, or it failed.
    bool wasCut() const { return cut_; }

    void send(const QByteArray& payload);
    void login() { send("LOGIN " + name_ + ' ' + password_); }
    // A chat line whose text carries this client's next sequence number.
    void chat();
    void probe();
    // Gone without a close: a reset, with whatever the server had not read yet thrown away.
    void vanish();
    // Stops reading for good; what the server sends piles up.
    void stopReading();
    // Declares a packet longer than what follows, and never sends the rest.
    void sendHalfPacket();
    // Keeps the socket's output full of small packets.
    void flood();

    const QByteArray& name() const { return name_; }
    Role role() const { return role_; }
    bool loggedIn() const { return loggedIn_; }
    bool vanished() const { return vanished_; }
    int chatsSent() const { return chatsSent_; }
    bool probeOutstanding() const { return probeSentAt_.has_value(); }
    Clock::duration probeWaited() const;
    std::uint64_t floodPackets() const { return floodPackets_; }

    // Sequence numbers of each sender's chat lines, in the order they arrived.
    const std::map<QByteArray, std::vector<int>>& chatsReceived() const { return chats_; }
    const std::map<QByteArray, int>& leaveNotices() const { return leaves_; }
    const std::vector<double>& probeMillis() const { return probeMillis_; }
    int statusReplies() const { return statusReplies_; }

private:
    void readFrames();
    void handleFrame(const QByteArray& frame);

    QByteArray name_;
    QByteArray password_;
    Role role_;
    QTcpSocket socket_;
    FrameReader frames_;
    bool loggedIn_ = false;
    bool vanished_ = false;
    bool reading_ = true;
    bool cut_ = false;
    int chatsSent_ = 0;
    std::optional<Clock::time_point> probeSentAt_;
    std::vector<double> probeMillis_;
    int statusReplies_ = 0;
    std::uint64_t floodPackets_ = 0;
    std::map<QByteArray, std::vector<int>> chats_;
    std::map<QByteArray, int> leaves_;
};

} // namespace zarvel::load
