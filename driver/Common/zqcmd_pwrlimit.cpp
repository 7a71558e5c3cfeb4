/*
 * Turns a country's transmit-power limits into per-channel entries and sends them to the firmware
 * in pieces. An application first fixes country, section letter and SAR state in the adapter, then
 * runs a pass: it reads the limit text into records, or falls back to the platform's caps alone,
 * and the form's sender copies the records into entries behind a header. Kestrel chips take the V3
 * pass; the others take the V2 pass, which handles 2.4/5 GHz and then 6 GHz. A pass that loses a
 * piece is run once more, and the outcome is kept in the adapter.
 */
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

// The chip for which PassV2 picks the V1 text form, without legacy limits.
constexpr uint16_t kEgretDeviceId = 0x3A46;
// Passes of one application: the first and, after a lost piece, one more.
constexpr uint32_t kApplyPasses = 2;

// Header offsets of a power-limit command.
constexpr size_t kHdrKind = 1;
// Entries in this one command, not in the whole band.
constexpr size_t kHdrCount = 4;
constexpr size_t kHdrBand = 5;
// Set to 1 on the final piece of each band, not just on the last command of a pass.
constexpr size_t kHdrLast = 6;
// Two bytes, 8 and 9, hold the country letters. Header bytes without an offset here stay zero.
constexpr size_t kHdrCountry = 8;

// One wire layout. EntrySize covers the channel number in byte 0 plus the values after it, and
// PerCommand is the largest number of entries in one command.
struct Form {
    const char* Name;
    uint8_t CommandId;
    uint8_t Kind;  // header byte 1
    uint32_t EntrySize;
    uint32_t PerCommand;
};
// Full pieces carry 16 x 70 = 1120 bytes of entries for V1, 8 x 162 = 1296 for V2, 3 x 450 = 1350
// for V3 and 8 x 33 = 264 for legacy, each plus the header. EntrySize must agree with the keyword
// list of the form, since CopyGroups does not look at it.
constexpr Form kV1 = {"V1 per-rate", PwrLimitPerRateCmd, 0, 70, 16};
constexpr Form kV2 = {"V2 per-rate", PwrLimitPerRateCmd, 0, 162, 8};
constexpr Form kV3 = {"V3 per-rate", PwrLimitPerRateCmd, 0, 450, 3};
constexpr Form kLegacyForm = {"legacy", PwrLimitLegacyCmd, 1, 33, 8};

// The result of one pass: its status and whether a piece was lost on the
// way (what a second pass can mend).
struct Pass {
    // A default Pass is a counted success, which is what Send6g answers when 6 GHz is not usable
    // and there is nothing to do.
    NTSTATUS Status = STATUS_SUCCESS;
    bool Lost = false;
    // A power-limit text was there to apply (counted as an application).
    bool Counted = true;
};

// The memory comes uninitialized and can be null, so callers test it, fill it entirely and free it
// with the same length.
uint8_t* Allocate(uint32_t length) {
    return static_cast<uint8_t*>(
        NdisAllocateMemoryWithTagPriority(nullptr, length, kSkuTag, NormalPoolPriority));
}

// Decides between the V3 and V2 passes, and is asked again inside PassV3, which can also be
// reached without that choice.
bool IsV3Chip(uint16_t id) { return id == PCI_DEVICE_ID_KESTREL || id == PCI_DEVICE_ID_KESTREL_B; }

// The first record for the channel wins. Null means that the channel has no record, and its entry
// then keeps the prefilled "no limit" values.
template <typename Record>
const Record* FindRecord(const Record* records, uint32_t count, uint8_t channel) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].Channel == channel) return &records[i];
    }
    return nullptr;
}

// Packs the value groups back to back from byte 1, in the order of the keyword list, leaving the
// channel number in byte 0 alone. The counts in the list must add up to no more than the rest of
// the entry, 161 bytes for V2.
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
    // The order matters: the whole band is first set to "no limit", then the channel numbers go
    // into byte 0 of each entry, and fill comes last because it finds each record by that number.
    // Filling with PWR_LIMIT_NONE later would wipe the channel numbers.
    std::memset(entries, PWR_LIMIT_NONE, bandBytes);
    for (uint32_t i = 0; i < n; ++i) entries[i * form.EntrySize] = channels[i];
    fill(entries, n);
    NTSTATUS result = STATUS_SUCCESS;
    // Cuts the band into pieces. With 14 channels in the V2 form, the first command takes 8
    // entries and the second 6, and the second has the last mark because 8 + 6 = 14. A failed
    // piece ends the loop, so the piece with the last mark is then not sent.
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
        // Does not wait and passes no callback, so the status tells whether the piece was sent and
        // not whether the firmware accepted the limits.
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

// The 2.4 and 5 GHz bands share one record array and go out as separate runs of commands, each
// with its own last mark. If 2.4 GHz fails, 5 GHz is not tried. The 6 GHz band has its own records
// and is sent by itself.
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
    // Takes ownership of p, which may be null, so users test Data first. The count must be the
    // number of records p really has, because Bytes is used both for freeing and as the length of
    // the copies in the fallback paths.
    Records(Record* p, uint32_t count) : Data(p), Bytes(count * sizeof(Record)) {}
    ~Records() { rlmDomainFreePwrLimitRecords(Data, Bytes); }
    // A copy would free the same records twice.
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    Record* Data;
    uint32_t Bytes;
};

// The readers and senders of one power-limit text: its per-rate and legacy
// records and commands.
struct TextForm {
    const char* Name;
    uint32_t File;
    bool SixG;
    uint32_t Channels;
    TxPwrLimitRecord* (*InitPerRate)(AdapterContext*);
    TxPwrLegacyLimitRecord* (*InitLegacy)(AdapterContext*);
    NTSTATUS (*GetPerRate)(AdapterContext*, uint32_t*, TxPwrLimitRecord*);
    // GetLegacy and SendLegacy must be both set or both null. SendLegacy decides whether legacy
    // records are allocated, while GetLegacy decides whether they are read; with GetLegacy alone,
    // the reader would be given a null array.
    NTSTATUS (*GetLegacy)(AdapterContext*, uint32_t*, TxPwrLegacyLimitRecord*);
    NTSTATUS (*SendPerRate)(AdapterContext*, uint32_t, const TxPwrLimitRecord*);
    NTSTATUS (*SendLegacy)(AdapterContext*, uint32_t, const TxPwrLegacyLimitRecord*);
};

// Its legacy functions are set, so each pass with this form sends the per-rate limits of both
// bands and then the legacy ones.
constexpr TextForm kText2g5g{"2.4/5 GHz",
                             SKU_FILE_2G5G,
                             false,
                             PWR_LIMIT_CHANNELS_2G5G,
                             rlmDomainInitTxPwrLimitData,
                             rlmDomainInitTxPwrLegacyLimitData,
                             rlmDomainGetTxPwrLimit,
                             rlmDomainGetTxPwrLegacyLimit,
                             rlmDomainSendTxPwrLimitPerRateCmd_V2,
                             rlmDomainSendTxLegacyPwrLimitPerRateCmd};
// The older chip takes the V1 per-rate form alone.
constexpr TextForm kText2g5gV1{"2.4/5 GHz",
                               SKU_FILE_2G5G,
                               false,
                               PWR_LIMIT_CHANNELS_2G5G,
                               rlmDomainInitTxPwrLimitData,
                               rlmDomainInitTxPwrLegacyLimitData,
                               rlmDomainGetTxPwrLimit,
                               nullptr,
                               rlmDomainSendTxPwrLimitPerRateCmd,
                               nullptr};
// Differs from the 2.4/5 GHz form in the text file, the channel count and the functions; its
// senders check again that 6 GHz is usable.
constexpr TextForm kText6g{"6 GHz",
                           SKU_FILE_6G,
                           true,
                           PWR_LIMIT_CHANNELS_6G,
                           rlmDomainInitTxPwrLimitData_6G,
                           rlmDomainInitTxPwrLegacyLimitData_6G,
                           rlmDomainGetTxPwrLimit_6G,
                           rlmDomainGetTxPwrLegacyLimit_6G,
                           rlmDomainSendTxPwrLimitPerRateCmd_V2_6G,
                           rlmDomainSendTxLegacyPwrLimitPerRateCmd_6G};

// The table version the per-rate forms of these chips are cut from.
constexpr uint32_t kSentVersion = 2;

// Sends one text's limits: the records of the country's section when the
// text is there, of the version sent and readable; otherwise, so that the
// platform's SAR (and the access point's AFC) still reach the firmware,
// "no limit" under those caps alone, when every value got one (else nothing
// goes and the firmware keeps its own limits). A text that cannot be read
// fails the pass (traced); a missing one does not.
Pass SendText(AdapterContext* adapter, const TextForm& form) {
    Records<TxPwrLimitRecord> perRate(form.InitPerRate(adapter), form.Channels);
    Records<TxPwrLegacyLimitRecord> legacy(
        form.SendLegacy != nullptr ? form.InitLegacy(adapter) : nullptr, form.Channels);
    // Returned with Lost false, so Apply does not start a second pass for missing record memory.
    if (perRate.Data == nullptr || (form.SendLegacy != nullptr && legacy.Data == nullptr)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: no memory for the %s records", form.Name);
        return {STATUS_UNSUCCESSFUL, false};
    }
    const uint8_t* text = adapter->SkuText[form.File];
    Pass pass;
    bool read = false;
    if (text == nullptr) {
        // A missing text is no failure, but it keeps PwrLimitApplied from rising even if the
        // platform's caps are sent further down.
        pass.Counted = false;
    } else if (const uint32_t version =
                   rlmDomainTxPwrLimitGetTableVersion(text, adapter->SkuLength[form.File]);
               version != kSentVersion) {
        // Status stays a success and Counted stays true here. With read still false, the caps
        // alone are tried, just as for a missing text.
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN,
                 "power limits: %s table version %u is not sent to this chip", form.Name, version);
    } else {
        uint32_t v = 0;
        // The legacy records are read after the per-rate ones have succeeded. If either fails,
        // neither set is used, so the limits sent do not mix text and fallback.
        NTSTATUS status = form.GetPerRate(adapter, &v, perRate.Data);
        if (status == STATUS_SUCCESS && form.GetLegacy != nullptr) {
            status = form.GetLegacy(adapter, &v, legacy.Data);
        }
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: the %s text was not read", form.Name);
            // Kept although the caps may still go out below: if those sends succeed, the pass
            // still reports the reading failure, and without Lost there is no second pass.
            pass.Status = status;
        }
        read = status == STATUS_SUCCESS;
    }
    bool sendPerRate = true;
    bool sendLegacy = form.SendLegacy != nullptr;
    if (!read) {
        // A failed read may have filled some of the records, so both sets are put back to their
        // initial state before the caps are applied. The contents are copied and not the pointers,
        // so each Records object goes on owning its own memory.
        Records<TxPwrLimitRecord> fresh(form.InitPerRate(adapter), form.Channels);
        if (fresh.Data == nullptr) return {STATUS_UNSUCCESSFUL, false, pass.Counted};
        std::memcpy(perRate.Data, fresh.Data, fresh.Bytes);
        // The per-rate and legacy sets are judged separately: one can be sent while the other is
        // held back because some value got no cap.
        sendPerRate = rlmDomainCapPerRateRecords(adapter, kSentVersion, form.SixG, perRate.Data,
                                                 form.Channels);
        if (sendLegacy) {
            Records<TxPwrLegacyLimitRecord> freshLegacy(form.InitLegacy(adapter), form.Channels);
            if (freshLegacy.Data == nullptr) return {STATUS_UNSUCCESSFUL, false, pass.Counted};
            std::memcpy(legacy.Data, freshLegacy.Data, freshLegacy.Bytes);
            sendLegacy = rlmDomainCapLegacyRecords(adapter, form.SixG, legacy.Data, form.Channels);
        }
        if (sendPerRate || sendLegacy) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN,
                     "power limits: the %s limits go out as the platform's caps alone", form.Name);
        }
    }
    // Legacy limits follow only when the per-rate commands all went out. A failure in either
    // sender, including one for lack of memory, replaces the earlier status and sets Lost, which
    // makes Apply run the pass again.
    NTSTATUS sent = STATUS_SUCCESS;
    if (sendPerRate) sent = form.SendPerRate(adapter, kSentVersion, perRate.Data);
    if (sent == STATUS_SUCCESS && sendLegacy) {
        sent = form.SendLegacy(adapter, kSentVersion, legacy.Data);
    }
    if (sent != STATUS_SUCCESS) return {sent, true, pass.Counted};
    return pass;
}

Pass Send6g(AdapterContext* adapter) {
    // The 6 GHz builders send nothing where 6 GHz is not usable.
    if (!DomainIs6gUsable(adapter)) return {};
    return SendText(adapter, kText6g);
}

Pass PassV2(AdapterContext* adapter) {
    // Refused at DISPATCH_LEVEL or above. Lost is false because running again at the same level
    // would give the same answer.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return {STATUS_UNSUCCESSFUL, false};
    const Pass first =
        SendText(adapter, adapter->PciDeviceId == kEgretDeviceId ? kText2g5gV1 : kText2g5g);
    // A lost piece ends the pass before 6 GHz; the repeated pass starts over with 2.4/5 GHz and
    // comes to 6 GHz if that succeeds.
    if (first.Lost) return first;
    // A 2.4/5 GHz text that cannot be read still lets the 6 GHz limits (and
    // their SAR caps) go; the first failure is the result.
    Pass sixG = Send6g(adapter);
    // The 2.4/5 GHz text alone decides whether the application counts: a missing 6 GHz text does
    // not prevent it, and a 6 GHz text by itself does not bring it about.
    sixG.Counted = first.Counted;
    // A lost 6 GHz piece takes precedence even over a failed 2.4/5 GHz reading, since it is what a
    // second pass can mend. Otherwise a failure of the first text is reported, although 6 GHz went
    // through.
    if (sixG.Lost || first.Status == STATUS_SUCCESS) return sixG;
    return first;
}

// Follows the same course as SendText, but with one text and one form: the 2.4/5 GHz text in V3
// layout, with no legacy records and no 6 GHz part.
Pass PassV3(AdapterContext* adapter) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return {STATUS_UNSUCCESSFUL, false};
    Records<TxPwrLimitRecordV3> records(rlmDomainInitTxPwrLimitData_V3(adapter),
                                        PWR_LIMIT_CHANNELS_2G5G);
    if (records.Data == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: no memory for the records");
        return {STATUS_UNSUCCESSFUL, false};
    }
    const uint8_t* text = adapter->SkuText[SKU_FILE_2G5G];
    Pass pass;
    bool read = false;
    if (text == nullptr) {
        pass.Counted = false;
    } else if (const uint32_t version =
                   rlmDomainTxPwrLimitGetTableVersion(text, adapter->SkuLength[SKU_FILE_2G5G]);
               version != 0 || !IsV3Chip(adapter->PciDeviceId)) {
        // This form needs table version 0, where the V2 pass needs 2. The chip is tested too
        // because rlmDomainSendPwrLimitCmd_V3 calls this pass without choosing by chip. As in
        // SendText, the status stays a success and the caps are tried.
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN,
                 "power limits: table version %u is not sent to this chip", version);
    } else {
        uint32_t version0 = 0;
        pass.Status = rlmDomainGetTxPwrLimit_V3(adapter, &version0, records.Data);
        read = pass.Status == STATUS_SUCCESS;
        if (!read) DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "power limits: the text was not read");
    }
    if (!read) {
        Records<TxPwrLimitRecordV3> fresh(rlmDomainInitTxPwrLimitData_V3(adapter),
                                          PWR_LIMIT_CHANNELS_2G5G);
        if (fresh.Data == nullptr) return {STATUS_UNSUCCESSFUL, false, pass.Counted};
        // Drops whatever a failed read left in the records, so the caps start from the initial
        // values.
        std::memcpy(records.Data, fresh.Data, fresh.Bytes);
        // If some value got no cap, nothing is sent and the firmware keeps its own limits. The
        // returned status is then that of the reading: a success for a missing or unsuitable text,
        // a failure for an unreadable one.
        if (!rlmDomainCapV3Records(adapter, records.Data, PWR_LIMIT_CHANNELS_2G5G)) return pass;
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN,
                 "power limits: the limits go out as the platform's caps alone");
    }
    const NTSTATUS sent = rlmDomainSendTxPwrLimitPerRateCmd_V3(adapter, 0, records.Data);
    if (sent != STATUS_SUCCESS) return {sent, true, pass.Counted};
    return pass;
}

// Runs a pass, and once more when it lost a piece.
template <typename PassFn>
NTSTATUS Apply(AdapterContext* adapter, const char* what, PassFn pass) {
    // At most two passes. Only a lost piece leads to the second, which repeats the whole pass and
    // not just the missing piece; other failures end the loop at once. The second pass's result
    // replaces the first, so a loss that was mended is reported as a success.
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
    // The last status is stored on success and failure alike, while the counter rises only for a
    // success that had a text to apply. An application made of caps alone thus shows a success
    // without a new count.
    adapter->PwrLimitLastStatus.store(result.Status);
    if (result.Status == STATUS_SUCCESS && result.Counted) adapter->PwrLimitApplied.fetch_add(1);
    return result.Status;
}

// Runs once before Apply and not inside a pass, so both passes use the same country, section
// letter and SAR state even if CountryCode changes in between.
void PrepareSendState(AdapterContext* adapter) {
    adapter->PwrLimitCountry[0] = adapter->CountryCode[0];
    adapter->PwrLimitCountry[1] = adapter->CountryCode[1];
    // The letter is settled in rising precedence: customer code, then the 6 GHz enhancement, then
    // the rule for China. A customer code of 0 becomes the character '0', not the number zero.
    uint16_t letter = adapter->Defaults.CustomerCode != 0 ? adapter->Defaults.CustomerCode : '0';
    if (rlm6GEnhanceApplies(adapter)) letter = rlm6GEnhanceSectionLetter(adapter);
    // For CN on chips with CountryPwrQuirk set, the letter is 'C' under the new rules, whether the
    // platform or the registry asks for them, and '0' otherwise. A customer code or enhancement
    // letter chosen above is dropped.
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

// Acquiring can fail, and a null adapter counts as not held, so users must ask Held() before they
// touch the send state.
PwrLimitApplyGuard::PwrLimitApplyGuard(AdapterContext* adapter) : adapter_(adapter) {
    held_ = adapter_ != nullptr && DomainApplyAcquire(adapter_);
}

PwrLimitApplyGuard::~PwrLimitApplyGuard() {
    // Releasing without having acquired would end the hold of another application.
    if (held_) DomainApplyRelease(adapter_);
}

NTSTATUS rlmDomainApplyCountryPwrLimits(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    // With country roaming off or the country "DF", the call answers success without sending, and
    // leaves PwrLimitLastStatus and the applied count unchanged.
    if (adapter->Registry.CountryRoamingEn == 0) return STATUS_SUCCESS;
    if (adapter->CountryCode[0] == 'D' && adapter->CountryCode[1] == 'F') return STATUS_SUCCESS;
    // Held until the send returns, so it covers both the preparation of the shared country and SAR
    // fields and the passes that read them.
    PwrLimitApplyGuard guard(adapter);
    if (!guard.Held()) return STATUS_UNSUCCESSFUL;
    return ZqCmdSendPwrLimitCmd(adapter);
}

// Takes no guard itself; rlmDomainApplyCountryPwrLimits holds one around this call.
NTSTATUS ZqCmdSendPwrLimitCmd(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    // The enhancement's registry and test-mode settings are applied before PrepareSendState takes
    // the section letter and the SAR state.
    if (rlm6GEnhanceApplies(adapter)) {
        rlmConfig6GEnhanceRegistry(adapter);
        rlmControl6GRaTestMode(adapter);
    }
    PrepareSendState(adapter);
    if (IsV3Chip(adapter->PciDeviceId)) return Apply(adapter, "V3", PassV3);
    return Apply(adapter, "V2", PassV2);
}

// This and the V3 call below run a single pass: no second try, no stored status and no count. They
// do not prepare the send state either, so the commands carry the country that an earlier
// application left in the adapter. The adapter must not be null.
NTSTATUS rlmDomainSendPwrLimitCmd_V2(AdapterContext* adapter) { return PassV2(adapter).Status; }
NTSTATUS rlmDomainSendPwrLimitCmd_V3(AdapterContext* adapter) { return PassV3(adapter).Status; }

NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Unlike a full application, where unusable 6 GHz is passed over as a success, this call fails
    // unless the flag is exactly 1.
    if (adapter->He6gFlag != 1) return STATUS_UNSUCCESSFUL;
    PwrLimitApplyGuard guard(adapter);
    if (!guard.Held()) return STATUS_UNSUCCESSFUL;
    PrepareSendState(adapter);
    return Apply(adapter, "6 GHz", Send6g);
}

// The version argument is ignored because the form is fixed by the function; it is there so that
// the function fits the SendPerRate pointer of TextForm.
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
    // Send6g has already tested this; the check here also covers a direct call, which then
    // succeeds without sending.
    if (!DomainIs6gUsable(adapter)) return STATUS_SUCCESS;
    return SendBands(adapter, kV2, true, records, rlmDomainTxPwrLimitPerRateSetValues_V2);
}
NTSTATUS rlmDomainSendTxPwrLimitPerRateCmd_V3(AdapterContext* adapter, uint32_t,
                                              const TxPwrLimitRecordV3* records) {
    return SendBands(adapter, kV3, false, records, rlmDomainTxPwrLimitPerRateSetValues_V3);
}
// Sends with kind 1 in the header and 33-byte entries, that is the channel number and 32 bytes of
// values.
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

// V1 and V2 read the same record type; the keyword list chosen by version decides which groups,
// and how many values of each, reach the entry.
void rlmDomainTxPwrLimitPerRateSetChValues(uint8_t* entry, const TxPwrLimitRecord& record) {
    CopyGroups(entry, record, rlmDomainPerRateKeywords(1));
}
void rlmDomainTxPwrLimitPerRateSetChValues_V2(uint8_t* entry, const TxPwrLimitRecord& record) {
    CopyGroups(entry, record, rlmDomainPerRateKeywords(2));
}
// The 0 selects the V3 keyword list of table version 0, the one version PassV3 accepts.
void rlmDomainTxPwrLimitPerRateSetChValues_V3(uint8_t* entry, const TxPwrLimitRecordV3& record) {
    CopyGroups(entry, record, rlmDomainV3Keywords(0));
}
void rlmDomainTxLegacyPwrLimitPerRateSetChValues(uint8_t* entry,
                                                 const TxPwrLegacyLimitRecord& record) {
    CopyGroups(entry, record, rlmDomainLegacyKeywords());
}

namespace {

// Entries must arrive with their channel number in byte 0, as SendBand prepares them. Entry i
// starts at i x entrySize, so entry 3 of a V2 band is at byte 486. A channel without a record is
// skipped and keeps "no limit".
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

// The entry size here must come from the same Form that the sender passes to SendBands. With
// another size, the walk would read value bytes as channel numbers and write across entry borders.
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
// Serves 2.4/5 GHz and 6 GHz alike; the band is settled by the channel list and the records that
// SendBands supplies.
void rlmDomainTxLegacyPwrLimitPerRateSetValues(uint8_t* entries, uint32_t count,
                                               const TxPwrLegacyLimitRecord* records,
                                               uint32_t recordCount) {
    SetValues(entries, count, kLegacyForm.EntrySize, records, recordCount,
              rlmDomainTxLegacyPwrLimitPerRateSetChValues);
}
