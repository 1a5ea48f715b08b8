/*
 * Carries lines from an input descriptor to the server and the server's frames to an output
 * stream, driven by the event loop. Input is read from onConnected on and goes through readInput
 * to sendLine; arriving bytes go through readServer and the FrameReader to printLine. Once the
 * input ends, closeWhenSent waits for the socket to send what is queued and then starts two
 * timers, either of which leads to closeNow. Each ending goes through finish, where done_ keeps
 * the signal from being emitted twice.
 */
#include "console_client.h"

#include "stream_framer.h"
#include "text_escape.h"

#include <QHostAddress>
#include <QSocketNotifier>

namespace zarvel {

ConsoleClient::ConsoleClient(int inputFd, std::FILE* out, QObject* parent)
    : QObject(parent)
    , inputFd_(inputFd)
    , input_(inputFd)
    , out_(out) {
    connect(&socket_, &QTcpSocket::connected, this, &ConsoleClient::onConnected);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &ConsoleClient::onError);
    connect(&socket_, &QTcpSocket::disconnected, this, &ConsoleClient::onDisconnected);
    connect(&socket_, &QTcpSocket::readyRead, this, &ConsoleClient::readServer);
    // When the input ends with bytes still queued, closeWhenSent returns without starting the
    // timers, so it is tried again as the queue drains.
    connect(&socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (inputEnded_) {
            closeWhenSent();
        }
    });
    // Arrivals restart quiet_ but not lingerLimit_, so a server that never stops sending cannot
    // hold the client open.
    for (QTimer* timer : {&quiet_, &lingerLimit_}) {
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &ConsoleClient::closeNow);
    }
    quiet_.setInterval(kQuietMs);
    lingerLimit_.setInterval(kLingerLimitMs);
}

void ConsoleClient::connectTo(const QString& host, quint16 port) {
    target_ = QStringLiteral("%1:%2").arg(host).arg(port);
    // "localhost" needs no resolver, which a minimal system without /etc/hosts lacks for it.
    if (host == QStringLiteral("localhost")) {
        socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    } else {
        socket_.connectToHost(host, port);
    }
}

void ConsoleClient::onConnected() {
    connected_ = true;
    tell(QStringLiteral("connected to %1; each line typed is sent as one packet").arg(target_));
    // Input is read only now, so that no line is sent before the connection stands.
    inputNotifier_ = new QSocketNotifier(inputFd_, QSocketNotifier::Read, this);
    connect(inputNotifier_, &QSocketNotifier::activated, this, &ConsoleClient::readInput);
}

void ConsoleClient::onError(QAbstractSocket::SocketError error) {
    if (done_) {
        return;
    }
    // Without a connection there is nothing left to receive, so the client finishes here. A close
    // by the server is left to onDisconnected, which prints the remaining bytes first.
    if (!connected_) {
        tell(QStringLiteral("could not connect to %1: %2").arg(target_, socket_.errorString()));
        finish(1);
    } else if (error != QAbstractSocket::RemoteHostClosedError) {
        tell(QStringLiteral("connection lost: %1").arg(socket_.errorString()));
    }
}

void ConsoleClient::onDisconnected() {
    if (done_) {
        return;
    }
    // Bytes that came just before the close must pass through frames_ first, or printRest could
    // miss them.
    readServer();
    printRest();
    if (!inputEnded_) {
        tell(QStringLiteral("the server closed the connection"));
    }
    finish(0);
}

void ConsoleClient::readServer() {
    if (quiet_.isActive()) {
        quiet_.start();
    }
    for (const QByteArray& payload : frames_.feed(socket_.readAll())) {
        printLine(escapeControl(payload));
    }
}

void ConsoleClient::readInput() {
    for (const QByteArray& line : input_.read()) {
        sendLine(line);
    }
    // Checked after the lines are sent, so that closeWhenSent sees them in the socket's queue.
    if (input_.atEnd()) {
        endInput();
    }
}

void ConsoleClient::sendLine(const QByteArray& line) {
    if (line.size() > StreamFramer::kMaxPayload) {
        tell(QStringLiteral("a line of %1 bytes was not sent: a packet holds at most %2")
                 .arg(line.size())
                 .arg(StreamFramer::kMaxPayload));
        return;
    }
    // The length counts bytes: HELLO goes out as "5 HELLO", and an empty line as "0 ".
    socket_.write(QByteArray::number(line.size()) + ' ' + line);
}

void ConsoleClient::endInput() {
    inputEnded_ = true;
    // A descriptor at its end stays readable, so the notifier would otherwise fire without pause.
    inputNotifier_->setEnabled(false);
    closeWhenSent();
}

// The server closes a connection as soon as the client's side ends, and drops what it had
// still to send then; so the client closes only once the server has had time to answer.
void ConsoleClient::closeWhenSent() {
    if (socket_.bytesToWrite() > 0 || lingerLimit_.isActive() || done_) {
        return;
    }
    quiet_.start();
    lingerLimit_.start();
}

void ConsoleClient::closeNow() {
    readServer();
    printRest();
    // finish comes before abort, so that done_ is already set if the abort raises disconnected,
    // and onDisconnected returns at once.
    finish(0);
    socket_.abort();
}

void ConsoleClient::printRest() {
    if (const QByteArray rest = frames_.takeRest(); !rest.isEmpty()) {
        printLine("(unframed) " + escapeControl(rest));
    }
}

void ConsoleClient::finish(int status) {
    if (done_) {
        return;
    }
    done_ = true;
    quiet_.stop();
    lingerLimit_.stop();
    std::fflush(out_);
    Q_EMIT finished(status);
}

void ConsoleClient::printLine(const QByteArray& text) {
    const QByteArray line = text + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), out_);
    std::fflush(out_);
}

void ConsoleClient::tell(const QString& text) {
    // Notices go to stderr, which keeps the output stream to the server's data alone.
    const QByteArray line = "zarvel-client: " + escapeControl(text.toLocal8Bit()) + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace zarvel
