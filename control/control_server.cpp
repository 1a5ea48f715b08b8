/*
 * Takes operator commands over a Unix domain socket and sends back their answers, driven by Qt
 * signals. listen() makes sure that the path is free before it binds; accept() then gives each
 * client it serves a deadline timer and passes its input to readRequest(). One whole line goes on
 * to answer(), which runs it and either replies and closes or hands the client to follow(). The
 * "asked" property on the socket marks that its one request is used up, and expire() reads it to
 * tell a slow sender from a slow reader.
 */
#include "control_server.h"

#include "command_table.h"
#include "line_log.h"
#include "operator_commands.h"
#include "text_escape.h"
#include "timer.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <memory>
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
    // lstat does not follow a symbolic link, so a link at the path counts as something other than
    // a socket, even when it leads to one.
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
    // The address was zeroed, so the path ends in a zero byte as long as it is shorter than
    // sun_path. listen() checks that length before it calls here.
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close(), which may change errno.
    const int error = errno;
    ::close(probe);
    if (result == 0 || error == EAGAIN) {
        return Holder::Live; // EAGAIN: its backlog is full, so it is alive
    }
    return Holder::Nobody;
}

} // namespace

ControlServer::ControlServer(OperatorCommands& commands, LineLog& operatorLog,
                             std::chrono::milliseconds lineDeadline, QObject* parent)
    : QObject(parent)
    , commands_(commands)
    , operatorLog_(operatorLog)
    , lineDeadline_(lineDeadline)
    , server_(new QLocalServer(this)) {
    // Has to be set before listening, because the server applies the access option when it creates
    // the socket file.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &ControlServer::accept);
}

ControlServer::~ControlServer() {
    close();
}

bool ControlServer::listen(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray shown = escapeControl(encoded);
    // A path as long as sun_path is refused too, since its final zero byte needs room; hence the
    // "at most" size less one in the message. This comes before holderOf(), which copies the path
    // without a check of its own.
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

// One signal may stand for several waiting connections, so the loop takes them until none is left.
// Each socket deletes itself once it has disconnected.
void ControlServer::accept() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        // With 16 clients counted, the next is told so and closed. It is not counted and gets no
        // timer, and its input is not read.
        if (clients_ >= kMaxClients) {
            endWith(client, QByteArray(kAnswerFailed) + " the control socket serves " +
                                QByteArray::number(kMaxClients) +
                                " clients at once; try again when one is done");
            continue;
        }
        ++clients_;
        // Counts down when the socket object is destroyed, which happens once however the
        // connection ended, so the count cannot drop twice for one client.
        connect(client, &QObject::destroyed, this, [this] { --clients_; });
        auto* deadline = new Timer(client);
        deadline->setSingleShot(true);
        deadline->setInterval(lineDeadline_);
        connect(deadline, &Timer::timeout, this, [this, client] { expire(client); });
        // An answer that moves on keeps its client; one left unread ends it.
        connect(client, &QLocalSocket::bytesWritten, deadline, [deadline] {
            // Restarts only a running timer. The one stopped for a command or a follower must stay
            // stopped, or a follower would be cut off after a quiet spell.
            if (deadline->isActive()) {
                deadline->start();
            }
        });
        deadline->start();
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readRequest(client); });
        // The line may have arrived before readyRead was connected, and then no further signal
        // need come for it.
        readRequest(client);
    }
}

// disconnectFromServer() lets pending output go out before it closes, where abort() would drop it.
void ControlServer::endWith(QLocalSocket* client, const QByteArray& line) {
    client->write(line + '\n');
    client->disconnectFromServer();
}

// Before a request this means no whole line came in time, and the client is told why. After one it
// means the output is stuck, so another line would not get through either and the connection is
// dropped.
void ControlServer::expire(QLocalSocket* client) {
    if (client->property("asked").toBool()) {
        client->abort(); // its answer has not moved for the whole deadline
        return;
    }
    const auto seconds = std::chrono::duration<double>(lineDeadline_).count();
    endWith(client, QByteArray(kAnswerFailed) + " no whole command line within " +
                        QByteArray::number(seconds) + " s");
}

void ControlServer::readRequest(QLocalSocket* client) {
    if (client->property("asked").toBool()) {
        client->readAll(); // one command a connection; a follower's input means nothing
        return;
    }
    if (!client->canReadLine()) {
        // Without a line end, input past 64 KiB is refused instead of gathered further. The
        // deadline still runs and "asked" is now set, so expire() aborts a client that does not
        // take the refusal.
        if (client->bytesAvailable() > kMaxRequest) {
            client->setProperty("asked", true);
            endWith(client, QByteArray(kAnswerUsage) + " the command line is too long");
        }
        return;
    }
    // Set before the command runs: the command may yield, and input arriving meanwhile must not
    // start a second one.
    client->setProperty("asked", true);
    // Stopped because a command may take longer than the deadline allowed for sending the line.
    client->findChild<Timer*>()->stop();
    // The extra byte is for the LF: a line of 65536 bytes passes, and one byte more leaves the LF
    // unread, which the next test notices.
    QByteArray line = client->readLine(kMaxRequest + 1);
    if (!line.endsWith('\n')) { // a whole line that came at once, but longer than a request
        endWith(client, QByteArray(kAnswerUsage) + " the command line is too long");
        return;
    }
    line.chop(1);
    // Lets a client end its line with CR LF as well.
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    answer(client, line);
}

void ControlServer::answer(QLocalSocket* client, const QByteArray& line) {
    // A command may yield (a broadcast, a reload), and the client may go meanwhile.
    const QPointer<QLocalSocket> alive(client);
    const Answer result = commands_.run(line, Place::Socket);
    // The socket may have been deleted while the command ran, and the plain client pointer would
    // then dangle.
    if (!alive) {
        return;
    }
    QByteArray reply;
    switch (result.outcome) {
    case Answer::Outcome::Follow:
        // Leaves the connection open and its timer stopped, so a follower has no deadline.
        follow(client);
        return;
    case Answer::Outcome::Ok:
        reply = QByteArray(kAnswerOk) + '\n';
        if (!result.text.isEmpty()) {
            reply += result.text + '\n';
        }
        break;
    case Answer::Outcome::Failed:
    case Answer::Outcome::Quit: // not a command of the socket
        reply = QByteArray(kAnswerFailed) + ' ' + result.text + '\n';
        break;
    case Answer::Outcome::Usage:
        reply = QByteArray(kAnswerUsage) + ' ' + result.text + '\n';
        break;
    }
    client->write(reply);
    client->disconnectFromServer();
    // A short answer may already be gone and the socket closed. Otherwise the timer starts again,
    // each write that moves restarts it, and a reader stuck for a whole deadline is aborted by
    // expire().
    if (client->state() != QLocalSocket::UnconnectedState) {
        client->findChild<Timer*>()->start(); // until the answer has gone
    }
}

// Sends OK first, then a line for each one appended to the log from now on. The client is the
// context object of the connection, so its deletion ends the following too; the shared handle lets
// the lambda disconnect itself earlier.
void ControlServer::follow(QLocalSocket* client) {
    client->write(QByteArray(kAnswerOk) + '\n');
    // Cut off, or gone: no more lines, and no write to a closed socket.
    const auto following = std::make_shared<QMetaObject::Connection>();
    *following = connect(
        &operatorLog_, &LineLog::appended, client, [client, following](const LineLog::Line& line) {
            if (client->state() != QLocalSocket::ConnectedState) {
                QObject::disconnect(*following);
                return;
            }
            // More than 1 MiB waiting means that the follower does not keep up. abort() drops that
            // backlog instead of trying to deliver it.
            if (client->bytesToWrite() > kMaxFollowBacklog) {
                QObject::disconnect(*following);
                client->abort();
                return;
            }
            // A line already escaped goes out as it is, since escaping it again would change its
            // text.
            client->write((line.escaped ? line.text : escapeControl(line.text)) + '\n');
        });
}

} // namespace zarvel::control
