/*
 * Holds one TCP connection to the server and turns what comes back into times, counts and
 * sequences the run can ask for later. Outgoing payloads are framed as length, space, payload.
 * Incoming bytes gather in received_, are cut into frames, and each frame is sorted by its opening
 * text. With no reading rate, readyRead drives the reading; with one, only tick does, so the
 * caller must keep ticking.
 */
#include "abuse_client.h"

#include <algorithm>

namespace zarvel::load {

AbuseClient::AbuseClient(QByteArray name, QByteArray password, const QHostAddress& from)
    : name_(std::move(name))
    , password_(std::move(password))
    , from_(from) {
    connect(&socket_, &QTcpSocket::readyRead, this, [this] {
        if (rate_ == 0) {
            readSome();
        }
    });
    connect(&socket_, &QTcpSocket::disconnected, this, [this] { cut_ = true; });
    // A connection that fails to open counts as cut too, not just one that is closed later.
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this] { cut_ = true; });
}

void AbuseClient::connectTo(quint16 port) {
    // Every client names its own source address: the server limits connections per address.
    socket_.bind(from_, 0);
    socket_.connectToHost(QHostAddress::LocalHost, port);
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void AbuseClient::send(const QByteArray& payload) {
    sendRaw(QByteArray::number(payload.size()) + ' ' + payload);
}

void AbuseClient::sendRaw(const QByteArray& bytes) {
    if (isConnected()) {
        socket_.write(bytes);
    }
}

void AbuseClient::limitReading(qint64 bytesPerSecond) {
    rate_ = bytesPerSecond;
    // What Qt reads ahead is bounded too, so the kernel's window closes and the server sees a
    // reader of this speed.
    socket_.setReadBufferSize(rate_ > 0 ? 64 * 1024 : 0);
    lastRead_ = Clock::now();
    allowance_ = 0;
}

void AbuseClient::tick() {
    if (rate_ > 0) {
        readSome();
    }
}

void AbuseClient::readSome() {
    qint64 take = socket_.bytesAvailable();
    if (rate_ > 0) {
        // Time earns credit in bytes and reading spends it. At 1,000,000 bytes a second, 10 ms
        // earn 10,000 bytes. The cap of a tenth of a second, here 100,000, stops a long pause from
        // ending in one big read. Fractions of a byte stay in allowance_ for the next turn.
        const Clock::time_point now = Clock::now();
        allowance_ = std::min(static_cast<double>(rate_) / 10,
                              allowance_ + std::chrono::duration<double>(now - lastRead_).count() *
                                               static_cast<double>(rate_));
        lastRead_ = now;
        take = std::min(take, static_cast<qint64>(allowance_));
        allowance_ -= static_cast<double>(take);
    }
    if (take <= 0) {
        return;
    }
    received_.append(socket_.read(take));
    bytesReceived_ += take;
    qsizetype parsed = 0;
    while (true) {
        // A frame runs from "# " to the next "##". One without its end stays in received_ until
        // more bytes arrive.
        const qsizetype start = received_.indexOf("# ", parsed);
        const qsizetype end = start < 0 ? -1 : received_.indexOf("##", start + 2);
        if (end < 0) {
            break;
        }
        handleFrame(received_.mid(start + 2, end - start - 2));
        parsed = end + 2;
    }
    received_.remove(0, parsed);
}

void AbuseClient::handleFrame(const QByteArray& frame) {
    const Clock::time_point now = Clock::now();
    if (frame == "STATUSOK") {
        if (probeSentAt_) {
            probeMillis_.push_back(
                std::chrono::duration<double, std::milli>(now - *probeSentAt_).count());
            probeSentAt_.reset();
        }
    } else if (frame == "ERROR: login in") {
        ++refusals_;
    } else if (frame.startsWith("CHAT \r")) {
        const QByteArray body = frame.mid(6);
        const qsizetype space = body.indexOf(' ');
        // For "bob  f12:xx" the first space is at 3 and the colon at 8, so the number is the two
        // characters from 6, giving 12.
        if (space > 0 && body.mid(space).startsWith("  f")) {
            const qsizetype colon = body.indexOf(':', space);
            // Longer chats are not kept.
            flood_.emplace_back(body.left(space), body.mid(space + 3, colon - space - 3).toInt());
        } else if (body.size() < 256) {
            chats_.emplace_back(body, now);
        }
    } else if (!loggedIn_ && frame.startsWith("USERS \r" + name_ + " \n")) {
        loggedIn_ = now;
    }
}

void AbuseClient::probe() {
    // An answer carries nothing that ties it to its question, so a second probe is held back until
    // the first is answered.
    if (!probeSentAt_ && isConnected()) {
        probeSentAt_ = Clock::now();
        send("STATUS");
    }
}

std::optional<AbuseClient::Clock::time_point>
AbuseClient::chatArrived(const QByteArray& tag) const {
    for (const auto& [body, at] : chats_) {
        if (body.contains(tag)) {
            return at;
        }
    }
    return std::nullopt;
}

std::vector<int> AbuseClient::floodSequence(const QByteArray& speaker) const {
    std::vector<int> sequence;
    for (const auto& [who, number] : flood_) {
        if (who == speaker) {
            sequence.push_back(number);
        }
    }
    return sequence;
}

} // namespace zarvel::load
