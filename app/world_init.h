#pragma once

#include <QString>

#include <functional>

namespace zarvel {

// Prepares a program folder so that a first start works at once: USERS and BOTS, the bot's
// sayings in Finnish and English, zarvel.ini with the defaults and a bot password of its own,
// and the bot's account as zarvel.ini names it. Nothing that exists already is changed, but
// for one thing: a bot account that outlived its zarvel.ini gets the new file's password.
// Each thing made is told to note in one line; on failure, error gets one line and the rest
// is not done.
//
// With freePorts, a new zarvel.ini gets a port of its own and one for its floor page: the
// first two free ports of [server] port_range of the world two folders up (the service's
// world, for its worlds/NAME; the default range without one). A port is free when nothing
// listens on it and no other world beside this one names it in its zarvel.ini.
bool initWorld(const QString& folder, const std::function<void(const QString&)>& note,
               QString* error, bool freePorts = false);

} // namespace zarvel
