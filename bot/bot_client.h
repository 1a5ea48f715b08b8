#pragma once

#include "bot_link.h"
#include "line_log.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QTcpSocket;

namespace zarvel {

class Timer;

// The host bot: an ordinary client of the server that lives in the server process. It logs
// in when its connection comes up, wanders among a few tiles of row 2 every second, and speaks
// when the chat handler makes it. It never acts on what it receives; that only goes to its log.
class BotClient : public QObject, public BotLink {
    Q_OBJECT
public:
    static constexpr int kWanderInterval = 1000;

    BotClient(QByteArray name, QByteArray password, QByteArray languageCode,
              QObject* parent = nullptr);
    ~BotClient() override;

    bool botSend(const QByteArray& text) override;

    // Connects to the server's own port over loopback.
    void connectToServer(quint16 port);
    void closeConnection();
    bool isConnected() const;
    // This end of the bot's connection while it is connected (port 0 otherwise): the server
    // tells the bot's own slot by it.
    QHostAddress localAddress() const;
    quint16 localPort() const;

    // The language code that chooses the sayings file; read at every load.
    const QByteArray& languageCode() const { return languageCode_; }
    void setLanguageCode(const QByteArray& code);

    // The account of the bot's next LOGIN.
    void setAccount(const QByteArray& name, const QByteArray& password);

    // The bot log: "<<" lines sent, ">>" lines received.
    LineLog& log() { return log_; }
    void resetLog();

    // One tick of the wander timer.
    void wanderTick();
    Timer& wanderTimer() { return *wanderTimer_; }

    // The x goal text for a draw r (0 <= r < 1): r * 3 + 8 in single precision, written with
    // at most seven significant digits, "." as separator and no trailing zeros.
    static QByteArray wanderNumber(float r);

Q_SIGNALS:
    void languageCodeChanged(const QByteArray& code);

private:
    void onConnected();
    void onData();

    QByteArray name_;
    QByteArray password_;
    QByteArray languageCode_;
    QTcpSocket* socket_; // the bot's own client connection to the server
    Timer* wanderTimer_; // a wander step every second, once the connection is up
    LineLog log_;
};

} // namespace zarvel
