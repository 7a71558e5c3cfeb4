// Handlers of unified events: most rebuild the legacy event of the same news
// and run its legacy handler; a few act themselves (scan done, channel
// information, command result, e-fuse and Bluetooth state). Each walks the
// event's elements with nicUniEventForEachTlv; tags a handler does not know
// are counted and traced and never fail the event.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t UNI_SCAN_DONE_RECORD = 340;
inline constexpr uint32_t UNI_SCAN_DONE_CHANNELS = 64;
inline constexpr uint32_t UNI_CHANNEL_INFO_ANSWER = 160;

void nicUniCmdEventChMngrHandleChEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniCmdEventQuerySRInfo(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniCmdEventStatistics(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniCmdEventQueryChipCfg(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventStatusToHost(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventBaOffload(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventBeaconTimeout(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventBssIsAbsence(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventSap(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventAddKeyDone(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventFwLog2Host(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventCountdown(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventWow(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventCsiData(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniCmdEventResultToHif(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventBtCtrl(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventPhyIcsRawData(AdapterContext* adapter, std::span<const uint8_t> event);
// Firmware core-dump text, one piece per element: the first piece opens the
// dump (PCIe error interrupt off, file opened), ";coredump end" ends it, and
// the file is closed once pieces stop for CORE_DUMP_QUIET_MS.
void nicUniEventCoreDump(AdapterContext* adapter, std::span<const uint8_t> event);
// These only trace what they carry.
void nicUniEventStaRec(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventBssER(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniCmdEventBF(AdapterContext* adapter, std::span<const uint8_t> event);
