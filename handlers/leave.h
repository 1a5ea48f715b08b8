#pragma once

#include "context.h"

namespace zarvel {

// What happens when a client's connection ends: the slot's socket is closed, the others hear
// that its user left and see the parked status, the tile its avatar held is freed, and the
// slot becomes free again as the very last step.
void leaveSlot(Context& ctx, Slot slot);

} // namespace zarvel
