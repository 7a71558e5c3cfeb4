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
inline constexpr uint32_t VARNA2X_HDMA_IDLE = 0x7C024000;
bool AsicVarna2xHalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs);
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
