// Osprey chip model (also the 0x3A51 variant); Finch shares its address map
// and register-access watch.
#pragma once
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

void OspreyChipSetup(AdapterContext* adapter);
// Clears a ChipInfo and fills what the Osprey family (Osprey, Finch) shares.
void OspreyFamilyChipInfo(ChipInfo* info);
void OspreyInitChipOps(ChipOps* ops);
// Chooses the Osprey image names by chip revision, FwBinAutoSelect and the
// hardware-version index.
void OspreyFwBinSelect(const AdapterContext* adapter, ChipInfo* info);

NTSTATUS OspreyReadChipId(AdapterContext* adapter);
// ROM version of the older chips, asked through the ROM register-read command.
void OspreyQueryRomVersion(AdapterContext* adapter);
NTSTATUS OspreyRomRegReadCmd(AdapterContext* adapter, uint32_t chipAddress);
// Payload of the ROM register-read command.
inline constexpr size_t OSPREY_ROM_REG_READ_LENGTH = 12;
void OspreyBuildRomRegRead(uint32_t chipAddress, std::span<uint8_t, OSPREY_ROM_REG_READ_LENGTH> out);

NTSTATUS OspreyPreFirmwareDownloadInit(AdapterContext* adapter);
bool OspreyTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset);
void OspreyCheckRegisterAddress(uint32_t address);
// DMA scheduler from Osprey's settings (also Heron and Finch).
void ospreyHalDmaschedInit(AdapterContext* adapter);

inline constexpr uint32_t OSPREY_DIRECT_LIMIT = 0xF0000;
std::span<const ChipAddressMapRow> OspreyChipAddressMap();
