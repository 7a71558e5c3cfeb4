// Routines of the newer register generation (Kestrel).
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
