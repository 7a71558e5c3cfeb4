// Firmware requests of the newer generation that have no legacy form: the
// band-gap clock around radio off and on, the firmware-log read pointer, the
// address-resolution, neighbour-solicitation and group-key rekey offloads,
// and the wake-on-WLAN control, pattern and class-filter records. Each builds
// its unified payload itself and sends it on port 0 as a set that nobody
// waits for; the payload is freed whatever the send's result, which is
// returned.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t UNI_CMD_OFFLOAD = 0x06;
inline constexpr uint8_t UNI_CMD_SUSPEND = 0x05;
inline constexpr uint32_t UNI_WOW_MASK_MAX = 16;
inline constexpr uint32_t UNI_WOW_PATTERN_MAX = 128;

NTSTATUS nicUniCmdBandGapClockReq(AdapterContext* adapter, uint8_t on);
// region 1..4; any other region is refused with STATUS_UNSUCCESSFUL.
NTSTATUS nicUniCmdFwLogUpdateRead(AdapterContext* adapter, uint8_t region, uint32_t readPointer);

NTSTATUS nicUniCmdOffloadSend(AdapterContext* adapter, std::span<const uint8_t> payload);
NTSTATUS nicUniCmdSuspendSend(AdapterContext* adapter, std::span<const uint8_t> payload);

NTSTATUS nicUniCmdOffloadArp(AdapterContext* adapter, uint8_t bssIndex, uint8_t enable,
                             std::span<const uint8_t, 4> ipv4);
NTSTATUS nicUniCmdOffloadNs(AdapterContext* adapter, uint8_t bssIndex, uint8_t enable,
                            std::span<const uint8_t, 16> ipv6);
// Mode 2 carries the rekey material: the key blocks and replay counter reach
// the firmware and never a trace.
NTSTATUS nicUniCmdOffloadGtkRekey(AdapterContext* adapter, uint8_t bssIndex, uint8_t mode,
                                  uint32_t p1, uint32_t p2, uint32_t p3,
                                  std::span<const uint8_t, 16> firstKey,
                                  std::span<const uint8_t, 16> secondKey,
                                  std::span<const uint8_t, 8> replayCounter);

NTSTATUS nicUniCmdSuspendWowCtrl(PortContext* port, AdapterContext* adapter, uint8_t enable,
                                 uint8_t wakeFlags, uint16_t value);
// A removal passes add = 0 and empty mask and pattern. Masks longer than 16
// bytes and patterns longer than 128 are refused (STATUS_INVALID_PARAMETER).
NTSTATUS nicUniCmdSuspendWowPattern(PortContext* port, AdapterContext* adapter,
                                    uint8_t patternIndex, uint8_t add, uint8_t offset,
                                    std::span<const uint8_t> mask,
                                    std::span<const uint8_t> pattern);
// ipVersion 0 = IPv4 (4-byte address and mask), 1 = IPv6 (16 bytes each);
// shorter address or mask spans are refused (STATUS_INVALID_PARAMETER).
NTSTATUS nicUniCmdSuspendWowClsFilter(PortContext* port, AdapterContext* adapter, uint8_t enable,
                                      uint8_t ipVersion, std::span<const uint8_t> address,
                                      std::span<const uint8_t> mask, uint32_t firstPort,
                                      uint32_t secondPort);
