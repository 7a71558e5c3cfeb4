// Routines of the newer register generation (Kestrel).
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Reads the ROM version register directly unless RomVer fixes the index.
void AsicVarna3xQueryRomVersion(AdapterContext* adapter);

inline constexpr uint8_t VARNA3X_CMD_RING = 15;
inline constexpr uint32_t VARNA3X_ROM_READY_READS = 501;

inline constexpr uint32_t VARNA3X_INT_MASK = 0x2C00000F;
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
