// The device power state the OS set and the one the adapter is in.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t DEVICE_STATE_D0 = 1;
inline constexpr uint32_t DEVICE_STATE_D2 = 3;
inline constexpr uint32_t DEVICE_STATE_D3 = 4;

struct HifPowerRegion {
    std::atomic<uint32_t> DevicePowerState{DEVICE_STATE_D0};  // 1 = D0 .. 4 = D3
    uint32_t RequestedPowerState = DEVICE_STATE_D0;
    // Power changes carried out, and the firmware downloads they needed.
    uint32_t PowerCycles = 0;
    uint32_t PowerResumeDownloads = 0;
};
