// The power-limit text and its parser: the table version, the section of a
// country, the rate-group blocks of each table kind and their channel
// lines, read into per-channel limit records, each value lowered by the
// platform's limits and the registry's power level. Every walk is bounded
// by the text's end and moves forward on every step.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/platform/ndiscommon/adapter.h"

// One rate-group keyword and its number of values.
struct PwrLimitKeyword {
    std::string_view Name;
    uint8_t Count;
};

// The keyword lists: per-rate (V1/V2) and V3 by table version, and the
// legacy list (the same for every version).
std::span<const PwrLimitKeyword> rlmDomainPerRateKeywords(uint32_t version);
std::span<const PwrLimitKeyword> rlmDomainV3Keywords(uint32_t version);
std::span<const PwrLimitKeyword> rlmDomainLegacyKeywords();

// The channels of each band's records, in command order.
std::span<const uint8_t> rlmDomainPwrLimitChannels2g4();
std::span<const uint8_t> rlmDomainPwrLimitChannels5g();
std::span<const uint8_t> rlmDomainPwrLimitChannels6g();

// Key of a section head: the first characters (at most 4) as a number,
// first character in the low byte.
uint32_t rlmDomainAlpha2ToU32(const char* text, uint32_t count);
uint32_t rlmDomainTxPwrLimitGetTableVersion(const uint8_t* text, uint32_t length);
bool SearchCountryRegion(uint32_t key, const uint8_t* text, uint32_t length, uint32_t* start,
                         uint32_t* end);
// The section of the country (two letters) in the 2.4/5 GHz text (sixG
// false) or the 6 GHz text: with the adapter's section letter first, then
// with "0".
bool rlmDomainTxPwrLimitGetCountryRange(AdapterContext* adapter, bool sixG, const char* country,
                                        const uint8_t* text, uint32_t length, uint32_t* start,
                                        uint32_t* end);
bool rlmDomainTxPwrLimitStartTagSearch(std::string_view keyword, const uint8_t* text,
                                       uint32_t* position, uint32_t end);
bool rlmDomainTxPwrLimitStopTagCheck(const uint8_t* text, std::string_view keyword,
                                     uint32_t* position, uint32_t end);

// Record index of a channel; the record count when it has none.
uint32_t rlmDomainTxPwrLimitGetChIdx(const TxPwrLimitRecord* records, uint32_t count,
                                     uint8_t channel);
uint32_t rlmDomainTxPwrLimitGetChIdx_V3(const TxPwrLimitRecordV3* records, uint32_t count,
                                        uint8_t channel);
uint32_t rlmDomainTxLegacyPwrLimitGetChIdx(const TxPwrLegacyLimitRecord* records,
                                           uint32_t count, uint8_t channel);

// Line readers: one channel line into value group `group` (count values).
// False on a format error (the line runs into the body's end).
bool rlmDomainTxPwrLimitLoadChannelSetting(AdapterContext* adapter, uint32_t version,
                                           const uint8_t* text, uint32_t* position, uint32_t end,
                                           TxPwrLimitRecord* records, uint32_t recordCount,
                                           uint32_t group, uint32_t count, bool sixG);
bool rlmDomainTxPwrLimitLoadChannelSetting_V3(AdapterContext* adapter, uint32_t version,
                                              const uint8_t* text, uint32_t* position,
                                              uint32_t end, TxPwrLimitRecordV3* records,
                                              uint32_t recordCount, uint32_t group,
                                              uint32_t count, bool sixG);
bool rlmDomainLegacyTxPwrLimitLoadChannelSetting(AdapterContext* adapter, uint32_t version,
                                                 const uint8_t* text, uint32_t* position,
                                                 uint32_t end, TxPwrLegacyLimitRecord* records,
                                                 uint32_t recordCount, uint32_t group,
                                                 uint32_t count, bool sixG);

// Record sets: every value 63 (no limit), channels from the band lists;
// null when the pool has no room. Freed with rlmDomainFreePwrLimitRecords.
TxPwrLimitRecord* rlmDomainInitTxPwrLimitData(AdapterContext* adapter);      // 66
TxPwrLimitRecord* rlmDomainInitTxPwrLimitData_6G(AdapterContext* adapter);   // 109
TxPwrLimitRecordV3* rlmDomainInitTxPwrLimitData_V3(AdapterContext* adapter);  // 66
TxPwrLegacyLimitRecord* rlmDomainInitTxPwrLegacyLimitData(AdapterContext* adapter);     // 66
TxPwrLegacyLimitRecord* rlmDomainInitTxPwrLegacyLimitData_6G(AdapterContext* adapter);  // 109
void rlmDomainFreePwrLimitRecords(void* records, uint32_t bytes);

// Table readers: the adapter's country section of the loaded text (or the
// "00" section) into the records; version gets the text's table version.
// STATUS_UNSUCCESSFUL without text, without a section, or on a format error.
NTSTATUS rlmDomainGetTxPwrLimit(AdapterContext* adapter, uint32_t* version,
                                TxPwrLimitRecord* records);
NTSTATUS rlmDomainGetTxPwrLegacyLimit(AdapterContext* adapter, uint32_t* version,
                                      TxPwrLegacyLimitRecord* records);
NTSTATUS rlmDomainGetTxPwrLimit_6G(AdapterContext* adapter, uint32_t* version,
                                   TxPwrLimitRecord* records);
NTSTATUS rlmDomainGetTxPwrLegacyLimit_6G(AdapterContext* adapter, uint32_t* version,
                                         TxPwrLegacyLimitRecord* records);
NTSTATUS rlmDomainGetTxPwrLimit_V3(AdapterContext* adapter, uint32_t* version,
                                   TxPwrLimitRecordV3* records);

// The same walks over any text (the parser's core, for the readers above
// and the fuzz target): sixG selects the 6 GHz keys and steps.
NTSTATUS rlmDomainParsePerRate(AdapterContext* adapter, const uint8_t* text, uint32_t length,
                               bool sixG, uint32_t* version, TxPwrLimitRecord* records,
                               uint32_t recordCount);
NTSTATUS rlmDomainParseV3(AdapterContext* adapter, const uint8_t* text, uint32_t length,
                          uint32_t* version, TxPwrLimitRecordV3* records, uint32_t recordCount);
NTSTATUS rlmDomainParseLegacy(AdapterContext* adapter, const uint8_t* text, uint32_t length,
                              bool sixG, uint32_t* version, TxPwrLegacyLimitRecord* records,
                              uint32_t recordCount);

// Records for a text that cannot be used (missing, refused, or without a
// readable section): every value "no limit" under the platform's SAR and
// ZQPL caps and the AFC caps alone, so that those reach the firmware
// whatever the files hold. True when every value got a cap (the records
// are then worth sending).
bool rlmDomainCapPerRateRecords(AdapterContext* adapter, uint32_t version, bool sixG,
                                TxPwrLimitRecord* records, uint32_t recordCount);
bool rlmDomainCapV3Records(AdapterContext* adapter, TxPwrLimitRecordV3* records,
                           uint32_t recordCount);
bool rlmDomainCapLegacyRecords(AdapterContext* adapter, bool sixG, TxPwrLegacyLimitRecord* records,
                               uint32_t recordCount);

// The power mode of the 6 GHz section key: the power type of the access
// point of port 0's 6 GHz link while there is one, else Default6GTxPower.
uint8_t rlmDomain6gPowerMode(AdapterContext* adapter);

// The private query: the keyword's opening line (into keyword, which holds
// the keyword on entry) and the channel's line (into line) of the
// country's section; lines are cut to size - 1 characters.
NTSTATUS rlmDomainGetTxPwrLimitFString(AdapterContext* adapter, const char* country,
                                       uint8_t channel, char* keyword, char* line, uint32_t size);
