/*
 * Makes a country effective and picks one from what access points announce. A request or a scan
 * decision takes the domain lock, stores the letters and goes through
 * DomainConfigureDomainInfoLocked, which sends the domain, then rebuilds the two 6 GHz rules, then
 * runs the follow-up work; each step depends on the one before having succeeded. The rules are
 * copied from constant records into the adapter. Country codes occur in two byte orders: the
 * records and domain tables have the first letter in the high byte, while beacons and the
 * Bluetooth side have it in the low byte, so a code has to be converted before it crosses over.
 */
#include "driver/Common/rlm/rlm_country.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/irql.h"

namespace {

// Sizes the two counting arrays on the stack in DomainCountryDecisionByBcn, which stops at this
// many codes.
constexpr uint32_t kDecisionCodes = 20;
constexpr uint32_t kActionRefused = 3;

// A built-in 6 GHz rule record: the countries it serves and its entries.
struct RuleRecord {
    // Two-letter codes separated by exactly one space, because Names steps three characters at a
    // time. Entries that are not filled keep Band 0, which Copy takes as the end.
    std::string_view Countries;
    std::array<Domain6gRuleEntry, 4> Entries;
};

// The step is 4, so the last channel is first + 4 * (count - 1): Rule(1, 24) ends at 93, Rule(97,
// 5) at 113 and Rule(1, 59) at 233.
constexpr Domain6gRuleEntry Rule(uint8_t first, uint8_t count, uint32_t action) {
    return Domain6gRuleEntry{RLM_BAND_6G, count, first, 4, action};
}

// Standard power: the regulators that allow it in U-NII-5 and U-NII-7
// (channels 1-93 and 117-185) and not in U-NII-6 and U-NII-8.
constexpr RuleRecord kSpRecords[] = {
    {"US CA", {Rule(1, 24, 0), Rule(97, 5, kActionRefused), Rule(117, 18, 0),
               Rule(189, 12, kActionRefused)}},
    {"KR BR SA", {Rule(1, 59, 0)}},
};
// For mode 2: the same countries as the records above, with all 59 channels open and no refused
// part.
constexpr RuleRecord kSpForced = {"US CA KR BR SA", {Rule(1, 59, 0)}};
// Very low power: the regulators of the lower 6 GHz band only.
constexpr std::string_view kVlpCountries =
    "GB AD AT BE BG CY CZ DK EE FI FR DE GR HU IS IE IT LV LI LT LU MT NL NO PL PT SK SE ES SI CH "
    "HR RO MC JP AU NZ";
constexpr RuleRecord kVlp = {kVlpCountries, {Rule(1, 24, 0), Rule(97, 35, kActionRefused)}};
constexpr RuleRecord kVlpForced = {kVlpCountries, {Rule(1, 59, 0)}};

// For "US CA" it compares at positions 0 and 3, so a pair that straddles a space is never taken
// for a country.
bool Names(std::string_view countries, uint16_t code) {
    for (size_t i = 0; i + 1 < countries.size(); i += 3) {
        if (DomainCountryCode(countries[i], countries[i + 1]) == code) return true;
    }
    return false;
}

void Copy(const RuleRecord& record, Domain6gRuleInfo* out) {
    *out = Domain6gRuleInfo{};
    for (const Domain6gRuleEntry& e : record.Entries) {
        // The first empty entry ends the copy, so a record has to fill its entries from the front.
        if (e.Band == 0) break;
        out->Entries[out->EntryCount++] = e;
    }
}

bool SpRuleChip(uint16_t id) { return id == 0x3A52 || id == 0x3A43 || id == 0x3A42; }

uint16_t AdapterCode(const AdapterContext* adapter) {
    return DomainCountryCode(adapter->CountryCode[0], adapter->CountryCode[1]);
}

}  // namespace

bool DomainApplyAcquire(AdapterContext* adapter) {
    if (os::CurrentIrql() > PASSIVE_LEVEL) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "domain application above passive level refused");
        return false;
    }
    // The wait has no time limit, so each path that took the lock must release it. An event knows
    // no owner: a holder that asked again would wait for itself, which is why the Locked variant
    // exists.
    os::WaitForSingleObject(&adapter->DomainApply.Event, nullptr);
    return true;
}

void DomainApplyRelease(AdapterContext* adapter) { KeSetEvent(&adapter->DomainApply.Event); }

void DomainConfigureSPRuleInfo(AdapterContext* adapter, uint16_t countryCode) {
    Domain6gRuleInfo& rule = adapter->Sp6gRuleInfo;
    // Cleared first, so a mode of 0, another chip or an unlisted country ends with an empty rule
    // and not with the previous country's.
    rule = Domain6gRuleInfo{};
    const uint8_t mode = adapter->Registry.Country6GSPEn;
    // Mode 2 skips both the chip test and StandardPowerSupportOrNot, which mode 1 has to pass.
    if (mode == 2) {
        if (Names(kSpForced.Countries, countryCode)) Copy(kSpForced, &rule);
        return;
    }
    if (mode != 1 || !SpRuleChip(adapter->PciDeviceId)) return;
    for (const RuleRecord& record : kSpRecords) {
        if (!Names(record.Countries, countryCode)) continue;
        Copy(record, &rule);
        if (!StandardPowerSupportOrNot(adapter, countryCode)) {
            // The ranges stay in the rule but are all marked refused, so a listed country without
            // support still yields entries.
            for (Domain6gRuleEntry& e : rule.Entries) e.Action = kActionRefused;
        }
        return;
    }
}

void DomainConfigureVLPRuleInfo(AdapterContext* adapter, uint16_t countryCode) {
    Domain6gRuleInfo& rule = adapter->Vlp6gRuleInfo;
    rule = Domain6gRuleInfo{};
    const uint8_t mode = adapter->Registry.Country6GVLPEn;
    // Mode 2 opens channels 1 to 233, mode 1 opens 1 to 93 and refuses 97 to 233, and other modes
    // leave the rule empty. Unlike standard power, no chip test applies.
    const RuleRecord* record = mode == 2 ? &kVlpForced : mode == 1 ? &kVlp : nullptr;
    if (record != nullptr && Names(record->Countries, countryCode)) Copy(*record, &rule);
}

NTSTATUS DomainCountryApplied(AdapterContext* adapter, PortContext*) {
    // First letter in the low byte: 'U' and 'S' give 0x5355. The casts keep a negative char from
    // spreading its sign into the high byte.
    const uint16_t letters = static_cast<uint16_t>(static_cast<uint8_t>(adapter->CountryCode[0]) |
                                                   static_cast<uint8_t>(adapter->CountryCode[1])
                                                       << 8);
    // Comes before the test below, so the Bluetooth side learns of the country with roaming off
    // and for the world code too.
    Ndis6CommonSetRegistryCurCountryForBt(adapter, letters);
    if (adapter->Registry.CountryRoamingEn == 0 || AdapterCode(adapter) == kDomainWorldCode) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = ZqCmdSendPwrLimitCmd(adapter);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power limits of %c%c: 0x%08x", adapter->CountryCode[0],
                 adapter->CountryCode[1], static_cast<uint32_t>(status));
    }
    // A failure here does not undo the domain the firmware has accepted or the 6 GHz rules already
    // chosen.
    return status;
}

NTSTATUS DomainConfigureDomainInfoLocked(AdapterContext* adapter, PortContext* port) {
    const NTSTATUS status = ZqCmdSendDomainInfoCmdLocked(adapter, port, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "domain of %c%c: 0x%08x", adapter->CountryCode[0],
                 adapter->CountryCode[1], static_cast<uint32_t>(status));
        // Leaving here keeps the earlier 6 GHz rules and the application count, as the firmware
        // did not take the new domain.
        return status;
    }
    adapter->DomainApplications.fetch_add(1);
    const uint16_t code = AdapterCode(adapter);
    DomainConfigureSPRuleInfo(adapter, code);
    DomainConfigureVLPRuleInfo(adapter, code);
    return DomainCountryApplied(adapter, port);
}

NTSTATUS DomainConfigureDomainInfo(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (!DomainApplyAcquire(adapter)) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = DomainConfigureDomainInfoLocked(adapter, port);
    DomainApplyRelease(adapter);
    return status;
}

NTSTATUS DomainChangeCountry(AdapterContext* adapter, PortContext* port, char first, char second) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Tested before the lock is taken, so bad letters cost no wait and change nothing.
    if (!DomainIsCountryLetters(first, second)) return STATUS_INVALID_PARAMETER;
    if (!DomainApplyAcquire(adapter)) return STATUS_INVALID_DEVICE_STATE;
    // Set under the lock, so that another application cannot send its commands with letters that
    // change halfway.
    rlmDomainSetCountry(adapter, first, second);
    const NTSTATUS status = DomainConfigureDomainInfoLocked(adapter, port);
    DomainApplyRelease(adapter);
    return status;
}

void DomainCountryDecisionByBcn(AdapterContext* adapter, uint16_t* country) {
    if (country == nullptr) return;
    *country = 0;
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr || !MlmeRepositLock(adapter)) return;
    uint16_t codes[kDecisionCodes] = {};
    uint16_t hits[kDecisionCodes] = {};
    uint32_t distinct = 0;
    const uint32_t count = std::min<uint32_t>(r.Count, BSS_TABLE_SIZE);
    static constexpr uint8_t kZero[6] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = r.Entries[i];
        // Skips unused slots, which have an all-zero address, and access points that announce no
        // country.
        if (std::memcmp(e.Bssid, kZero, 6) == 0 || e.CountryLetters == 0) continue;
        uint32_t k = 0;
        while (k < distinct && codes[k] != e.CountryLetters) ++k;
        if (k < distinct) {
            hits[k]++;
            continue;
        }
        // A 21st distinct code ends the count altogether; later entries no longer add to the codes
        // already found either.
        if (distinct == kDecisionCodes) break;
        codes[distinct] = e.CountryLetters;
        hits[distinct++] = 1;
    }
    // The counts are local copies, so the winner can be chosen without holding the repository
    // lock.
    MlmeRepositUnlock(adapter);
    if (distinct == 0) return;
    uint32_t best = 0;
    for (uint32_t k = 1; k < distinct; ++k) {
        // Strictly greater, so in a tie the code seen first stays the winner.
        if (hits[k] > hits[best]) best = k;
    }
    // With CountryDecisionNum 3, four US and one CA decide for US; two US and nothing else decide
    // nothing; a single US access point decides for US.
    const bool loneSighting = distinct == 1 && hits[0] == 1;
    if (hits[best] < adapter->Registry.CountryDecisionNum && !loneSighting) return;
    *country = codes[best];
}

bool DomainCountryDecisionAfterScan(AdapterContext* adapter) {
    if (adapter->Registry.DynamicCountryDecisionEn == 0) return false;
    uint16_t decided = 0;
    DomainCountryDecisionByBcn(adapter, &decided);
    if (decided == 0) return false;
    // The decided code has its first letter in the low byte, unlike the code DomainCountryCode
    // builds below.
    const char first = static_cast<char>(decided & 0xFF);
    const char second = static_cast<char>(decided >> 8);
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || !DomainIsCountryLetters(first, second)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "heard country 0x%04x not applied", decided);
        return false;
    }
    // Compared and changed in one step: an OS request may change the
    // country at the same time.
    if (!DomainApplyAcquire(adapter)) return false;
    bool moved = false;
    // What access points announce is not the platform's word: a country
    // heard from them never opens 6 GHz or 5.9 GHz channels that the
    // country in force (the platform's or the user's) keeps closed.
    const uint16_t heard = DomainCountryCode(first, second);
    if (DomainWidensUpperBands(adapter, AdapterCode(adapter), heard)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN,
                 "heard country %c%c would open bands %c%c keeps closed: not applied", first,
                 second, adapter->CountryCode[0], adapter->CountryCode[1]);
    } else if (first != adapter->CountryCode[0] || second != adapter->CountryCode[1]) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "country from beacons: %c%c", first, second);
        rlmDomainSetCountry(adapter, first, second);
        // The lock is already held, hence the Locked variant. The result is true only when both
        // the domain and the follow-up work succeeded, not merely because the letters changed.
        moved = DomainConfigureDomainInfoLocked(adapter, port0) == STATUS_SUCCESS;
    }
    DomainApplyRelease(adapter);
    return moved;
}
