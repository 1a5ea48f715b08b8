#pragma once

#include "frame_reader.h"
#include "input_lines.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

class QSocketNotifier;

namespace zarvel {

// A client for the operator's console: every line read from the input goes to the server as
// one packet with its length prefix, and every frame from the server is printed as one line,
// its control bytes escaped. Ends when the input ends or the server closes the connection.
class ConsoleClient : public QObject {
    Q_OBJECT
public:
    // After the input has ended, the client waits for the server's answers: until the server
    // has been quiet this long, and no longer than the limit in all.
    static constexpr int kQuietMs = 500;
    static constexpr int kLingerLimitMs = 2000;

    ConsoleClient(int inputFd, std::FILE* out, QObject* parent = nullptr);

    void connectTo(const QString& host, quint16 port);

Q_SIGNALS:
    // 0 after a clean end, 1 when the connection could not be made.
    void finished(int status);

private:
    void onConnected();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void readServer();
    void readInput();
    void sendLine(const QByteArray& line);
    void endInput();
    void closeWhenSent();
    void closeNow();
    void printRest();
    void finish(int status);
    void printLine(const QByteArray& text);
    void tell(const QString& text);

    int inputFd_;
    InputLines input_;
    std::FILE* out_;
    QTcpSocket socket_;
    QSocketNotifier* inputNotifier_ = nullptr;
    FrameReader frames_;
    QTimer quiet_;
    QTimer lingerLimit_;
    QString target_;
    bool connected_ = false;
    bool inputEnded_ = false;
    bool done_ = false;
};

} // namespace zarvel
