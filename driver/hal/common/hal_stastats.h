// Station statistics events of the chip layer (event 0x21): the two
// generations' parsers (`ChipOps` slot 39), the MIB-information event
// (slot 40, traced only), and the PCIe link-speed query and retrain test of
// Heron and Wren.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t STA_STATS_VARNA2X_PAYLOAD = 300;
inline constexpr uint32_t STA_STATS_VARNA3X_PAYLOAD = 364;

// Both take the event from its legacy header on (payload at byte 12). A
// length that is not the generation's, an index no peer has, a peer without
// a port: traced, nothing stored.
void AsicVarna2xProcessStaStatistics(AdapterContext* adapter, std::span<const uint8_t> event);
void AsicVarna3xProcessStaStatistics(AdapterContext* adapter, std::span<const uint8_t> event);
void AsicVarna2xProcessGetMIBInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event);

// 1 when the PCIe link runs above its lowest speed, 0 when at it.
uint32_t AsicVarna2xLinkSpeedQuery(AdapterContext* adapter);
// Asks for the higher (up = 1) or the lowest speed; 1 when the speed class
// changed after 10 ms.
uint32_t AsicVarna2xPCIeLinkChangeSpeed(AdapterContext* adapter, uint32_t up);
// Down and up again (or up and down): success only when both changed.
NTSTATUS AsicVarna2xPCIeLinkRetrain(AdapterContext* adapter);

// RCPI to dBm: min(rcpi, 220) / 2 - 110.
int32_t StaStatsRcpiToDbm(uint8_t rcpi);
