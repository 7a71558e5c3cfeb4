// Transmit-power limit state of the adapter record: the per-channel limit
// records the parser fills, the platform SAR settings the parser reads, and
// the gate that keeps one country's application whole.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/dispatcher.h"

inline constexpr uint32_t PWR_LIMIT_GROUPS = 15;
inline constexpr uint32_t PWR_LIMIT_GROUP_VALUES = 12;
inline constexpr uint32_t PWR_LIMIT_V3_GROUPS = 35;
inline constexpr uint32_t PWR_LIMIT_V3_GROUP_VALUES = 16;
inline constexpr uint32_t PWR_LIMIT_LEGACY_GROUPS = 4;
inline constexpr uint32_t PWR_LIMIT_LEGACY_VALUES = 8;  // used of each group's 12

inline constexpr uint32_t PWR_LIMIT_CHANNELS_2G4 = 14;
inline constexpr uint32_t PWR_LIMIT_CHANNELS_5G = 52;
inline constexpr uint32_t PWR_LIMIT_CHANNELS_2G5G = PWR_LIMIT_CHANNELS_2G4 + PWR_LIMIT_CHANNELS_5G;
inline constexpr uint32_t PWR_LIMIT_CHANNELS_6G = 109;

// No limit given; an explicit "x" of the V3 form.
inline constexpr int8_t PWR_LIMIT_NONE = 63;
inline constexpr int8_t PWR_LIMIT_V3_X = static_cast<int8_t>(0xC0);

// One channel's limits: group i holds the values of keyword i of the
// table version's list.
struct TxPwrLimitRecord {
    uint8_t Channel;
    int8_t Values[PWR_LIMIT_GROUPS][PWR_LIMIT_GROUP_VALUES];
};
struct TxPwrLimitRecordV3 {
    uint8_t Channel;
    int8_t Values[PWR_LIMIT_V3_GROUPS][PWR_LIMIT_V3_GROUP_VALUES];
};
struct TxPwrLegacyLimitRecord {
    uint8_t Channel;
    int8_t Values[PWR_LIMIT_LEGACY_GROUPS][PWR_LIMIT_GROUP_VALUES];
};
static_assert(sizeof(TxPwrLimitRecord) == 181);
static_assert(sizeof(TxPwrLimitRecordV3) == 561);

struct PwrLimitRegion {
    // The section letter the files are searched with ("0": none), and the
    // country of the application under way, taken once at its start so that
    // every piece of it names one country.
    uint16_t PwrLimitSectionLetter = '0';
    char PwrLimitCountry[2] = {};
    // Whole applications of the limits that ended with every piece sent, and
    // the status of the last one.
    std::atomic<uint32_t> PwrLimitApplied{0};
    std::atomic<NTSTATUS> PwrLimitLastStatus{0};
};
