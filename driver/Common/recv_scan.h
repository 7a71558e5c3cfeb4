// Firmware events that close scan work: scan done, the channel grant and
// the network-list offload result. Every reader checks the event's length
// first; a short event changes nothing.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t FW_EVENT_SCAN_DONE = 0x0D;
inline constexpr uint8_t FW_EVENT_CH_PRIVILEGE = 0x10;
inline constexpr uint8_t FW_EVENT_NLO = 0x23;

// Payload bytes of the scan-done event that are read.
inline constexpr uint32_t SCAN_DONE_MIN_PAYLOAD = 1;
// The legacy scan-done record the unified event is rebuilt into.
inline constexpr uint32_t SCAN_DONE_RECORD_LEN = 340;

// The scan-done payload (from its first byte). legacy is 1 from the legacy
// event switch and 0 from the unified path; it only changes the trace.
void ProcessScanDoneEvent(AdapterContext* adapter, std::span<const uint8_t> payload,
                          uint8_t legacy);
// Legacy event handlers: the event from its header on.
void ProcessScanDoneEventRow(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessChPrivilegeEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessNLOEvent(AdapterContext* adapter, std::span<const uint8_t> event);

// The unified scan done, rebuilt into the legacy record. (The channel
// manager's grant is re-issued with the other unified events.)
void nicUniEventScanDone(AdapterContext* adapter, std::span<const uint8_t> event);
