// Connection control's part of the port and adapter records: the machine's
// states and message ids, the connect settings the OS's connect and roam
// tasks store, the link ciphers chosen per candidate, and the connect
// request's own marks and time-outs.
#pragma once
#include <atomic>
#include <cstdint>

// Connection control's states (machine 5).
inline constexpr uint32_t CntlStateIdle = 0;
inline constexpr uint32_t CntlStateWaitDisassoc = 1;
inline constexpr uint32_t CntlStateWaitJoin = 2;
inline constexpr uint32_t CntlStateWaitReassoc = 3;
inline constexpr uint32_t CntlStateWaitStart = 4;
inline constexpr uint32_t CntlStateWaitAuth = 5;
inline constexpr uint32_t CntlStateWaitAssoc = 6;
inline constexpr uint32_t CntlStateWaitAuth2 = 7;
inline constexpr uint32_t CntlStateWaitOidListScan = 8;
inline constexpr uint32_t CntlStateWaitLinkDown = 9;
inline constexpr uint32_t CntlStateWaitScanForConnect = 10;
inline constexpr uint32_t CntlStateWaitOidSplitScan = 11;

// Its requests.
inline constexpr uint32_t CntlMsgScanRequest = 0x0D01030B;
inline constexpr uint32_t CntlMsgScanRequest2 = 0x0D01011A;
inline constexpr uint32_t CntlMsgConnectRequest = 0x0E010181;
inline constexpr uint32_t CntlMsgConnectRequest2 = 0x0E060104;
// The results the machines of the single steps post to it: each body starts
// with a 16-bit 802.11 status, 0 for success.
inline constexpr uint32_t CntlMsgAssocResult = 34;
inline constexpr uint32_t CntlMsgAuthResult = 35;
inline constexpr uint32_t CntlMsgDeauthResult = 36;
inline constexpr uint32_t CntlMsgDisassocResult = 37;
inline constexpr uint32_t CntlMsgReassocResult = 38;
inline constexpr uint32_t CntlMsgJoinResult = 40;
inline constexpr uint32_t CntlMsgScanDone = 41;
inline constexpr uint32_t CntlMsgStartResult = 42;
// Posted by the association-retry delay's timer: the attempt goes on with
// the candidate it waited for, on the MLME thread.
inline constexpr uint32_t CntlMsgAssocDelayOver = 43;
// Posted by the scan time-out's timer: the OS's scan ends on the MLME
// thread, whatever state connection control is in.
inline constexpr uint32_t CntlMsgScanTimedOut = 44;

inline constexpr uint32_t CONNECT_ALLOWED_BSSID_SLOTS = 8;
inline constexpr uint32_t CONNECT_DISALLOWED_BSSID_SLOTS = 4;
inline constexpr uint32_t CONNECT_FT_SLOTS = 8;
inline constexpr uint32_t CONNECT_PMKID_SLOTS = 8;
inline constexpr uint32_t CONNECT_MAX_CANDIDATES = 8;
inline constexpr uint32_t HOTSPOT_IE_MAX = 255;

struct AssocRetryDelay {
    uint8_t Valid = 0;
    uint8_t Bssid[6] = {};
    uint8_t DelaySeconds = 0;
    uint64_t StartTime = 0;  // system time
};

// 36-byte SSID record as the OS hands it: length, then 32 bytes.
struct SsidRecord {
    uint32_t Length = 0;
    uint8_t Ssid[32] = {};
};
static_assert(sizeof(SsidRecord) == 36);

struct MlmeConnectPortRegion {
    // The link's ciphers, reset per candidate from the configured ones.
    uint32_t PairwiseCipher = 0;
    uint32_t GroupCipher = 0;
    uint32_t UnicastCipherCopy[2] = {};  // further copies the key code reads
    uint8_t CipherDiffers = 0;
    uint8_t RsnByte1 = 0;
    uint8_t RsnByte2 = 0;  // fast transition
    uint32_t SecurityWord = 0;
    uint8_t FtInUse = 0;
    uint8_t FtSecondFlag = 0;
    uint8_t SecurityLevel = 0;  // 8-bit level the security mode is derived from
    uint32_t SecurityMode = 0;
    uint8_t EncryptionStatus = 0;
    uint16_t SaeMark = 0;       // 1 SAE; 256 a PMKID of an allowed BSSID exists for SAE
    uint8_t Enterprise192 = 0;
    uint8_t PrivacyRequired = 0;
    uint16_t PrivacyExemptEtherType = 0;  // the first exemption's EtherType
    uint8_t IbssNoDfs = 0;                // independent BSSs avoid channels 52-64

    // Roaming and the connection's progress.
    std::atomic<uint8_t> RoamFlag{0};
    uint8_t RoamTargetBssid[6] = {};
    uint8_t RequestedBssid[6] = {};
    std::atomic<uint8_t> BeaconLossMark{0};
    uint8_t CurrentSsid[32] = {};
    uint8_t CurrentSsidLen = 0;
    AssocRetryDelay AssocDelay{};
    uint32_t WpsResult = 0;
    // The step a WPS session has reached; in step 3 (the registrar search)
    // the BSS search takes only the one registrar of the session's method.
    uint32_t WpsPhase = 0;
    uint8_t WpsDirectTake = 0;
    uint8_t WpsTargetBssid[6] = {};

    // What the connect and roam tasks store.
    SsidRecord DesiredSsidRecord{};
    uint8_t SsidChanged = 0;
    uint8_t HotspotIePresent = 0;
    uint8_t HotspotIeLength = 0;
    uint8_t HotspotIe[HOTSPOT_IE_MAX] = {};
    uint8_t* Hessids = nullptr;  // count x 6 bytes
    uint32_t HessidCount = 0;
    uint8_t AccessNetworkType = 0;
    uint8_t AllowedBssids[CONNECT_ALLOWED_BSSID_SLOTS][6] = {};
    uint32_t AllowedBssidCount = 0;
    uint8_t ConnectAnyBssid = 1;
    uint8_t DisallowedBssids[CONNECT_DISALLOWED_BSSID_SLOTS][6] = {};
    uint32_t DisallowedBssidCount = 0;
    uint8_t SettingsBytes[2] = {};
    uint8_t CertTestMark = 0;
    uint8_t PhyModeMark = 0;
    // The port's PHY mode before the connect task changed it for the
    // connection (kept while PhyModeSaved is 1), and the override word that
    // keeps a port reset from putting it back.
    uint8_t PhyModeSaved = 0;
    uint8_t SavedPhyMode = 0;
    uint32_t PhyModeOverride = 0;
    // 1 while the connection frame the adapter stored may still be resent.
    uint8_t PendingConnect = 0;
    uint8_t PortMark = 0;
    uint32_t PhyTypeFirst = 0;
    uint8_t WirelessMode = 0;  // the mode the PHY-mode step applies
    // Roaming state the connect task resets and the roam task sets.
    uint8_t RoamMark = 0;
    uint32_t RoamCounter = 0;
    uint8_t LastRoamAddr[6] = {};
    uint8_t SecondRoamAddr[6] = {};
    uint32_t FailedRoamCount = 0;
    uint8_t RoamFailed = 0;
    uint8_t RoamRequestKind = 0;
    uint32_t RoamNeededReason = 0;
    uint8_t DisconnectWaitByte = 0;
    uint8_t LinkFailureMark = 0;
    uint8_t RoamState[2] = {};
};

struct PmkidEntry {
    uint8_t Bssid[6] = {};
    uint8_t Pmkid[16] = {};
    uint8_t Reserved[6] = {};
};
static_assert(sizeof(PmkidEntry) == 28);

struct MlmeConnectRegion {
    PmkidEntry PmkidTable[CONNECT_PMKID_SLOTS] = {};
    uint32_t PmkidCount = 0;
    uint8_t PmkidValid[CONNECT_PMKID_SLOTS] = {};
    uint8_t RoamingControl = 0;
    uint8_t RoamToSame = 0;
    uint8_t ConnectionType = 0;
    uint8_t OweCertCounter = 0;
    // Hardware test mode: the register the periodic routine changed and
    // when (0: nothing to restore).
    uint64_t RegRestoreStamp = 0;
    uint32_t RegRestoreValue = 0;
    // The connect request path: the OS asked for a connection; the port
    // connecting; the time of the request and its five later milestones.
    std::atomic<uint8_t> ConnectRequested{0};
    uint32_t ConnectingPort = 0;
    int64_t ConnectTiming[6] = {};
    uint32_t WpsConfigWord = 0;
    uint32_t ConnectionPhase = 0;
    uint8_t PmfByte = 0;  // management-frame protection: bit 7 enabled, bit 6 in use
    uint8_t RoamRecord[128] = {};
    int64_t RoamEndTime = 0;
};
