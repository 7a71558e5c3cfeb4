// Wi-Fi subsystem reset and firmware recovery on the older register generation.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Installs the generation's reset and recovery operations into a chip's table.
void AsicVarna2xFillResetOps(ChipOps* ops);

// Registers of the reset.
inline constexpr uint32_t FW_STATE_REGISTER = 0x7C0600F0;
inline constexpr uint32_t VARNA2X_SYSINFRA_STATUS = 0x7C000140;
inline constexpr uint32_t VARNA2X_WFSYS_INIT_DONE = 1u << 4;
inline constexpr uint32_t VARNA2X_PCIE2AP_REMAP = 0x7C00E260;
inline constexpr uint32_t VARNA2X_REMAP_RESET_PAGE = 0x18007000;
inline constexpr uint32_t VARNA2X_REMAP_NORMAL_PAGE = 0x18001806;
// Register-window offset of the reset register while the reset page is mapped.
inline constexpr uint32_t VARNA2X_WFSYS_RESET_BAR = 0xE2600;
inline constexpr uint32_t VARNA2X_SYSINFRA_VERSION = 0x7C001000;

uint32_t AsicVarna2xGetFwSyncValue(AdapterContext* adapter);
bool AsicVarna2xIsFwRunning(AdapterContext* adapter);
NTSTATUS AsicVarna2xToggleWfsysRst(AdapterContext* adapter);
NTSTATUS AsicVarna2xFwRecovery(AdapterContext* adapter);
void AsicVarna2xErrorRecoveryBtL0P4(AdapterContext* adapter);
void AsicVarna2xSysinfraClearStatus(AdapterContext* adapter);
NTSTATUS AsicVarna2xCeckSysInfraIpVersion(AdapterContext* adapter);
// Points the remap register back at its normal page after the reset (the
// value read before the reset is traced when it was another).
void AsicVarna2xPCIE2AP_REMAP(AdapterContext* adapter, uint32_t before);
NTSTATUS AsicVarna2xHalPollWfsysSwInitDone(AdapterContext* adapter);

// The ownership re-synchronisation after a reset: firmware own, then
// driver own, each polled at most `tries` times. STATUS_UNSUCCESSFUL when
// either side was never reached.
NTSTATUS HalResyncOwnershipAfterReset(AdapterContext* adapter, uint32_t fwOwnReads,
                                      uint32_t driverOwnPasses);
// The Bluetooth L0.5 trigger value in the registry back to 0 and the
// adapter's request cleared.
void HalClearBtL0P4Request(AdapterContext* adapter);
