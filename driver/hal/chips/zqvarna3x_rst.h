// Wi-Fi subsystem reset and firmware recovery on the newer register
// generation, and Kestrel's whole-chip operations.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Installs the generation's reset and recovery operations into a chip's table.
void AsicVarna3xFillResetOps(ChipOps* ops);

inline constexpr uint32_t VARNA3X_WFSYS_RESET = 0x70028600;
inline constexpr uint32_t VARNA3X_WFSYS_INIT_STATUS = 0x81021604;
inline constexpr uint32_t VARNA3X_WFSYS_INIT_DONE = 0x1D1E;
inline constexpr uint32_t VARNA3X_BT_RESET_A = 0x70025050;
inline constexpr uint32_t VARNA3X_BT_RESET_B = 0x70028610;
// Configuration-space dwords of the whole-chip reset and the CB-infrastructure status.
inline constexpr uint32_t KESTREL_CFG_CHIP_RESET = 0x494;
inline constexpr uint32_t KESTREL_CFG_CB_INFRA_STATUS = 0x488;

uint32_t AsicVarna3xGetFwSyncValue(AdapterContext* adapter);
bool AsicVarna3xIsFwRunning(AdapterContext* adapter);
NTSTATUS AsicVarna3xToggleWfsysRst(AdapterContext* adapter);
NTSTATUS AsicVarna3xHalPollWfsysSwInitDone(AdapterContext* adapter);
NTSTATUS AsicVarna3xFwRecovery(AdapterContext* adapter);
void AsicVarna3xErrorRecoveryBtL0P4(AdapterContext* adapter);
void KestrelL0WholeChipReset(AdapterContext* adapter);
bool KestrelCheckCbInfraStatus(AdapterContext* adapter);
void KestrelDumpErrorRegisters(AdapterContext* adapter);
