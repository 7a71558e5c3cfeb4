// Wren chip model.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/adapter.h"

void WrenChipSetup(AdapterContext* adapter);
void WrenInitChipOps(ChipOps* ops);
NTSTATUS WrenReadChipId(AdapterContext* adapter);
NTSTATUS WrenPreFirmwareDownloadInit(AdapterContext* adapter);
bool WrenTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset);
void WrenCheckRegisterAddress(uint32_t address);

// Antenna register sets, written through the firmware; each answers 0.
NTSTATUS AntennaSelectConfigA(AdapterContext* adapter);
NTSTATUS AntennaSelectConfigB(AdapterContext* adapter);
NTSTATUS AntennaSelectConfigC(AdapterContext* adapter);

// Wren gives up waiting for its ROM much sooner than the other chips.
inline constexpr uint32_t WREN_ROM_READY_READS = 6;
inline constexpr uint32_t WREN_DIRECT_LIMIT = 0x100000;
std::span<const ChipAddressMapRow> WrenChipAddressMap();
void wrenHalDmaschedInit(AdapterContext* adapter);
void wrenHalDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn);
void wrenHalDmaschedSetMaxQuota(AdapterContext* adapter, uint32_t group, uint32_t quota);
void wrenHalDmaschedSetMinQuota(AdapterContext* adapter, uint32_t group, uint32_t quota);
void wrenHalDmaschedSetQueueMapping(AdapterContext* adapter, uint32_t queue, uint32_t group);

// Firmware register write carrying an antenna setting.
inline constexpr uint8_t FW_CMD_REGISTER_ACCESS = 0xC0;
inline constexpr size_t FW_REGISTER_WRITE_LENGTH = 8;
