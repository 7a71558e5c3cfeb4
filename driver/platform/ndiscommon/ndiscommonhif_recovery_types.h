// Error-recovery state of the adapter: the per-type counters and time stamps
// that keep recoveries apart, and the host side of the firmware-driven
// system error recovery (SER).
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

struct RecoveryRegion {
    // Firmware-stall requests of that type that passed the guards.
    uint8_t RecoveryCountType1 = 0;
    uint8_t RecoveryCountType2 = 0;
    uint8_t RecoveryCountType3 = 0;
    uint8_t RecoveryCountType6 = 0;
    uint8_t RecoveryCountWfsys = 0;  // Wi-Fi subsystem resets
    uint8_t RecoveryCountPldr = 0;   // platform-level device resets
    uint8_t RecoveryCountL05 = 0;    // L0.5 resets started
    uint8_t RecoveryCountTotal = 0;  // resets of types 4, 5, 7 and busy Wi-Fi Direct stalls
    // Set when an L0.5 reset starts; the firmware recovery clears it.
    std::atomic<uint8_t> L05Running{0};
    std::atomic<uint64_t> L05StartTime{0};  // 0 when no L0.5 reset runs
    std::atomic<uint8_t> PldrMark{0};
    // Every type 4, 5 or 7 action and every busy Wi-Fi Direct stall report
    // holds further requests off for 20 s; never cleared.
    std::atomic<uint8_t> RecentRecovery{0};
    std::atomic<uint64_t> LastRecoveryTime{0};
    std::atomic<uint32_t> BtL05Request{0};
    // Recoveries under way on the control thread; the halt waits for 0
    // before it masks the device and stops its DMA.
    std::atomic<uint32_t> ErrorRecoveryRunning{0};
    // 1 from the post of a firmware-not-answering request (type 2) until
    // the control thread has finished with it: a stall keeps asking (every
    // time-out, the 5 s check while the reset runs), and each ask queued
    // behind the reset would run a reset of its own once the first returned.
    // Asks made meanwhile are folded into the open one.
    std::atomic<uint8_t> StallRequestOpen{0};
    std::atomic<uint32_t> StallRequestsFolded{0};
    // A removed-device count reached its reset at device IRQL, where nothing
    // may be posted: the next failed read at DISPATCH_LEVEL or below posts it.
    std::atomic<uint8_t> IoErrResetOwed{0};
    // A private request may ask for a whole-chip reset only while this is set.
    uint8_t ChipResetRequestAllowed = 0;

    // System error recovery, host side. SerState is nonzero from the stop
    // step to the resume step (2 older generation, 1 Kestrel); the send path
    // sends nothing meanwhile.
    std::atomic<uint32_t> SerState{0};
    std::atomic<uint32_t> SerIntCount{0};
    std::atomic<uint32_t> L05RequestCount{0};
    std::atomic<uint8_t> SerTxStopped{0};
    // Transmission towards the OS: paused by the stop step, restarted by the
    // resume step (counted so that both can be observed).
    std::atomic<uint32_t> SerTxPauseCount{0};
    std::atomic<uint32_t> SerTxRestartCount{0};
    std::atomic<uint32_t> SerWatchdogCount{0};  // handshakes given up on
    PlatformTimer SerCheckTxStopTimer;  // 5 ms poll of the drain
    PlatformTimer SerWatchdogTimer;     // the firmware's next step is overdue
};
