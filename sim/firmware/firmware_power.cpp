// The running firmware's log of the station's power-save switches: every
// power-save mode command the host sends, in either framing, with the
// virtual time it arrived.
#include "os/kernel/clock.h"
#include "sim/firmware/cmd_fields.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {

void Firmware::TakePowerSaveLocked(const Command& c) {
    const std::optional<CommandFields> f = DecodeCommandFields(c);
    if (!f.has_value() || f->kind != "power save mode") return;
    const auto bss = f->values.find("bss");
    const auto mode = f->values.find("mode");
    if (bss == f->values.end() || mode == f->values.end()) return;
    const int64_t nowMs =
        (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / os::Clock::kTicksPerMs;
    powerSaveSwitches_.push_back(
        {nowMs, static_cast<uint8_t>(bss->second), static_cast<uint8_t>(mode->second)});
}

std::vector<Firmware::PowerSaveSwitch> Firmware::PowerSaveSwitches() const {
    std::lock_guard lock(mutex_);
    return powerSaveSwitches_;
}

void Firmware::ClearPowerSaveSwitches() {
    std::lock_guard lock(mutex_);
    powerSaveSwitches_.clear();
}

}  // namespace sim::fw
