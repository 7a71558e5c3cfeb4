// Network-list offload: the list of networks the OS wants the adapter to
// look for on its own while the host sleeps, and the indication of a
// network found so.
//
// OID_WDI_SET_NETWORK_LIST_OFFLOAD: presence bit 0x1 carries an offload
// list (a container); without it the offload is switched off. The list
// holds six 32-bit values (scan timing), the networks (a container list:
// SSID, a hidden byte, the (authentication, cipher) pairs the OS accepts)
// and, optionally, the channels to look on (band-channel containers as the
// scan task has them; none: every channel).
//
// NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY: the BSSID, the frame body of
// the probe response (presence bit 0x1) or beacon (0x2) that was heard,
// its signal and channel, and the adapter's device context (0x4).
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

enum WdiNloTlvId : uint16_t {
    WDI_TLV_NLO_LIST = 0x0280,
    WDI_TLV_NLO_PARAMETERS = 0x0281,
    WDI_TLV_NLO_NETWORK = 0x0282,
    WDI_TLV_NLO_SSID = 0x0283,
    WDI_TLV_NLO_HIDDEN = 0x0284,
    WDI_TLV_NLO_ALGORITHM_PAIRS = 0x0285,
};

#pragma pack(push, 1)
// The offload's six values, in the OS's order.
struct WdiNloValues {
    uint32_t Flags;
    uint32_t DelayStartSeconds;
    uint32_t FastScanPeriodSeconds;
    uint32_t FastScanIterations;
    uint32_t SlowScanPeriodSeconds;
    uint32_t MaxScanSeconds;
};
static_assert(sizeof(WdiNloValues) == 24);
// An (authentication, cipher) pair in the OS's 802.11 values.
struct WdiNloAlgorithmPair {
    uint32_t AuthAlgorithm;
    uint32_t CipherAlgorithm;
};
static_assert(sizeof(WdiNloAlgorithmPair) == 8);
#pragma pack(pop)

struct WdiNloNetwork {
    TlvArray Ssid;  // bytes (the OS's length: the driver checks it)
    uint8_t Hidden;
    uint8_t Reserved[3];
    TlvArray Pairs;  // WdiNloAlgorithmPair
};
inline constexpr TlvField kNloNetworkFields[] = {
    {WDI_TLV_NLO_SSID, TlvFieldKind::Array, false, offsetof(WdiNloNetwork, Ssid), 1},
    {WDI_TLV_NLO_HIDDEN, TlvFieldKind::Value, false, offsetof(WdiNloNetwork, Hidden), 1},
    {WDI_TLV_NLO_ALGORITHM_PAIRS, TlvFieldKind::Array, false, offsetof(WdiNloNetwork, Pairs),
     sizeof(WdiNloAlgorithmPair)},
};
inline constexpr TlvMessage kWdiMsgNloNetwork{"NLO_NETWORK", sizeof(WdiNloNetwork),
                                              kNloNetworkFields};

inline constexpr uint32_t WDI_NLO_CHANNELS_PRESENT = 0x1;
struct WdiNloList {
    uint32_t Presence;
    WdiNloValues Values;
    TlvArray Networks;  // WdiNloNetwork records
    TlvArray Channels;  // WdiBandChannel records
};
inline constexpr TlvField kNloListFields[] = {
    {WDI_TLV_NLO_PARAMETERS, TlvFieldKind::Value, false, offsetof(WdiNloList, Values),
     sizeof(WdiNloValues)},
    {WDI_TLV_NLO_NETWORK, TlvFieldKind::ContainerList, false, offsetof(WdiNloList, Networks),
     sizeof(WdiNloNetwork), &kWdiMsgNloNetwork},
    {WDI_TLV_BAND_CHANNEL, TlvFieldKind::ContainerList, true, offsetof(WdiNloList, Channels),
     sizeof(WdiBandChannel), &kWdiMsgBandChannel},
};
inline constexpr TlvMessage kWdiMsgNloList{"NLO_LIST", sizeof(WdiNloList), kNloListFields};

inline constexpr uint32_t WDI_NLO_LIST_PRESENT = 0x1;
struct WdiSetNetworkListOffloadParameters {
    uint32_t Presence;
    WdiNloList List;
};
inline constexpr TlvField kSetNetworkListOffloadFields[] = {
    {WDI_TLV_NLO_LIST, TlvFieldKind::Container, true,
     offsetof(WdiSetNetworkListOffloadParameters, List), sizeof(WdiNloList), &kWdiMsgNloList},
};
inline constexpr TlvMessage kWdiMsgSetNetworkListOffload{
    "SET_NETWORK_LIST_OFFLOAD", sizeof(WdiSetNetworkListOffloadParameters),
    kSetNetworkListOffloadFields};

// ---------------------------------------------------------------- discovery

inline constexpr uint32_t WDI_NLO_DISCOVERY_PROBE_PRESENT = 0x1;
inline constexpr uint32_t WDI_NLO_DISCOVERY_BEACON_PRESENT = 0x2;
inline constexpr uint32_t WDI_NLO_DISCOVERY_CONTEXT_PRESENT = 0x4;
struct WdiNloDiscovery {
    uint32_t Presence;
    uint8_t Bssid[6];
    uint8_t Reserved[2];
    TlvArray ProbeResponse;  // bytes: the frame body after the 802.11 header
    TlvArray Beacon;         // bytes
    WdiBssEntrySignalInfo Signal;
    WdiBssEntryChannelInfo Channel;
    uint32_t DeviceContext;
};
inline constexpr TlvField kNloDiscoveryFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiNloDiscovery, Bssid), 6},
    {WDI_TLV_PROBE_RESPONSE_FRAME, TlvFieldKind::Array, true,
     offsetof(WdiNloDiscovery, ProbeResponse), 1},
    {WDI_TLV_BEACON_FRAME, TlvFieldKind::Array, true, offsetof(WdiNloDiscovery, Beacon), 1},
    {WDI_TLV_BSS_ENTRY_DEVICE_CONTEXT, TlvFieldKind::Value, true,
     offsetof(WdiNloDiscovery, DeviceContext), 4},
    {WDI_TLV_BSS_ENTRY_SIGNAL_INFO, TlvFieldKind::Value, false, offsetof(WdiNloDiscovery, Signal),
     sizeof(WdiBssEntrySignalInfo)},
    {WDI_TLV_BSS_ENTRY_CHANNEL_INFO, TlvFieldKind::Value, false,
     offsetof(WdiNloDiscovery, Channel), sizeof(WdiBssEntryChannelInfo)},
};
inline constexpr TlvMessage kWdiMsgNloDiscovery{"NLO_DISCOVERY", sizeof(WdiNloDiscovery),
                                                kNloDiscoveryFields};

}  // namespace os::wdi
