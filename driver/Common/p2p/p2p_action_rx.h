// The received action frames the action-frame machine hands on: public
// action frames (extended channel switch, Wi-Fi Direct vendor frames, FILS
// discovery), radio measurement (beacon-report requests, neighbour report
// responses), WNM (BSS transition management requests, WNM notification
// responses) and spectrum management. Each decides whether the OS sees the
// frame and keeps what roaming needs; every field is read only after its
// bytes were found inside the frame. All run on the MLME thread.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t PUBLIC_ACTION_EXT_CHANNEL_SWITCH = 4;
inline constexpr uint8_t PUBLIC_ACTION_VENDOR = 9;
inline constexpr uint8_t PUBLIC_ACTION_FILS_DISCOVERY = 34;
inline constexpr uint8_t RM_ACTION_MEASUREMENT_REQUEST = 0;
inline constexpr uint8_t RM_ACTION_NEIGHBOR_REPORT_REQUEST = 4;
inline constexpr uint8_t RM_ACTION_NEIGHBOR_REPORT_RESPONSE = 5;
inline constexpr uint8_t WNM_ACTION_BTM_REQUEST = 7;
inline constexpr uint8_t WNM_ACTION_BTM_RESPONSE = 8;
inline constexpr uint8_t WNM_ACTION_NOTIFICATION_RESPONSE = 27;
inline constexpr uint8_t MEASUREMENT_TYPE_BEACON = 5;
// How long a BSS transition request's candidate counts as found.
inline constexpr uint32_t BTM_CANDIDATE_HOLD_MS = 1000;

// What a FILS discovery frame announces (traced only).
struct FilsDiscoveryInfo {
    uint16_t FrameControl = 0;
    uint8_t Timestamp[8] = {};
    uint16_t BeaconInterval = 0;
    uint8_t Ssid[32] = {};
    uint8_t SsidLength = 0;
    uint8_t LengthField = 0;
    uint16_t Capability = 0;
    uint8_t OperatingClass = 0;
    uint8_t PrimaryChannel = 0;
};

void PeerPublicAction(AdapterContext* adapter, MlmeQueueElement* element);
void PeerFILSDiscAction(AdapterContext* adapter, MlmeQueueElement* element);
// False for a frame too short to hold the fields; the record then stays as
// far as it was filled.
bool scanParseFILSDisInfor(std::span<const uint8_t> frame, FilsDiscoveryInfo* info);
// 1 when the frame was passed to the OS, else 0.
uint8_t PeerRMAction(AdapterContext* adapter, MlmeQueueElement* element);
uint8_t PeerWNMAction(AdapterContext* adapter, MlmeQueueElement* element);
void PeerWNMBTMRequestPreProc(AdapterContext* adapter, PortContext* port,
                              const MlmeQueueElement* element);
void PeerWNMNotificationResponseAction(AdapterContext* adapter, MlmeQueueElement* element);
void PeerSpectrumAction(AdapterContext* adapter, MlmeQueueElement* element);

// The operating mode the station's AP announces in its beacon (channel
// width 0-3, receive NSS 0-based, NSS type): followed unless the peer is
// unknown, the streams are beam-forming streams, the width is 160 or
// 80+80 MHz, or the AP asks for more streams than the chip sends. The
// operating stream counts and the peer's width and rates then follow it and
// the firmware's BSS information is sent again.
void PeerVHTOperatingModeNotificationAction(AdapterContext* adapter, uint8_t wlanIndex,
                                            uint8_t width, uint8_t rxNss, uint8_t nssType);
