#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpSocket>

namespace zarvel::testing {

// What a program said by the time it ended, and its exit status: -1 when it did not start,
// crashed, or was killed for running past the limit.
struct ProgramRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program with the arguments to its end, input on its standard input (which is then
// closed) and, when given, the environment; in rounds of at most 50 ms that also run the
// test's own events (a server of the test's own process answers meanwhile). Killed after 20 s.
ProgramRun runProgram(const QString& program, const QStringList& arguments,
                      const QByteArray& input = {},
                      const QProcessEnvironment& environment = QProcessEnvironment());

// Waits, in rounds of at most 50 ms that also run the test's own events, until the process
// has written the text to its standard output; sink collects what it wrote.
bool waitForOutput(QProcess& process, QByteArray& sink, const QByteArray& text);

// For a server started with --port 0: waits for its "Listening on port N" line and returns N,
// or 0 when the line did not come in time or the server ended first. sink collects its output.
quint16 waitForListeningPort(QProcess& server, QByteArray& sink);

// Switches the floor page off in folder's zarvel.ini (made when missing), keeping every other
// line: a server started from the folder then listens on no port but the one it is given, and
// never on the page's fixed default. Call it again after each rewrite of the file.
bool switchOffFloorPage(const QString& folder);

// A loopback port that nothing listens on while this lives: a socket holds it bound without
// listening, so a connection to it is refused and no other program can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    quint16 port() const { return socket_.localPort(); }

private:
    QTcpSocket socket_;
};

} // namespace zarvel::testing
