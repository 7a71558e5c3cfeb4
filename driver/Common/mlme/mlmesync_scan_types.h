// Scanning area of the adapter and port records: the scan-request record
// the synchronisation machine sends, the scan's adapter state (port, token,
// reboot scan, scan-done mark), the firmware channel grant, the offload
// state, and the MLME's derived channel lists.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint32_t SCAN_SSID_SLOTS = 4;
inline constexpr uint32_t SCAN_BSSID_SLOTS = 4;
inline constexpr uint32_t SCAN_SSID_MAX = 32;
inline constexpr uint32_t SCAN_CHANNEL_MAX = 118;
inline constexpr uint32_t SCAN_EXTRA_IE_MAX = 600;
inline constexpr uint8_t SCAN_BSSID_NO_SSID_INDEX = 4;

// Scan types.
inline constexpr uint8_t SCAN_TYPE_PASSIVE = 0;
inline constexpr uint8_t SCAN_TYPE_ACTIVE = 1;
// SSID types.
inline constexpr uint8_t SCAN_SSID_WILDCARD = 1;
inline constexpr uint8_t SCAN_SSID_P2P_WILDCARD = 2;
inline constexpr uint8_t SCAN_SSID_LISTED = 4;
inline constexpr uint8_t SCAN_SSID_ROAMING = 8;
// Channel kinds.
inline constexpr uint32_t SCAN_CHANNEL_ALL = 0;
inline constexpr uint32_t SCAN_CHANNEL_2G4 = 1;
inline constexpr uint32_t SCAN_CHANNEL_5G = 2;
inline constexpr uint32_t SCAN_CHANNEL_SPLIT_P2P = 3;
inline constexpr uint32_t SCAN_CHANNEL_LISTED = 4;
inline constexpr uint32_t SCAN_CHANNEL_NEIGHBOUR = 8;

struct ScanChannel {
    uint32_t Band = 0;  // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
    uint8_t Channel = 0;
};

// The scan in progress, as connection control fills it and the scan start
// sends it.
struct ScanReqParams {
    uint8_t ScanType = SCAN_TYPE_ACTIVE;
    uint32_t ScanReason = 0;  // 1, 2 connected; 3, 4, 6 roaming
    uint8_t BssIndex = 0;
    uint8_t SsidType = SCAN_SSID_WILDCARD;
    uint8_t SsidCount = 0;
    uint8_t SsidLength[SCAN_SSID_SLOTS] = {};
    uint8_t Ssid[SCAN_SSID_SLOTS][SCAN_SSID_MAX] = {};
    uint8_t ShortSsidCount = 0;
    uint8_t BssidCount = 0;
    uint8_t Bssid[SCAN_BSSID_SLOTS][6] = {};
    uint8_t BssidChannel[SCAN_BSSID_SLOTS] = {};    // 0: none
    uint8_t BssidSsidIndex[SCAN_BSSID_SLOTS] = {};  // SCAN_BSSID_NO_SSID_INDEX: none
    uint8_t ShortSsid[SCAN_SSID_SLOTS][4] = {};
    uint8_t V2Extra[4] = {};  // passed to the second command format
    uint16_t DfsDwellTime = 0;      // ms
    uint16_t ChannelDwellTime = 0;  // ms
    uint16_t MinDwellTime = 0;      // ms
    uint8_t Unread = 0;
    uint8_t UseV2 = 1;  // 1: the second command format
    uint8_t StaScanMark = 0;  // 5 for station scans
    uint8_t V2Byte = 0;       // passed to the second command format
    uint32_t ChannelKind = SCAN_CHANNEL_ALL;
    uint8_t ChannelCount = 0;
    ScanChannel Channels[SCAN_CHANNEL_MAX] = {};
    uint8_t SplitStart = 0;
    uint8_t SplitCount = 0;  // 0: every listed channel
    uint8_t SplitStep = 0;
    uint8_t ScansSent = 0;
    uint8_t ListenPhaseCount = 0;
    uint8_t ScanToken = 0;  // 0 to 99; the scan-done event carries it
    uint16_t ExtraIeLength = 0;
    uint8_t ExtraIe[SCAN_EXTRA_IE_MAX] = {};
};

// Reboot-scan phases.
inline constexpr uint8_t REBOOT_SCAN_NONE = 0;
inline constexpr uint8_t REBOOT_SCAN_ARMED = 1;
inline constexpr uint8_t REBOOT_SCAN_ONE_CHANNEL_SENT = 2;
inline constexpr uint8_t REBOOT_SCAN_ONE_CHANNEL_DONE = 3;
inline constexpr uint8_t REBOOT_SCAN_FINISHED = 4;

// The body of the saved scan-request message the reboot scan posts again.
inline constexpr uint32_t SCAN_SAVED_MSG_LENGTH = 156;

// Network-list offload: what the OS's offload request gives, parsed.
inline constexpr uint32_t NLO_MAX_NETWORKS = 16;
inline constexpr uint32_t NLO_MAX_AUTH_PAIRS = 4;
inline constexpr uint32_t NLO_MAX_HIDDEN = 10;
inline constexpr uint32_t NLO_MAX_NETWORK_ENTRIES = 16;
inline constexpr uint32_t NLO_MAX_CHANNELS = 74;
struct NloAuthPair {
    uint8_t First = 0;    // ORed into the entry's flags byte
    uint16_t Second = 0;  // the entry's u16
};
struct NloNetwork {
    uint8_t SsidLength = 0;
    uint8_t Ssid[SCAN_SSID_MAX] = {};
    uint8_t Hidden = 0;
    uint32_t PairCount = 0;
    NloAuthPair Pairs[NLO_MAX_AUTH_PAIRS] = {};
};
struct NloChannel {
    uint32_t WdiBand = 0;
    uint8_t Channel = 0;
};
struct NloOffloadRequest {
    uint32_t NetworkCount = 0;
    NloNetwork Networks[NLO_MAX_NETWORKS] = {};
    uint32_t ChannelCount = 0;
    NloChannel Channels[SCAN_CHANNEL_MAX] = {};
    uint32_t Values[6] = {};  // the offload parameters' 32-bit values, in order
};
// The network-list-offload record: the OS's list as last set, whether the
// firmware runs the offload, and the start word (bit 0: start it as soon as
// the OS sets its list rather than at the next sleep).
inline constexpr uint32_t NLO_START_WORD_INIT = 18;
inline constexpr uint32_t NLO_START_AT_ONCE = 0x1;
struct NloState {
    uint8_t Sequence = 0;
    uint8_t Active = 0;
    uint32_t StartWord = 0;
    NloOffloadRequest Request{};
};

// The MLME's derived channel tables.
inline constexpr uint32_t ALL_CHANNEL_TABLE_SIZE = 118;
inline constexpr uint32_t AB_CLEAN_LIST_SIZE = 45;
struct AllChannelRow {
    uint8_t Channel = 0;
    uint8_t Band = 0;
    uint8_t Mark = 0;
    uint8_t ApCount = 0;
};
struct AbCleanRow {
    uint8_t Channel = 0;
    uint8_t ApCount = 0;
};
inline constexpr uint32_t GO_PREFERRED_LIST_SIZE = 16;
struct GoPreferredRow {
    uint8_t Channel = 0;
    uint8_t Companion = 0;
    uint32_t ApCount = 0;
};
struct GoPreferredList {
    uint8_t Count = 0;
    GoPreferredRow Rows[GO_PREFERRED_LIST_SIZE] = {};
};

// The non-preferred channel report of the MBO settings.
inline constexpr uint32_t NON_PREF_CHANNEL_MAX = 64;
struct NonPrefChannel {
    uint8_t Channel = 0;
    uint8_t Preference = 0;
    uint8_t OperatingClass = 0;
    uint8_t ReasonCode = 0;
};

inline constexpr uint32_t PROBE_REQ_COPY_SIZE = 1024;

struct ScanPortElements {
    uint8_t* Data = nullptr;
    uint32_t Length = 0;
};

// The neighbour-AP list: records of short 6 GHz scans built from the
// reduced neighbour reports heard on 2.4 and 5 GHz (mlmesync_neighbor).
struct NeighborAPInfo;
struct NeighborAPInfoList {
    NeighborAPInfo* First = nullptr;
    NeighborAPInfo* Last = nullptr;
    uint8_t Listen6GMode = 0;
    uint32_t Count = 0;
    // Set once the reports of a scan were read; every reset clears it.
    uint8_t ReportsCollected = 0;
    uint8_t LockReady = 0;
    NDIS_SPIN_LOCK Lock{};
};

struct ScanRegion {
    ScanReqParams ScanReq{};
    uint32_t ScanPortNumber = 0;
    uint64_t ScanStartTime = 0;
    // Set by the scan-done event; cleared by the WDI scan task and the
    // time-out.
    std::atomic<uint8_t> ScanDoneReceived{0};
    // The token of the last scan-done, stored before the mark above: a
    // waiter for one scan's end tells it from a late end of another.
    std::atomic<uint32_t> LastScanDoneToken{0};
    // The scan's lock. The scan that runs now ends once: its firmware
    // scan-done, the OS's abort, a reset and the time-out may all try at the
    // same time, and the first to claim the end under this lock wins.
    NDIS_SPIN_LOCK ScanLock{};
    // 1 once the running scan's end was claimed; a scan start and an
    // accepted OS scan clear it.
    uint8_t ScanEndClaimed = 0;
    uint8_t RebootScanPhase = REBOOT_SCAN_NONE;
    uint8_t RebootScanRetryCount = 0;
    // 1 at radio-on and initialisation; 2 once a scan list completed.
    uint8_t FirstScan = 1;
    // Where the scan start's own elements begin and end in the record's
    // extra elements while the scan runs (an end of 0xFFFF: none appended).
    uint16_t ScanOwnIeStart = 0;
    uint16_t ScanOwnIeEnd = 0xFFFF;
    // The scan-request message the reboot scan posts again.
    uint8_t SavedScanReqMsg[SCAN_SAVED_MSG_LENGTH] = {};
    // Time of the OS's scan request (100 ns), read by the split-scan budget.
    uint64_t OsScanRequestTime = 0;
    // Connection control's scan marks.
    uint8_t BssListFlushed = 0;
    uint8_t RepositUpdatePending = 0;
    uint8_t RoamScanPending = 0;
    uint8_t ScanForDesiredSsid = 0;
    uint8_t ChannelRequestOnConnect = 0;
    uint8_t DomainAfterScan = 0;
    // Per port: the copy of the OS's probe-request elements kept for the
    // probe-request builder.
    ScanPortElements ScanElements[MAX_PORT_NUM] = {};
    // Random source address of scans.
    uint8_t RandomAddressFlag = 0;
    uint8_t RandomAddress[6] = {};
    uint8_t LastDomainPlainList = 0;
    uint8_t DomainV2Requested = 0;

    // Firmware channel grant.
    uint8_t ChPrivilegeToken = 0;  // the request-token counter
    std::atomic<uint8_t> ChPrivilegeHeld{0};
    uint8_t ChPrivilegeBssIndex = 0;
    uint8_t ChPrivilegeChannel = 0;
    uint8_t ChPrivilegeBand = 0;
    std::atomic<uint8_t> CurrentChannel{0};
    uint8_t Pending6gValid = 0;
    uint8_t Pending6gWidth = 0;
    uint8_t Pending6gSeg0 = 0;
    uint8_t Pending6gSeg1 = 0;

    NloState Nlo{};

    // MLME channel tables.
    uint32_t AllChannelCount = ALL_CHANNEL_TABLE_SIZE;
    AllChannelRow AllChannels[ALL_CHANNEL_TABLE_SIZE] = {};
    uint32_t AbCleanCount = AB_CLEAN_LIST_SIZE;
    AbCleanRow AbClean[AB_CLEAN_LIST_SIZE] = {{36}, {40}, {44}, {48}, {149}, {153}, {157}, {161}};
    uint8_t AbCleanChannel = 0;
    uint32_t GoPreferredEnable = 0;
    GoPreferredList GoPreferred5g{};
    GoPreferredList GoPreferred2g{};
    uint8_t GoPreferredChannel = 0;
    uint8_t GoPreferredCompanion = 0;

    uint8_t NonPrefChannelCount = 0;
    NonPrefChannel NonPrefChannels[NON_PREF_CHANNEL_MAX] = {};

    // The last probe request built, kept for the join.
    uint8_t* ProbeReqCopy = nullptr;
    uint32_t ProbeReqCopyLength = 0;

    NeighborAPInfoList NeighborAPList{};
};

// Per port.
struct ScanPortRegion {
    // The scan's extra elements kept for the probe-request builder (06ZQ).
    uint8_t* ScanExtraIe = nullptr;
    uint32_t ScanExtraIeLength = 0;
    uint32_t SavedMccQuotaUs = 0;
    uint32_t CurrentMccQuotaUs = 0;
    uint64_t LastScanEndTime = 0;
    // Split scans and Wi-Fi Direct discovery.
    uint32_t SplitScanPhase = 0;
    // Written on the MLME thread, read by the control thread's listen start.
    std::atomic<uint32_t> P2pDiscoveryState{0};
    uint16_t P2pDiscoveryTimeMs = 0;
    uint32_t ConnectionState = 0;  // 2 connecting
    uint8_t GroupOperatingChannel = 0;
    uint8_t GroupStarted = 0;
    // Probe requests.
    uint8_t DesiredSsidLength = 0;
    uint8_t DesiredSsid[SCAN_SSID_MAX] = {};
    uint8_t InterworkingEnable = 0;
    uint8_t AccessNetworkOptions = 0;
    uint32_t ExtFlagWord = 0;  // bit 27: 20/40 coexistence management
};
