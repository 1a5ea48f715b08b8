#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace zarvel::load {

// One client of the abuse run, from a loopback address of its own choosing: it sends packets
// or raw bytes, reads at an optional rate, and notes what a check or a figure needs of what
// it receives.
class AbuseClient : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    AbuseClient(QByteArray name, QByteArray password, const QHostAddress& from);

    void connectTo(quint16 port);
    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    bool wasCut() const { return cut_; }
    void close() { socket_.abort(); }

    void send(const QByteArray& payload);
    void sendRaw(const QByteArray& bytes);
    void login() { send("LOGIN " + name_ + ' ' + password_); }
    // Bytes written but not yet taken by the kernel.
    qint64 unsent() const { return socket_.bytesToWrite(); }

    // Reads at most this many bytes a second (0: as fast as they come).
    void limitReading(qint64 bytesPerSecond);
    // What the kernel may hold of what has arrived and is not read yet.
    void setReceiveBuffer(int bytes) {
        socket_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
    }
    // Reads what the rate allows; called by the run's ticker.
    void tick();

    const QByteArray& name() const { return name_; }
    bool loggedIn() const { return loggedIn_.has_value(); }
    std::optional<Clock::time_point> loggedInAt() const { return loggedIn_; }
    int refusals() const { return refusals_; }
    qint64 bytesReceived() const { return bytesReceived_; }

    // STATUS with one outstanding at a time; each answer's wait in milliseconds.
    void probe();
    const std::vector<double>& probeMillis() const { return probeMillis_; }
    void clearProbes() { probeMillis_.clear(); }

    // The time a chat text holding tag first arrived.
    std::optional<Clock::time_point> chatArrived(const QByteArray& tag) const;
    // The sequence numbers of chat lines "f<n>:..." from speaker, in their order of arrival.
    std::vector<int> floodSequence(const QByteArray& speaker) const;

private:
    void readSome();
    void handleFrame(const QByteArray& frame);

    QByteArray name_;
    QByteArray password_;
    QHostAddress from_;
    QTcpSocket socket_;
    QByteArray received_;
    qint64 rate_ = 0;
    Clock::time_point lastRead_ = Clock::now();
    double allowance_ = 0;
    qint64 bytesReceived_ = 0;
    bool cut_ = false;
    std::optional<Clock::time_point> loggedIn_;
    int refusals_ = 0;
    std::optional<Clock::time_point> probeSentAt_;
    std::vector<double> probeMillis_;
    std::vector<std::pair<QByteArray, Clock::time_point>> chats_; // body without the flood
    std::vector<std::pair<QByteArray, int>> flood_;               // speaker, sequence
};

} // namespace zarvel::load
