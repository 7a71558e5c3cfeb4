// The platform SAR, geographic, ZQPL and antenna-gain getters over the
// tables bring-up read.
#include "driver/hal/common/biossar_limits.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Answers transmit power questions from the tables held in the adapter's SarTables. A SAR getter
// picks the set for the current sensor mode, takes the element for the channel's range and adds
// the country's geographic offset, and Finish caps the sum. Geographic sets are found by matching
// the adapter's two-letter country against word lists, and the same code drives the antenna-gain
// and per-country switches. The set choosers fall back to set 1 when the wanted set is not in the
// platform's table.
constexpr uint16_t Code(char a, char b) {
    return static_cast<uint16_t>(static_cast<uint8_t>(a) * 256 + static_cast<uint8_t>(b));
}
// Reads two characters without a length check, so s must hold at least two. "US" gives 85 * 256 +
// 83 = 21843.
constexpr uint16_t Code(std::string_view s) { return Code(s[0], s[1]); }

constexpr std::string_view kEuropean[] = {
    "AD", "AT", "AU", "BE", "BG", "CH", "CY", "CZ", "DE", "DK", "EE", "ES",
    "FI", "FR", "GB", "GR", "HR", "HU", "IE", "IS", "IT", "LI", "LT", "LU",
    "LV", "MC", "MT", "NL", "NO", "NZ", "PL", "PT", "RO", "SE", "SI", "SK"};
constexpr std::string_view kAntennaGain[] = {
    "AT", "BE", "BG", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IS", "IE", "IT", "LV",
    "LI", "LT", "LU", "MT", "NL", "NO", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "CH", "HR", "GB"};
// Catches an entry lost or added by accident. The two lists are not interchangeable: AD, AU, MC
// and NZ are in the European list but not in the antenna-gain one.
static_assert(std::size(kEuropean) == 36 && std::size(kAntennaGain) == 32);

template <size_t N>
bool InList(const std::string_view (&list)[N], uint16_t code) {
    return std::any_of(std::begin(list), std::end(list),
                       [code](std::string_view c) { return Code(c) == code; });
}

uint16_t AdapterCountry(const AdapterContext* adapter) {
    return Code(adapter->CountryCode[0], adapter->CountryCode[1]);
}

// Geographic sets by ZQGS version: each set names its countries, "EU" the
// European list and "EU-AU" that list without AU; a country no set names
// takes the set after the last one.
struct GeoVersion {
    // Set n of the table is Sets[n - 1]; unused places at the end stay empty and mark where the
    // list stops. The order within a version is therefore part of the platform's table layout and
    // must not be changed.
    std::string_view Sets[6];
};
constexpr GeoVersion kGeoVersions[] = {
    {{"CA TW US", "EU JP KR"}},
    {{"CA TW US", "EU", "KR", "JP"}},
    {{"CA TW US", "EU-AU JP KR", "AU"}},
    {{"CA US", "EU", "KR", "JP", "TW"}},
    {{"TW US", "EU", "CA", "KR", "JP"}},
    {{"US", "EU", "CA", "KR", "JP", "TW"}},
};

bool SetNames(std::string_view set, uint16_t country) {
    for (size_t at = 0; at + 2 <= set.size();) {
        // For the last word find gives npos, and the minimum turns that into the end of the
        // string. The position then passes the size and the loop ends.
        const size_t end = std::min(set.find(' ', at), set.size());
        const std::string_view word = set.substr(at, end - at);
        if (word == "EU" && InList(kEuropean, country)) return true;
        // Without AU here, a later set of the same version can name it: in version 3, AU reaches
        // set 3 while DE stops at set 2.
        if (word == "EU-AU" && country != Code("AU") && InList(kEuropean, country)) return true;
        if (word.size() == 2 && Code(word) == country) return true;
        at = end + 1;
    }
    return false;
}

uint8_t GeoSetFor(uint8_t version, uint16_t country) {
    // Version n uses entry n - 1, so 0 must be refused before the subtraction below.
    if (version < 1 || version > std::size(kGeoVersions)) return 1;
    const GeoVersion& v = kGeoVersions[version - 1];
    uint8_t n = 0;
    // Version 2 has four sets: JP returns 4, and BR, which none of them names, returns 5. Version
    // 6 fills all six places, so the bound on n ends its search and an unnamed country gets 7. The
    // caller must still check that the table carries that set.
    for (; n < std::size(v.Sets) && !v.Sets[n].empty(); ++n) {
        if (SetNames(v.Sets[n], country)) return static_cast<uint8_t>(n + 1);
    }
    return static_cast<uint8_t>(n + 1);
}

// The sets a table of `count` elements carries.
uint32_t SetsHeld(uint32_t count, uint32_t head, uint32_t size) {
    // The division drops an incomplete last set: 31 elements with a head of 7 and 12 per set hold
    // 2. The comparison keeps a short count from wrapping.
    return count > head ? (count - head) / size : 0;
}

// The dynamic SAR set of the current sensor mode. A mode outside 1 to 8, or
// one naming a set the platform's table does not carry, uses set 1: a
// missing set would read as zeros and force the transmit power to 0.
uint32_t SensorSet(const SarPlatformTables& t, uint32_t held) {
    const uint32_t m = t.SensorMode;
    // The subtraction is unsigned, so mode 0 wraps to a huge value and is caught by the same test
    // as 9 and above.
    if (m - 1 >= 8) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "SAR: sensor mode %u unknown, set 1 used", m);
        return 1;
    }
    if (m > held) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "SAR: the table carries no set %u, set 1 used", m);
        return 1;
    }
    return m;
}

// The geographic set of the country, elements from [0] of that set, or
// none without a valid ZQGS. A set the table does not carry falls back to
// set 1 for the same reason as above.
const uint8_t* GeoSet(AdapterContext* adapter, bool longForm) {
    SarPlatformTables& t = adapter->SarTables;
    if (t.ZqgsValid == 0) return nullptr;
    // Worked out anew on each call, so a country changed since bring-up takes effect with the next
    // limit.
    SarVersionCountryMapping(adapter);
    const uint32_t head = longForm ? 7 : 6;
    const uint32_t size = longForm ? 7 : 5;
    uint32_t g = t.GeoSetIndex;
    // An unnamed country can lead here: version 6 gives it set 7, but a table may have as few as 3
    // sets. The index is 1-based, so long-form set 3 starts at 7 + 7 * 2 = 21.
    if (g < 1 || g > SetsHeld(t.ZqgsCount, head, size)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "SAR: the geographic table carries no set %u, set 1 used",
                 g);
        g = 1;
    }
    return t.Zqgs + head + size * (g - 1);
}

uint8_t Finish(const AdapterContext* adapter, uint16_t value, uint16_t maximum) {
    // The sum arrives in 16 bits, so 250 + 10 is still 260 here and is cut to the maximum. Each
    // caller passes a maximum of at most 255, which makes the narrowing lossless.
    uint8_t result = static_cast<uint8_t>(std::min(value, maximum));
    if (adapter->SarTables.ZqdsEnable == 2 && adapter->PciDeviceId != PCI_DEVICE_ID_WREN) {
        // Stops at 0: a result of 4 would otherwise wrap to 254 and turn a very low limit into a
        // very high one. A result of 42 becomes 36.
        result = result < 6 ? 0 : static_cast<uint8_t>(result - 6);
    }
    return result;
}

// Bit k of a per-country bitmap byte: CA bit 1, US bit 2, any other bit 0,
// most significant bit first.
bool CountryBit(uint8_t bitmap, uint16_t country) {
    // With a bitmap of 0xA0, bits 7 and 5 are set, so US and the other countries are on while CA
    // is off.
    const int bit = country == Code("CA") ? 6 : country == Code("US") ? 5 : 7;
    return (bitmap >> bit & 1) != 0;
}

struct GainRange {
    uint8_t First, Last;
    uint8_t PlatformAt;  // ZQAG element
    uint8_t ChipAt;      // index into ChipInfo::AntennaGain
};
// The ranges do not overlap and leave gaps, such as channels 15 to 35, for which no compensation
// is made. 2.4 and 5 GHz share this table, while 6 GHz needs its own because its channel numbers
// start at 1 again.
constexpr GainRange kGain[] = {{1, 14, 14, 0}, {36, 64, 15, 1}, {100, 144, 17, 3}, {149, 177, 18, 4}};
constexpr GainRange kGain6g[] = {{1, 93, 19, 5}, {97, 113, 20, 6}, {117, 185, 21, 7}, {189, 233, 22, 8}};

template <size_t N>
bool Compensate(AdapterContext* adapter, uint8_t channel, uint8_t* limit, const GainRange (&ranges)[N]) {
    if (limit == nullptr) return false;
    const SarPlatformTables& t = adapter->SarTables;
    if (t.ZqagValid == 0 || t.Zqag[4] == 0) return false;
    if (!AnntenaGainSupportOrNot(adapter)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "antenna gain: not applied in %c%c",
                 adapter->CountryCode[0], adapter->CountryCode[1]);
        return false;
    }
    const GainRange* r = std::find_if(std::begin(ranges), std::end(ranges), [channel](const GainRange& g) {
        return channel >= g.First && channel <= g.Last;
    });
    if (r == std::end(ranges)) return false;
    // The table keeps raw bytes, so the sign has to be restored: 0xFE is -2. Without the cast it
    // would read as 254 and be refused as out of range.
    const int8_t platform = static_cast<int8_t>(t.Zqag[r->PlatformAt]);
    if (platform < -10 || platform > 10) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "antenna gain: platform gain %d out of range", platform);
        return false;
    }
    const int16_t chip = static_cast<int16_t>(adapter->ChipInfo.AntennaGain[r->ChipAt]);
    // The gain is compared in signed 16 bits: chip 3 against platform -2 adds 5 to the limit. When
    // the platform's gain is equal or higher nothing is added, yet the call still returns true.
    // The limit is input as well as output, so the caller must have set it.
    const uint8_t difference = chip > platform ? static_cast<uint8_t>(chip - platform) : 0;
    *limit = static_cast<uint8_t>(*limit + difference);
    return true;
}

}  // namespace

void SarVersionCountryMapping(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    const uint8_t version = t.Zqgs[4];
    if (version < 1 || version > std::size(kGeoVersions)) {
        // Only the trace happens here; GeoSetFor makes the same test itself and returns 1.
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "SAR: geographic table version %u unknown, set 1", version);
    }
    t.GeoSetIndex = GeoSetFor(version, AdapterCountry(adapter));
}

bool SarGetSarTablePowerLimit(AdapterContext* adapter, uint8_t channel, uint8_t* limit) {
    if (limit == nullptr) return false;
    const SarPlatformTables& t = adapter->SarTables;
    if (t.ZqdsEnable == 0 && t.ZqssEnable == 0) return false;
    const bool longForm = t.ZqclValid != 0;
    const uint8_t* set = nullptr;
    // The form must be the one bring-up asked for, since head and set size differ: set 2 starts at
    // 19 in the long ZQDS, at 12 in the short one and at 17 in ZQSS.
    if (longForm) {
        set = t.Zqds + 7 + 12 * (SensorSet(t, SetsHeld(t.ZqdsCount, 7, 12)) - 1);
    } else if (t.ZqdsEnable != 0) {
        set = t.Zqds + 6 + 6 * (SensorSet(t, SetsHeld(t.ZqdsCount, 6, 6)) - 1);
    } else {
        set = t.Zqss + 6 + 11 * (SensorSet(t, SetsHeld(t.ZqssCount, 6, 11)) - 1);
    }
    const bool band24 = channel >= 1 && channel <= 14;
    uint8_t at = 0;
    if (band24) at = 1;
    else if (channel >= 36 && channel <= 64) at = 2;
    else if (channel >= 100 && channel <= 144) at = 4;
    else if (channel >= 149 && channel <= 177) at = 5;
    else return false;
    // Widened to 16 bits so that adding the offset cannot wrap. Without a valid ZQGS there is no
    // offset, and the maximum of 255 leaves the value as it is.
    uint16_t value = set[at];
    uint16_t maximum = 255;
    if (const uint8_t* geo = GeoSet(adapter, longForm)) {
        // A set value of 40 with an offset of 4 and a maximum of 42 gives 44, which Finish cuts to
        // 42.
        maximum = band24 ? geo[1] : geo[3];
        value = static_cast<uint16_t>(value + (band24 ? geo[2] : geo[4]));
    }
    *limit = Finish(adapter, value, maximum);
    return true;
}

bool SarGetSarTablePowerLimit_6G(AdapterContext* adapter, uint8_t channel, uint8_t* limit) {
    if (limit == nullptr) return false;
    const SarPlatformTables& t = adapter->SarTables;
    if (t.ZqdsEnable == 0 && t.ZqssEnable == 0) return false;
    // Only the long form carries 6 GHz values; without ZQCL the table holds
    // the short form, whose bytes mean something else.
    if (t.ZqclValid == 0) return false;
    const uint8_t* set = t.Zqds + 7 + 12 * (SensorSet(t, SetsHeld(t.ZqdsCount, 7, 12)) - 1);
    struct Range {
        uint8_t First, Last, At;
    };
    // The gaps, such as 42 to 44, hold no 20 MHz channel, because those numbers go up in steps of
    // 4 from 1. Channel 100 takes element 8; a centre channel such as 43 finds no range.
    static constexpr Range kRanges[] = {{1, 41, 6},    {45, 93, 7},    {97, 113, 8},
                                        {117, 149, 9}, {153, 185, 10}, {189, 233, 11}};
    const Range* r = std::find_if(std::begin(kRanges), std::end(kRanges), [channel](const Range& x) {
        return channel >= x.First && channel <= x.Last;
    });
    if (r == std::end(kRanges)) return false;
    uint16_t value = set[r->At];
    uint16_t maximum = 255;
    // Elements 5 and 6 exist only in the 7-element geographic sets, which is why the long form is
    // requested here.
    if (const uint8_t* geo = GeoSet(adapter, true)) {
        maximum = geo[5];
        value = static_cast<uint16_t>(value + geo[6]);
    }
    *limit = Finish(adapter, value, maximum);
    return true;
}

namespace {
// ZQPL entries: 4 elements each from element 8, as many as element 5 says
// (at most 80, which the table's copy always holds).
std::span<const uint8_t> ZqplEntries(const SarPlatformTables& t) {
    // Cut to 80 entries, the span ends at element 8 + 320 = 328 at most, whatever the count byte
    // says.
    const uint32_t n = std::min<uint32_t>(t.Zqpl[5], 80);
    return {t.Zqpl + 8, n * 4};
}
}  // namespace

bool SarGetTablePwrLimit(AdapterContext* adapter, uint8_t channel, uint8_t* limit) {
    if (limit == nullptr) return false;
    const std::span<const uint8_t> e = ZqplEntries(adapter->SarTables);
    for (size_t i = 0; i < e.size(); i += 4) {
        // The first entry for the channel wins. Element 2 is the limit in this layout but the
        // section in the one SarGetTablePwrLimitEx reads, so the caller has to choose the getter
        // that fits the table's mode.
        if (e[i + 1] == channel) {
            *limit = e[i + 2];
            return true;
        }
    }
    return false;
}

bool SarGetTablePwrLimitEx(AdapterContext* adapter, uint8_t channel, uint32_t section,
                           uint8_t sixG, uint8_t* limit) {
    if (limit == nullptr) return false;
    const std::span<const uint8_t> e = ZqplEntries(adapter->SarTables);
    for (size_t i = 0; i < e.size(); i += 4) {
        // Channel numbers repeat between 6 GHz and the lower bands, so channel 1 alone is
        // ambiguous. Section 1 with sixG 0, or another section with sixG 1, matches nothing.
        if ((sixG == 1) != (e[i + 2] == 1)) continue;
        if (e[i + 1] == channel && e[i + 2] == section) {
            *limit = e[i + 3];
            return true;
        }
    }
    return false;
}

bool AnntenaGainSupportOrNot(AdapterContext* adapter) {
    const SarPlatformTables& t = adapter->SarTables;
    const uint16_t country = AdapterCountry(adapter);
    const bool listed = InList(kAntennaGain, country);
    const bool cn = country == Code("CN");
    // Element 6 chooses the rule: 0 admits the listed countries and CN outright, 1 asks the bitmap
    // in element 8, where bit 7 stands for the whole list and bit 6 for CN. Other values switch
    // the compensation off.
    switch (t.Zqag[6]) {
        case 0:
            return listed || cn;
        case 1:
            if (listed) return (t.Zqag[8] & 0x80) != 0;
            if (cn) return (t.Zqag[8] & 0x40) != 0;
            return false;
        default:
            return false;
    }
}

bool AnntenaGainGetPwrLimit(AdapterContext* adapter, uint8_t channel, uint8_t* limit) {
    return Compensate(adapter, channel, limit, kGain);
}

bool AnntenaGainGetPwrLimit_6G(AdapterContext* adapter, uint8_t channel, uint8_t* limit) {
    return Compensate(adapter, channel, limit, kGain6g);
}

bool StandardPowerSupportOrNot(AdapterContext* adapter, uint16_t countryCode) {
    const SarPlatformTables& t = adapter->SarTables;
    // Three things must agree: the table was accepted, its enable byte is not 0 and the country's
    // bit is set. The country comes from the caller and may differ from the adapter's.
    if (t.ZqspValid == 0 || t.Zqsp[5] == 0) return false;
    return CountryBit(t.Zqsp[6], countryCode);
}

bool TASarSupportOrNot(AdapterContext* adapter) {
    const SarPlatformTables& t = adapter->SarTables;
    if (t.ZqasValid == 0 || t.Zqas[5] == 0) return false;
    return CountryBit(t.Zqas[6], AdapterCountry(adapter));
}

bool SarAcpiPcieSwitchFlag(const AdapterContext* adapter) {
    return adapter->SarTables.ZqfgCode4 != 0;
}

bool SarPlatformNewCnRules(const AdapterContext* adapter) {
    return adapter->SarTables.ZqfgCode8 != 0;
}
