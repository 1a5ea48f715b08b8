/*
 * Holds back Qt's messages while a guard lives and replays them afterwards, unless a fatal one
 * ends the process first; the state is global, so one guard may exist at a time.
 */
#include "display_guard.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarvel {
namespace {

QtMessageHandler previousHandler = nullptr;
std::vector<std::pair<QtMsgType, QString>> heldMessages;

void holdOrExit(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    if (type == QtFatalMsg) {
        exitForLackOfDisplay();
    }
    heldMessages.emplace_back(type, message);
}

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

bool environmentNamesDisplay() {
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

// _exit skips the flushing of stdio, hence the explicit flushes.
void exitForLackOfDisplay() {
    std::fflush(stdout);
    std::fputs("zarvel-server: no display available; use --headless, or zarvel-serverd\n", stderr);
    std::fflush(stderr);
    ::_exit(1);
}

DisplayGuard::DisplayGuard() {
    previousHandler = qInstallMessageHandler(holdOrExit);
}

DisplayGuard::~DisplayGuard() {
    // The old handler returns before the replay, or the messages would be held again. Their
    // original context is not kept.
    qInstallMessageHandler(previousHandler);
    const QMessageLogContext context;
    for (const auto& [type, message] : std::exchange(heldMessages, {})) {
        qt_message_output(type, context, message);
    }
}

} // namespace zarvel
