#include "control_server.h"

#include "command_syntax.h"
#include "line_log.h"
#include "operator_commands.h"
#include "text_escape.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvel::control {
namespace {

enum class Holder { Nobody, Live, NotASocket };

// Whether a server answers on the socket file at path: a connect to a Unix socket succeeds or
// fails at once, without waiting.
Holder holderOf(const QByteArray& path) {
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0) {
        return Holder::Nobody;
    }
    if (!S_ISSOCK(info.st_mode)) {
        return Holder::NotASocket;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return Holder::Nobody;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    if (result == 0 || error == EAGAIN) {
        return Holder::Live; // EAGAIN: its backlog is full, so it is alive
    }
    return Holder::Nobody;
}

} // namespace

ControlServer::ControlServer(OperatorCommands& commands, LineLog& operatorLog, QObject* parent)
    : QObject(parent)
    , commands_(commands)
    , operatorLog_(operatorLog)
    , server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &ControlServer::accept);
}

ControlServer::~ControlServer() {
    close();
}

bool ControlServer::listen(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray shown = escapeControl(encoded);
    if (encoded.size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) {
        operatorLog_.append("The control socket path " + shown +
                                " is too long for a Unix socket (" +
                                QByteArray::number(encoded.size()) + " bytes, at most " +
                                QByteArray::number(sizeof(sockaddr_un::sun_path) - 1) +
                                "): running without control",
                            true);
        return false;
    }
    switch (holderOf(encoded)) {
    case Holder::Live:
        operatorLog_.append("The control socket " + shown +
                                " belongs to another running server: running without control",
                            true);
        return false;
    case Holder::NotASocket:
        operatorLog_.append("The control socket path " + shown +
                                " is taken by something that is not a socket: running without "
                                "control",
                            true);
        return false;
    case Holder::Nobody:
        // Left by a run that ended without removing it.
        QLocalServer::removeServer(path);
        break;
    }
    if (!server_->listen(path)) {
        operatorLog_.append("Could not make the control socket " + shown + ": " +
                                server_->errorString().toLocal8Bit() + "; running without control",
                            true);
        return false;
    }
    ::chmod(encoded.constData(), S_IRUSR | S_IWUSR);
    return true;
}

void ControlServer::close() {
    if (server_->isListening()) {
        server_->close(); // removes the socket file
    }
}

bool ControlServer::isListening() const {
    return server_->isListening();
}

void ControlServer::accept() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readRequest(client); });
        readRequest(client);
    }
}

void ControlServer::readRequest(QLocalSocket* client) {
    if (client->property("asked").toBool()) {
        client->readAll(); // one command a connection; a follower's input means nothing
        return;
    }
    if (!client->canReadLine()) {
        if (client->bytesAvailable() > kMaxRequest) {
            client->write(QByteArray(kAnswerUsage) + " the command line is too long\n");
            client->disconnectFromServer();
        }
        return;
    }
    client->setProperty("asked", true);
    QByteArray line = client->readLine(kMaxRequest + 1);
    line.chop(1);
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    answer(client, line);
}

void ControlServer::answer(QLocalSocket* client, const QByteArray& line) {
    if (line == "log --follow") {
        follow(client);
        return;
    }
    // A command may yield (a broadcast, a reload), and the client may go meanwhile.
    const QPointer<QLocalSocket> alive(client);
    const OperatorCommands::Answer result = commands_.run(line, "control");
    if (!alive) {
        return;
    }
    QByteArray reply;
    switch (result.outcome) {
    case OperatorCommands::Answer::Outcome::Ok:
        reply = QByteArray(kAnswerOk) + '\n';
        if (!result.text.isEmpty()) {
            reply += result.text + '\n';
        }
        break;
    case OperatorCommands::Answer::Outcome::Failed:
        reply = QByteArray(kAnswerFailed) + ' ' + result.text + '\n';
        break;
    case OperatorCommands::Answer::Outcome::Usage:
        reply = QByteArray(kAnswerUsage) + ' ' + result.text + '\n';
        break;
    }
    client->write(reply);
    client->disconnectFromServer();
}

void ControlServer::follow(QLocalSocket* client) {
    client->write(QByteArray(kAnswerOk) + '\n');
    connect(&operatorLog_, &LineLog::appended, client, [client](const LineLog::Line& line) {
        if (client->bytesToWrite() > kMaxFollowBacklog) {
            client->abort();
            return;
        }
        client->write((line.escaped ? line.text : escapeControl(line.text)) + '\n');
    });
}

} // namespace zarvel::control
