// The beacon and probe-response parser: checks one received frame and takes
// it apart into a BeaconParseResult. Frames come from anyone in radio range;
// the parser reads only inside the frame it is given and never writes to it.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/he/he.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t MGMT_HEADER_LEN = 24;
inline constexpr uint32_t BEACON_FIXED_LEN = 36;  // header, timestamp, interval, capability
inline constexpr uint32_t VENDOR_ELEMENT_COPY_SIZE = 256;
inline constexpr uint32_t TX_POWER_ENVELOPE_SIZE = 18;

inline constexpr uint8_t SUBTYPE_PROBE_RSP = 5;
inline constexpr uint8_t SUBTYPE_BEACON = 8;

struct BeaconParseResult {
    uint8_t Subtype = 0;
    uint8_t TransmitterAddress[6] = {};
    uint8_t Bssid[6] = {};
    uint8_t Ssid[MAX_LEN_OF_SSID] = {};
    uint8_t SsidLen = 0;
    uint8_t BssType = 0;
    uint16_t BeaconPeriod = 0;
    uint8_t Channel = 0;
    uint32_t Band = 0;
    uint8_t ChannelSwitch[3] = {};
    uint8_t ExtChannelSwitch[4] = {};
    uint8_t WideBandwidthSwitch[3] = {};
    uint8_t* TxPowerEnvelope = nullptr;  // caller's buffer of TX_POWER_ENVELOPE_SIZE
    uint64_t Timestamp = 0;
    CfParmSet CfParams{};
    uint16_t AtimWindow = 0;
    uint16_t CapabilityInfo = 0;
    uint8_t ErpInfo = 0;
    uint8_t DtimCount = 0;
    uint8_t DtimPeriod = 0;
    uint8_t GroupTrafficBuffered = 0;
    uint8_t OwnTrafficBuffered = 0;
    uint8_t SupportedRates[MAX_RATE_BYTES] = {};
    uint8_t SupportedRatesLen = 0;
    uint8_t ExtRates[MAX_RATE_BYTES] = {};
    uint8_t ExtRatesLen = 0;
    EdcaParm Edca{};
    BssLoadInfo BssLoad{};
    uint32_t VendorTag = 0;
    uint8_t HtCapLen = 0;
    uint8_t HtCapVendorLen = 0;
    uint8_t HtCapabilities[26] = {};
    uint8_t VhtPresent = 0;
    uint8_t VhtCapabilities[12] = {};
    uint8_t VhtOperation[5] = {};
    uint8_t HtOperationLen = 0;
    uint8_t HtOperation[22] = {};
    uint8_t HePresent = 0;
    uint8_t HeOperation[6] = {};
    uint8_t* BssColorChange = nullptr;  // caller's 2 bytes
    uint8_t HeCapabilities[HE_PEER_CAP_LEN] = {};
    uint8_t MuEdcaChanged = 0;
    uint8_t SrChanged = 0;
    uint8_t* He6gOperation = nullptr;  // caller's 5 bytes
    uint8_t ExtCapabilities[16] = {};
    uint8_t SecondaryChannelOffset = 255;
    uint16_t CountryLetters = 0;
    uint16_t WpsBeaconLen = 0;
    uint8_t* WpsBeacon = nullptr;  // caller's BSS_FRAME_COPY_SIZE bytes
    uint16_t WpsProbeRspLen = 0;
    uint8_t* WpsProbeRsp = nullptr;  // caller's BSS_FRAME_COPY_SIZE bytes
    uint8_t VendorElementCopy[VENDOR_ELEMENT_COPY_SIZE] = {};
    uint8_t CountryMaxTxPower = 255;
    uint8_t PowerConstraint = 255;
    uint8_t OpModeNotifLen = 0;
    uint8_t OpModeNotif = 0;
    uint16_t ElementsLen = 0;
    uint8_t* Elements = nullptr;  // caller's BSS_FRAME_COPY_SIZE bytes
    uint8_t MobilityDomain[4] = {};
    uint8_t MboPresent = 0;
    uint8_t OweBssid[6] = {};
    uint8_t OweSsid[MAX_LEN_OF_SSID] = {};
    uint8_t OweSsidLen = 0;
};

// The receive data recorded with a frame.
struct BeaconRxInfo {
    uint32_t Band = 0;
    uint8_t Channel = 0;
};

bool MlmeSyncPeerBeaconAndProbeRspSanity(AdapterContext* adapter, PortContext* port,
                                         std::span<const uint8_t> frame, const BeaconRxInfo& rx,
                                         BeaconParseResult* result);
bool MlmeSyncPeerBeaconAndProbeRspSanity2(AdapterContext* adapter, std::span<const uint8_t> frame,
                                          uint8_t obssScanParams[14], uint8_t* operatingClass);

// Whether an adapter channel-list entry of the accepted bands has the
// channel: mode 1 2.4/5 GHz, mode 0 6 GHz, other modes any band.
bool ChannelInListLookup(AdapterContext* adapter, uint8_t channel, uint32_t mode);

// Marks the scan-table entries of the non-transmitted profiles of a
// multiple-BSSID element (from its element id): each entry found gets the
// MaxBSSID indicator and its BSSID index.
void scanParsingMBSSIDSubelement(AdapterContext* adapter, std::span<const uint8_t> element,
                                 BssTable* table, const uint8_t* bssid, uint8_t channel);
