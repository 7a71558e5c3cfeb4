// Roaming's part of the port and adapter records: what the roaming
// predicates write and what the MLME periodic tick keeps between runs.
#pragma once
#include <atomic>
#include <cstdint>

struct MlmeRoamPortRegion {
    // Set when a lost link starts a roam instead of a link down; the
    // periodic tick then asks the OS to roam until it does or gives up.
    uint8_t RoamTriggered = 0;
    // Roaming-needed indications sent for the pending roam (cleared by the
    // connect and roam tasks and by link down).
    uint16_t RoamIndicationCount = 0;
};

struct MlmeRoamAdapterRegion {
    uint32_t PeriodicTickCounter = 0;  // never reset
    // 1 while a tick runs on the control thread: the way into a sleep waits
    // for it, so that no command of the tick meets the suspend.
    std::atomic<uint8_t> PeriodicTickRunning{0};
};
