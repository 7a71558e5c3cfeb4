// Routines shared by the older register generation (Osprey, Heron, Wren,
// Finch).
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Hardware version and revision through the generation's remap register.
NTSTATUS AsicVarna2xReadChipId(AdapterContext* adapter);

// Command transmit ring of Osprey, Heron and Finch; Wren uses 15.
inline constexpr uint8_t VARNA2X_CMD_RING = 17;
inline constexpr uint8_t VARNA2X_CMD_RING_WREN = 15;
// Reads of the firmware state while waiting for the ROM before a download.
inline constexpr uint32_t VARNA2X_ROM_READY_READS = 501;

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
