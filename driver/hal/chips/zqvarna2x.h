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
