// Messages of the OS's Wi-Fi Direct properties.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

// OID_WDI_SET_P2P_LISTEN_STATE: 0 stop listening, 8 and 24 listen, 16
// listen afresh (the listen count starts again).
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_OFF = 0;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_DISCOVERABLE = 8;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_RESTART = 16;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_AUTONOMOUS = 24;
struct WdiP2pListenStateParameters {
    uint32_t ListenState;
};
inline constexpr TlvField kP2pListenStateFields[] = {
    {WDI_TLV_P2P_LISTEN_STATE, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgSetP2pListenState{
    "SET_P2P_LISTEN_STATE", sizeof(WdiP2pListenStateParameters), kP2pListenStateFields};

// OID_WDI_TASK_START_AP: the SSID, the BSS settings (beacon period in TU,
// DTIM period, hidden SSID), the security lists, the channel (a number, or
// one band to choose a channel in) and the OS's extra beacon elements.
#pragma pack(push, 1)
struct WdiStartApSettings {
    uint16_t BeaconPeriod;
    uint8_t DtimPeriod;
    uint8_t HideSsid;
};
#pragma pack(pop)
static_assert(sizeof(WdiStartApSettings) == 4);
struct WdiApBandChannel {
    uint32_t BandId;  // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
};
inline constexpr TlvField kApBandChannelFields[] = {
    {WDI_TLV_BAND_ID, TlvFieldKind::Value, false, offsetof(WdiApBandChannel, BandId), 4},
};
inline constexpr TlvMessage kWdiMsgApBandChannel{"AP_BAND_CHANNEL", sizeof(WdiApBandChannel),
                                                 kApBandChannelFields};

// Presence bits, in message order.
inline constexpr uint32_t WDI_START_AP_AUTH_PRESENT = 0x1;
inline constexpr uint32_t WDI_START_AP_UNICAST_PRESENT = 0x2;
inline constexpr uint32_t WDI_START_AP_MULTICAST_PRESENT = 0x4;
inline constexpr uint32_t WDI_START_AP_CHANNEL_PRESENT = 0x8;
inline constexpr uint32_t WDI_START_AP_BAND_PRESENT = 0x10;
inline constexpr uint32_t WDI_START_AP_EXTRA_IES_PRESENT = 0x20;
struct WdiStartApParameters {
    uint32_t Presence;
    TlvArray Ssid;  // bytes
    WdiStartApSettings Settings;
    TlvArray AuthAlgorithms;    // u32
    TlvArray UnicastCiphers;    // u32
    TlvArray MulticastCiphers;  // u32
    uint8_t Channel;
    uint8_t Reserved[3];
    TlvArray Bands;      // WdiApBandChannel records
    TlvArray ExtraIes;   // bytes
};
static_assert(sizeof(WdiStartApParameters) <= 152);
inline constexpr TlvField kStartApFields[] = {
    {WDI_TLV_SSID, TlvFieldKind::Array, false, offsetof(WdiStartApParameters, Ssid), 1},
    {WDI_TLV_START_AP_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiStartApParameters, Settings), sizeof(WdiStartApSettings)},
    {WDI_TLV_AUTH_ALGO_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, AuthAlgorithms), 4},
    {WDI_TLV_UNICAST_CIPHER_ALGO_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, UnicastCiphers), 4},
    {WDI_TLV_MULTICAST_CIPHER_ALGO_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, MulticastCiphers), 4},
    {WDI_TLV_P2P_CHANNEL_NUMBER, TlvFieldKind::Value, true,
     offsetof(WdiStartApParameters, Channel), 1},
    {WDI_TLV_AP_BAND_CHANNEL, TlvFieldKind::ContainerList, true,
     offsetof(WdiStartApParameters, Bands), sizeof(WdiApBandChannel), &kWdiMsgApBandChannel},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, ExtraIes), 1},
};
inline constexpr TlvMessage kWdiMsgTaskStartAp{"TASK_START_AP", sizeof(WdiStartApParameters),
                                               kStartApFields};

}  // namespace os::wdi
