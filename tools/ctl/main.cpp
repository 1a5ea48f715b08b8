// zarvel-ctl: sends one operator command to a running server over its control socket and
// prints the answer. Exit status: 0 done, 1 the command failed (the reason on standard error),
// 2 bad usage, 3 the server cannot be reached.

#include "command_table.h"
#include "ctl_target.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

constexpr char kSynopsis[] = "usage: zarvel-ctl [--folder DIR | --world NAME | --socket PATH]\n"
                             "                  COMMAND [ARGS...]\n";

// Which server zarvel-ctl reaches, and where it goes when the command line names none.
QByteArray serverText() {
    return "The server: --folder DIR, its program folder; --world NAME, the world of\n"
           "zarvel-server@NAME.service; --socket PATH, its control socket. Without these,\n"
           "the folder that ZARVEL_FOLDER names, or else:\n  " +
           QFile::encodeName(zarvel::ctl::defaultFolder(QCoreApplication::applicationDirPath())) +
           '\n';
}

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
    zarvel::ctl::Choice choice;
    int next = 1;
    for (; next < argc; ++next) {
        const QByteArray option = argv[next];
        if (option == "--folder" || option == "--socket" || option == "--world") {
            if (next + 1 >= argc || choice.kind != zarvel::ctl::Choice::Kind::Default) {
                return usage("give one of --folder DIR, --world NAME and --socket PATH");
            }
            choice.value = QFile::decodeName(argv[++next]);
            choice.kind = option == "--folder"   ? zarvel::ctl::Choice::Kind::Folder
                          : option == "--socket" ? zarvel::ctl::Choice::Kind::Socket
                                                 : zarvel::ctl::Choice::Kind::World;
        } else if (option == "--help") {
            writeTo(stdout, kSynopsis + serverText() +
                                ("\ncommands:\n" +
                                 zarvel::control::helpText(zarvel::control::Place::Socket, 2)));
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
    if (choice.kind == zarvel::ctl::Choice::Kind::Default) {
        if (const char* named = std::getenv("ZARVEL_FOLDER"); named != nullptr && *named != 0) {
            choice.kind = zarvel::ctl::Choice::Kind::Folder;
            choice.value = QFile::decodeName(named);
        }
    }

    QString problem;
    bool badUsage = false;
    const std::optional<zarvel::ctl::Target> target =
        zarvel::ctl::resolve(choice, QCoreApplication::applicationDirPath(), &problem, &badUsage);
    if (!target) {
        writeTo(stderr, "zarvel-ctl: " + problem.toLocal8Bit() + '\n');
        return badUsage ? kUsage : kUnreachable;
    }
    QLocalSocket socket;
    if (!zarvel::ctl::connectTo(*target, socket, &problem)) {
        writeTo(stderr, "zarvel-ctl: " + problem.toLocal8Bit() + '\n');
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
        writeTo(stderr, "zarvel-ctl: the server at " + QFile::encodeName(target->where) +
                            " closed the connection without an answer\n");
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
