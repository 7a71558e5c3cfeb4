// The AFC power table: the power of each 6 GHz rate group under the
// access point's transmit power envelope; the local maximum transmit power
// and the power-capability element; the per-WLAN-index table reset.
#include "driver/Common/rlm/rlm_afc.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/dot11_elements.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Offset follows the width of the group against a 242-tone, 20 MHz signal: ten times the logarithm
// of the tone ratio, rounded. So ofdm40 has 3, ru26 has -10 (26 of 242 tones) and eht484_242 has 5
// (726 of 242).
struct AfcRow {
    const char* Name;
    int8_t Offset;
};
// The last row has no name. Row 24 carries the name of its rate group
// ("eht996_484_242"), so the group gets its own cap.
constexpr AfcRow kAfcRows[AFC_GROUP_COUNT] = {
    {"ofdm", 0},        {"ofdm40", 3},           {"ofdm80", 6},       {"ofdm160", 9},
    {"ru26", -10},      {"ru52", -7},            {"ru106", -4},       {"ru242", 0},
    {"ru484", 3},       {"ru996", 6},            {"ru996x2", 9},      {"eht26", -10},
    {"eht52", -7},      {"eht106", -4},          {"eht242", 0},       {"eht484", 3},
    {"eht996", 6},      {"eht996x2", 9},         {"eht996x4", 12},    {"eht26_52", -5},
    {"eht26_106", -3},  {"eht484_242", 5},       {"eht996_484", 8},   {"eht996_484_242", 9},
    {"eht996x2_484", 10}, {"eht996x3", 11},      {"eht996x3_484", 12}, {"", 0},
};

// Takes an int so that a sum or difference is limited before it is narrowed: -7 becomes 0 instead
// of wrapping to 249.
uint8_t Clamp(int value, int high) { return static_cast<uint8_t>(std::clamp(value, 0, high)); }

// The chip's 6 GHz antenna gain of a channel: its index in the gain list,
// or -1 for no 6 GHz channel.
int SixGhzGainIndex(uint8_t channel) {
    // Numbers between the ranges, such as 95 or 115, end at -1 just as 0 and 240 do.
    if (channel >= 1 && channel <= 93) return 5;
    if (channel >= 97 && channel <= 113) return 6;
    if (channel >= 117 && channel <= 185) return 7;
    if (channel >= 189 && channel <= 233) return 8;
    return -1;
}

}  // namespace

// Has to run before SetAllAFCPwrBuffer and the name lookups, which depend on the offsets and names
// placed here.
bool AFCArrayInit(AdapterContext* adapter) {
    if (adapter == nullptr) return false;
    for (uint32_t i = 0; i < AFC_GROUP_COUNT; ++i) {
        AfcPowerGroup& g = adapter->AfcPowerTable[i];
        g = AfcPowerGroup{};
        // The copy stops one byte short, so the zero left by the reset above ends the name.
        std::strncpy(g.Name, kAfcRows[i].Name, AFC_GROUP_NAME_SIZE - 1);
        g.Offset = kAfcRows[i].Offset;
    }
    return true;
}

bool SetAllAFCPwrBuffer(AdapterContext* adapter, uint8_t base) {
    if (adapter == nullptr) return false;
    for (AfcPowerGroup& g : adapter->AfcPowerTable) {
        // With base 30, ru26 gets 20 and eht996x4 gets 42; with base 5, ru26 would be -5 and stops
        // at 0.
        g.Power = Clamp(int{base} + g.Offset, AFC_POWER_CEILING);
    }
    return true;
}

uint8_t AFCBaseFromEnvelope(uint8_t envelopeValue) {
    // The cast brings back the sign: 0xF6 is -10 and gives 16, while 127 would give 153 and stops
    // at the ceiling.
    return Clamp(int{static_cast<int8_t>(envelopeValue)} + 26, AFC_POWER_CEILING);
}

bool AFCHasGroup(const AdapterContext* adapter, std::string_view group) {
    // An empty name is refused because the nameless last row would match it.
    if (adapter == nullptr || group.empty()) return false;
    return std::any_of(std::begin(adapter->AfcPowerTable), std::end(adapter->AfcPowerTable),
                       [group](const AfcPowerGroup& g) {
                           // The whole name is compared, so "eht996" does not match "eht996_484";
                           // strnlen keeps the read inside the array.
                           return std::string_view(g.Name, strnlen(g.Name, AFC_GROUP_NAME_SIZE)) ==
                                  group;
                       });
}

bool AFCPowerValuesGetForAMod(AdapterContext* adapter, std::string_view group, uint8_t* value) {
    if (adapter == nullptr || value == nullptr) return false;
    if (adapter->AfcUnavailable == 1) return false;
    // Recorded before the lookup, so it is updated even when the group turns out to have no row.
    adapter->AfcLastAppliedBase = adapter->AfcBasePower;
    const AfcPowerGroup* row = std::find_if(
        std::begin(adapter->AfcPowerTable), std::end(adapter->AfcPowerTable),
        [group](const AfcPowerGroup& g) {
            return std::string_view(g.Name, strnlen(g.Name, AFC_GROUP_NAME_SIZE)) == group;
        });
    // 255 marks a row without a power; SetAllAFCPwrBuffer cannot produce it, since it stops at
    // 127.
    if (row == std::end(adapter->AfcPowerTable) || row->Power == 255) return false;
    *value = row->Power;
    const int gainAt = SixGhzGainIndex(adapter->AfcChannel);
    if (gainAt < 0) return false;
    int power = row->Power;
    // A configured backoff replaces both the antenna gain and the further 6. From a row power of
    // 30, a backoff of 4 gives 26; without one, a gain of 5 gives 25 on 0x3A43 and 19 on other
    // chips.
    if (adapter->Registry.AfcBackoffPwrLimit != 0) {
        power -= adapter->Registry.AfcBackoffPwrLimit;
    } else {
        power -= static_cast<int16_t>(adapter->ChipInfo.AntennaGain[gainAt]);
        if (adapter->PciDeviceId != 0x3A43) power -= 6;
    }
    *value = Clamp(power, AFC_POWER_CEILING);
    return true;
}

uint8_t MDSMCalculateMaxTxPower(AdapterContext* adapter, uint8_t regulatoryMax,
                                uint8_t powerConstraint) {
    if (adapter == nullptr) return 0;
    if (regulatoryMax == 255) {
        // No regulatory maximum for the channel: the radio's own range.
        adapter->MaxTxPowerCapability = TX_POWER_CAPABILITY_MAX_DBM;
        adapter->MinTxPowerCapability = TX_POWER_CAPABILITY_MIN_DBM;
        return 0;
    }
    const int constraint = powerConstraint == 255 ? 0 : powerConstraint;
    if (constraint > regulatoryMax) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN,
                 "power constraint %d above the regulatory maximum %u: local maximum 0",
                 constraint, regulatoryMax);
    }
    // Regulatory 30 with constraint 3 gives 27, announced as at most 23; 5 with 3 gives 2.
    adapter->LocalMaxTxPower = Clamp(int{regulatoryMax} - constraint, AFC_POWER_CEILING);
    adapter->MaxTxPowerCapability =
        std::min(adapter->LocalMaxTxPower, TX_POWER_CAPABILITY_MAX_DBM);
    // The minimum is pulled down with a low maximum, so the announced range never runs backwards:
    // a maximum of 2 makes both 2.
    adapter->MinTxPowerCapability =
        std::min(TX_POWER_CAPABILITY_MIN_DBM, adapter->MaxTxPowerCapability);
    return 1;
}

// Announces what MDSMCalculateMaxTxPower stored last, so that has to run first for the channel in
// question.
void MDSMCreatePowerCapabilityIE(AdapterContext* adapter, std::span<uint8_t, 4> out) {
    out[0] = kEidPowerCapability;
    out[1] = 2;
    out[2] = adapter->MinTxPowerCapability;
    out[3] = adapter->MaxTxPowerCapability;
}

void rlmWlanIdxEntryReset(AdapterContext* adapter, uint32_t index) {
    if (adapter == nullptr || index >= WLAN_IDX_ENTRY_COUNT) return;
    WlanIdxEntry& e = adapter->WlanIdxTable[index];
    // An entry already invalid is left as it is, with its other fields untouched.
    if (e.Valid == 0) return;
    e.Valid = 0;
    e.Field1 = 0x05;
    e.Field2 = 0xFF;
    e.Field3 = 0x00;
    std::memset(e.Address, 0, sizeof e.Address);
    e.Last = 0xFE;
}
