// Regulatory area of the adapter record: the country, the channel plan
// built for it and the channel list expanded from the plan.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/Common/skudecrypt_types.h"
#include "os/kernel/dispatcher.h"
#include "os/ndis/ndis.h"

inline constexpr uint32_t CHANNEL_LIST_MAX = 118;

inline constexpr uint8_t RLM_BAND_2G4 = 1;
inline constexpr uint8_t RLM_BAND_5G = 2;
inline constexpr uint8_t RLM_BAND_6G = 3;

inline constexpr uint16_t CHANNEL_FLAG_PASSIVE = 0x0002;
inline constexpr uint16_t CHANNEL_FLAG_RADAR = 0x0008;

// One channel of the channel list.
struct ChannelListEntry {
    uint8_t ChannelNum = 0;
    uint32_t Band = 0;             // 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz
    uint8_t Coexistence2040 = 0;   // owned by the scan side; 0 after a rebuild
    uint16_t Flags = 0;            // the subband's channel flags
};

// The regulatory enable data of the platform firmware: a 4-byte country
// bitmap with a mode byte for 6 GHz and one for 5.9 GHz, and whether the
// feature list holds the value 0. Invalid (and so "not from the platform")
// until the platform tables are read.
struct RlmPlatformRegulatory {
    uint8_t ZqclValid = 0;
    uint8_t Mode6G = 0;  // 0 nowhere, 1 per the bitmap, 2 everywhere
    uint8_t Bitmap6G[4] = {};
    uint8_t Mode59G = 0;  // 1 per the bitmap, anything else nowhere
    uint8_t Bitmap59G[4] = {};
    uint8_t ZqfgHasZero = 0;
};

// The 6 GHz admission rules of one AP power class: entries for band 3
// cover channels first <= c < first + count x spacing (8-bit sum); band 0
// ends the list.
inline constexpr uint32_t DOMAIN_6G_RULE_MAX = 12;
struct Domain6gRuleEntry {
    uint8_t Band = 0;
    uint8_t ChannelCount = 0;
    uint8_t FirstChannel = 0;
    uint8_t ChannelSpacing = 0;
    uint32_t Action = 0;
};
struct Domain6gRuleInfo {
    uint32_t EntryCount = 0;
    Domain6gRuleEntry Entries[DOMAIN_6G_RULE_MAX] = {};
};

// The power each 6 GHz rate group may use under an access point's transmit
// power envelope (255: not set).
inline constexpr uint32_t AFC_GROUP_COUNT = 28;
inline constexpr uint32_t AFC_GROUP_NAME_SIZE = 20;
struct AfcPowerGroup {
    char Name[AFC_GROUP_NAME_SIZE] = {};
    int8_t Offset = 0;
    uint8_t Power = 255;
};

// One entry of the per-WLAN-index table.
inline constexpr uint32_t WLAN_IDX_ENTRY_COUNT = 21;
struct WlanIdxEntry {
    uint8_t Valid = 0;
    uint8_t Field1 = 0;
    uint8_t Field2 = 0;
    uint8_t Field3 = 0;
    uint8_t Address[6] = {};
    uint8_t Last = 0;
};

// The 6 GHz country lists of a chip, as the private control interface
// reads them: a category (0: the chip's groups 1 and 2, 1: groups 3 and 4),
// then up to 200 codes of two letters in reading order.
inline constexpr uint32_t DOMAIN_6G_COUNTRY_LIST_MAX = 200;
struct Domain6gCountryList {
    uint8_t Category = 0;
    uint8_t Count = 0;
    char Codes[DOMAIN_6G_COUNTRY_LIST_MAX][2] = {};
};

// Serialises every application of a country to the firmware (the domain,
// the 6 GHz rules, the Bluetooth country and the power limits) and every
// rebuild of the plan: one holder at a time, at passive level.
struct DomainApplyLock {
    DomainApplyLock() { Event.Initialize(os::EventType::Synchronization, true); }
    KEVENT Event;
};

struct RlmRegion {
    // The adapter's country, two ASCII letters in reading order. Zero
    // letters name no country, which gets the world plan.
    char CountryCode[2] = {};
    // Selects the alternative 6 GHz tables of the Heron chips; set when the
    // power-limit files are loaded.
    uint8_t Heron6gVariant = 0;
    RlmPlatformRegulatory PlatformRegulatory{};

    DomainGroup CurrentDomain{};
    const DomainGroup* DomainInfo = nullptr;

    // The published channel list. A rebuild fills a private list first and
    // copies it in under the lock, so readers never see a half-built list.
    NDIS_SPIN_LOCK ChannelListLock;
    ChannelListEntry ChannelList[CHANNEL_LIST_MAX] = {};
    uint8_t ChannelListNum = 0;

    // 6 GHz rules of standard-power and very-low-power APs; empty until the
    // country's 6 GHz data is read.
    DomainApplyLock DomainApply;
    // Domain commands sent by a country application (tests and diagnostics).
    std::atomic<uint32_t> DomainApplications{0};

    Domain6gRuleInfo Sp6gRuleInfo{};
    Domain6gRuleInfo Vlp6gRuleInfo{};
    AfcPowerGroup AfcPowerTable[AFC_GROUP_COUNT] = {};
    // The AFC base power the 6 GHz limits were last cut with; the scan side
    // sends them again when the access point's envelope moves the base.
    uint8_t AfcLastAppliedBase = 0;

    // Maximum transmit power under spectrum management: the local maximum
    // from the access point's country element and power constraint, and
    // the capability the association request announces.
    uint8_t LocalMaxTxPower = 0;
    uint8_t MaxTxPowerCapability = 0;
    uint8_t MinTxPowerCapability = 0;
    // The access point of the join uses spectrum management: the
    // association request carries the power-capability element.
    uint8_t SpectrumMgmtInUse = 0;

    WlanIdxEntry WlanIdxTable[WLAN_IDX_ENTRY_COUNT] = {};

    // 6 GHz rate adaptation of the firmware for single-stream traffic, as
    // the enhancement mode (Enable6GEnhance) and the join set it: the 1SS
    // switch, OFDM only, the power-offset switch and the offset.
    int32_t Enhance6gOneSs = 0;
    int32_t Enhance6gOfdmOnly = 0;
    int32_t Enhance6gPwrOfstEn = 0;
    uint16_t Enhance6gPwrOfst = 0;
};
