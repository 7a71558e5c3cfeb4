// What the station knows of the BSSs it hears and of its own PHY: the BSS
// entry and table, the WMM parameter record, the capabilities of the AP being
// joined, the firmware BSS slots, and the port's PHY, HT, VHT and HE state.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t BSS_TABLE_SIZE = 256;
inline constexpr uint32_t BSS_FRAME_COPY_SIZE = 1024;
inline constexpr uint32_t MAX_LEN_OF_SSID = 32;
inline constexpr uint32_t MAX_RATE_BYTES = 12;
inline constexpr uint32_t BSS_SLOT_COUNT = 5;
inline constexpr uint32_t BSS_SLOT_P2P_DEVICE = 4;

// Bands of BSS entries and received frames.
inline constexpr uint32_t BAND_24G = 1;
inline constexpr uint32_t BAND_5G = 2;
inline constexpr uint32_t BAND_6G = 3;

// The OS's authentication-algorithm and cipher codes kept in entries.
inline constexpr uint32_t AUTH_OPEN = 1;
inline constexpr uint32_t AUTH_SHARED_KEY = 2;
inline constexpr uint32_t AUTH_WPA = 3;
inline constexpr uint32_t AUTH_WPA_PSK = 4;
inline constexpr uint32_t AUTH_WPA_NONE = 5;
inline constexpr uint32_t AUTH_RSNA = 6;
inline constexpr uint32_t AUTH_RSNA_PSK = 7;
inline constexpr uint32_t AUTH_WPA3_192 = 8;
inline constexpr uint32_t AUTH_WPA3_SAE = 9;
inline constexpr uint32_t AUTH_OWE = 10;
inline constexpr uint32_t CIPHER_NONE = 0;
inline constexpr uint32_t CIPHER_WEP40 = 1;
inline constexpr uint32_t CIPHER_TKIP = 2;
inline constexpr uint32_t CIPHER_CCMP = 4;
inline constexpr uint32_t CIPHER_WEP104 = 5;
inline constexpr uint32_t CIPHER_GCMP256 = 9;
inline constexpr uint32_t CIPHER_WEP = 0x101;

// WMM parameters, indexed by the ACI of each access category (best effort,
// background, video, voice).
struct EdcaParm {
    uint32_t Valid = 0;  // only the low byte is tested
    uint8_t UApsd = 0;
    uint8_t ParamSetCount = 0;
    uint8_t Aifsn[4] = {};
    uint8_t Cwmin[4] = {};
    uint8_t Cwmax[4] = {};
    uint16_t Txop[4] = {};  // units of 32 us
    uint8_t Acm[4] = {};
};

struct BssLoadInfo {
    uint8_t Present = 0;
    uint16_t StationCount = 0;
    uint8_t ChannelUtilization = 0;
};

struct CfParmSet {
    uint8_t Present = 0;
    uint8_t CfpCount = 0;
    uint8_t CfpPeriod = 0;
    uint16_t CfpMaxDuration = 0;
    uint16_t CfpDurRemaining = 0;
};

struct BssEntry {
    uint8_t Bssid[6];
    uint32_t Band;
    uint8_t BandwidthCode;
    uint8_t StreamCount;
    uint8_t Channel;
    uint8_t CentreChannel;
    uint8_t BssType;
    uint16_t AtimWindow;
    uint16_t BeaconPeriod;
    uint64_t Timestamp;
    uint64_t LastSeenTime;
    uint8_t Valid;
    uint8_t SupportedRates[MAX_RATE_BYTES];
    uint8_t SupportedRatesLen;
    uint8_t ExtRates[MAX_RATE_BYTES];
    uint8_t ExtRatesLen;
    uint16_t RateBitmap;
    uint16_t BasicRateBitmap;
    uint8_t UnlistedBasicRate;
    uint8_t HtCapabilities[26];
    uint8_t HtCapLen;
    uint8_t HtOperation[22];
    uint8_t HtOperationLen;
    uint8_t HePresent;
    uint8_t He6gApType;
    uint8_t SecondaryChannelOffset;
    uint16_t CountryLetters;
    int8_t Rssi;
    uint32_t Score;
    int8_t RssiChain0;
    int8_t RssiChain1;
    uint8_t Privacy;
    uint8_t HiddenSsid;
    uint16_t CapabilityInfo;
    uint16_t CfpCount;
    uint16_t CfpPeriod;
    uint16_t CfpMaxDuration;
    uint16_t CfpDurRemaining;
    uint8_t SsidLen;
    uint8_t Ssid[MAX_LEN_OF_SSID + 1];
    uint8_t Vendor904cSeen;
    uint32_t WpaPairwiseCipher;
    uint32_t WpaPairwiseCipher2;
    uint32_t WpaGroupCipher;
    uint8_t WpaGroupDiffers;
    uint32_t RsnPairwiseCipher;
    uint32_t RsnPairwiseCipher2;
    uint32_t RsnGroupCipher;
    uint16_t RsnCapabilities;
    uint8_t RsnSha256Akm;
    uint8_t RsnFt8021xAkm;
    uint8_t RsnGroupDiffers;
    uint8_t PmfRequiredSingleSuite;
    uint8_t RsnxeCapabilities;
    uint32_t LegacyGroupCipher;
    uint32_t AuthAlgorithm2;
    uint32_t AuthAlgorithm;
    uint32_t UnicastCipher;
    uint16_t ElementsLen;
    uint8_t Elements[BSS_FRAME_COPY_SIZE];
    uint8_t WpsBeacon[BSS_FRAME_COPY_SIZE];
    uint16_t WpsBeaconLen;
    uint8_t WpsProbeRsp[BSS_FRAME_COPY_SIZE];
    uint16_t WpsProbeRspLen;
    EdcaParm Edca;
    BssLoadInfo BssLoad;
    uint8_t HasWps;  // the BSS is a WPS access point
    uint8_t WpsVersion;
    uint8_t WscVersion2;
    uint8_t WpsApSetupLocked;
    uint8_t WpsDevicePasswordId[2];
    uint8_t P2pMark;
    uint8_t VhtPresent;
    uint8_t VhtCapabilities[12];
    uint8_t VhtOperation[5];
    uint8_t BeaconFrame[BSS_FRAME_COPY_SIZE];
    uint16_t BeaconFrameLen;
    uint8_t ProbeRspFrame[BSS_FRAME_COPY_SIZE];
    uint16_t ProbeRspFrameLen;
    uint8_t MobilityDomain[4];
    uint8_t MbssidInfo[2];
    uint8_t OweBssid[6];
    uint8_t OweSsid[MAX_LEN_OF_SSID + 1];
    uint8_t OweSsidLen;
    uint8_t HiddenBeaconSeen;
    uint8_t Reported;
    uint8_t He6gOperation[5];
    uint8_t He6gSecondaryOffset;
};

// Buckets of the table's BSSID index: twice the entries, so that probes stay
// short. A bucket holds entry index + 1, 0 when empty.
inline constexpr uint32_t BSS_INDEX_BUCKETS = 2 * BSS_TABLE_SIZE;

// A zeroed table is an empty one, index included. Routines that move entries
// other than through the routines of mlme_bss.h call BssTableReindex after.
struct BssTable {
    uint16_t Count;
    uint16_t ReplaceCursor;
    BssEntry Entries[BSS_TABLE_SIZE];
    uint16_t Index[BSS_INDEX_BUCKETS];
};

// Every BSS heard by recent scans, the view reported to the OS. The
// entries are one block allocated at MLME start; the lock word keeps the
// OS's BSS-list query and the release at halt apart.
inline constexpr uint32_t BSS_REPOSIT_BYTES = BSS_TABLE_SIZE * sizeof(BssEntry);
struct BssRepositTable {
    BssEntry* Entries = nullptr;
    uint16_t Count = 0;
    uint64_t UpdateTime[BSS_TABLE_SIZE] = {};
    std::atomic<uint32_t> LockWord{0};  // 0 free, 1 held
    uint32_t ScanAge = 0;               // seconds
    uint8_t UpdatePending = 0;
};

// One firmware BSS index and own-MAC index.
struct PortContext;
struct BssSlot {
    uint8_t InUse = 0;
    PortContext* Owner = nullptr;
};

// The capabilities of the AP that a station port joins, as negotiated.
struct TargetBssCaps {
    uint8_t SupRate[MAX_RATE_BYTES] = {};
    uint8_t SupRateLen = 0;
    uint8_t ExtRate[MAX_RATE_BYTES] = {};
    uint8_t ExtRateLen = 0;
    uint8_t HtPresent = 0;
    uint8_t HtMcsSet[16] = {};
    uint16_t HtCapInfo = 0;
    uint8_t VhtPresent = 0;
    uint8_t VhtInUse = 0;
    uint8_t VhtCapBody[12] = {};
    uint8_t VhtOpBody[5] = {};
    uint8_t HePresent = 0;
    uint8_t HeOperation[6] = {};
    uint8_t HeMacCap[6] = {};
    uint8_t HePhyCap[11] = {};
    uint8_t HeMcsMap[4] = {};
    uint8_t He6gOpPresent = 0;
    uint32_t Band = 0;
    // Negotiated HT extras: A-MPDU parameters, extended capabilities,
    // transmit beamforming, and whether HT feedback is used.
    uint8_t AmpduParam = 0;
    uint8_t ApHtOperation[22] = {};  // the AP's HT operation body as received
    uint16_t HtExtCap = 0;
    uint32_t HtTxBf = 0;
    uint8_t HtFeedback = 0;
    // The AP's HE maps: 80, 160 and 80+80 MHz, receive then transmit
    // (0xFFFF when absent), and its 6 GHz operation.
    uint16_t HePeerMaps[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    uint8_t HeCoHosted = 0;
    uint8_t He6gControl = 0;
    uint8_t He6gSegment0 = 0;
    uint8_t He6gSegment1 = 0;
    uint8_t He6gPrimary = 0;
    uint8_t He6gOpWidth = 0;  // VHT-style width code
    uint32_t He6gSecondaryOffset = 0;
    uint16_t He6gBandCap = 0;
    // The AP's WMM parameters as the association response gave them.
    EdcaParm Edca{};
};

// The adapter's current station connection attempt; all station ports
// share it. Written by the connect request before its post and by
// connection control on the MLME thread afterwards.
struct ConnectAttempt {
    uint8_t TargetBssid[6] = {};
    uint8_t DesiredSsid[MAX_LEN_OF_SSID] = {};
    uint8_t DesiredSsidLen = 0;
    // The last SSID of a station port, for a reconnect. Cleared as length
    // 32 with zero bytes and the flag 0.
    uint8_t SavedSsid[MAX_LEN_OF_SSID] = {};
    uint8_t SavedSsidLen = 0;
    uint8_t UseSavedSsid = 0;
    uint8_t ConnectionReported = 0;  // a connection was reported to the OS
    uint8_t AfterReported = 0;
    uint8_t TargetBssType = 0;       // 1 infrastructure, 2 independent
    uint8_t TargetChannel = 0;
    uint32_t TargetBand = 0;
    BssTable CandidateTab{};
    uint32_t CandidateIndex = 0;
    uint8_t FirstAttempt = 0;
    uint32_t ConnectRetryCount = 0;
    uint8_t KeepBssEntry = 0;
    uint8_t CipherMismatch = 0;  // a WEP candidate whose cipher differs was let through
    uint64_t ScanForConnectStartTime = 0;
    // Read and written by authentication and association.
    uint16_t AuthAlgorithm = 0;  // algorithm of the running exchange
    uint16_t Aid = 0;
    uint16_t CapabilityInfo = 0;
    // The join: the candidates, the one tried, and what the target's beacon
    // or probe response gave.
    uint8_t TargetCentreChannel = 0;
    // The target's operating channel: 6 GHz operation information (width
    // code in the low two bits, centre 0, centre 1, offset value), or the HT
    // secondary-channel offset and the VHT operation bytes (width, centre 1,
    // centre 2).
    uint8_t Target6gWidth = 0;
    uint8_t Target6gCentre0 = 0;
    uint8_t Target6gCentre1 = 0;
    uint32_t Target6gOffset = 0;
    uint8_t TargetHtSecondaryOffset = 0;
    uint8_t TargetVhtOperation[3] = {};
    uint16_t BeaconPeriod = 0;
    uint16_t AtimWindow = 0;
    uint16_t CfpPeriod = 0;
    uint16_t CfpMaxDuration = 0;
    uint32_t VendorTag = 0;
    uint8_t SupRate[MAX_RATE_BYTES] = {};
    uint8_t SupRateLen = 0;
    uint8_t ExtRate[MAX_RATE_BYTES] = {};
    uint8_t ExtRateLen = 0;
    uint8_t HtCapLen = 0;
    uint8_t HtInUse = 0;
    uint8_t VendorHt = 0;
    uint8_t HtCapabilities[26] = {};
    uint8_t HtOperation[22] = {};
    uint8_t SecondaryChannelOffset = 0;
    uint8_t ExtCapabilities[16] = {};
    uint8_t VhtCapabilities[12] = {};
    uint8_t VhtOperation[5] = {};
    uint8_t HePresent = 0;
    uint8_t HeCapabilities[29] = {};  // as the beacon parser keeps them
    uint8_t HeOperation[6] = {};
    ::EdcaParm EdcaParm{};
    BssLoadInfo BssLoad{};
    uint8_t QbssRecord[5] = {};
    uint8_t MobilityDomain[4] = {};
};

struct MlmeBssRegion {
    BssTable ScanTab{};
    ::BssRepositTable BssRepositTab{};
    ::TargetBssCaps TargetBssCaps{};
    ::ConnectAttempt ConnectAttempt{};
    BssSlot BssSlots[BSS_SLOT_COUNT] = {};
    uint32_t PhyModeCopy = 0;  // the last PHY mode set on any port
    uint16_t AssocId = 0;
    // Certification tests of the OWE transition mode.
    uint8_t OweTestFlag = 0;
    uint8_t OweTestBssid[6] = {};
    uint8_t OweTestSsid[MAX_LEN_OF_SSID] = {};
    uint8_t OweTestSsidLen = 0;
    // 6 GHz standard-power operation: no AFC answer usable for the BSS heard.
    uint8_t AfcUnavailable = 0;
    uint8_t AfcChannel = 0;
    uint8_t AfcBasePower = 0;
    uint8_t Fw6gOff = 0;          // from the firmware's capability report
    uint8_t ShortGiOverride = 0;  // 0: short GI 80 always advertised
    uint8_t StbcOverride = 0;
    uint32_t TestModeWord = 0;
    uint8_t LdpcInUse = 0;
    uint8_t Chip40MhzOff = 0;
    uint8_t DesiredBssType = 1;  // 1 infrastructure, 2 ad hoc
    // EDCA command: bit 0 sends every TXOP limit as given (and the port's
    // EDCA byte); otherwise best effort gets at least the minimum TXOP.
    uint32_t EdcaConfigWord = 0;
    uint16_t EdcaMinTxop = 0;  // the least best-effort TXOP limit, in 32 us units
};

// PHY modes of a port.
inline constexpr uint8_t PHY_11BG_MIXED = 0;
inline constexpr uint8_t PHY_11B = 1;
inline constexpr uint8_t PHY_11A = 2;
inline constexpr uint8_t PHY_11ABG_MIXED = 3;
inline constexpr uint8_t PHY_11G = 4;
inline constexpr uint8_t PHY_11ABGN_MIXED = 5;
inline constexpr uint8_t PHY_11N = 6;
inline constexpr uint8_t PHY_11GN_MIXED = 7;
inline constexpr uint8_t PHY_11AN_MIXED = 8;
inline constexpr uint8_t PHY_11BGN_MIXED = 9;
inline constexpr uint8_t PHY_11AGN_MIXED = 10;
inline constexpr uint8_t PHY_11VHT = 11;
inline constexpr uint8_t PHY_11VHT5G_ONLY = 12;
inline constexpr uint8_t PHY_11HE = 13;

inline bool PhyModeIsHt(uint32_t mode) { return mode >= 5 && mode <= 13; }
inline bool PhyModeIsVht(uint32_t mode) { return mode >= 11 && mode <= 13; }

struct PortRateSets {
    uint8_t SupRate[MAX_RATE_BYTES] = {};
    uint8_t SupRateLen = 0;
    uint8_t ExtRate[MAX_RATE_BYTES] = {};
    uint8_t ExtRateLen = 0;
    uint8_t DesireRate[MAX_RATE_BYTES] = {};
};

// The MCS field value of PortPhyConfig that fixes no MCS in any PHY mode:
// the port keeps its full MCS set.
inline constexpr uint32_t PORT_PHY_CONFIG_AUTO_MCS = 33;

// The port's PHY, rate, HT, VHT, HE, WMM and BSS-slot state.
struct PortPhyRegion {
    uint8_t PhyModeCopy = 0;  // read by the access-point roles
    uint8_t HtEnable = 0;
    uint8_t VhtEnable = 0;
    uint8_t HeEnable = 0;
    PortRateSets RateSets{};
    uint8_t HighestLegacyIdx = 0;
    uint8_t LowestLegacyIdx = 0;
    uint8_t MgmtLegacyIdx = 0;
    uint8_t MgmtLegacyIdxCopy = 0;
    uint8_t MultiRate = 0;
    uint16_t BasicRateMask = 0;
    uint8_t BasicRateFallback[12] = {};
    // The user transmit configuration. Its MCS field starts at 33, no fixed
    // MCS: a zero field would pin every HT link of the port to MCS 0.
    uint32_t PortPhyConfig = PORT_PHY_CONFIG_AUTO_MCS << 4;
    uint32_t TxRateWord = 0;
    uint32_t MaxTxRateWord = 0;
    uint32_t MinTxRateWord = 0;
    uint32_t MgmtTxRateWord = 0;
    uint8_t Channel14Rule = 0;
    uint8_t Channel = 0;  // primary channel
    uint32_t Band = 0;    // current band
    uint8_t OperatingBw = 0;
    uint8_t PortCentralChannel = 0;
    // HT.
    uint16_t HtPhyInfo = 0;
    uint8_t HtMcsSet[16] = {};
    uint8_t AmpduParam = 0;
    uint8_t HtCapBody[26] = {};
    uint8_t HtOpBody[22] = {};
    uint8_t ExtCapabilities[16] = {};
    uint8_t FeatureDisable = 0;
    // VHT: the port's own pair and the pair of the access-point roles.
    uint8_t VhtCapBody[12] = {};
    uint8_t VhtOpBody[5] = {};
    uint8_t ApVhtEnable = 0;
    uint8_t ApVhtCapBody[12] = {};
    uint8_t ApVhtOpBody[5] = {};
    uint8_t VhtExtBssLoad[5] = {};
    uint16_t LdpcWord = 0;
    // HE.
    uint8_t HeOperation[6] = {};
    uint8_t HeCapBlock[21] = {};
    uint8_t HeFeature[2] = {};
    uint16_t HeBaSize[2] = {};
    uint16_t He6gBandCap = 0;
    uint8_t SrControl = 0;
    uint8_t NonSrgObssPdMaxOffset = 0;
    uint8_t SrgObssPdMinOffset = 0;
    uint8_t SrgObssPdMaxOffset = 0;
    uint64_t SrgBssColorBitmap = 0;
    uint64_t SrgPartialBssidBitmap = 0;
    uint8_t MuEdcaQosInfo = 0;
    struct MuEdcaAc {
        uint8_t Cwmin, Cwmax, Aifsn, Acm, Timer;
    } MuEdca[4] = {};
    // WMM and BSS slot (EDCA valid is PORT_FLAG_EDCA_VALID in PortFlags).
    EdcaParm Edca{};
    uint8_t BssIndex = 0xFF;
    uint8_t BssIndexType = 0;
    uint8_t OwnMacIndex = 0;
    uint32_t WpsStateWord = 0;  // written by the WPS set-up
    uint8_t CurrentBssid[6] = {};  // the BSS joined
    // Written by the WDI tasks; read by the PHY-mode downgrade.
    uint8_t CipherRestrict = 0;
    uint8_t AltMode = 0;
    // Peer HT checks: the port answers reverse-direction grants, limits HT
    // (no MCS above 13, no short GI 40), allows three streams (3), its
    // A-MPDU limit in KB, and its fixed MCS bytes (used under
    // HT_PORT_FLAG_MCS_OVERRIDE of its HT flag word).
    uint32_t HtPortFlags = 0;
    uint8_t RdResponder = 0;
    uint8_t HtRestrict = 0;
    uint8_t ThreeStream = 0;
    uint8_t AmpduLimitKB = 64;
    uint8_t McsOverride[3] = {};
    uint8_t RegulatoryInfo = 0;     // from the AP's 6 GHz operation
    uint8_t MixedProtection = 0;    // the AP asked for HT mixed protection
    // Rate vector of the last received frame, as the receive path writes it.
    uint32_t RxRateVector[2] = {};
    uint8_t EdcaPortByte = 0;  // byte 42 of the EDCA command
};

inline constexpr uint32_t PORT_FLAG_EDCA_VALID = 0x100;
// Bits of the port's HT flag word read by the peer HT checks.
inline constexpr uint32_t HT_PORT_FLAG_MCS_OVERRIDE = 0x100;
inline constexpr uint32_t HT_PORT_FLAG_NO_FEEDBACK = 0x400;
