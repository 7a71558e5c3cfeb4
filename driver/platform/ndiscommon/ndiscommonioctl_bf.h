// Beam-forming, channel-state-information, MBO and system-error-recovery
// requests of the private control device, and the firmware's beam-forming
// answers they read back.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t BF_REPORT_LENGTH = 136;
inline constexpr uint32_t BF_PROFILE_TAG_LENGTH = 56;
inline constexpr uint32_t BF_PROFILE_COMMAND_LENGTH = 68;
inline constexpr uint32_t CSI_CONTROL_LENGTH = 5;
inline constexpr uint32_t MBO_REQUEST_LENGTH = 7;
inline constexpr uint8_t BF_EVENT_PROFILE_TAG = 16;
inline constexpr uint8_t BF_EVENT_REPORT = 17;
// The answer's head before the kept record: the sub-type byte and three
// reserved bytes.
inline constexpr uint32_t BF_EVENT_HEAD = 4;

// Extended event 0x35 (whole, from its legacy header): payload byte 0 names
// the kind, the record follows the 4-byte head. A record shorter than its
// kind's is dropped and the kept one stays.
void ProcessBfEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessBfInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessBfTagReadEvent(AdapterContext* adapter, std::span<const uint8_t> event);

// The MBO test settings: 1 clear, 2 add an entry, 3 set port 0's MBO BSSID,
// 4 send the WNM notification request to the connected access point.
void QvoOidSetMBOParameter(AdapterContext* adapter, std::span<const uint8_t, MBO_REQUEST_LENGTH> record);
