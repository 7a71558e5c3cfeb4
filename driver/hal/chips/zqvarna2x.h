// Routines shared by the older register generation (Osprey, Heron, Wren,
// Finch): identification, the address map, the DMA engine and the DMA
// scheduler in its fixed register layout.
#pragma once
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Hardware version and revision through the generation's remap register.
NTSTATUS AsicVarna2xReadChipId(AdapterContext* adapter);

// Command transmit ring of Osprey, Heron and Finch; Wren uses 15.
inline constexpr uint8_t VARNA2X_CMD_RING = 17;
inline constexpr uint8_t VARNA2X_CMD_RING_WREN = 15;
// Reads of the firmware state while waiting for the ROM before a download.
inline constexpr uint32_t VARNA2X_ROM_READY_READS = 501;

// The generation's register window: fixed rows below the 512 KB remap
// window at offset 0x80000.
std::span<const ChipAddressMapRow> AsicVarna2xChipAddressMap();

// ---- DMA engine ----
bool AsicVarna2xHalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs);
// Switches the engine on or off. Off: the enables cleared, the wait for the
// engine to go idle, then the index resets; on: the enable bits, then
// transmit and receive DMA.
void AsicVarna2xHdmaControl(AdapterContext* adapter, uint8_t enable);
void AsicVarna2xPdmaConfig(AdapterContext* adapter, uint8_t enable);
void AsicVarna2xPdmaTxRxEnable(AdapterContext* adapter, uint8_t stop);
void AsicVarna2xInitTxRxRing(HifPciContext* hif);
void AsicVarna2xHdmaSetPrefetch(AdapterContext* adapter);
void AsicVarna2xPdmaInitRing(HifPciContext* hif);
NTSTATUS AsicVarna2xPciXmitStartTxRx(AdapterContext* adapter);
void AsicVarna2xRestoreDma(AdapterContext* adapter);
bool asicVarna2xHdmaPollingAllIdle(AdapterContext* adapter);
uint32_t AsicVarna2xHdmaReadIntStatus(AdapterContext* adapter);
// Received software-defined packets: every one is a firmware event.
void AsicVarna2xPciProcessRxSwDefinedPacket(HifPciContext* hif, RxDmaqPacket* packet);
// The DMA operations every chip of the generation has.
void AsicVarna2xInitDmaChipOps(ChipOps* ops);

// ---- DMA scheduler, fixed register layout ----
inline constexpr uint32_t DMASCHED_CONTROL = 0x7C02600C;
inline constexpr uint32_t DMASCHED_CONTROL_FLAG = 1u << 16;
inline constexpr uint32_t DMASCHED_REFILL = 0x7C026010;
inline constexpr uint32_t DMASCHED_OPTIONS = 0x7C02601C;
inline constexpr uint32_t DMASCHED_QUOTA_BASE = 0x7C026020;
inline constexpr uint32_t DMASCHED_QUEUE_MAP_BASE = 0x7C026060;
inline constexpr uint32_t DMASCHED_PRIORITY_MAP_BASE = 0x7C026070;

void ospreyHalDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn);
void ospreyHalDmaschedSetMaxQuota(AdapterContext* adapter, uint32_t group, uint32_t quota);
void ospreyHalDmaschedSetMinQuota(AdapterContext* adapter, uint32_t group, uint32_t quota);
void ospreyHalDmaschedSetQueueMapping(AdapterContext* adapter, uint32_t queue, uint32_t group);
void ospreyHalDmaschedSetUserDefinedPriority(AdapterContext* adapter, uint32_t priority,
                                             uint32_t group);
void ospreyHalDmaschedSetOption1(AdapterContext* adapter, uint32_t value);
void ospreyHalDmaschedSetOption2(AdapterContext* adapter, uint32_t value);
void ospreyHalDmaschedSetSchedControl(AdapterContext* adapter, bool on);
// Programs the whole scheduler from a settings table in the fixed layout.
void ospreyHalDmaschedProgram(AdapterContext* adapter, const DmaschedConfig& config);

// Host interrupt enable masks: Wren, and Osprey, Heron and Finch.
inline constexpr uint32_t VARNA2X_INT_MASK_WREN = 0x2C80000F;
inline constexpr uint32_t VARNA2X_INT_MASK = 0x2CC0000D;
inline constexpr uint32_t VARNA2X_PCIE_ERROR = 1u << 8;

// Interrupts.
bool AsicVarna2xPciIsr(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors);
bool AsicVarna2xPciMsr(AdapterContext* adapter, uint32_t messageId, bool* queueDpc,
                       uint32_t* targetProcessors);
void AsicVarna2xPciHandleInterrupt(AdapterContext* adapter);
NTSTATUS AsicVarna2xPciHandleInterruptCommon(AdapterContext* adapter);
void AsicVarna2xPciHandleInterruptInternal(AdapterContext* adapter);
void AsicVarna2xDisableInterrupt(AdapterContext* adapter);
void AsicVarna2xEnableInterrupt(AdapterContext* adapter);
// The firmware's software interrupt (system error recovery steps); only
// traced until the recovery handshake is in place.
void AsicVarna2xProcessSoftwareInterrupt(AdapterContext* adapter);

// Ownership and link power.
NTSTATUS AsicVarna2xHifPciPmSetDriverOwn(AdapterContext* adapter);
void AsicVarna2xPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership);
void AsicVarna2xPcieMacL1Ctrl(AdapterContext* adapter, uint8_t allow);
void AsicVarna2xPcieAspmCtl(AdapterContext* adapter, uint8_t mode);

// Fills the interrupt, ownership and link-power slots of the generation.
void AsicVarna2xFillIntPmOps(ChipOps* ops);
