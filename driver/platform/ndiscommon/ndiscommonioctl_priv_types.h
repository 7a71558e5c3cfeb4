// What the private requests of device and test settings keep per adapter:
// the PCIe power-management status counters, the ROM patch header the
// firmware-version request keeps, the coexistence type, the forced
// power-save mode, the association and block-ack settings for port 0, the
// spatial-reuse answers, the country-change permission, the band ranges
// reported to the platform, the in-chip sniffer switches, the group-owner
// and scan-channel controls and the scratch words of the tools.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t PRIVATE_ROM_PATCH_HEADER = 32;
inline constexpr uint32_t PRIVATE_SR_ANSWER_15 = 12;
inline constexpr uint32_t PRIVATE_SR_ANSWER_18 = 24;
inline constexpr uint32_t PRIVATE_WFRF_RANGES = 5;
inline constexpr uint32_t GO_PHY_LIST_SIZE = 255;
// The names the named-setting requests know.
inline constexpr uint32_t NAMED_SETTING_COUNT = 77;

struct WfrfRange {
    uint64_t Start = 0;
    uint64_t End = 0;
};
struct WfrfRangeList {
    uint32_t Count = 0;
    WfrfRange Ranges[PRIVATE_WFRF_RANGES] = {};
};

// One entry of the group-owner preferred channel list.
struct GoPhyEntry {
    uint8_t Channel = 0;
    uint8_t PhyMode = 0;
};
struct GoPhyList {
    uint8_t Count = 0;
    GoPhyEntry Entries[GO_PHY_LIST_SIZE] = {};
};
// The list of channels a group owner should start on, by band, as the tool
// loaded it.
struct GoPreferredChannelList {
    uint8_t Enable = 0;
    uint8_t PhyModeControl = 0;
    uint8_t ListPresent = 0;
    GoPhyList List2g{};
    GoPhyList List5g{};
    uint8_t BestChannel = 0;  // recorded by the last scan; 0: none
    uint8_t BestPhyMode = 0;
    uint8_t ChosenChannel = 0;  // what the last group start took from the list
    uint8_t ChosenPhyMode = 0;
};

// The scan filter of the tool: the channel, BSSID and SSID the station's
// scans are narrowed to.
struct PrivateScanFilter {
    uint8_t Channel = 0;  // 0: any channel
    uint8_t Bssid[6] = {};
    uint8_t Ssid[32] = {};
    uint8_t SsidLength = 0;
};
static_assert(sizeof(PrivateScanFilter) == 40);

struct PrivateToolRegion {
    // Request handlers run on the tool's thread; the values they leave are
    // read by other threads later, so each is a plain value written whole
    // or an atomic where a data path reads it.
    uint32_t PciePmStatusCount[4] = {};
    uint8_t RomPatchHeader[PRIVATE_ROM_PATCH_HEADER] = {};
    uint8_t RomPatchHeaderKept = 0;
    std::atomic<uint8_t> CoexType{0};
    std::atomic<uint8_t> CoexTypePort0{0};
    // The chip's spatial-extension index control: 0 its default, 3 off and
    // 12 on as the stream request last set it.
    uint8_t SpatialExtSetting = 0;
    uint8_t TpTestMode = 0;
    uint8_t PrivatePsMode = 0;
    uint8_t PrivatePsActive = 0;
    uint8_t PsCurrentLevel = 0;
    uint8_t PsEnabledPort0 = 0;  // port 0's power save is on
    // Port 0's U-APSD: the master switch and the BE, BK, VI, VO flags.
    uint8_t UapsdMaster = 0;
    uint8_t UapsdAc[4] = {};
    uint8_t ReassocTarget[6] = {};
    uint8_t AssocBssid[6] = {};
    uint16_t HeBaSize[2] = {};
    uint8_t SrAnswer15[PRIVATE_SR_ANSWER_15] = {};
    uint8_t SrAnswer18[PRIVATE_SR_ANSWER_18] = {};
    // Country changes by the tool: granted only through configuration.
    uint8_t CountryChangePermission = 0;
    WfrfRangeList WfrfAdded{};
    WfrfRangeList WfrfLinkUp{};
    uint8_t IcsFlags[3] = {};
    uint32_t ScratchWords[2] = {};
    GoPreferredChannelList GoPreferred{};
    uint8_t GoHidden = 0;
    std::atomic<uint8_t> ScanFilterValid{0};
    PrivateScanFilter ScanFilter{};
    // 1 while a scan-table query runs.
    std::atomic<uint8_t> ScanTableQuery{0};
    uint8_t StaPrefer5G = 0;
    uint8_t StaRoamPrefer5G = 0;
    // Named settings: the working copy the driver uses at run time and the
    // copy of the live port that holds the setting (port 1, or the
    // multi-channel role's port), by the name's place in the list; the
    // capability overrides (0x20: receive STBC off); the group-owner
    // operating-channel pair of ports 0 and 1.
    uint32_t NamedWorking[NAMED_SETTING_COUNT] = {};
    uint32_t NamedPort1[NAMED_SETTING_COUNT] = {};
    uint32_t NamedCapOverride = 0;
    uint8_t GoOperatingChannelPair[2][2] = {};
};
