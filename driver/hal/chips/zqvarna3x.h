// Routines of the newer register generation (Kestrel): the ROM version, the
// DMA engine start and restore, the address remap set-up and the DMA
// scheduler whose register layout comes with its settings table.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Reads the ROM version register directly unless RomVer fixes the index.
void AsicVarna3xQueryRomVersion(AdapterContext* adapter);

// Firmware download. The commands and the loaders are the older
// generation's; Kestrel's loaders run at any IRQL the caller allows, and
// its erase step keeps a firmware that still runs.
NTSTATUS AsicVarna3xLoadRomPatch(AdapterContext* adapter);
NTSTATUS AsicVarna3xLoadFirmware(AdapterContext* adapter);
// Answers STATUS_NOT_SUPPORTED: a running firmware is not downloaded again.
NTSTATUS AsicVarna3xEraseFirmware(AdapterContext* adapter);
NTSTATUS AsicVarna3xDownloadBufferBin(AdapterContext* adapter);

inline constexpr uint8_t VARNA3X_CMD_RING = 15;
inline constexpr uint32_t VARNA3X_ROM_READY_READS = 501;
// The value the firmware expects in 0x7C0270E8 once the rings are set up.
inline constexpr uint32_t VARNA3X_RING_READY_MARKER = 0x52494E47;

bool AsicVarna3xHalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs);
void AsicVarna3xPdmaInitRing(HifPciContext* hif);
NTSTATUS AsicVarna3xPciXmitStartTxRx(AdapterContext* adapter);
// Received software-defined packets: with the RAM firmware running the
// descriptor tells a firmware event from a frame; the boot ROM sends events
// only.
void AsicVarna3xPciProcessRxSwDefinedPacket(HifPciContext* hif, RxDmaqPacket* packet);
void AsicVarna3xRestoreDma(AdapterContext* adapter);
bool AsicVarna3xHdmaPollingAllIdle(AdapterContext* adapter);
void AsicVarna3xSetAddrRemap(AdapterContext* adapter);

void AsicVarna3xDmaschedInit(AdapterContext* adapter);
void AsicVarna3xDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn);
void AsicVarna3xDmaschedSetMaxQuota(AdapterContext* adapter, uint32_t group, uint32_t quota);
void AsicVarna3xDmaschedSetMinQuota(AdapterContext* adapter, uint32_t group, uint32_t quota);
void AsicVarna3xDmaschedSetQueueMapping(AdapterContext* adapter, uint32_t queue, uint32_t group);
void AsicVarna3xDmaschedSetUserDefinedPriority(AdapterContext* adapter, uint32_t priority,
                                               uint32_t group);
void AsicVarna3xDmaschedSetOption1(AdapterContext* adapter, uint32_t value);
void AsicVarna3xDmaschedSetOption2(AdapterContext* adapter, uint32_t value);
void AsicVarna3xDmaschedSetSchedControl(AdapterContext* adapter, bool on);
void AsicVarna3xDmaschedSetOption34(AdapterContext* adapter, uint32_t option3, uint32_t option4);

// Receive rings 0-3, the software interrupt, the firmware-to-host and error
// bits, and the command ring's done bit (25): without it a command that the
// firmware does not answer would complete only when some other interrupt
// happens to come.
inline constexpr uint32_t VARNA3X_INT_MASK = 0x2E00000F;
inline constexpr uint32_t VARNA3X_PCIE_ERROR = 1u << 16;
inline constexpr uint32_t VARNA3X_FW_LOG_INT = 1u << 15;

// Interrupts.
bool AsicVarna3xPciIsr(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors);
bool AsicVarna3xPciMsr(AdapterContext* adapter, uint32_t messageId, bool* queueDpc,
                       uint32_t* targetProcessors);
void AsicVarna3xPciHandleInterrupt(AdapterContext* adapter);
void AsicVarna3xPciHandleInterruptInternal(AdapterContext* adapter);
void AsicVarna3xDisableInterrupt(AdapterContext* adapter);
void AsicVarna3xEnableInterrupt(AdapterContext* adapter);
// The firmware's software interrupt (system error recovery steps, L0.5
// request); only traced until the recovery handshake is in place.
void AsicVarna3xProcessSoftwareInterrupt(AdapterContext* adapter);

// Ownership and link power.
NTSTATUS AsicVarna3xHifPciPmSetDriverOwn(AdapterContext* adapter);
void AsicVarna3xPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership);
// The generation's own entries for the steps both generations do alike.
NTSTATUS AsicVarna3xSysinfraWakeup(AdapterContext* adapter);
void AsicVarna3xLowPowerEnableInit(AdapterContext* adapter);
void AsicVarna3xAutoDetectL1ssCap(AdapterContext* adapter);

// Fills the interrupt, ownership and link-power slots of the generation
// (the chip model adds its own common pass, mask and ASPM routines).
void AsicVarna3xFillIntPmOps(ChipOps* ops);
