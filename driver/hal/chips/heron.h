// Heron chip model (also the 0x3A52 variant).
#pragma once
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

void HeronChipSetup(AdapterContext* adapter);
void HeronInitChipOps(ChipOps* ops);
NTSTATUS HeronReadChipId(AdapterContext* adapter);
NTSTATUS HeronPreFirmwareDownloadInit(AdapterContext* adapter);
bool HeronTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset);
void HeronCheckRegisterAddress(uint32_t address);
// Module form factor from efuse 0x55B (block 0x550, byte 11).
uint8_t HeronPCIeFormFactor(AdapterContext* adapter);

inline constexpr uint32_t HERON_DIRECT_LIMIT = 0x100000;
std::span<const ChipAddressMapRow> HeronChipAddressMap();
