#include "driver/Common/rlm/rlm_pwrlimit.h"

#include <array>
#include <cstring>
#include <new>

#include "driver/Common/rlm/rlm_afc.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/ndis/ndis.h"

namespace {

constexpr PwrLimitKeyword kPerRateV0[] = {
    {"legacy", 7}, {"ht20", 6}, {"ht40", 7}, {"vht20", 7}, {"offset", 5},
};
constexpr PwrLimitKeyword kPerRateV1[] = {
    {"cck", 4},    {"ofdm", 8},   {"ht20", 8},   {"ht40", 9},
    {"vht20", 10}, {"vht40", 10}, {"vht80", 10}, {"vht160", 10},
};
constexpr PwrLimitKeyword kPerRateV2[] = {
    {"cck", 4},     {"ofdm", 8},    {"ht20", 8},     {"ht40", 9},     {"vht20", 12},
    {"vht40", 12},  {"vht80", 12},  {"vht160", 12},  {"ru26", 12},    {"ru52", 12},
    {"ru106", 12},  {"ru242", 12},  {"ru484", 12},   {"ru996", 12},   {"ru996x2", 12},
};
constexpr PwrLimitKeyword kV3[] = {
    {"cck", 4},           {"ofdm", 8},          {"ofdm40", 8},        {"ofdm80", 8},
    {"ofdm160", 8},       {"ofdm320", 8},       {"ht20", 8},          {"ht40", 9},
    {"vht20", 12},        {"vht40", 12},        {"vht80", 12},        {"vht160", 12},
    {"ru26", 12},         {"ru52", 12},         {"ru106", 12},        {"ru242", 12},
    {"ru484", 12},        {"ru996", 12},        {"ru996x2", 12},      {"eht26", 16},
    {"eht52", 16},        {"eht106", 16},       {"eht242", 16},       {"eht484", 16},
    {"eht996", 16},       {"eht996x2", 16},     {"eht996x4", 16},     {"eht26_52", 16},
    {"eht26_106", 16},    {"eht484_242", 16},   {"eht996_484", 16},   {"eht996_484_242", 16},
    {"eht996x2_484", 16}, {"eht996x3", 16},     {"eht996x3_484", 16},
};
// Legacy rate groups; no name is a prefix of a per-rate keyword, so both
// tables can share one section.
constexpr PwrLimitKeyword kLegacy[] = {
    {"lg_cck", 8}, {"lg_ofdm", 8}, {"lg_ht20", 8}, {"lg_ht40", 8},
};
static_assert(std::size(kPerRateV2) == PWR_LIMIT_GROUPS);
static_assert(std::size(kV3) == PWR_LIMIT_V3_GROUPS);
static_assert(std::size(kLegacy) == PWR_LIMIT_LEGACY_GROUPS);

template <size_t N>
constexpr std::array<uint8_t, N> Channels(std::initializer_list<std::array<uint8_t, 3>> runs) {
    std::array<uint8_t, N> out{};
    size_t n = 0;
    for (const auto& r : runs) {
        for (uint32_t c = r[0]; c <= r[1]; c += r[2]) out[n++] = static_cast<uint8_t>(c);
    }
    return out;
}
constexpr auto k2g4 = Channels<PWR_LIMIT_CHANNELS_2G4>({{1, 14, 1}});
constexpr auto k5g = Channels<PWR_LIMIT_CHANNELS_5G>(
    {{36, 64, 2}, {100, 128, 2}, {132, 144, 2}, {149, 177, 2}});
constexpr auto k6g = Channels<PWR_LIMIT_CHANNELS_6G>({{1, 29, 2},
                                                      {33, 61, 2},
                                                      {65, 93, 2},
                                                      {97, 125, 2},
                                                      {129, 157, 2},
                                                      {161, 189, 2},
                                                      {193, 221, 2},
                                                      {225, 229, 2},
                                                      {233, 233, 1}});
static_assert(k5g[51] == 177 && k6g[108] == 233 && k6g[107] == 229);

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

void SkipBlank(const uint8_t* text, uint32_t* pos, uint32_t end) {
    while (*pos < end && IsBlank(text[*pos])) ++*pos;
}
void SkipLine(const uint8_t* text, uint32_t* pos, uint32_t end) {
    while (*pos < end && text[*pos] != '\n') ++*pos;
    if (*pos < end) ++*pos;
}
bool StartsWith(const uint8_t* text, uint32_t pos, uint32_t end, std::string_view s) {
    return end - pos >= s.size() && std::memcmp(text + pos, s.data(), s.size()) == 0;
}

enum class ReaderKind { PerRate, V3, Legacy };

// v = min(v, limit): the value signed, the limit an unsigned byte.
int Cap(int v, uint8_t limit) {
    return v > static_cast<int>(limit) ? static_cast<int>(limit) : v;
}

// The lowest and highest value a command carries.
constexpr int kValueFloor = -128;
constexpr int kValueCeiling = 127;

int Clamp(int v) {
    return v < kValueFloor ? kValueFloor : v > kValueCeiling ? kValueCeiling : v;
}

// The caps of the platform (SAR table, ZQPL) and of the access point (AFC,
// afcCap < 0: none) on a value: they come last, so that nothing done to the
// value afterwards can take it above any of them.
int8_t ApplyCaps(AdapterContext* adapter, int v, uint8_t channel, uint32_t group, bool sixG,
                 ReaderKind kind, int afcCap) {
    const bool legacy = kind == ReaderKind::Legacy;
    uint8_t limit = 0;
    const bool zqcl = adapter->PlatformRegulatory.ZqclValid != 0;
    const SarPlatformTables& sar = adapter->SarTables;
    if (sixG && zqcl) {
        if (sar.SarState == 1 && SarGetSarTablePowerLimit_6G(adapter, channel, &limit)) {
            v = Cap(v, limit);
        }
        if (sar.ZqplValid != 0 && sar.Zqpl[ZQPL_MODE_AT] == 1 &&
            SarGetTablePwrLimitEx(adapter, channel, group, 1, &limit)) {
            v = Cap(v, limit);
        }
    } else if (!sixG || !legacy) {
        if (sar.SarState == 1 && SarGetSarTablePowerLimit(adapter, channel, &limit)) {
            v = Cap(v, limit);
        }
        if (sar.ZqplValid != 0) {
            if (sar.Zqpl[ZQPL_MODE_AT] == 0 && SarGetTablePwrLimit(adapter, channel, &limit)) v = Cap(v, limit);
            if (sar.Zqpl[ZQPL_MODE_AT] == 1 && SarGetTablePwrLimitEx(adapter, channel, group, 0, &limit)) {
                v = Cap(v, limit);
            }
        }
    }
    if (afcCap >= 0) v = Cap(v, static_cast<uint8_t>(afcCap));
    return static_cast<int8_t>(Clamp(v));
}

// A value read from the file: raised by the platform offset and the antenna
// gain, lowered by the registry's power level (never below the lowest value
// a command carries: a wrap would make a very low limit a near-maximum
// one), then capped.
int8_t Lower(AdapterContext* adapter, int8_t read, uint8_t channel, uint32_t group, bool sixG,
             ReaderKind kind, int afcCap) {
    int v = read;
    if (kind != ReaderKind::Legacy) {
        v += static_cast<int8_t>(adapter->PlatformQuirk0);
        uint8_t gain = 0;
        if (sixG ? AnntenaGainGetPwrLimit_6G(adapter, channel, &gain)
                 : AnntenaGainGetPwrLimit(adapter, channel, &gain)) {
            v += gain;
        }
        v = Clamp(v);
    }
    if (adapter->Registry.TxPowerLevel == 1) v -= 2;
    if (adapter->Registry.TxPowerLevel == 2) v -= 4;
    return ApplyCaps(adapter, Clamp(v), channel, group, sixG, kind, afcCap);
}

// The AFC cap of a 6 GHz per-rate group: its own row's, else the nearest
// earlier group's of the list that has a row, else the 20 MHz OFDM row's;
// a group never goes without one while AFC caps the 6 GHz limits. -1 when
// AFC gives no cap.
int AfcCapOf(AdapterContext* adapter, std::span<const PwrLimitKeyword> list, uint32_t group,
             bool sixG, ReaderKind kind) {
    if (!sixG || kind == ReaderKind::Legacy || adapter->Registry.AFCEnable == 0) return -1;
    std::string_view name = "ofdm";
    for (uint32_t j = group + 1; j-- > 0;) {
        if (j < list.size() && AFCHasGroup(adapter, list[j].Name)) {
            name = list[j].Name;
            break;
        }
    }
    uint8_t cap = 0;
    return AFCPowerValuesGetForAMod(adapter, name, &cap) ? cap : -1;
}

// Reads one value: "x", or an optional "-" and digits, kept within what a
// command carries (a number beyond it stops at the lowest or highest
// value). A character that is no digit reads as 0 and stays.
int8_t ReadValue(const uint8_t* text, uint32_t* pos, uint32_t end, bool* isX) {
    *isX = false;
    if (text[*pos] == 'x') {
        ++*pos;
        *isX = true;
        return 0;
    }
    bool negative = false;
    if (text[*pos] == '-') {
        negative = true;
        ++*pos;
    }
    int v = 0;
    while (*pos < end && IsDigit(text[*pos])) {
        if (v <= kValueCeiling + 1) v = v * 10 + (text[*pos] - '0');
        ++*pos;
    }
    return static_cast<int8_t>(Clamp(negative ? -v : v));
}

// The common line reader; values go to out(channelIndex, k).
template <typename Store>
bool LoadLine(AdapterContext* adapter, const uint8_t* text, uint32_t* position, uint32_t end,
              std::span<const uint8_t> channels, uint32_t group, std::string_view keyword,
              uint32_t count, bool sixG, ReaderKind kind, int afcCap, Store store) {
    uint32_t pos = *position;
    SkipBlank(text, &pos, end);
    if (pos >= end || end - pos < 6) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power limits: <%.*s> runs into the section's end",
                 static_cast<int>(keyword.size()), keyword.data());
        *position = end;
        return false;
    }
    if (!StartsWith(text, pos, end, "ch") || !IsDigit(text[pos + 2]) || !IsDigit(text[pos + 3]) ||
        !IsDigit(text[pos + 4])) {
        SkipLine(text, &pos, end);
        *position = pos;
        return true;
    }
    const auto channel = static_cast<uint8_t>((text[pos + 2] - '0') * 100 +
                                              (text[pos + 3] - '0') * 10 + (text[pos + 4] - '0'));
    pos += 5;
    uint32_t index = 0;
    while (index < channels.size() && channels[index] != channel) ++index;
    if (index == channels.size()) {
        SkipLine(text, &pos, end);
        *position = pos;
        return true;
    }
    for (uint32_t k = 0; k < count; ++k) {
        while (pos < end && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) ++pos;
        if (pos >= end) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power limits: ch%03u of <%.*s> runs into the end",
                     channel, static_cast<int>(keyword.size()), keyword.data());
            *position = end;
            return false;
        }
        bool isX = false;
        const int8_t v = ReadValue(text, &pos, end, &isX);
        int8_t stored;
        if (isX) {
            // No limit from the file: the platform's and the access point's
            // caps still hold.
            stored = ApplyCaps(adapter, PWR_LIMIT_NONE, channel, group, sixG, kind, afcCap);
            if (stored == PWR_LIMIT_NONE && kind == ReaderKind::V3) stored = PWR_LIMIT_V3_X;
        } else {
            stored = Lower(adapter, v, channel, group, sixG, kind, afcCap);
        }
        store(index, k, stored);
    }
    *position = pos;
    return true;
}

// Walks the blocks of the keyword list through the section; line(group,
// keyword, position) reads one line. Every block of the list must be there:
// a section that lacks one (cut short, a head without blocks, lines that
// never end) is refused whole rather than sent as "no limit".
template <typename Line>
NTSTATUS WalkBlocks(const uint8_t* text, uint32_t start, uint32_t end,
                    std::span<const PwrLimitKeyword> keywords, Line line) {
    uint32_t pos = start;
    for (uint32_t j = 0; j < keywords.size(); ++j) {
        uint32_t at = pos;
        if (!rlmDomainTxPwrLimitStartTagSearch(keywords[j].Name, text, &at, end)) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power limits: the section has no <%.*s> block",
                     static_cast<int>(keywords[j].Name.size()), keywords[j].Name.data());
            return STATUS_UNSUCCESSFUL;
        }
        pos = at;
        while (pos < end) {
            if (rlmDomainTxPwrLimitStopTagCheck(text, keywords[j].Name, &pos, end)) break;
            const uint32_t before = pos;
            if (!line(j, keywords[j], &pos)) return STATUS_UNSUCCESSFUL;
            // Every line read moves on; a reader that did not is past the end.
            if (pos <= before) return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// The text up to its first zero byte: a zero ends the text.
uint32_t TextLength(const uint8_t* text, uint32_t length) {
    if (text == nullptr) return 0;
    const void* zero = std::memchr(text, 0, length);
    return zero == nullptr ? length
                           : static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - text);
}

// Every value of the records back at "no limit".
template <typename T>
void ResetRecords(T* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        std::memset(records[i].Values, PWR_LIMIT_NONE, sizeof(records[i].Values));
}

// Reads the section of the country being applied with walk(start, end);
// without such a section, or when it cannot be read, the "00" (default)
// section instead: the firmware gets the defaults of the new country, never
// a half-read section nor, through a refusal, another country's limits.
template <typename T, typename Walk>
NTSTATUS ParseSection(AdapterContext* adapter, bool sixG, const uint8_t* text, uint32_t length,
                      T* records, uint32_t recordCount, Walk walk) {
    uint32_t start = 0, end = 0;
    bool refused = false;
    uint32_t refusedStart = 0;
    if (rlmDomainTxPwrLimitGetCountryRange(adapter, sixG, adapter->PwrLimitCountry, text, length,
                                           &start, &end)) {
        if (walk(start, end) == STATUS_SUCCESS) return STATUS_SUCCESS;
        refused = true;
        refusedStart = start;
        ResetRecords(records, recordCount);
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                 "power limits: the section of %c%c cannot be read; the 00 section instead",
                 adapter->PwrLimitCountry[0], adapter->PwrLimitCountry[1]);
    }
    if (!rlmDomainTxPwrLimitGetCountryRange(adapter, sixG, "00", text, length, &start, &end)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power limits: no section for %c%c nor for 00",
                 adapter->PwrLimitCountry[0], adapter->PwrLimitCountry[1]);
        return STATUS_UNSUCCESSFUL;
    }
    if (refused && start == refusedStart) return STATUS_UNSUCCESSFUL;  // refused already
    const NTSTATUS status = walk(start, end);
    if (status != STATUS_SUCCESS) ResetRecords(records, recordCount);
    return status;
}

// Every "no limit" value of the groups of the list (none given by the file,
// an "x", a channel without a line) under the platform's and the access
// point's caps: those hold whatever the file leaves open. True when no
// value is left without a limit.
template <typename T>
bool CapNoLimit(AdapterContext* adapter, std::span<const PwrLimitKeyword> list, bool sixG,
                ReaderKind kind, T* records, uint32_t recordCount) {
    bool all = true;
    for (uint32_t j = 0; j < list.size(); ++j) {
        const int afc = AfcCapOf(adapter, list, j, sixG, kind);
        for (uint32_t i = 0; i < recordCount; ++i) {
            for (uint32_t k = 0; k < list[j].Count; ++k) {
                int8_t& value = records[i].Values[j][k];
                if (value != PWR_LIMIT_NONE &&
                    !(kind == ReaderKind::V3 && value == PWR_LIMIT_V3_X)) {
                    continue;
                }
                const int8_t capped =
                    ApplyCaps(adapter, PWR_LIMIT_NONE, records[i].Channel, j, sixG, kind, afc);
                if (capped != PWR_LIMIT_NONE) {
                    value = capped;
                } else {
                    all = false;
                }
            }
        }
    }
    return all;
}

// Records of no usable text: every value "no limit" under the caps alone.
template <typename T>
bool CapRecords(AdapterContext* adapter, std::span<const PwrLimitKeyword> list, bool sixG,
                ReaderKind kind, T* records, uint32_t recordCount) {
    ResetRecords(records, recordCount);
    return CapNoLimit(adapter, list, sixG, kind, records, recordCount);
}

template <typename T>
T* InitRecords(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    const uint32_t count = static_cast<uint32_t>(first.size() + second.size());
    auto* records = static_cast<T*>(NdisAllocateMemoryWithTagPriority(
        nullptr, count * sizeof(T), kSkuTag, NormalPoolPriority));
    if (records == nullptr) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        T& r = records[i];
        r.Channel = i < first.size() ? first[i] : second[i - first.size()];
        std::memset(r.Values, PWR_LIMIT_NONE, sizeof(r.Values));
    }
    return records;
}

}  // namespace

std::span<const PwrLimitKeyword> rlmDomainPerRateKeywords(uint32_t version) {
    if (version == 1) return kPerRateV1;
    if (version == 2) return kPerRateV2;
    return kPerRateV0;
}
std::span<const PwrLimitKeyword> rlmDomainV3Keywords(uint32_t) { return kV3; }
std::span<const PwrLimitKeyword> rlmDomainLegacyKeywords() { return kLegacy; }
std::span<const uint8_t> rlmDomainPwrLimitChannels2g4() { return k2g4; }
std::span<const uint8_t> rlmDomainPwrLimitChannels5g() { return k5g; }
std::span<const uint8_t> rlmDomainPwrLimitChannels6g() { return k6g; }

uint32_t rlmDomainAlpha2ToU32(const char* text, uint32_t count) {
    if (count > 4) count = 4;
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
    return v;
}

uint32_t rlmDomainTxPwrLimitGetTableVersion(const uint8_t* text, uint32_t length) {
    constexpr uint32_t kTagLength = 7;  // "<Ver:nn"
    if (text == nullptr || length < kTagLength) return 0;
    for (uint32_t i = 0; i + kTagLength <= length; ++i) {
        if (text[i] != '<') continue;
        if (std::memcmp(text + i + 1, "Ver:", 4) != 0 || !IsDigit(text[i + 5]) ||
            !IsDigit(text[i + 6])) {
            return 0;
        }
        const uint32_t v = (text[i + 5] - '0') * 10u + (text[i + 6] - '0');
        return v <= 2 ? v : 0;
    }
    return 0;
}

bool SearchCountryRegion(uint32_t key, const uint8_t* text, uint32_t length, uint32_t* start,
                         uint32_t* end) {
    if (text == nullptr) return false;
    uint32_t pos = 0;
    while (pos < length) {
        if (text[pos] != '[') {
            ++pos;
            continue;
        }
        ++pos;
        // The keys of one head, each up to "," or "]".
        for (;;) {
            const uint32_t keyStart = pos;
            while (pos < length && text[pos] != ',' && text[pos] != ']' && text[pos] != '\n' &&
                   text[pos] != '[') {
                ++pos;
            }
            const uint32_t keyLength = pos - keyStart;
            if (pos >= length || text[pos] == '\n' || text[pos] == '[') break;  // not a head
            const bool match = keyLength <= 4 &&
                               rlmDomainAlpha2ToU32(reinterpret_cast<const char*>(text + keyStart),
                                                    keyLength) == key;
            const bool more = text[pos] == ',';
            ++pos;
            if (match) {
                // A head without blocks has an empty body: the next head's
                // blocks are never this section's.
                uint32_t body = pos;
                while (body < length && text[body] != '<' && text[body] != '[') ++body;
                uint32_t stop = body;
                while (stop < length && text[stop] != '[') ++stop;
                *start = body;
                *end = stop;
                return true;
            }
            if (!more) break;
        }
    }
    return false;
}

uint8_t rlmDomain6gPowerMode(AdapterContext* adapter) {
    const PortContext* port0 = adapter->Ports[0];
    if (adapter->He6gFlag == 1 && port0 != nullptr && port0->Band == BAND_6G) {
        // The access point's power type: 0 indoor, 1 standard power, 2 very
        // low power. A type this table has no section for takes the very
        // low power one, the lowest.
        return port0->RegulatoryInfo <= 2 ? port0->RegulatoryInfo : 2;
    }
    const uint8_t mode = adapter->Registry.Default6GTxPower;
    return mode <= 2 ? mode : 0;
}

bool rlmDomainTxPwrLimitGetCountryRange(AdapterContext* adapter, bool sixG, const char* country,
                                        const uint8_t* text, uint32_t length, uint32_t* start,
                                        uint32_t* end) {
    char key[4] = {country[0], country[1], '-', '0'};
    if (key[0] == 'W' && key[1] == 'W') key[0] = key[1] = '0';
    if (sixG) key[2] = static_cast<char>('0' + rlmDomain6gPowerMode(adapter));
    const auto letter = static_cast<char>(adapter->PwrLimitSectionLetter);
    if (letter != '0' && letter != 0) {
        key[3] = letter;
        if (SearchCountryRegion(rlmDomainAlpha2ToU32(key, 4), text, length, start, end)) return true;
    }
    key[3] = '0';
    return SearchCountryRegion(rlmDomainAlpha2ToU32(key, 4), text, length, start, end);
}

bool rlmDomainTxPwrLimitStartTagSearch(std::string_view keyword, const uint8_t* text,
                                       uint32_t* position, uint32_t end) {
    for (uint32_t pos = *position; pos < end; ++pos) {
        if (text[pos] != '<' || !StartsWith(text, pos + 1, end, keyword)) continue;
        SkipLine(text, &pos, end);
        *position = pos;
        return true;
    }
    return false;
}

bool rlmDomainTxPwrLimitStopTagCheck(const uint8_t* text, std::string_view keyword,
                                     uint32_t* position, uint32_t end) {
    uint32_t pos = *position;
    SkipBlank(text, &pos, end);
    if (!StartsWith(text, pos, end, "</")) return false;
    pos += 2;
    if (!StartsWith(text, pos, end, keyword)) return false;
    pos += static_cast<uint32_t>(keyword.size());
    if (pos >= end || text[pos] != '>') return false;
    *position = pos + 1;
    return true;
}

uint32_t rlmDomainTxPwrLimitGetChIdx(const TxPwrLimitRecord* records, uint32_t count,
                                     uint8_t channel) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].Channel == channel) return i;
    }
    return count;
}
uint32_t rlmDomainTxPwrLimitGetChIdx_V3(const TxPwrLimitRecordV3* records, uint32_t count,
                                        uint8_t channel) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].Channel == channel) return i;
    }
    return count;
}
uint32_t rlmDomainTxLegacyPwrLimitGetChIdx(const TxPwrLegacyLimitRecord* records,
                                           uint32_t count, uint8_t channel) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].Channel == channel) return i;
    }
    return count;
}

namespace {

template <typename T>
std::span<const uint8_t> RecordChannels(const T* records, uint32_t count,
                                        std::array<uint8_t, PWR_LIMIT_CHANNELS_6G>& out) {
    const uint32_t n = count < out.size() ? count : static_cast<uint32_t>(out.size());
    for (uint32_t i = 0; i < n; ++i) out[i] = records[i].Channel;
    return {out.data(), n};
}

}  // namespace

bool rlmDomainTxPwrLimitLoadChannelSetting(AdapterContext* adapter, uint32_t version,
                                           const uint8_t* text, uint32_t* position, uint32_t end,
                                           TxPwrLimitRecord* records, uint32_t recordCount,
                                           uint32_t group, uint32_t count, bool sixG) {
    if (group >= PWR_LIMIT_GROUPS || count > PWR_LIMIT_GROUP_VALUES) return false;
    std::array<uint8_t, PWR_LIMIT_CHANNELS_6G> channels{};
    const auto list = rlmDomainPerRateKeywords(version);
    if (group >= list.size()) return false;
    return LoadLine(adapter, text, position, end, RecordChannels(records, recordCount, channels),
                    group, list[group].Name, count, sixG, ReaderKind::PerRate,
                    AfcCapOf(adapter, list, group, sixG, ReaderKind::PerRate),
                    [&](uint32_t i, uint32_t k, int8_t v) { records[i].Values[group][k] = v; });
}

bool rlmDomainTxPwrLimitLoadChannelSetting_V3(AdapterContext* adapter, uint32_t version,
                                              const uint8_t* text, uint32_t* position,
                                              uint32_t end, TxPwrLimitRecordV3* records,
                                              uint32_t recordCount, uint32_t group,
                                              uint32_t count, bool sixG) {
    if (group >= PWR_LIMIT_V3_GROUPS || count > PWR_LIMIT_V3_GROUP_VALUES) return false;
    std::array<uint8_t, PWR_LIMIT_CHANNELS_6G> channels{};
    const auto list = rlmDomainV3Keywords(version);
    return LoadLine(adapter, text, position, end, RecordChannels(records, recordCount, channels),
                    group, list[group].Name, count, sixG, ReaderKind::V3,
                    AfcCapOf(adapter, list, group, sixG, ReaderKind::V3),
                    [&](uint32_t i, uint32_t k, int8_t v) { records[i].Values[group][k] = v; });
}

bool rlmDomainLegacyTxPwrLimitLoadChannelSetting(AdapterContext* adapter, uint32_t,
                                                 const uint8_t* text, uint32_t* position,
                                                 uint32_t end, TxPwrLegacyLimitRecord* records,
                                                 uint32_t recordCount, uint32_t group,
                                                 uint32_t count, bool sixG) {
    if (group >= PWR_LIMIT_LEGACY_GROUPS || count > PWR_LIMIT_GROUP_VALUES) return false;
    std::array<uint8_t, PWR_LIMIT_CHANNELS_6G> channels{};
    const auto keyword = kLegacy[group].Name;
    return LoadLine(adapter, text, position, end, RecordChannels(records, recordCount, channels),
                    group, keyword, count, sixG, ReaderKind::Legacy, -1,
                    [&](uint32_t i, uint32_t k, int8_t v) { records[i].Values[group][k] = v; });
}

TxPwrLimitRecord* rlmDomainInitTxPwrLimitData(AdapterContext*) {
    return InitRecords<TxPwrLimitRecord>(k2g4, k5g);
}
TxPwrLimitRecord* rlmDomainInitTxPwrLimitData_6G(AdapterContext*) {
    return InitRecords<TxPwrLimitRecord>(k6g, {});
}
TxPwrLimitRecordV3* rlmDomainInitTxPwrLimitData_V3(AdapterContext*) {
    return InitRecords<TxPwrLimitRecordV3>(k2g4, k5g);
}
TxPwrLegacyLimitRecord* rlmDomainInitTxPwrLegacyLimitData(AdapterContext*) {
    return InitRecords<TxPwrLegacyLimitRecord>(k2g4, k5g);
}
TxPwrLegacyLimitRecord* rlmDomainInitTxPwrLegacyLimitData_6G(AdapterContext*) {
    return InitRecords<TxPwrLegacyLimitRecord>(k6g, {});
}
void rlmDomainFreePwrLimitRecords(void* records, uint32_t bytes) {
    if (records != nullptr) NdisFreeMemory(records, bytes, 0);
}

NTSTATUS rlmDomainParsePerRate(AdapterContext* adapter, const uint8_t* text, uint32_t length,
                               bool sixG, uint32_t* version, TxPwrLimitRecord* records,
                               uint32_t recordCount) {
    length = TextLength(text, length);
    *version = rlmDomainTxPwrLimitGetTableVersion(text, length);
    const uint32_t v = *version;
    const NTSTATUS status = ParseSection(
        adapter, sixG, text, length, records, recordCount, [&](uint32_t start, uint32_t end) {
            return WalkBlocks(text, start, end, rlmDomainPerRateKeywords(v),
                              [&](uint32_t group, const PwrLimitKeyword& kw, uint32_t* pos) {
                                  return rlmDomainTxPwrLimitLoadChannelSetting(
                                      adapter, v, text, pos, end, records, recordCount, group,
                                      kw.Count, sixG);
                              });
        });
    if (status == STATUS_SUCCESS)
        CapNoLimit(adapter, rlmDomainPerRateKeywords(v), sixG, ReaderKind::PerRate, records,
                   recordCount);
    return status;
}

NTSTATUS rlmDomainParseV3(AdapterContext* adapter, const uint8_t* text, uint32_t length,
                          uint32_t* version, TxPwrLimitRecordV3* records, uint32_t recordCount) {
    length = TextLength(text, length);
    *version = rlmDomainTxPwrLimitGetTableVersion(text, length);
    const uint32_t v = *version;
    const NTSTATUS status = ParseSection(
        adapter, false, text, length, records, recordCount, [&](uint32_t start, uint32_t end) {
            return WalkBlocks(text, start, end, rlmDomainV3Keywords(v),
                              [&](uint32_t group, const PwrLimitKeyword& kw, uint32_t* pos) {
                                  return rlmDomainTxPwrLimitLoadChannelSetting_V3(
                                      adapter, v, text, pos, end, records, recordCount, group,
                                      kw.Count, false);
                              });
        });
    if (status == STATUS_SUCCESS)
        CapNoLimit(adapter, rlmDomainV3Keywords(v), false, ReaderKind::V3, records, recordCount);
    return status;
}

NTSTATUS rlmDomainParseLegacy(AdapterContext* adapter, const uint8_t* text, uint32_t length,
                              bool sixG, uint32_t* version, TxPwrLegacyLimitRecord* records,
                              uint32_t recordCount) {
    length = TextLength(text, length);
    *version = rlmDomainTxPwrLimitGetTableVersion(text, length);
    const uint32_t v = *version;
    const NTSTATUS status = ParseSection(
        adapter, sixG, text, length, records, recordCount, [&](uint32_t start, uint32_t end) {
            return WalkBlocks(text, start, end, rlmDomainLegacyKeywords(),
                              [&](uint32_t group, const PwrLimitKeyword& kw, uint32_t* pos) {
                                  return rlmDomainLegacyTxPwrLimitLoadChannelSetting(
                                      adapter, v, text, pos, end, records, recordCount, group,
                                      kw.Count, sixG);
                              });
        });
    if (status == STATUS_SUCCESS)
        CapNoLimit(adapter, rlmDomainLegacyKeywords(), sixG, ReaderKind::Legacy, records,
                   recordCount);
    return status;
}

bool rlmDomainCapPerRateRecords(AdapterContext* adapter, uint32_t version, bool sixG,
                                TxPwrLimitRecord* records, uint32_t recordCount) {
    return CapRecords(adapter, rlmDomainPerRateKeywords(version), sixG, ReaderKind::PerRate,
                      records, recordCount);
}
bool rlmDomainCapV3Records(AdapterContext* adapter, TxPwrLimitRecordV3* records,
                           uint32_t recordCount) {
    return CapRecords(adapter, rlmDomainV3Keywords(0), false, ReaderKind::V3, records, recordCount);
}
bool rlmDomainCapLegacyRecords(AdapterContext* adapter, bool sixG, TxPwrLegacyLimitRecord* records,
                               uint32_t recordCount) {
    return CapRecords(adapter, rlmDomainLegacyKeywords(), sixG, ReaderKind::Legacy, records,
                      recordCount);
}

NTSTATUS rlmDomainGetTxPwrLimit(AdapterContext* adapter, uint32_t* version,
                                TxPwrLimitRecord* records) {
    if (adapter->SkuText[SKU_FILE_2G5G] == nullptr) return STATUS_UNSUCCESSFUL;
    return rlmDomainParsePerRate(adapter, adapter->SkuText[SKU_FILE_2G5G],
                                 adapter->SkuLength[SKU_FILE_2G5G], false, version, records,
                                 PWR_LIMIT_CHANNELS_2G5G);
}
NTSTATUS rlmDomainGetTxPwrLegacyLimit(AdapterContext* adapter, uint32_t* version,
                                      TxPwrLegacyLimitRecord* records) {
    if (adapter->SkuText[SKU_FILE_2G5G] == nullptr) return STATUS_UNSUCCESSFUL;
    return rlmDomainParseLegacy(adapter, adapter->SkuText[SKU_FILE_2G5G],
                                adapter->SkuLength[SKU_FILE_2G5G], false, version, records,
                                PWR_LIMIT_CHANNELS_2G5G);
}
NTSTATUS rlmDomainGetTxPwrLimit_6G(AdapterContext* adapter, uint32_t* version,
                                   TxPwrLimitRecord* records) {
    if (adapter->SkuText[SKU_FILE_6G] == nullptr) return STATUS_UNSUCCESSFUL;
    return rlmDomainParsePerRate(adapter, adapter->SkuText[SKU_FILE_6G],
                                 adapter->SkuLength[SKU_FILE_6G], true, version, records,
                                 PWR_LIMIT_CHANNELS_6G);
}
NTSTATUS rlmDomainGetTxPwrLegacyLimit_6G(AdapterContext* adapter, uint32_t* version,
                                         TxPwrLegacyLimitRecord* records) {
    if (adapter->SkuText[SKU_FILE_6G] == nullptr) return STATUS_UNSUCCESSFUL;
    return rlmDomainParseLegacy(adapter, adapter->SkuText[SKU_FILE_6G],
                                adapter->SkuLength[SKU_FILE_6G], true, version, records,
                                PWR_LIMIT_CHANNELS_6G);
}
NTSTATUS rlmDomainGetTxPwrLimit_V3(AdapterContext* adapter, uint32_t* version,
                                   TxPwrLimitRecordV3* records) {
    if (adapter->SkuText[SKU_FILE_2G5G] == nullptr) return STATUS_UNSUCCESSFUL;
    return rlmDomainParseV3(adapter, adapter->SkuText[SKU_FILE_2G5G],
                            adapter->SkuLength[SKU_FILE_2G5G], version, records,
                            PWR_LIMIT_CHANNELS_2G5G);
}

NTSTATUS rlmDomainGetTxPwrLimitFString(AdapterContext* adapter, const char* country,
                                       uint8_t channel, char* keyword, char* line, uint32_t size) {
    if (adapter == nullptr || country == nullptr || keyword == nullptr || line == nullptr ||
        size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext* port0 = adapter->Ports[0];
    const bool sixG = port0 != nullptr && port0->Band == BAND_6G;
    const uint32_t file = sixG ? SKU_FILE_6G : SKU_FILE_2G5G;
    const uint8_t* text = adapter->SkuText[file];
    const uint32_t length = TextLength(text, adapter->SkuLength[file]);
    if (text == nullptr) return STATUS_UNSUCCESSFUL;
    uint32_t start = 0, end = 0;
    if (!rlmDomainTxPwrLimitGetCountryRange(adapter, sixG, country, text, length, &start, &end)) {
        return STATUS_UNSUCCESSFUL;
    }
    const std::string_view wanted(keyword, strnlen(keyword, size));
    auto copyLine = [&](uint32_t from, char* out) {
        uint32_t n = 0;
        while (from + n < end && text[from + n] != '\n' && n + 1 < size) {
            out[n] = static_cast<char>(text[from + n]);
            ++n;
        }
        out[n] = '\0';
    };
    uint32_t pos = start;
    for (; pos < end; ++pos) {
        if (text[pos] == '<' && StartsWith(text, pos + 1, end, wanted) && !wanted.empty()) break;
    }
    if (pos >= end) return STATUS_UNSUCCESSFUL;
    copyLine(pos, keyword);
    SkipLine(text, &pos, end);
    while (pos < end) {
        SkipBlank(text, &pos, end);
        if (pos >= end || StartsWith(text, pos, end, "</")) break;
        if (end - pos >= 5 && StartsWith(text, pos, end, "ch") && IsDigit(text[pos + 2]) &&
            IsDigit(text[pos + 3]) && IsDigit(text[pos + 4]) &&
            static_cast<uint8_t>((text[pos + 2] - '0') * 100 + (text[pos + 3] - '0') * 10 +
                                 (text[pos + 4] - '0')) == channel) {
            copyLine(pos, line);
            return STATUS_SUCCESS;
        }
        SkipLine(text, &pos, end);
    }
    return STATUS_UNSUCCESSFUL;
}
