// Bring-up, teardown and control-thread state of the adapter record: which
// bring-up stages completed, the firmware-recovery bookkeeping and the D3cold
// interface.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/files.h"
#include "os/ndis/ndis.h"

// Bring-up stages; the teardown undoes a stage only when its mark is set.
enum InitStage : uint32_t {
    INIT_STAGE_BEGUN = 0,
    INIT_STAGE_INTERFACE = 1,
    INIT_STAGE_DEVICE = 2,
    INIT_STAGE_TX_RESOURCES = 3,
    INIT_STAGE_RX_RESOURCES = 4,
    INIT_STAGE_NBL_POOLS = 5,
    INIT_STAGE_MLME = 6,
    INIT_STAGE_TX_DMA = 7,
    INIT_STAGE_RX_DMA = 8,
    INIT_STAGE_FIRMWARE = 9,
    INIT_STAGE_INTERRUPT = 10,
    INIT_STAGE_SPIN_LOCKS = 11,
    INIT_STAGE_COUNT = 12,
};

// The bus driver's D3cold support interface, as the query hands it back.
using D3ColdContextFn = void (*)(void* context);
using D3ColdSetSupportFn = void (*)(void* context, uint8_t enable);
using D3ColdGetCapabilityFn = NTSTATUS (*)(void* context, uint8_t* capable);
using D3ColdGetU32Fn = NTSTATUS (*)(void* context, uint32_t* value);
struct D3ColdSupportInterface {
    uint16_t Size = 0;
    uint16_t Version = 0;
    void* Context = nullptr;
    D3ColdContextFn InterfaceReference = nullptr;
    D3ColdContextFn InterfaceDereference = nullptr;
    D3ColdSetSupportFn SetD3ColdSupport = nullptr;
    D3ColdGetU32Fn GetIdleWakeInfo = nullptr;
    D3ColdGetCapabilityFn GetD3ColdCapability = nullptr;
    D3ColdGetCapabilityFn GetBusDriverD3ColdSupport = nullptr;
    D3ColdGetU32Fn GetLastTransitionStatus = nullptr;
};
// The size and version the bus driver's record carries.
inline constexpr uint16_t D3COLD_INTERFACE_SIZE = 72;
inline constexpr uint16_t D3COLD_INTERFACE_VERSION = 1;

inline constexpr uint32_t PLATFORM_D3_BUS_CAPABLE = 0x1;
inline constexpr uint32_t PLATFORM_D3_BUS_NOT_CAPABLE = 0x2;
inline constexpr uint32_t PLATFORM_D3_BIOS_ENABLE = 0x4;
inline constexpr uint32_t PLATFORM_D3_BIOS_DISABLE = 0x8;

inline constexpr uint32_t TX_STATISTICS_WORDS = 13;
inline constexpr uint32_t BT_PAGE_SCAN_THRESHOLDS = 5;

// Rows of the adapter's SMBIOS strings.
inline constexpr uint32_t SMBIOS_PRODUCT_NAME = 0;
inline constexpr uint32_t SMBIOS_PROCESSOR_MANUFACTURER = 1;
inline constexpr uint32_t SMBIOS_MANUFACTURER = 2;
inline constexpr uint32_t SMBIOS_SKU = 3;
inline constexpr uint32_t SMBIOS_STRING_COUNT = 4;

struct BringupRegion {
    // Per adapter, cleared at the start of every bring-up and the end of
    // every teardown, so a failed re-open never trusts an earlier adapter's
    // marks.
    uint8_t InitStageMarks[INIT_STAGE_COUNT] = {};
    uint8_t OemMark = 0;
    uint8_t CmdPoolsBuilt = 0;
    uint8_t NloOn = 0;  // the OS set a network list to offload
    uint8_t BrixEthMode = 0;
    uint8_t RadioOn = 0;
    uint8_t SwAntDiv[8] = {};
    uint64_t TxStatistics[TX_STATISTICS_WORDS] = {};
    uint32_t BeaconListCount = 0;
    uint32_t BtPageScanThresholds[BT_PAGE_SCAN_THRESHOLDS] = {};

    // Firmware recovery (L0.5): completed recoveries and the roam request
    // after one.
    std::atomic<uint32_t> L05Count{0};
    // Counts L0.5 resets begun: a command claimed before one began was meant
    // for the firmware that reset stopped, so its late time-out asks for
    // nothing.
    std::atomic<uint32_t> RecoveryEpoch{0};
    std::atomic<uint8_t> RoamAfterL05{0};

    // D3cold.
    D3ColdSupportInterface D3ColdInterface{};
    uint8_t D3ColdInterfaceAcquired = 0;
    uint32_t PlatformD3Cfg = 0;

    std::atomic<uint32_t> PendingWakeIndication{0};
};
