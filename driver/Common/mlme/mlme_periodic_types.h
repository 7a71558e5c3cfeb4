// What the MLME's periodic work keeps between runs: the tick's counters,
// the one-second throughput statistics other parts read, the power-save
// level the OS asked for with the keep-active period after link up, the
// traffic-driven power save, the ping wake-up control and the software
// antenna diversity.
#pragma once
#include <atomic>
#include <cstdint>

// The throughput of the last second. Written once a second on the control
// thread and read by others (statistics requests, the adaptations) without
// a lock: relaxed atomics, a reader may see the previous second's value.
// Counts are 64-bit: a total above about 537 MB/s would overflow 32 bits
// once multiplied by 8.
struct ThroughputStats {
    std::atomic<uint64_t> TxBytes{0};  // this second's deltas
    std::atomic<uint64_t> RxBytes{0};
    std::atomic<uint64_t> TotalBytesPerUs{0};
    std::atomic<uint64_t> TotalMbps{0};
    std::atomic<uint64_t> TotalKbps{0};
    std::atomic<uint64_t> TxMbps{0};
    std::atomic<uint64_t> RxMbps{0};
};

// Energy-saving states of the traffic-driven power save.
inline constexpr uint32_t ENERGY_STAR_NORMAL = 0;
inline constexpr uint32_t ENERGY_STAR_PS_ON = 1;
inline constexpr uint32_t ENERGY_STAR_SUSPENDED = 2;

// Phases of the ping wake-up control.
inline constexpr uint8_t PING_PHASE_IDLE = 0;
inline constexpr uint8_t PING_PHASE_AWAKE = 1;
inline constexpr uint8_t PING_PHASE_SLEEPING = 2;

// Port flag: a power-saving level has been applied to the port.
inline constexpr uint32_t PORT_FLAG_PS_LEVEL_APPLIED = 0x20;

struct MlmePeriodicAdapterRegion {
    // Set after a device power-state change: the station's periodic work
    // runs only for the ticks counted down from it (while the mark is set).
    uint8_t StandbyCountdownMark = 0;
    uint32_t StandbyCountdown = 0;
    // Latency tolerance follows the traffic of each 200 ms.
    uint8_t LtrHighTraffic = 0;
    uint32_t LtrCountdown = 0;
    uint32_t LtrLastPacketCount = 0;

    // One-second work.
    std::atomic<uint32_t> OneSecondCounter{0};
    uint32_t StatsPeriodUs = 1'000'000;
    uint64_t PrevTxByteCount = 0;
    uint64_t PrevRxByteCount = 0;
    ThroughputStats Throughput;
    // The receive-accumulation feature (on at open) and its state: 1 while
    // the accumulation time-out 0 is in force.
    uint8_t RxAccFeature = 1;
    uint8_t RxAccState = 0;
    uint64_t HwedRestoreStamp = 0;
    uint32_t CertWorkaroundCounter = 0;
    uint8_t StaStatsRequest = 0;  // set by a private request
    uint8_t ForceRoam = 0;

    // Power-save level: the OS's (kept unless held), the one in force, the
    // listen interval of association requests, a forced level of a private
    // request, and whether transmitted data frames carry the PM bit.
    std::atomic<uint32_t> OsPsLevel{0};
    std::atomic<uint32_t> CurrentPsLevel{0};
    uint8_t PsLevelHold = 0;
    uint16_t PsListenInterval = 0;
    uint8_t ForcedPsLevelSet = 0;
    uint8_t ForcedPsLevel = 0;
    std::atomic<uint16_t> PsmBitWord{0};
    // The keep-active period after link up runs (its timer is armed).
    std::atomic<uint8_t> KeepActiveRunning{0};

    // Traffic-driven power save and the ping wake-up control.
    uint32_t EnergyStarState = ENERGY_STAR_NORMAL;
    std::atomic<uint8_t> PingPhase{PING_PHASE_IDLE};

    // Software antenna diversity.
    uint8_t AntDvstRunning = 0;
    uint8_t AntDvstCheckNeeded = 1;
    uint8_t AntDvstPeriodCounter = 0;
    uint8_t AntDvstPass = 0;
    uint8_t AntDvstCurrent = 0;  // 0 the first configuration, 1 the second
    uint8_t AntDvstAccumulating = 0;
    uint32_t AntDvstSum[2] = {};
};

struct MlmePeriodicPortRegion {
    // Set by the beacon path: the station's periodic work is wanted now.
    std::atomic<uint8_t> StaPeriodicRequest{0};
};
