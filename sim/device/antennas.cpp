/*
 * Keeps the two antenna offsets and the host's antenna-control registers, and works out from them
 * which antenna decodes. The host picks a control with an index write, then fills it with a value
 * write. The selection is not stored: it is derived from the control map whenever it is asked for.
 * The public methods take the mutex, and the private helper expects it held.
 */
#include "sim/device/antennas.h"

namespace sim {

namespace {
constexpr uint32_t kDefaultControl = 3;
constexpr uint32_t kPathControlA = 6;
constexpr uint32_t kPathControlB = 2;
constexpr uint32_t kIndexMask = 0xFFFF;
}  // namespace

void Antennas::SetOffset(uint32_t antenna, int8_t db) {
    std::lock_guard lock(mutex_);
    // The mask folds a larger number onto the two slots, so antenna 3 lands in slot 1.
    offset_[antenna & 1] = db;
}

int8_t Antennas::Offset(uint32_t antenna) const {
    std::lock_guard lock(mutex_);
    return offset_[antenna & 1];
}

bool Antennas::Write(uint32_t address, uint32_t value) {
    std::lock_guard lock(mutex_);
    if (address == kAntennaControlIndex) {
        index_ = value & kIndexMask;
        return true;
    }
    if (address != kAntennaControlValue) return false;
    const Selection before = SelectedLocked();
    control_[index_] = value;
    // A stored control need not move the selection. With control 3 at 0 and control 6 set, writing
    // 1 to control 2 moves Antenna0 to Antenna1 and counts once; writing it again counts nothing.
    if (SelectedLocked() != before) ++changes_;
    return true;
}

Antennas::Selection Antennas::SelectedLocked() const {
    const auto value = [this](uint32_t index) {
        const auto it = control_.find(index);
        return it == control_.end() ? 0u : it->second;
    };
    // Until the host writes control 3 the chip runs its default.
    if (control_.count(kDefaultControl) == 0 || value(kDefaultControl) != 0) return Selection::Default;
    return value(kPathControlA) != 0 && value(kPathControlB) != 0 ? Selection::Antenna1
                                                                   : Selection::Antenna0;
}

Antennas::Selection Antennas::Selected() const {
    std::lock_guard lock(mutex_);
    return SelectedLocked();
}

int8_t Antennas::GainDb() const {
    std::lock_guard lock(mutex_);
    return offset_[SelectedLocked() == Selection::Antenna1 ? 1 : 0];
}

uint32_t Antennas::Changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace sim
