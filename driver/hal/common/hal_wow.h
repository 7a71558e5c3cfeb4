// Wake on WLAN on the chip side: the hooks of the device power transitions
// and, for the newer generation, the unified wake-on-WLAN records (the
// wake triggers and their switch, bitmap patterns, TCP-connection filters,
// the ARP, neighbour-solicitation and group-key rekey offloads) and the wake
// reason a received frame's descriptor carries after a resume.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Trigger bits of the newer generation's wake-on-WLAN control record.
inline constexpr uint8_t WOW_TRIGGER_MAGIC = 0x01;
inline constexpr uint8_t WOW_TRIGGER_EXTRA = 0x04;
inline constexpr uint8_t WOW_TRIGGER_ALWAYS = 0x18;
inline constexpr uint8_t WOW_TRIGGER_NLO = 0x20;
inline constexpr uint8_t WOW_TRIGGER_BITMAP = 0x40;

// Wake-on-WLAN is armed and the connected station port is associated, or
// network-list offload is on.
bool HalWowWantedForSuspend(AdapterContext* adapter);

NTSTATUS WowEnableVarna3x(AdapterContext* adapter, uint8_t enable);
// Only sets or clears the magic-packet trigger; 0.
NTSTATUS WowMagicPktConfigVarna3x(AdapterContext* adapter, uint8_t enable);
NTSTATUS WowBitmapConfigVarna3x(AdapterContext* adapter, uint32_t patternIndex);
NTSTATUS WowRemoveBitmapVarna3x(AdapterContext* adapter, uint32_t patternIndex);
// ipVersion 0 IPv4, 1 IPv6; disabling sends nothing.
NTSTATUS WowIpConfigVarna3x(AdapterContext* adapter, uint8_t enable, uint8_t ipVersion,
                            const uint8_t* first, const uint8_t* second, uint16_t firstPort,
                            uint16_t secondPort);
NTSTATUS WowARPOffloadConfigVarna3x(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                                    const uint8_t ipv4[4]);
NTSTATUS WowNSOffloadConfigVarna3x(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                                   const void* unused, const uint8_t ipv6[16]);
// 0xC0010014 for a key longer than 16 bytes, 0xC0010015 when the port has
// no peer entry; nothing is sent then.
NTSTATUS WowSecuritySettingVarna3x(AdapterContext* adapter, uint8_t install, PortContext* port,
                                   std::span<const uint8_t> kck, std::span<const uint8_t> kek,
                                   const uint8_t replayCounter[8]);
// Descriptor words 6 and 7 of the first frames after a resume: true when a
// wake reason was recorded.
bool Varna3xWoWLANWakePacketCheck(AdapterContext* adapter, uint32_t word6, uint32_t word7);
