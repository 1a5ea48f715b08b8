/*
 * Takes accepted TCP connections and gives each an ordinary place, a kept place or a refusal. A
 * taken socket is wrapped in a PageConnection, whose closed() signal leads to release(), where the
 * place is given back. The open table, the count of kept places and the counts by address describe
 * the same connections, so accept(), release() and close() must change them together.
 */
#include "page_front.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace zarvel {
namespace {

// Keys both the address counts and the log throttle: accept() and release() must build the same
// text, or a count would never fall again.
QByteArray addressText(const QHostAddress& address) {
    return plainAddress(address).toString().toLatin1();
}

} // namespace

PageLimits::PageLimits(const Settings& settings)
    : connections(settings.webLimits.connections)
    , perAddress(settings.webLimits.perAddress)
    , exempt(settings.limits.exempt) {
    // The settings' values are multiplied into the milliseconds PageTimeouts uses: 15 becomes
    // 15000.
    timeouts.header = settings.webLimits.headerTimeout * 1000;
    timeouts.keepAlive = settings.webLimits.keepAliveTimeout * 1000;
}

// Hands each accepted descriptor to the front, which makes the socket.
class PageFront::Listener : public QTcpServer {
public:
    explicit Listener(PageFront& front)
        : QTcpServer(&front)
        , front_(front) {}

protected:
    void incomingConnection(qintptr descriptor) override { front_.accept(descriptor); }

private:
    PageFront& front_;
};

PageFront::PageFront(PageRoutes& routes, QObject* parent)
    : QObject(parent)
    , routes_(routes) {
    clock_.start();
}

PageFront::~PageFront() {
    close();
}

quint16 PageFront::listen(const QHostAddress& address, quint16 port, QString* error) {
    listener_ = new Listener(*this);
    // On failure the error is written through the pointer, so it must not be null; on success it
    // is left untouched.
    if (!listener_->listen(address, port)) {
        *error = listener_->errorString();
        delete listener_;
        listener_ = nullptr;
        return 0;
    }
    return listener_->serverPort();
}

void PageFront::close() {
    delete listener_;
    listener_ = nullptr;
    // The table is emptied and each connection disconnected before deletion, so release() can't
    // run in the middle of this and change the counts or the map being walked.
    const auto open = std::exchange(open_, {});
    perAddress_.clear();
    openCount_ = 0;
    keptOpen_ = 0;
    for (const auto& [connection, kept] : open) {
        connection->disconnect(this);
        delete connection;
    }
}

void PageFront::accept(qintptr descriptor) {
    QTcpSocket* socket = tls_ ? new QSslSocket : new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress peer = plainAddress(socket->peerAddress());
    const QByteArray address = addressText(peer);
    // Only ordinary places count here: with 100 allowed and 103 open, 3 of them kept, 100 are
    // ordinary and the newcomer needs a kept place. It holds that kind until it closes, even if an
    // ordinary place frees up.
    const bool kept = openCount() - keptOpen_ >= limits_.connections;
    if (kept && keptOpen_ >= limits_.kept) {
        refuse(socket, address, "page full");
        return;
    }
    // A new address starts at 0, which no positive limit refuses, so a refusal leaves no empty
    // entry behind.
    int& fromAddress = perAddress_[address];
    if (limits_.perAddress > 0 && fromAddress >= limits_.perAddress &&
        !limits_.exempt.contains(peer)) {
        refuse(socket, address, "too many page connections from this address");
        return;
    }
    ++fromAddress;
    if (tls_) {
        // The handshake counts against the header deadline, as a head sent slowly does.
        auto* secure = static_cast<QSslSocket*>(socket);
        secure->setSslConfiguration(*tls_);
        secure->startServerEncryption();
    }
    auto* connection = new PageConnection(socket, routes_, limits_.timeouts, this);
    if (kept) {
        connection->setOnlyPath(limits_.keptPath);
        ++keptOpen_;
    }
    open_.emplace(connection, kept);
    // The table belongs to this object's thread; other threads read only this atomic copy of its
    // size.
    openCount_ = static_cast<int>(open_.size());
    connect(connection, &PageConnection::closed, this, &PageFront::release);
    connect(connection, &PageConnection::becameLive, this, &PageFront::becameLive);
    connect(connection, &PageConnection::turnedAway, this, [this](PageConnection* turned) {
        const QByteArray from = addressText(turned->peer());
        if (log_ && refusalLog_.allow(from, clock_.elapsed())) {
            log_("Refused page connection from " + from + ": page full (the last " +
                 QByteArray::number(limits_.kept) + " places are kept for " + limits_.keptPath +
                 ")");
        }
    });
}

void PageFront::release(PageConnection* connection) {
    const auto held = open_.find(connection);
    // A connection no longer in the table is ignored, so its place can't be given back twice.
    if (held == open_.end()) {
        return;
    }
    keptOpen_ -= held->second ? 1 : 0;
    open_.erase(held);
    openCount_ = static_cast<int>(open_.size());
    const auto found = perAddress_.find(addressText(connection->peer()));
    if (found != perAddress_.end() && --found->second <= 0) {
        perAddress_.erase(found);
    }
    // The connection is still emitting closed() here, so it may be deleted only once control is
    // back in the event loop.
    connection->deleteLater();
}

void PageFront::refuse(QTcpSocket* socket, const QByteArray& address, const QByteArray& why) {
    if (log_ && refusalLog_.allow(address, clock_.elapsed())) {
        log_("Refused page connection from " + address + ": " + why);
    }
    // Said and gone at once: a flood of refused connections holds nothing of the server. Over
    // TLS nothing is said: there is no session to say it in.
    if (!tls_) {
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n");
        // abort() discards what is still unsent, so the answer is pushed to the system first.
        socket->flush();
    }
    socket->abort();
    delete socket;
}

} // namespace zarvel
