// Kestrel chip model (also the 0x3A55 variant), the newer register
// generation.
#pragma once
#include <span>

#include "driver/hal/chips/zqvarna3x_fwlog.h"
#include "driver/platform/ndiscommon/adapter.h"

void KestrelChipSetup(AdapterContext* adapter);
// What the module's form factor changes, for a running adapter whose form
// factor became known: its operations and profile stay as they are.
void KestrelApplyFormFactor(AdapterContext* adapter);
NTSTATUS KestrelPciHandleInterruptCommon(AdapterContext* adapter);
void KestrelConfigIntMask(AdapterContext* adapter, uint8_t enable);
void KestrelPcieAspmCtl(AdapterContext* adapter, uint8_t mode);
void KestrelInitChipOps(ChipOps* ops);
NTSTATUS KestrelReadChipId(AdapterContext* adapter);
NTSTATUS KestrelPreFirmwareDownloadInit(AdapterContext* adapter);
bool KestrelTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset);
// Module form factor from efuse 0xA71 (block 0xA70, byte 1).
uint8_t KestrelPCIeFormFactor(AdapterContext* adapter);

// DMA engine: on and off in the generation's two steps, ring programming
// (count registers carry bits 32-47 of the ring address), prefetch windows,
// and the reset pulse used on the way back to the initial state.
void KestrelPdmaConfig(AdapterContext* adapter, uint8_t enable);
// The engine switch of PdmaConfig: the enable bits in two steps and the
// firmware index-log set-up, or the disable with its idle wait and index
// resets.
void AsicVarna3xHdmaControl(AdapterContext* adapter, uint8_t enable);
void KestrelInitTxRxRing(HifPciContext* hif);
void KestrelHdmaPrefetchConfig(AdapterContext* adapter);
void KestrelL0ResetPulse(AdapterContext* adapter);

inline constexpr uint32_t KESTREL_DIRECT_LIMIT = 0x200000;
std::span<const ChipAddressMapRow> KestrelChipAddressMap();

// Module form factor that selects the second power-limit file.
inline constexpr uint8_t KESTREL_FORM_FACTOR_S = 2;

// Product names (prefixes of the SMBIOS system product name) of the
// platforms that put the adapter behind a PCIe switch.
inline constexpr size_t KESTREL_PRODUCT_CODE_SIZE = 64;
std::span<const char[KESTREL_PRODUCT_CODE_SIZE]> KestrelPcieSwitchProducts();
