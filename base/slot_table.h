#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>

namespace zarvel {

// A slot names one accept socket and its row of the table. Row 0 belongs to the
// listener and never describes a client.
using Slot = std::int16_t;
inline constexpr Slot kFirstSlot = 1;
inline constexpr Slot kLastSlot = 50;
inline constexpr int kSlotCount = 50;

struct SlotRow {
    bool slotFree = false; // no connection holds the slot
    QByteArray userName;
    QByteArray status;
    bool settled = false; // its walk is over and announced: the movement ticker passes it by
    std::int16_t posX = 0;
    std::int16_t posY = 0;
    std::int16_t goalX = 0;
    std::int16_t goalY = 0;
    std::int16_t direction = 0;
    std::int16_t room = 0;

    // The tile this slot's avatar blocked with its last step, so that a leave can free it;
    // -1 when the avatar blocks no tile of its own.
    std::int16_t steppedX = -1;
    std::int16_t steppedY = -1;
};

// The one table of per-slot state that every subsystem shares. Callers pass slots 0 to 50.
class SlotTable {
public:
    SlotRow& operator[](Slot slot) { return rows_[static_cast<std::size_t>(slot)]; }
    const SlotRow& operator[](Slot slot) const { return rows_[static_cast<std::size_t>(slot)]; }

    static constexpr bool isClientSlot(int slot) { return slot >= kFirstSlot && slot <= kLastSlot; }

private:
    std::array<SlotRow, kSlotCount + 1> rows_{};
};

} // namespace zarvel
