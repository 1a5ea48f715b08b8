#include "bot_client.h"

#include "mask_password.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

namespace zarvel {

BotClient::BotClient(QByteArray name, QByteArray password, QByteArray languageCode, QObject* parent)
    : QObject(parent)
    , name_(std::move(name))
    , password_(std::move(password))
    , languageCode_(std::move(languageCode))
    , sckVexari_(new QTcpSocket(this))
    , tmrVexaristart_(new QTimer(this)) {
    sckVexari_->setObjectName(QStringLiteral("sckVexari"));
    tmrVexaristart_->setObjectName(QStringLiteral("tmr_vexaristart"));
    tmrVexaristart_->setInterval(kWanderInterval);
    connect(sckVexari_, &QTcpSocket::connected, this, &BotClient::onConnected);
    connect(sckVexari_, &QTcpSocket::readyRead, this, &BotClient::onData);
    connect(tmrVexaristart_, &QTimer::timeout, this, &BotClient::wanderTick);
}

BotClient::~BotClient() {
    sckVexari_->disconnect(this);
    sckVexari_->abort();
}

bool BotClient::botSend(const QByteArray& text) {
    if (!isConnected()) {
        return false;
    }
    sckVexari_->write(QByteArray::number(text.size()) + ' ' + text);
    log_.append("<<" + maskPassword(text));
    return true;
}

void BotClient::connectToServer(quint16 port) {
    sckVexari_->abort();
    // The loopback address itself: a minimal system without /etc/hosts cannot resolve
    // "localhost".
    sckVexari_->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

void BotClient::closeConnection() {
    sckVexari_->abort();
}

bool BotClient::isConnected() const {
    return sckVexari_->state() == QAbstractSocket::ConnectedState;
}

QHostAddress BotClient::localAddress() const {
    return isConnected() ? sckVexari_->localAddress() : QHostAddress();
}

quint16 BotClient::localPort() const {
    return isConnected() ? sckVexari_->localPort() : quint16{0};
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
    const float v = r * 3.0F + 8.0F;
    return QByteArray::number(static_cast<double>(v), 'g', 7);
}

void BotClient::onConnected() {
    botSend("LOGIN " + name_ + ' ' + password_);
    tmrVexaristart_->start();
}

void BotClient::onData() {
    log_.append(">>" + sckVexari_->readAll());
}

} // namespace zarvel
