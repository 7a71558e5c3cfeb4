#include "driver/Common/zqcmd_pwrlimit.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_tasar.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/skudecrypt.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/dispatcher.h"
#include "os/ndis/ndis.h"

namespace {

constexpr uint16_t kEgretDeviceId = 0x3A46;
// Passes of one application: the first and, after a lost piece, one more.
constexpr uint32_t kApplyPasses = 2;

// Header offsets of a power-limit command.
constexpr size_t kHdrKind = 1;
constexpr size_t kHdrCount = 4;
constexpr size_t kHdrBand = 5;
constexpr size_t kHdrLast = 6;
constexpr size_t kHdrCountry = 8;

struct Form {
    const char* Name;
    uint8_t CommandId;
    uint8_t Kind;  // header byte 1
    uint32_t EntrySize;
    uint32_t PerCommand;
};
constexpr Form kV1 = {"V1 per-rate", PwrLimitPerRateCmd, 0, 70, 16};
constexpr Form kV2 = {"V2 per-rate", PwrLimitPerRateCmd, 0, 162, 8};
constexpr Form kV3 = {"V3 per-rate", PwrLimitPerRateCmd, 0, 450, 3};
constexpr Form kLegacyForm = {"legacy", PwrLimitLegacyCmd, 1, 33, 8};

// The result of one pass: its status and whether a piece was lost on the
// way (what a second pass can mend).
struct Pass {
    NTSTATUS Status = STATUS_SUCCESS;
    bool Lost = false;
};

uint8_t* Allocate(uint32_t length) {
    return static_cast<uint8_t*>(
        NdisAllocateMemoryWithTagPriority(nullptr, length, kSkuTag, NormalPoolPriority));
}

bool IsV3Chip(uint16_t id) { return id == PCI_DEVICE_ID_KESTREL || id == PCI_DEVICE_ID_KESTREL_B; }

template <typename Record>
const Record* FindRecord(const Record* records, uint32_t count, uint8_t channel) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].Channel == channel) return &records[i];
    }
    return nullptr;
}

template <typename Record>
void CopyGroups(uint8_t* entry, const Record& record, std::span<const PwrLimitKeyword> list) {
    uint32_t at = 1;
    for (uint32_t j = 0; j < list.size(); ++j) {
        std::memcpy(entry + at, record.Values[j], list[j].Count);
        at += list[j].Count;
    }
}

// One band of one form: the entries of the band's channels, filled from the
// records, cut into commands of the form's piece size.
template <typename Fill>
NTSTATUS SendBand(AdapterContext* adapter, const Form& form, uint8_t band,
                  std::span<const uint8_t> channels, Fill fill) {
    const auto n = static_cast<uint32_t>(channels.size());
    const uint32_t bandBytes = n * form.EntrySize;
    uint8_t* entries = Allocate(bandBytes);
    if (entries == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: no memory for the %s band %u entries",
                 form.Name, band);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(entries, PWR_LIMIT_NONE, bandBytes);
    for (uint32_t i = 0; i < n; ++i) entries[i * form.EntrySize] = channels[i];
    fill(entries, n);
    NTSTATUS result = STATUS_SUCCESS;
    for (uint32_t first = 0; first < n && result == STATUS_SUCCESS; first += form.PerCommand) {
        const uint32_t count = std::min(form.PerCommand, n - first);
        const uint32_t length = PWR_LIMIT_HEADER_LENGTH + count * form.EntrySize;
        uint8_t* command = Allocate(length);
        if (command == nullptr) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: no memory for a %s command",
                     form.Name);
            result = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        std::memset(command, 0, PWR_LIMIT_HEADER_LENGTH);
        command[kHdrKind] = form.Kind;
        command[kHdrCount] = static_cast<uint8_t>(count);
        command[kHdrBand] = band;
        command[kHdrLast] = first + count == n ? 1 : 0;
        command[kHdrCountry] = static_cast<uint8_t>(adapter->PwrLimitCountry[0]);
        command[kHdrCountry + 1] = static_cast<uint8_t>(adapter->PwrLimitCountry[1]);
        std::memcpy(command + PWR_LIMIT_HEADER_LENGTH, entries + first * form.EntrySize,
                    count * form.EntrySize);
        const NTSTATUS status = ZqCmdSendSetQueryRequest(
            adapter->Ports[0], form.CommandId, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
            FW_CMD_OPTION_NO_WAIT, command, static_cast<uint16_t>(length), nullptr, nullptr, 0);
        NdisFreeMemory(command, length, 0);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR,
                     "power limits: %s band %u piece at channel %u not sent: 0x%08x", form.Name,
                     band, channels[first], static_cast<uint32_t>(status));
            result = status;
        }
    }
    NdisFreeMemory(entries, bandBytes, 0);
    return result;
}

template <typename Record, typename Fill>
NTSTATUS SendBands(AdapterContext* adapter, const Form& form, bool sixG, const Record* records,
                   Fill fill) {
    if (sixG) {
        const auto channels = rlmDomainPwrLimitChannels6g();
        return SendBand(adapter, form, RLM_BAND_6G, channels, [&](uint8_t* e, uint32_t n) {
            fill(e, n, records, PWR_LIMIT_CHANNELS_6G);
        });
    }
    NTSTATUS status =
        SendBand(adapter, form, RLM_BAND_2G4, rlmDomainPwrLimitChannels2g4(),
                 [&](uint8_t* e, uint32_t n) { fill(e, n, records, PWR_LIMIT_CHANNELS_2G5G); });
    if (status != STATUS_SUCCESS) return status;
    return SendBand(adapter, form, RLM_BAND_5G, rlmDomainPwrLimitChannels5g(),
                    [&](uint8_t* e, uint32_t n) { fill(e, n, records, PWR_LIMIT_CHANNELS_2G5G); });
}

// Records of one kind, freed at scope end.
template <typename Record>
struct Records {
    Records(Record* p, uint32_t count) : Data(p), Bytes(count * sizeof(Record)) {}
    ~Records() { rlmDomainFreePwrLimitRecords(Data, Bytes); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    Record* Data;
    uint32_t Bytes;
};

Pass Sent(NTSTATUS status) { return {status, status != STATUS_SUCCESS}; }

// The readers of one power-limit text: its per-rate and legacy records.
struct TextReaders {
    const char* Name;
    uint32_t Channels;
    TxPwrLimitRecord* (*InitPerRate)(AdapterContext*);
    TxPwrLegacyLimitRecord* (*InitLegacy)(AdapterContext*);
    NTSTATUS (*GetPerRate)(AdapterContext*, uint32_t*, TxPwrLimitRecord*);
    NTSTATUS (*GetLegacy)(AdapterContext*, uint32_t*, TxPwrLegacyLimitRecord*);
};

constexpr TextReaders kText2g5g{"2.4/5 GHz",
                                PWR_LIMIT_CHANNELS_2G5G,
                                rlmDomainInitTxPwrLimitData,
                                rlmDomainInitTxPwrLegacyLimitData,
                                rlmDomainGetTxPwrLimit,
                                rlmDomainGetTxPwrLegacyLimit};
constexpr TextReaders kText6g{"6 GHz",
                              PWR_LIMIT_CHANNELS_6G,
                              rlmDomainInitTxPwrLimitData_6G,
                              rlmDomainInitTxPwrLegacyLimitData_6G,
                              rlmDomainGetTxPwrLimit_6G,
                              rlmDomainGetTxPwrLegacyLimit_6G};

// Reads a text's records and hands them with their versions to `send`;
// records that cannot be had or read end the pass without a lost piece.
template <typename Send>
Pass WithTextRecords(AdapterContext* adapter, const TextReaders& text, Send send) {
    Records<TxPwrLimitRecord> perRate(text.InitPerRate(adapter), text.Channels);
    Records<TxPwrLegacyLimitRecord> legacy(text.InitLegacy(adapter), text.Channels);
    if (perRate.Data == nullptr || legacy.Data == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: no memory for the %s records", text.Name);
        return {STATUS_UNSUCCESSFUL, false};
    }
    uint32_t version = 0, legacyVersion = 0;
    NTSTATUS status = text.GetPerRate(adapter, &version, perRate.Data);
    if (status == STATUS_SUCCESS) status = text.GetLegacy(adapter, &legacyVersion, legacy.Data);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: the %s text was not read", text.Name);
        return {status, false};
    }
    return send(version, perRate.Data, legacyVersion, legacy.Data);
}

Pass Send6g(AdapterContext* adapter) {
    return WithTextRecords(adapter, kText6g,
                           [&](uint32_t version, const TxPwrLimitRecord* perRate,
                               uint32_t legacyVersion, const TxPwrLegacyLimitRecord* legacy) {
                               if (version != 2) return Pass{};
                               NTSTATUS status = rlmDomainSendTxPwrLimitPerRateCmd_V2_6G(
                                   adapter, version, perRate);
                               if (status != STATUS_SUCCESS) return Sent(status);
                               return Sent(rlmDomainSendTxLegacyPwrLimitPerRateCmd_6G(
                                   adapter, legacyVersion, legacy));
                           });
}

Pass PassV2(AdapterContext* adapter) {
    if (adapter->SkuText[SKU_FILE_2G5G] == nullptr) return {STATUS_UNSUCCESSFUL, false};
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return {STATUS_UNSUCCESSFUL, false};
    const Pass pass = WithTextRecords(
        adapter, kText2g5g,
        [&](uint32_t version, const TxPwrLimitRecord* perRate, uint32_t legacyVersion,
            const TxPwrLegacyLimitRecord* legacy) {
            if (version != 2) {
                DBGPRINT(DBG_FWCMD, DBG_LVL_WARN,
                         "power limits: table version %u is not sent to this chip", version);
                return Pass{};
            }
            if (adapter->PciDeviceId == kEgretDeviceId) {
                return Sent(rlmDomainSendTxPwrLimitPerRateCmd(adapter, version, perRate));
            }
            NTSTATUS status = rlmDomainSendTxPwrLimitPerRateCmd_V2(adapter, version, perRate);
            if (status == STATUS_SUCCESS) {
                status = rlmDomainSendTxLegacyPwrLimitPerRateCmd(adapter, legacyVersion, legacy);
            }
            return Sent(status);
        });
    if (pass.Status != STATUS_SUCCESS || pass.Lost) return pass;
    if (adapter->SkuText[SKU_FILE_6G] == nullptr) return {};
    return Send6g(adapter);
}

Pass PassV3(AdapterContext* adapter) {
    if (adapter->SkuText[SKU_FILE_2G5G] == nullptr) return {STATUS_UNSUCCESSFUL, false};
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return {STATUS_UNSUCCESSFUL, false};
    Records<TxPwrLimitRecordV3> records(rlmDomainInitTxPwrLimitData_V3(adapter),
                                        PWR_LIMIT_CHANNELS_2G5G);
    if (records.Data == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: no memory for the records");
        return {STATUS_UNSUCCESSFUL, false};
    }
    uint32_t version = 0;
    const NTSTATUS status = rlmDomainGetTxPwrLimit_V3(adapter, &version, records.Data);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: the text was not read");
        return {status, false};
    }
    if (version != 0 || !IsV3Chip(adapter->PciDeviceId)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN,
                 "power limits: table version %u is not sent to this chip", version);
        return {};
    }
    return Sent(rlmDomainSendTxPwrLimitPerRateCmd_V3(adapter, version, records.Data));
}

// Runs a pass, and once more when it lost a piece.
template <typename PassFn>
NTSTATUS Apply(AdapterContext* adapter, const char* what, PassFn pass) {
    Pass result;
    for (uint32_t attempt = 0; attempt < kApplyPasses; ++attempt) {
        result = pass(adapter);
        if (!result.Lost) break;
        DBGPRINT(DBG_FWCMD, attempt + 1 < kApplyPasses ? DBG_LVL_WARN : DBG_LVL_ERROR,
                 "power limits (%s) for %c%c: a piece was lost (0x%08x)%s", what,
                 adapter->PwrLimitCountry[0], adapter->PwrLimitCountry[1],
                 static_cast<uint32_t>(result.Status),
                 attempt + 1 < kApplyPasses ? "; sending them all again"
                                            : "; the firmware may hold a partial set");
    }
    adapter->PwrLimitLastStatus.store(result.Status);
    if (result.Status == STATUS_SUCCESS) adapter->PwrLimitApplied.fetch_add(1);
    return result.Status;
}

void PrepareSendState(AdapterContext* adapter) {
    adapter->PwrLimitCountry[0] = adapter->CountryCode[0];
    adapter->PwrLimitCountry[1] = adapter->CountryCode[1];
    uint16_t letter = adapter->Defaults.CustomerCode != 0 ? adapter->Defaults.CustomerCode : '0';
    if (rlm6GEnhanceApplies(adapter)) letter = rlm6GEnhanceSectionLetter(adapter);
    if (adapter->PwrLimitCountry[0] == 'C' && adapter->PwrLimitCountry[1] == 'N' &&
        adapter->ChipInfo.CountryPwrQuirk != 0) {
        letter = SarPlatformNewCnRules(adapter) || adapter->Registry.ForceSRRCNewRulePwr == 1
                     ? 'C'
                     : '0';
    }
    adapter->PwrLimitSectionLetter = letter;
    adapter->SarTables.SarState = SarDecideState(adapter);
}

}  // namespace

PwrLimitApplyGuard::PwrLimitApplyGuard(AdapterContext* adapter) : adapter_(adapter) {
    held_ = adapter_ != nullptr && DomainApplyAcquire(adapter_);
}

PwrLimitApplyGuard::~PwrLimitApplyGuard() {
    if (held_) DomainApplyRelease(adapter_);
}

NTSTATUS rlmDomainApplyCountryPwrLimits(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    if (adapter->Registry.CountryRoamingEn == 0) return STATUS_SUCCESS;
    if (adapter->CountryCode[0] == 'D' && adapter->CountryCode[1] == 'F') return STATUS_SUCCESS;
    PwrLimitApplyGuard guard(adapter);
    if (!guard.Held()) return STATUS_UNSUCCESSFUL;
    return ZqCmdSendPwrLimitCmd(adapter);
}

NTSTATUS ZqCmdSendPwrLimitCmd(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    if (rlm6GEnhanceApplies(adapter)) {
        rlmConfig6GEnhanceRegistry(adapter);
        rlmControl6GRaTestMode(adapter);
    }
    PrepareSendState(adapter);
    if (IsV3Chip(adapter->PciDeviceId)) return Apply(adapter, "V3", PassV3);
    return Apply(adapter, "V2", PassV2);
}

NTSTATUS rlmDomainSendPwrLimitCmd_V2(AdapterContext* adapter) { return PassV2(adapter).Status; }
NTSTATUS rlmDomainSendPwrLimitCmd_V3(AdapterContext* adapter) { return PassV3(adapter).Status; }

NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->SkuText[SKU_FILE_6G] == nullptr) return STATUS_UNSUCCESSFUL;
    if (adapter->He6gFlag != 1) return STATUS_UNSUCCESSFUL;
    PwrLimitApplyGuard guard(adapter);
    if (!guard.Held()) return STATUS_UNSUCCESSFUL;
    PrepareSendState(adapter);
    return Apply(adapter, "6 GHz", Send6g);
}

NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd(AdapterContext* adapter, uint32_t,
                                           const TxPwrLimitRecord* records) {
    return SendBands(adapter, kV1, false, records, rlmDomainTxPwrLimitPerRateSetValues);
}
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V2(AdapterContext* adapter, uint32_t,
                                              const TxPwrLimitRecord* records) {
    return SendBands(adapter, kV2, false, records, rlmDomainTxPwrLimitPerRateSetValues_V2);
}
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V2_6G(AdapterContext* adapter, uint32_t,
                                                 const TxPwrLimitRecord* records) {
    if (!DomainIs6gUsable(adapter)) return STATUS_SUCCESS;
    return SendBands(adapter, kV2, true, records, rlmDomainTxPwrLimitPerRateSetValues_V2);
}
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V3(AdapterContext* adapter, uint32_t,
                                              const TxPwrLimitRecordV3* records) {
    return SendBands(adapter, kV3, false, records, rlmDomainTxPwrLimitPerRateSetValues_V3);
}
NTSTATUS rlmDomainSendTxLegacyPwrLimitPerRateCmd(AdapterContext* adapter, uint32_t,
                                                 const TxPwrLegacyLimitRecord* records) {
    return SendBands(adapter, kLegacyForm, false, records,
                     rlmDomainTxLegacyPwrLimitPerRateSetValues);
}
NTSTATUS rlmDomainSendTxLegacyPwrLimitPerRateCmd_6G(AdapterContext* adapter, uint32_t,
                                                    const TxPwrLegacyLimitRecord* records) {
    if (!DomainIs6gUsable(adapter)) return STATUS_SUCCESS;
    return SendBands(adapter, kLegacyForm, true, records,
                     rlmDomainTxLegacyPwrLimitPerRateSetValues);
}

void rlmDomainTxPwrLimitPerRateSetChValues(uint8_t* entry, const TxPwrLimitRecord& record) {
    CopyGroups(entry, record, rlmDomainPerRateKeywords(1));
}
void rlmDomainTxPwrLimitPerRateSetChValues_V2(uint8_t* entry, const TxPwrLimitRecord& record) {
    CopyGroups(entry, record, rlmDomainPerRateKeywords(2));
}
void rlmDomainTxPwrLimitPerRateSetChValues_V3(uint8_t* entry, const TxPwrLimitRecordV3& record) {
    CopyGroups(entry, record, rlmDomainV3Keywords(0));
}
void rlmDomainTxLegacyPwrLimitPerRateSetChValues(uint8_t* entry,
                                                 const TxPwrLegacyLimitRecord& record) {
    CopyGroups(entry, record, rlmDomainLegacyKeywords());
}

namespace {

template <typename Record, typename SetCh>
void SetValues(uint8_t* entries, uint32_t count, uint32_t entrySize, const Record* records,
               uint32_t recordCount, SetCh setCh) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = entries + i * entrySize;
        const Record* record = FindRecord(records, recordCount, entry[0]);
        if (record != nullptr) setCh(entry, *record);
    }
}

}  // namespace

void rlmDomainTxPwrLimitPerRateSetValues(uint8_t* entries, uint32_t count,
                                         const TxPwrLimitRecord* records, uint32_t recordCount) {
    SetValues(entries, count, kV1.EntrySize, records, recordCount,
              rlmDomainTxPwrLimitPerRateSetChValues);
}
void rlmDomainTxPwrLimitPerRateSetValues_V2(uint8_t* entries, uint32_t count,
                                            const TxPwrLimitRecord* records,
                                            uint32_t recordCount) {
    SetValues(entries, count, kV2.EntrySize, records, recordCount,
              rlmDomainTxPwrLimitPerRateSetChValues_V2);
}
void rlmDomainTxPwrLimitPerRateSetValues_V3(uint8_t* entries, uint32_t count,
                                            const TxPwrLimitRecordV3* records,
                                            uint32_t recordCount) {
    SetValues(entries, count, kV3.EntrySize, records, recordCount,
              rlmDomainTxPwrLimitPerRateSetChValues_V3);
}
void rlmDomainTxLegacyPwrLimitPerRateSetValues(uint8_t* entries, uint32_t count,
                                               const TxPwrLegacyLimitRecord* records,
                                               uint32_t recordCount) {
    SetValues(entries, count, kLegacyForm.EntrySize, records, recordCount,
              rlmDomainTxLegacyPwrLimitPerRateSetChValues);
}
