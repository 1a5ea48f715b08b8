#include "avatar_handlers.h"

namespace zarvel {

void handleMove(Context& /*ctx*/, const QByteArray& /*payload*/, Slot /*slot*/) {}
void handleDance(Context& /*ctx*/, const QByteArray& /*payload*/, Slot /*slot*/) {}
void handleStop(Context& /*ctx*/, const QByteArray& /*payload*/, Slot /*slot*/) {}
void handleCarryDrink(Context& /*ctx*/, const QByteArray& /*payload*/, Slot /*slot*/) {}
void handleDropDrink(Context& /*ctx*/, const QByteArray& /*payload*/, Slot /*slot*/) {}
void dropDrink(Context& /*ctx*/, Slot /*slot*/) {}

} // namespace zarvel
