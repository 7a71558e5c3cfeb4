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
    // One transmit-statistics call per path at a time: the snapshot is read
    // and rewritten by each call (a second caller meanwhile is refused).
    std::atomic<uint8_t> TxStatisticsBusy[2] = {};

    // The link records: the received data bytes at the previous link-record
    // request, the rate-report mark the one-second work acts on, and the
    // adapter's table of 80 values the value-table request hands out.
    std::atomic<uint32_t> LinkRecordPrevRxBytes{0};
    std::atomic<uint8_t> RateReportRequested{0};
    uint16_t LinkValueTable[80] = {};

    // Under PrivateStateLock: the MBO test settings (entries of four bytes
    // and port 0's MBO BSSID), the CSI mode with its two tables and
    // counters, and the last beam-forming report and profile tag the
    // firmware sent.
    NDIS_SPIN_LOCK PrivateStateLock;
    uint8_t MboEntryCount = 0;
    uint8_t MboEntries[10][4] = {};
    uint8_t MboBssid[6] = {};
    uint8_t CsiMode = 0;
    uint8_t CsiTables[2][7] = {};
    uint32_t CsiCounters[2] = {};
    uint8_t BfReport[136] = {};
    uint8_t BfProfileTag[56] = {};
};
