// What the private control device keeps per adapter: the requests parked
// until a firmware event answers them, when the last private request
// arrived, and the values the register, recovery-test and device-state
// requests set.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/io.h"
#include "os/ndis/ndis.h"

// The answers a parked request waits for.
inline constexpr uint8_t PENDING_ANSWER_REGISTER = 0x05;
inline constexpr uint8_t PENDING_ANSWER_CHIP_CONFIG = 0x44;
inline constexpr uint8_t PENDING_ANSWER_COEX = 0x7C;
inline constexpr uint8_t PENDING_ANSWER_ANY = 0xFF;

// The first-generation registers whose firmware answers are also kept.
inline constexpr uint32_t IOCTL_SHADOW_REGISTER_COUNT = 5;

struct PendingIrpQueue {
    PendingIrpQueue() { InitializeListHead(&Head); }
    PendingIrpQueue(const PendingIrpQueue&) = delete;
    PendingIrpQueue& operator=(const PendingIrpQueue&) = delete;
    NDIS_SPIN_LOCK Lock;
    LIST_ENTRY Head;  // oldest first; linked through the request's own entry
};

struct IoctlRegion {
    PendingIrpQueue PendingIrps;
    std::atomic<uint32_t> PendingIrpCount{0};
    std::atomic<int64_t> LastIoctlTime{0};  // 100 ns units
    // 1: every register request goes straight to the device.
    std::atomic<uint32_t> RegAccessMode{0};
    std::atomic<uint32_t> ShadowRegisters[IOCTL_SHADOW_REGISTER_COUNT] = {};
    std::atomic<uint8_t> D3ColdOverrideFlag{0};
    std::atomic<uint8_t> D3ColdOverrideValue{0};
    std::atomic<uint32_t> BtL0p4RecoverState{0};
    std::atomic<uint32_t> BtL0p4Requested{0};
    // Read by the Wi-Fi subsystem reset.
    std::atomic<uint8_t> ScanNoApTestByte{0};
    // The teardown test asked the OS for a reset since the last bring-up.
    std::atomic<uint8_t> ScanNoApResetAsked{0};
    // The statistics snapshots the private requests report from.
    uint8_t StaStatisticsBlock[2][104] = {};
    uint8_t TxStatisticsReport[2][72] = {};
};
