// The action frames the driver sends on its own: the 20/40 BSS coexistence
// management frame with its intolerant-channel report (after a scan of a
// 2.4 GHz link that reports), the WNM notification request with the MBO
// non-preferred channel report, and the VHT operating-mode notification;
// the AP's overlapping-BSS scan parameters kept from its beacon; and the
// BSS-transition candidate's hold timer. Every frame starts with the
// action header, is built in an MLME work buffer and is handed to the
// management transmit, which frees it.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t COEX_INFO_INTOLERANT = 0x02;
inline constexpr uint8_t COEX_INFO_20MHZ_REQUEST = 0x04;
inline constexpr uint32_t COEX_FLAG_INTOLERANT = 0x02;
inline constexpr uint32_t COEX_FLAG_20MHZ_REQUEST = 0x04;
inline constexpr uint32_t COEX_FLAG_EXEMPTION_REQUEST = 0x08;
inline constexpr uint32_t COEX_FLAG_EXEMPTION_GRANT = 0x10;
inline constexpr uint32_t COEX_FLAG_FIXED_REPORT = 0x40;
inline constexpr uint8_t COEX_BYTE_REPORTS = 0x01;
// The longest intolerant-channel report: seven classes of 32 channels.
inline constexpr uint32_t COEX_REPORT_MAX = 7 * (3 + 32);

// Body of message 22: the peer and the operating-mode input byte (channel
// width in bits 0-1, receive NSS in bits 2-4, NSS type in bit 5).
struct OperatingModeRequest {
    uint8_t Peer[6];
    uint8_t Input;
};
// The operating-mode field for an input byte: width in bits 0-1, receive
// NSS in bits 4-6, NSS type in bit 7.
uint8_t OperatingModeField(uint8_t input);

void Send2040CoexistWithInfo(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                             uint8_t withReport);
void Send2040CoexistAction(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                           uint8_t withReport);
// Writes port 0's 20/40 BSS intolerant channel report elements; the bytes
// written (0 when nothing is to report or `out` is too small).
uint32_t Make2040IntolerantReport(AdapterContext* adapter, std::span<uint8_t> out);
void MlmeMboWNMNotificationRequestAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeVhtOperatingModeNotificationAction(AdapterContext* adapter, MlmeQueueElement* element);
// The 14 bytes of the AP's overlapping BSS scan parameters element body.
void UpdateBssScanParm(AdapterContext* adapter, const uint8_t* params);
// A scan of a reporting 20/40 link ended: the report goes to the AP.
void Mlme2040ReportAfterScan(AdapterContext* adapter, PortContext* port);
void BTMActionFrameTimeoutCallback(void* context, PortContext* port, PlatformTimer* timer,
                                   void* argument);
