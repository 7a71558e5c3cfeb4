// The power-limit commands: the loaded power-limit text of the adapter's
// country, parsed into per-channel records and cut into the firmware's
// per-rate (V1, V2, V3) and legacy commands, band by band.
//
// Every piece's send is checked. A pass that loses a piece (no memory, a
// command the transport or the firmware refused) is run once more from its
// start, so the firmware ends with one country's whole set; a second loss
// is the result, traced as an error.
#pragma once
#include <cstdint>

#include "driver/Common/rlm/rlm_pwrlimit.h"
#include "driver/platform/ndiscommon/adapter.h"

// Command ids: the per-rate lists (V1, V2, V3) and the legacy list.
inline constexpr uint8_t PwrLimitPerRateCmd = 0x5D;
inline constexpr uint8_t PwrLimitLegacyCmd = 0x95;
inline constexpr uint32_t PWR_LIMIT_HEADER_LENGTH = 44;

// Holds the adapter's domain lock (DomainApplyAcquire) for its scope (at
// PASSIVE_LEVEL; above it the guard holds nothing and Held() says so): the
// domain command and the power limits of one country go to the firmware as
// one sequence, never interleaved with another country's.
class PwrLimitApplyGuard {
public:
    explicit PwrLimitApplyGuard(AdapterContext* adapter);
    ~PwrLimitApplyGuard();
    PwrLimitApplyGuard(const PwrLimitApplyGuard&) = delete;
    PwrLimitApplyGuard& operator=(const PwrLimitApplyGuard&) = delete;
    bool Held() const { return held_; }

private:
    AdapterContext* adapter_;
    bool held_ = false;
};

// The entry that applies the power limits of the adapter's current country
// when a country is applied: nothing when CountryRoamingEn is 0 or the
// country is "DF"; otherwise ZqCmdSendPwrLimitCmd under the regulatory
// gate. A caller that holds the gate already (the domain configuration)
// calls ZqCmdSendPwrLimitCmd itself.
NTSTATUS rlmDomainApplyCountryPwrLimits(AdapterContext* adapter);

// Sets the section letter and SAR state, then sends the V3 commands on the
// Wi-Fi 7 chips and the V1/V2 ones on the others, once more after a lost
// piece. The caller holds the regulatory gate.
NTSTATUS ZqCmdSendPwrLimitCmd(AdapterContext* adapter);
NTSTATUS rlmDomainSendPwrLimitCmd_V2(AdapterContext* adapter);
// The 6 GHz power limits alone.
NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext* adapter);
NTSTATUS rlmDomainSendPwrLimitCmd_V3(AdapterContext* adapter);
// The 6 GHz limits alone, when port 0 joined a 6 GHz access point; takes
// the regulatory gate.
NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext* adapter);

// Command builders: each sends its form's commands for its bands and
// returns the first piece's failure (STATUS_SUCCESS when all went).
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd(AdapterContext* adapter, uint32_t version,
                                           const TxPwrLimitRecord* records);
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V2(AdapterContext* adapter, uint32_t version,
                                              const TxPwrLimitRecord* records);
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V2_6G(AdapterContext* adapter, uint32_t version,
                                                 const TxPwrLimitRecord* records);
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V3(AdapterContext* adapter, uint32_t version,
                                              const TxPwrLimitRecordV3* records);
NTSTATUS rlmDomainSendTxLegacyPwrLimitPerRateCmd(AdapterContext* adapter, uint32_t version,
                                                 const TxPwrLegacyLimitRecord* records);
NTSTATUS rlmDomainSendTxLegacyPwrLimitPerRateCmd_6G(AdapterContext* adapter, uint32_t version,
                                                    const TxPwrLegacyLimitRecord* records);

// Entry fillers: the values of the record of each entry's channel behind
// the channel byte, keyword by keyword of the form's list. entries holds
// count entries of the form's size, their channel bytes written.
void rlmDomainTxPwrLimitPerRateSetValues(uint8_t* entries, uint32_t count,
                                         const TxPwrLimitRecord* records, uint32_t recordCount);
void rlmDomainTxPwrLimitPerRateSetValues_V2(uint8_t* entries, uint32_t count,
                                            const TxPwrLimitRecord* records, uint32_t recordCount);
void rlmDomainTxPwrLimitPerRateSetValues_V3(uint8_t* entries, uint32_t count,
                                            const TxPwrLimitRecordV3* records,
                                            uint32_t recordCount);
void rlmDomainTxLegacyPwrLimitPerRateSetValues(uint8_t* entries, uint32_t count,
                                               const TxPwrLegacyLimitRecord* records,
                                               uint32_t recordCount);
// One entry's values from one record (the channel byte stays).
void rlmDomainTxPwrLimitPerRateSetChValues(uint8_t* entry, const TxPwrLimitRecord& record);
void rlmDomainTxPwrLimitPerRateSetChValues_V2(uint8_t* entry, const TxPwrLimitRecord& record);
void rlmDomainTxPwrLimitPerRateSetChValues_V3(uint8_t* entry, const TxPwrLimitRecordV3& record);
void rlmDomainTxLegacyPwrLimitPerRateSetChValues(uint8_t* entry,
                                                 const TxPwrLegacyLimitRecord& record);
