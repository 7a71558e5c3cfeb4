// The access point's parsers of the management frames clients send:
// association and reassociation requests, authentication,
// deauthentication and disassociation, probe requests, and the beacons and
// probe responses of other BSSs. Each takes the whole frame (24-byte header
// first), checks every fixed field against the frame's length before it
// reads it, walks the elements with each length checked, and fills its
// record. A frame shorter than its fixed fields, longer than an MLME
// message, or with an element that runs past the frame's end is refused.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t AP_RATES_MAX = 12;
inline constexpr uint32_t AP_P2P_IE_MAX = 256;
inline constexpr uint32_t AP_WPS_IE_MAX = 256;
inline constexpr uint32_t AP_RSN_IE_MAX = 90;  // the longest security element body taken
inline constexpr uint32_t AP_HE_CAP_RECORD = 29;
inline constexpr uint32_t AP_VENDOR_CAP_ZERO_REASSOC = 0xF0000000;

struct ApAssocReqInfo {
    uint8_t Addr2[6] = {};
    uint16_t CapabilityInfo = 0;
    uint16_t ListenInterval = 0;
    uint8_t CurrentAp[6] = {};  // reassociation only
    uint8_t Ssid[32] = {};
    uint8_t SsidLength = 0;
    bool SsidSeen = false;
    uint8_t Rates[AP_RATES_MAX] = {};
    uint8_t RatesLength = 0;
    bool RatesSeen = false;
    uint8_t HtCapabilities[26] = {};
    uint8_t HtLength = 0;
    uint8_t VhtCapabilities[12] = {};
    uint8_t VhtLength = 0;
    uint8_t ExtCapabilities[16] = {};
    uint8_t ExtCapLength = 0;
    bool OperatingModeSeen = false;
    uint8_t OperatingMode = 0;
    bool HeSeen = false;
    uint8_t HeCapabilities[AP_HE_CAP_RECORD] = {};
    uint8_t P2pIe[AP_P2P_IE_MAX] = {};
    uint32_t P2pLength = 0;
    uint32_t VendorCapability = 0;
    bool Wmm = false;
    bool WpsSeen = false;
    uint8_t Wps[AP_WPS_IE_MAX] = {};
    uint32_t WpsLength = 0;
    uint8_t RsnId = 0;  // 48 RSN, 221 WPA; 0 none
    uint8_t Rsn[AP_RSN_IE_MAX] = {};
    uint8_t RsnLength = 0;
    // The request's RSN element cannot be taken: more than one, or one
    // whose version, suite counts or length do not hold together.
    bool RsnInvalid = false;
};

struct ApAuthInfo {
    uint8_t Addr2[6] = {};
    uint16_t Algorithm = 0;
    uint16_t Sequence = 0;
    uint16_t Status = 0;
    bool ChallengePresent = false;
    uint8_t Challenge[128] = {};
};

struct ApProbeReqInfo {
    uint8_t Addr2[6] = {};
    uint8_t Ssid[32] = {};
    uint8_t SsidLength = 0;
    uint8_t HtCapabilities[26] = {};
    uint8_t HtLength = 0;
    uint8_t VhtCapabilities[12] = {};
    uint8_t VhtLength = 0;
};

struct ApPeerBeaconInfo {
    uint8_t Addr2[6] = {};
    uint8_t Bssid[6] = {};
    uint64_t Timestamp = 0;
    uint16_t BeaconInterval = 0;
    uint16_t CapabilityInfo = 0;
    uint8_t BssType = 0;  // 1 infrastructure, 2 independent
    uint8_t Ssid[32] = {};
    uint8_t SsidLength = 0;
    bool SsidSeen = false;
    uint8_t Rates[AP_RATES_MAX] = {};
    uint8_t RatesLength = 0;
    bool RatesSeen = false;
    bool ExtRatesSeen = false;
    uint8_t Channel = 0;
    bool ErpSeen = false;
    uint8_t Erp = 0;
    uint8_t HtLength = 0;
    uint8_t VhtLength = 0;
};

bool ApSanityPeerAssocReqSanity(AdapterContext* adapter, PortContext* port,
                                std::span<const uint8_t> frame, ApAssocReqInfo* out);
bool ApSanityPeerReassocReqSanity(AdapterContext* adapter, PortContext* port,
                                  std::span<const uint8_t> frame, ApAssocReqInfo* out);
// Open system with sequence 1 or 2, shared key with 1 to 4; sequences 2
// and 3 of shared key carry the 128-byte challenge element, checked whole.
bool ApSanityPeerAuthSanity(AdapterContext* adapter, std::span<const uint8_t> frame,
                            ApAuthInfo* out);
// Deauthentication and disassociation: refused when sent to a group address.
bool ApSanityPeerDeauthSanity(AdapterContext* adapter, std::span<const uint8_t> frame,
                              uint8_t addr2[6], uint16_t* reason);
bool ApSanityPeerProbeReqSanity(AdapterContext* adapter, PortContext* port,
                                std::span<const uint8_t> frame, ApProbeReqInfo* out);
bool ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(AdapterContext* adapter, PortContext* port,
                                                 std::span<const uint8_t> frame,
                                                 ApPeerBeaconInfo* out);
