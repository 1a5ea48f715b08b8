/*
 * Opens a raw loopback connection from a chosen source address and records the start of the reply
 * and the closing.
 */
#include "page_client.h"

namespace zarvel::load {

PageClient::PageClient(const QHostAddress& from, quint16 port) {
    connect(&socket_, &QTcpSocket::readyRead, this, [this] {
        const QByteArray data = socket_.readAll();
        // With 4000 bytes kept, only 96 more fit; the rest is read and dropped.
        received_.append(data.first(std::min(data.size(), kKept - received_.size())));
    });
    connect(&socket_, &QTcpSocket::disconnected, this, [this] { closed_ = true; });
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this] {
        if (socket_.state() != QAbstractSocket::ConnectedState) {
            closed_ = true;
        }
    });
    // Binding must precede connecting to fix the source address.
    socket_.bind(from, 0);
    socket_.connectToHost(QHostAddress::LocalHost, port);
}

void PageClient::send(const QByteArray& bytes) {
    if (isConnected()) {
        socket_.write(bytes);
    }
}

} // namespace zarvel::load
