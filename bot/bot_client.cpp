/*
 * Runs the bot's end of a TCP connection to the server. connectToServer only starts the attempt;
 * when the socket reports it up, onConnected sends the LOGIN and starts the timer whose ticks send
 * moves. Outgoing packets go through botSend, which frames and logs them, while received bytes go
 * straight to the same log.
 */
#include "bot_client.h"

#include "mask_password.h"
#include "timer.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace zarvel {

BotClient::BotClient(QByteArray name, QByteArray password, QByteArray languageCode, QObject* parent)
    : QObject(parent)
    , name_(std::move(name))
    , password_(std::move(password))
    , languageCode_(std::move(languageCode))
    , socket_(new QTcpSocket(this))
    , wanderTimer_(new Timer(this)) {
    socket_->setObjectName(QStringLiteral("sckVexari"));
    wanderTimer_->setObjectName(QStringLiteral("tmr_vexaristart"));
    wanderTimer_->setInterval(kWanderInterval);
    connect(socket_, &QTcpSocket::connected, this, &BotClient::onConnected);
    connect(socket_, &QTcpSocket::readyRead, this, &BotClient::onData);
    connect(wanderTimer_, &Timer::timeout, this, &BotClient::wanderTick);
}

BotClient::~BotClient() {
    // The socket is a child object, deleted by QObject's destructor after log_ is gone, so its
    // signals are cut off before the connection is dropped.
    socket_->disconnect(this);
    socket_->abort();
}

bool BotClient::botSend(const QByteArray& text) {
    if (!isConnected()) {
        return false;
    }
    // A packet is the payload's size in bytes, a space and the payload: "CHAT hi" goes out as "7
    // CHAT hi". The log gets the payload without the size, passed through maskPassword because a
    // LOGIN carries the password.
    socket_->write(QByteArray::number(text.size()) + ' ' + text);
    log_.append("<<" + maskPassword(text));
    return true;
}

void BotClient::connectToServer(quint16 port) {
    // connectToHost needs an unconnected socket, so an earlier connection or attempt is dropped
    // first.
    socket_->abort();
    // The loopback address itself: a minimal system without /etc/hosts cannot resolve
    // "localhost".
    socket_->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

void BotClient::closeConnection() {
    socket_->abort();
}

bool BotClient::isConnected() const {
    return socket_->state() == QAbstractSocket::ConnectedState;
}

QHostAddress BotClient::localAddress() const {
    return isConnected() ? socket_->localAddress() : QHostAddress();
}

quint16 BotClient::localPort() const {
    return isConnected() ? socket_->localPort() : quint16{0};
}

void BotClient::setLanguageCode(const QByteArray& code) {
    if (code != languageCode_) {
        languageCode_ = code;
        Q_EMIT languageCodeChanged(code);
    }
}

void BotClient::setAccount(const QByteArray& name, const QByteArray& password) {
    name_ = name;
    password_ = password;
}

void BotClient::resetLog() {
    log_.clear();
    log_.append("<< Bot Log >>");
}

void BotClient::wanderTick() {
    // 24 random bits fill a float's mantissa exactly, so r is uniform and never reaches 1.
    constexpr quint32 kSteps = 1U << 24;
    const float r = static_cast<float>(QRandomGenerator::global()->bounded(kSteps)) /
                    static_cast<float>(kSteps);
    botSend("Move " + wanderNumber(r) + " 2");
}

QByteArray BotClient::wanderNumber(float r) {
    // r = 0 gives 8 and r = 0.5 gives 9.5; the largest draw rounds up to 11 in single precision.
    const float v = r * 3.0F + 8.0F;
    return QByteArray::number(static_cast<double>(v), 'g', 7);
}

void BotClient::onConnected() {
    botSend("LOGIN " + name_ + ' ' + password_);
    wanderTimer_->start();
}

void BotClient::onData() {
    // TCP keeps no packet borders, so one entry may hold part of a packet or several.
    log_.append(">>" + socket_->readAll());
}

} // namespace zarvel
