// The chip layer's records: the per-chip constant record (ChipInfo), the
// per-chip operation table (ChipOps) and the chip region of the adapter.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/skudecrypt_types.h"
#include "driver/hal/common/hal_factcal_types.h"
#include "driver/hal/common/hal_fwdl_types.h"
#include "os/ndis/ndis.h"
#include "os/status.h"

struct AdapterContext;
struct PortContext;
struct HifPciContext;
struct RxDmaqPacket;
struct TxInfo;
struct TxDv1;
struct CmdMsg;

// The chip models and their PCI device ids; the device id is the only
// selector.
inline constexpr uint16_t PCI_DEVICE_ID_OSPREY = 0x3A41;
inline constexpr uint16_t PCI_DEVICE_ID_OSPREY_B = 0x3A51;
inline constexpr uint16_t PCI_DEVICE_ID_HERON = 0x3A42;
inline constexpr uint16_t PCI_DEVICE_ID_HERON_B = 0x3A52;
inline constexpr uint16_t PCI_DEVICE_ID_WREN = 0x3A43;
inline constexpr uint16_t PCI_DEVICE_ID_FINCH = 0x3A44;
inline constexpr uint16_t PCI_DEVICE_ID_KESTREL = 0x3A45;
inline constexpr uint16_t PCI_DEVICE_ID_KESTREL_B = 0x3A55;

// One row of a chip's address map: chip addresses [ChipBase, ChipBase + Size)
// sit at register-window offset WindowOffset. The map ends with a row whose
// ChipBase + Size is 0 (modulo 2^32).
struct ChipAddressMapRow {
    uint32_t ChipBase;
    uint32_t WindowOffset;
    uint32_t Size;
};

// A movable register remap window of the newer generation: the remap
// register takes (chip address & Mask) >> Shift, and the window then shows
// that chip region at register-window offset Base.
struct RemapWindowDesc {
    uint32_t RemapRegister;
    uint32_t Mask;
    uint32_t Shift;
    uint32_t Base;
};

struct RemapWindowDescriptor {
    const RemapWindowDesc* L1;
    const RemapWindowDesc* L2;
};

// Register layout of the newer generation's DMA scheduler.
struct DmaschedRegField {
    uint32_t Register;
    uint32_t Mask;
    uint32_t Shift;
};

inline constexpr uint32_t DMASCHED_GROUPS = 16;
inline constexpr uint32_t DMASCHED_QUEUES = 32;
inline constexpr uint32_t DMASCHED_PRIORITIES = 16;

struct DmaschedRegLayout {
    uint32_t GroupCount;
    DmaschedRegField Option1;
    DmaschedRegField Option2;
    uint32_t RefillRegister;
    uint32_t RefillBitGroup0;
    DmaschedRegField MaxQuotaGroup0;
    DmaschedRegField MinQuotaGroup0;
    uint32_t QueueMapRegister;
    uint32_t QueueMapFieldMask;
    uint32_t ControlRegister;
    uint32_t ControlBit;
    uint32_t PriorityMapRegister;
    uint32_t PriorityMapFieldMask;
    uint32_t Option34Register;
    uint32_t Option3Mask;
    uint32_t Option3Shift;
    uint32_t Option4Mask;
    uint32_t Option4Shift;
};

// The DMA-scheduler settings of the newer generation.
struct DmaschedConfig {
    uint8_t SchedControl;
    uint16_t Option1;
    uint16_t Option2;
    uint8_t Refill[DMASCHED_GROUPS];
    uint16_t MaxQuota[DMASCHED_GROUPS];
    uint16_t MinQuota[DMASCHED_GROUPS];
    uint8_t QueueGroup[DMASCHED_QUEUES];
    uint8_t PriorityGroup[DMASCHED_PRIORITIES];
    uint16_t Option3;
    uint16_t Option4;
    DmaschedRegLayout Layout;
};

inline constexpr uint32_t CHIP_ANTENNA_GAIN_COUNT = 9;
inline constexpr uint32_t CHIP_CAL_ID_MAX = 10;

// Bandwidth codes of the driver.
inline constexpr uint8_t CHIP_BW_80 = 2;
inline constexpr uint8_t CHIP_BW_160 = 3;

// The per-chip constant record.
struct ChipInfo {
    const char* FwRamImageName;
    const char* RomPatchImageName;
    const char* EepromImageName;
    const char* BtPatchImageName;  // none: null
    const char* PwrLimitFileName;
    const char* PwrLimitFileName2;  // none: null
    uint8_t CmdBufExtraLen;
    uint8_t MaxBandwidth;
    uint8_t PcieLinkRetrainCap;
    uint8_t TasCap;
    uint8_t DynamicDtimMode;
    uint8_t Band59Cap;
    const DomainGroup* Band59Groups;
    uint8_t Band59GroupCount;
    uint32_t L1ssCapReg;
    uint16_t RxAmsduHdrPad;
    uint16_t DlyIntValue;
    uint16_t AntennaGain[CHIP_ANTENNA_GAIN_COUNT];
    uint32_t RxIntMask;
    uint32_t TxIntMask;
    uint32_t StaRecLenCap;
    uint32_t StaRecOptionMask;
    uint32_t KeyCmdFormat;
    uint32_t PhyCfgLayout;
    uint32_t SysInfraIpVersion;
    uint8_t CountryPwrQuirk;
    uint32_t CalIds[CHIP_CAL_ID_MAX];
    uint32_t CalIdCount;
    const DmaschedConfig* DmaschedTable;
    const RemapWindowDescriptor* RemapWindows;
};

// Signatures of the chip operations.
using ChipOpStatusFn = NTSTATUS (*)(AdapterContext* adapter);
using ChipOpVoidFn = void (*)(AdapterContext* adapter);
using ChipOpUnusedFn = void (*)();
using ChipOpCmdSendMsgFn = NTSTATUS (*)(AdapterContext* adapter, CmdMsg* msg);
using ChipOpBoolFn = bool (*)(AdapterContext* adapter);
using ChipOpWaitIdleFn = bool (*)(AdapterContext* adapter, uint32_t count, uint32_t delayUs);
using ChipOpHifFn = void (*)(HifPciContext* hif);
using ChipOpByteArgFn = void (*)(AdapterContext* adapter, uint8_t value);
using ChipOpDumpFn = bool (*)(AdapterContext* adapter, uint8_t mode);
using ChipOpIsrFn = bool (*)(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors);
using ChipOpMsrFn = bool (*)(AdapterContext* adapter, uint32_t messageId, bool* queueDpc,
                             uint32_t* targetProcessors);
using ChipOpIcsLogFn = void (*)(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet);
using ChipOpRxPacketFn = void (*)(HifPciContext* hif, RxDmaqPacket* packet);
using ChipOpHeaderLengthFn = uint32_t (*)(AdapterContext* adapter);
using ChipOpWriteTxDFn = void (*)(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info);
using ChipOpEventFn = void (*)(AdapterContext* adapter, std::span<const uint8_t> event);
using ChipOpU32Fn = uint32_t (*)(AdapterContext* adapter);
using ChipOpTranslateFn = bool (*)(uint32_t chipAddress, uint32_t* windowOffset);
using ChipOpOwnBitFn = void (*)(AdapterContext* adapter, uint8_t* result);
using ChipOpLtrFn = void (*)(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership);
using ChipOpCheckAddressFn = void (*)(uint32_t address);
using ChipOpFormFactorFn = uint8_t (*)(AdapterContext* adapter);
using ChipOpFwLogPointerFn = void (*)(AdapterContext* adapter, uint32_t sourceId,
                                      uint32_t readOffset);

inline constexpr uint32_t CHIP_OPS_SLOT_COUNT = 75;

// The 75 slots of ChipOps in their fixed order: X(slot, name, type). An
// empty slot means the chip has no such operation.
#define CHIP_OPS_SLOTS(X)                                   \
    X(0, PreFirmwareDownloadInit, ChipOpStatusFn)           \
    X(1, LoadRomPatch, ChipOpStatusFn)                      \
    X(2, LoadBtRomPatch, ChipOpStatusFn)                    \
    X(3, Unused3, ChipOpUnusedFn)                           \
    X(4, LoadFirmware, ChipOpStatusFn)                      \
    X(5, EraseFirmware, ChipOpStatusFn)                     \
    X(6, Unused6, ChipOpUnusedFn)                           \
    X(7, Unused7, ChipOpUnusedFn)                           \
    X(8, CmdSendMsg, ChipOpCmdSendMsgFn)                    \
    X(9, PostFwDownloadInit, ChipOpStatusFn)                \
    X(10, FwRecovery, ChipOpStatusFn)                       \
    X(11, ToggleWfsysRst, ChipOpStatusFn)                   \
    X(12, Unused12, ChipOpUnusedFn)                         \
    X(13, IsFwRunning, ChipOpBoolFn)                        \
    X(14, PdmaWaitIdle, ChipOpWaitIdleFn)                   \
    X(15, InitTxRxRing, ChipOpHifFn)                        \
    X(16, PdmaConfig, ChipOpByteArgFn)                      \
    X(17, PdmaTxRxEnable, ChipOpByteArgFn)                  \
    X(18, HdmaPrefetchConfig, ChipOpVoidFn)                 \
    X(19, Unused19, ChipOpUnusedFn)                         \
    X(20, ShowHostCsrInfo, ChipOpVoidFn)                    \
    X(21, ShowHdmaInfo, ChipOpVoidFn)                       \
    X(22, ShowPacketBufferInfo, ChipOpByteArgFn)            \
    X(23, ShowHifQueueInfo, ChipOpVoidFn)                   \
    X(24, DisableInterrupt, ChipOpVoidFn)                   \
    X(25, EnableInterrupt, ChipOpVoidFn)                    \
    X(26, ConfigIntMask, ChipOpByteArgFn)                   \
    X(27, PciHandleInterruptCommon, ChipOpStatusFn)         \
    X(28, PciHandleInterrupt, ChipOpVoidFn)                 \
    X(29, DmaschedInit, ChipOpVoidFn)                       \
    X(30, PciIsr, ChipOpIsrFn)                              \
    X(31, PciMsr, ChipOpMsrFn)                              \
    X(32, ShowDebugSopInfo, ChipOpDumpFn)                   \
    X(33, RecvProcessIcsLog, ChipOpIcsLogFn)                \
    X(34, PciProcessRxSnifferPacket, ChipOpRxPacketFn)      \
    X(35, PciProcessRxSwDefinedPacket, ChipOpRxPacketFn)    \
    X(36, PciProcessRxPacket, ChipOpRxPacketFn)             \
    X(37, CmdHeaderLength, ChipOpHeaderLengthFn)            \
    X(38, XmitWriteTxD, ChipOpWriteTxDFn)                   \
    X(39, ProcessStaStatistics, ChipOpEventFn)              \
    X(40, ProcessGetMIBInfoEvent, ChipOpEventFn)            \
    X(41, GetFwSyncValue, ChipOpU32Fn)                      \
    X(42, HifPciPmSetDriverOwn, ChipOpStatusFn)             \
    X(43, TranslateChipAddress, ChipOpTranslateFn)          \
    X(44, SysinfraWakeup, ChipOpStatusFn)                   \
    X(45, PciXmitStartTxRx, ChipOpStatusFn)                 \
    X(46, PmSetFwOwn, ChipOpOwnBitFn)                       \
    X(47, PmIsDriverOwn, ChipOpOwnBitFn)                    \
    X(48, PmSetDriverOwn, ChipOpOwnBitFn)                   \
    X(49, PcieConfigAspmL1ss, ChipOpVoidFn)                 \
    X(50, PcieMacL1ssEnable, ChipOpByteArgFn)               \
    X(51, LowPowerEnableInit, ChipOpVoidFn)                 \
    X(52, PcieLTRValue, ChipOpLtrFn)                        \
    X(53, PcieMacL1Ctrl, ChipOpByteArgFn)                   \
    X(54, PcieAspmCtl, ChipOpByteArgFn)                     \
    X(55, CheckRadiosysStatus, ChipOpStatusFn)              \
    X(56, AutoDetectL1ssCap, ChipOpVoidFn)                  \
    X(57, CheckRegisterAddress, ChipOpCheckAddressFn)       \
    X(58, PcieLinkRetrain, ChipOpStatusFn)                  \
    X(59, PCIeFormFactor, ChipOpFormFactorFn)               \
    X(60, Unused60, ChipOpUnusedFn)                         \
    X(61, Unused61, ChipOpUnusedFn)                         \
    X(62, CcifSetFwLogReadPointer, ChipOpFwLogPointerFn)    \
    X(63, Unused63, ChipOpUnusedFn)                         \
    X(64, PcieRemapSetup, ChipOpVoidFn)                     \
    X(65, L0WholeChipReset, ChipOpVoidFn)                   \
    X(66, CheckCbInfraStatus, ChipOpBoolFn)                 \
    X(67, DumpErrorRegisters, ChipOpVoidFn)                 \
    X(68, ChipResetSequence, ChipOpVoidFn)                  \
    X(69, ErrorRecoveryBtL0P4, ChipOpVoidFn)                \
    X(70, AntennaSelectConfigA, ChipOpStatusFn)             \
    X(71, AntennaSelectConfigB, ChipOpStatusFn)             \
    X(72, AntennaSelectConfigC, ChipOpStatusFn)             \
    X(73, Unused73, ChipOpUnusedFn)                         \
    X(74, ReadHostIntStatus, ChipOpU32Fn)

struct ChipOps {
#define CHIP_OPS_MEMBER(slot, name, type) type name = nullptr;
    CHIP_OPS_SLOTS(CHIP_OPS_MEMBER)
#undef CHIP_OPS_MEMBER
};

static_assert(sizeof(ChipOps) == CHIP_OPS_SLOT_COUNT * sizeof(void (*)()));
#define CHIP_OPS_CHECK_SLOT(slot, name, type) \
    static_assert(offsetof(ChipOps, name) == (slot) * sizeof(void (*)()), #name);
CHIP_OPS_SLOTS(CHIP_OPS_CHECK_SLOT)
#undef CHIP_OPS_CHECK_SLOT

// The chip layer's region of the adapter record.
struct ChipRegion : FwDownloadRegion {
    ::ChipInfo ChipInfo{};
    ::ChipOps ChipOps{};
    uint8_t ModuleFormFactor = 0;      // 2 selects the second Kestrel power-limit file
    uint32_t HwVersion = 0;            // low 16 bits of the hardware-version register
    uint32_t ChipRevision = 0;         // bit 7 selects the "1a" Osprey images
    uint32_t HwVersionIndex = 0;       // low byte of the ROM version answer
    uint32_t FwDownloadState = 0;
    uint8_t PcieSwitchProduct = 0;
    // Recovery state reset by every chip selection.
    uint32_t SerCause = 0;
    uint32_t SerStep = 0;
    uint8_t SerEnabled = 0;
    std::atomic<uint32_t> HwRecoveryState{0};
    uint32_t FwRecoveryCount = 0;

    // Driver/firmware ownership. OwnLock guards the bytes and the hand-over;
    // the counts change atomically so that traces may read them without it.
    NDIS_SPIN_LOCK OwnLock;
    std::atomic<uint32_t> OwnRefCount{0};   // open driver-ownership brackets
    std::atomic<uint32_t> OwnBusyCount{0};  // handshakes running without OwnLock
    std::atomic<uint8_t> FwOwned{0};        // read by the service routines without the lock
    std::atomic<uint8_t> FwOwnWanted{0};    // the device may go back to the firmware
    uint8_t LowPowerLinkSet = 0;
    // 1 while a driver-ownership handshake runs, 2 after one failed, 0 after success.
    std::atomic<uint32_t> OwnHandshakeState{0};

    // PCIe link power.
    uint8_t L1ssCapable = 0;
    NDIS_SPIN_LOCK AspmLock;
    uint8_t AspmState = 0;  // 0 allowed, 1 L1 and substates blocked, 2 substates blocked
    uint8_t AspmLinkHold = 0;
    uint8_t LtrKeepC0 = 0;
    uint32_t AspmPlatformQuirk = 0;
    uint32_t PciLinkControl = 0;  // Link Control value last written
    // The last 16-byte efuse block the firmware answered an efuse read with,
    // and the block address that answer named (all ones until one
    // came; a caller that needs the answer to its own read sets it first).
    uint8_t EfuseBlock[16] = {};
    std::atomic<uint32_t> EfuseBlockAddress{0xFFFFFFFF};

    // Interrupt handling.
    std::atomic<uint32_t> PcieErrorCount{0};
    std::atomic<uint32_t> FwErrorCount{0};
    // Kestrel: bits 0-2 a refill of host RX ring n failed, bit 3 ring 0 had
    // work left. Set and cleared by the interrupt work and the receive pool
    // on different threads, so every change is an atomic bit operation.
    std::atomic<uint32_t> RxPendingWord{0};
    std::atomic<uint32_t> RxRetryCount[2] = {};
    // Receive and transmit rates in Mbit/s, written by the periodic
    // statistics; the receive coalescing compares them with its bounds.
    std::atomic<uint32_t> RxThroughputMbps{0};
    std::atomic<uint32_t> TxThroughputMbps{0};

    // Hardware control and device power transitions.
    // Host-interface power state: 0 suspend asked, 1 suspend acknowledged,
    // 3 suspended, 4 resume acknowledged. Written under HifStateLock of the
    // host interface; the suspend and resume waits poll it.
    std::atomic<uint32_t> HifState{0};
    KEVENT HifStateChanged;  // set by every state change; the waits poll with it
    uint8_t ChannelPrivilege = 0;         // set by the channel-privilege event
    uint32_t TxFreeReportMaxEntries = 0;  // largest transmit-free report accepted
    // The last resume found the firmware gone (it must be downloaded again).
    std::atomic<uint8_t> FwLostOnResume{0};

    // Factory calibration handed over by the firmware.
    FactCalCache FactCal;
    KEVENT FactCalLastPiece;  // set when a record's last piece has arrived
};
