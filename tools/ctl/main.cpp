// zarvel-ctl: sends one operator command to a running server over its control socket and
// prints the answer. Exit status: 0 done, 1 the command failed (the reason on standard error),
// 2 bad usage, 3 the server cannot be reached.

#include "command_table.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;

void writeTo(std::FILE* stream, const QByteArray& text) {
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stream);
    std::fflush(stream);
}

constexpr char kSynopsis[] = "usage: zarvel-ctl [--folder DIR | --socket PATH] COMMAND [ARGS...]\n";

int usage(const QByteArray& problem) {
    writeTo(stderr, "zarvel-ctl: " + problem + '\n');
    writeTo(stderr, QByteArray(kSynopsis) + "zarvel-ctl --help lists the commands\n");
    return kUsage;
}

// Sends the request on the socket's descriptor itself. A server that refuses this client (it
// serves a few at once) writes its one line and closes, maybe before the request goes out; the
// send then fails, but the line waits to be read all the same. A failed send through Qt would
// close the socket and drop that line unread.
void sendRequest(int descriptor, QByteArrayView request) {
    while (!request.isEmpty()) {
        const ssize_t sent = ::send(descriptor, request.data(),
                                    static_cast<std::size_t>(request.size()), MSG_NOSIGNAL);
        if (sent >= 0) {
            request = request.sliced(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd writable = {descriptor, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return; // the server has closed: what it said is read below
        }
    }
}

int run(int argc, char* argv[]) {
    QString folder;
    QString socketPath;
    int next = 1;
    for (; next < argc; ++next) {
        const QByteArray option = argv[next];
        if (option == "--folder" || option == "--socket") {
            if (next + 1 >= argc || !folder.isEmpty() || !socketPath.isEmpty()) {
                return usage("give one of --folder DIR and --socket PATH");
            }
            const QString value = QFile::decodeName(argv[++next]);
            (option == "--folder" ? folder : socketPath) = value;
        } else if (option == "--help") {
            writeTo(stdout, kSynopsis + ("\ncommands:\n" + zarvel::control::helpText(
                                                               zarvel::control::Place::Socket, 2)));
            return kDone;
        } else if (option == "--version") {
            writeTo(stdout, "zarvel-ctl " ZARVEL_VERSION "\n");
            return kDone;
        } else if (option.startsWith("--")) {
            return usage("unknown option " + option);
        } else {
            break;
        }
    }
    QList<QByteArray> words;
    for (; next < argc; ++next) {
        const QByteArray word = argv[next];
        if (word.contains('\n')) {
            return usage("a command cannot hold a line break");
        }
        words.append(word);
    }
    if (words.isEmpty()) {
        return usage("no command given");
    }
    const QByteArray line = words.join(' ');
    if (const std::optional<QByteArray> error =
            zarvel::control::usageError(line, zarvel::control::Place::Socket)) {
        return usage(*error);
    }
    if (socketPath.isEmpty()) {
        // The server's folder is the one its program lies in unless told otherwise, and the
        // same holds here.
        const QString dir =
            folder.isEmpty() ? QCoreApplication::applicationDirPath() : QDir(folder).absolutePath();
        zarvel::Settings settings = zarvel::Settings::load(dir);
        socketPath = settings.controlSocketPath();
        if (socketPath.isEmpty()) {
            writeTo(stderr,
                    "zarvel-ctl: the control socket is switched off in " +
                        QFile::encodeName(QDir(dir).filePath(zarvel::Settings::fileName())) + '\n');
            return kUnreachable;
        }
    }

    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000)) {
        writeTo(stderr, "zarvel-ctl: cannot reach the server at " + QFile::encodeName(socketPath) +
                            ": " + socket.errorString().toLocal8Bit() + '\n');
        return kUnreachable;
    }
    sendRequest(static_cast<int>(socket.socketDescriptor()), line + '\n');

    // The first line says how it went; what follows is the answer, printed as it comes
    // (log --follow goes on until the server ends or this program is interrupted).
    QByteArray status;
    bool haveStatus = false;
    QByteArray pending;
    const auto takeInput = [&] {
        pending += socket.readAll();
        if (!haveStatus) {
            const qsizetype end = pending.indexOf('\n');
            if (end < 0) {
                return;
            }
            status = pending.left(end);
            pending.remove(0, end + 1);
            haveStatus = true;
        }
        if (status == zarvel::control::kAnswerOk && !pending.isEmpty()) {
            writeTo(stdout, pending);
            pending.clear();
        }
    };
    while (socket.state() == QLocalSocket::ConnectedState) {
        socket.waitForReadyRead(-1);
        takeInput();
    }
    takeInput();
    if (!haveStatus) {
        writeTo(stderr, "zarvel-ctl: the server closed the connection without an answer\n");
        return kUnreachable;
    }
    if (status == zarvel::control::kAnswerOk) {
        return kDone;
    }
    const qsizetype space = status.indexOf(' ');
    const QByteArray word = space < 0 ? status : status.left(space);
    writeTo(stderr, "zarvel-ctl: " + status.mid(space + 1) + '\n' + pending);
    return word == zarvel::control::kAnswerUsage ? kUsage : kFailed;
}

} // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    const QCoreApplication app(argc, argv);
    return run(argc, argv);
}
