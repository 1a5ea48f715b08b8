// Opens every window of a running server with a user and the bot logged in, and saves a picture
// of the screen: zarvel-window-shot OUT.png (under a display, for instance xvfb-run).

#include "basic_panel.h"
#include "bot_window.h"
#include "operator_window.h"
#include "packet_viewer.h"
#include "server_core.h"
#include "settings.h"
#include "world_init.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Frames a packet as its length in bytes, a space and the payload: "LOGIN Lumi secret" goes out as
// "17 LOGIN Lumi secret".
void sendPacket(QTcpSocket& socket, const QByteArray& payload) {
    socket.write(QByteArray::number(payload.size()) + ' ' + payload);
}

// The name is the button's Qt object name, not its caption. It must exist in the window, since the
// result is used at once.
void press(zarvel::OperatorWindow& window, const char* name) {
    window.findChild<QPushButton*>(QString::fromLatin1(name))->click();
}

} // namespace

// Everything after the setup happens in timers and socket signals once exec() runs. The exit
// status is 2 for wrong usage, 1 when the world cannot be created or the picture cannot be saved,
// and 0 otherwise.
int main(int argc, char* argv[]) {
    const QApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: zarvel-window-shot OUT.png\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QTemporaryDir folder;
    QString error;
    if (!zarvel::initWorld(
            folder.path(), [](const QString&) {}, &error)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 1;
    }
    zarvel::Settings settings = zarvel::Settings::load(folder.path());
    // Port 0 lets the system pick a free port, so the client below asks for listenerPort() instead
    // of using a fixed number.
    settings.port = 0;
    zarvel::ServerCore core(settings);
    // The account has to exist before the socket below logs in with the same name and password.
    core.accounts().registerAccount("REGISTER Lumi secret lumi@example.org 1,2,3 a b c d e hi");

    zarvel::OperatorWindow window(core, [] { QCoreApplication::exit(0); });
    core.writeBanner();
    window.move(8, 8);
    window.show();
    press(window, "Command1");

    QTcpSocket user;
    QObject::connect(&user, &QTcpSocket::connected, &user, [&user] {
        sendPacket(user, "LOGIN Lumi secret");
        // Both delays count from the moment of connection, which keeps the order login, chat,
        // dance.
        QTimer::singleShot(300, &user, [&user] { sendPacket(user, "CHAT hello there"); });
        QTimer::singleShot(600, &user, [&user] { sendPacket(user, "Dance"); });
    });
    // The replies are read only to empty the socket's buffer; their content is not used here.
    QObject::connect(&user, &QTcpSocket::readyRead, &user, [&user] { user.readAll(); });
    user.connectToHost(QStringLiteral("127.0.0.1"), core.connections().listenerPort());

    // By now the chat and the dance have normally gone out, so their traffic can be in the
    // picture. The buttons are pressed before the windows are fetched and placed.
    QTimer::singleShot(2500, &window, [&] {
        press(window, "Command4");
        press(window, "Command6");
        press(window, "Command7");
        window.packetViewer()->move(8, 240);
        window.packetViewer()->resize(551, 176);
        // The login's lines, with the room's map and objects, stay in view from here on.
        window.packetViewer()->list()->scrollToTop();
        window.botWindow()->move(470, 8);
        window.basicPanel()->move(575, 210);
    });
    QTimer::singleShot(3500, &window, [&] {
        // The second since the windows were placed gives the event loop time to paint them. Window
        // 0 means the whole screen, of which the top left 1014 by 500 pixels are taken; the
        // positions above are chosen within that area.
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 1014, 500);
        QCoreApplication::exit(screen.save(out) ? 0 : 1);
    });
    return QCoreApplication::exec();
}
