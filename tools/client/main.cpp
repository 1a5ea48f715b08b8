// zarvel-client [HOST] [PORT]: a line-based client of a Zarvel server.

#include "console_client.h"
#include "write_line.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

using zarvel::writeLine;

// The escapes are doubled so that the help text itself shows backslash-r, backslash-n and a double
// backslash, as the client prints them.
const char kUsage[] =
    "Usage: zarvel-client [HOST] [PORT]\n"
    "\n"
    "Connects to a Zarvel server (default localhost, port 91). Each line read from\n"
    "standard input is sent as one packet, its length in front; each message from\n"
    "the server is printed as one line, with CR as \\r, LF as \\n, other bytes below\n"
    "32 as \\xHH and a backslash as \\\\. Ends at the end of input or when the\n"
    "server closes the connection.\n";

} // namespace

// An option counts wherever it stands among the arguments and wins over host and port, so neither
// can be spelled -h. The status is 0 for help and version, 2 for bad arguments, and otherwise what
// finished hands to exit.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.contains(QStringLiteral("--version"))) {
        writeLine(stdout, QStringLiteral("zarvel-client " ZARVEL_VERSION));
        return 0;
    }
    if (arguments.size() > 2) {
        writeLine(stderr, QStringLiteral("zarvel-client: give at most a host and a port"));
        return 2;
    }
    const QString host = arguments.value(0, QStringLiteral("localhost"));
    quint16 port = 91;
    if (arguments.size() == 2) {
        bool ok = false;
        // The number is parsed wider than a port so that the range check sees its real size: 70000
        // is refused here, where the cast alone would turn it into 4464.
        const uint value = arguments[1].toUInt(&ok, 10);
        if (!ok || value == 0 || value > 65535) {
            writeLine(stderr, QStringLiteral("zarvel-client: the port is a number from 1 to "
                                             "65535, not '%1'")
                                  .arg(arguments[1]));
            return 2;
        }
        port = static_cast<quint16>(value);
    }

    zarvel::ConsoleClient client(STDIN_FILENO, stdout);
    // The queued connection matters if finished comes before exec() runs: exit() has no effect
    // without a running loop, while a queued call waits for it.
    QObject::connect(&client, &zarvel::ConsoleClient::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    client.connectTo(host, port);
    return QCoreApplication::exec();
}
