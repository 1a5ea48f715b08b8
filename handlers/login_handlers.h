/*
 * Declares the handlers that create accounts and take users into rooms 0 and 1.
 */
#pragma once

#include "context.h"

#include <QByteArray>

namespace zarvel {

void handleLogin(Context& ctx, const QByteArray& payload, Slot slot);
void handleRegister(Context& ctx, const QByteArray& payload, Slot slot);
void handleGoAway(Context& ctx, const QByteArray& payload, Slot slot);

} // namespace zarvel
