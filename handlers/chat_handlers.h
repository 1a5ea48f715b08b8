#pragma once

#include "context.h"

#include <QByteArray>

namespace zarvel {

// What the bot says to the about keyword.
QByteArray aboutBanner();

void handleChat(Context& ctx, const QByteArray& payload, Slot slot);
void handleShout(Context& ctx, const QByteArray& payload, Slot slot);

} // namespace zarvel
