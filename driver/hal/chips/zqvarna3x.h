// Routines of the newer register generation (Kestrel).
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Reads the ROM version register directly unless RomVer fixes the index.
void AsicVarna3xQueryRomVersion(AdapterContext* adapter);

inline constexpr uint8_t VARNA3X_CMD_RING = 15;
inline constexpr uint32_t VARNA3X_ROM_READY_READS = 501;
