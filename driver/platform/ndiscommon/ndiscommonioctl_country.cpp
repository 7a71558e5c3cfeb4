// The country request of the regulatory tools: read the country, its
// power-limit text, its channel list and the 6 GHz country groups, and
// change the country.
//
// A country change moves the radio's regulatory limits, so every operation
// that changes it asks for the country-change permission, and only the
// adapter's configuration grants that permission (the value
// "PrivateCountryChangeEn", or SmartCountryDecisionEn): a tool that could
// grant it to itself would make the check meaningless.
#include "driver/platform/ndiscommon/ndiscommonioctl_country.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_pwrlimit.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/ndis/config.h"
#include "os/ndis/ndis.h"

namespace {

// The record is shared by all operations, and each uses its own part. The two text areas adjoin
// (12 to 211 and 212 to 411) and the channel numbers start right behind them at 412, so moving one
// offset shifts the others.
constexpr uint32_t kCountryRecord = 772;
constexpr size_t kCode = 4;
constexpr size_t kChannel = 8;
constexpr size_t kKeyword = 12;
constexpr size_t kLine = 212;
constexpr uint32_t kTextSize = 200;
constexpr size_t kListChannels = 412;
constexpr size_t kListFlags = 532;
constexpr size_t kListCount = 768;
// The limit follows from the layout: 118 channel numbers end at byte 529, and 118 two-byte flags
// from 532 end at 767, just below the count at 768.
constexpr uint32_t kListMax = 118;
// Lies in the gap between the channel numbers and their flags.
constexpr size_t k6gDisable = 531;
constexpr size_t kCodes6g = 6;
constexpr uint32_t kCoexDebugItem = 0xD0000000;

// What the adapter's configuration says now; a missing value grants nothing.
bool ConfigurationGrantsCountryChange(AdapterContext* adapter) {
    // This setting grants the change by itself, without opening the configuration.
    if (adapter->Registry.SmartCountryDecisionEn != 0) return true;
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     sizeof(NDIS_CONFIGURATION_OBJECT)};
    object.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_HANDLE config = nullptr;
    // Opened again for each request that gets this far, so the answer reflects the value stored
    // now and not one read at start-up.
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != STATUS_SUCCESS || config == nullptr) return false;
    NDIS_CONFIGURATION_PARAMETER* read = nullptr;
    NdisReadConfiguration(&status, &read, config, u"PrivateCountryChangeEn",
                          NdisParameterInteger);
    // Must be worked out before the configuration is closed: the parameter block belongs to the
    // open handle and is gone afterwards.
    const bool granted = status == STATUS_SUCCESS && read != nullptr && read->IntegerData != 0;
    NdisCloseConfiguration(config);
    adapter->CountryChangePermission = granted ? 1 : 0;
    return granted;
}

// Only ASCII capitals pass, so "us" is refused where "US" is accepted.
bool Letter(uint8_t c) { return c >= 'A' && c <= 'Z'; }

// Sets the record's country and applies it with the dynamic country choice
// held off, so that a scan finishing meanwhile cannot move it back.
NTSTATUS ApplyRecordCountry(AdapterContext* adapter, const uint8_t* buffer, bool restore) {
    const uint8_t first = buffer[kCode];
    const uint8_t second = buffer[kCode + 1];
    // Refused before the dynamic choice is switched off, so this exit has nothing to restore.
    if (!Letter(first) || !Letter(second)) return STATUS_INVALID_PARAMETER;
    const uint8_t saved = adapter->Registry.DynamicCountryDecisionEn;
    adapter->Registry.DynamicCountryDecisionEn = 0;
    // NdisMSleep counts microseconds, so this waits at least one millisecond. It may only be
    // called at PASSIVE_LEVEL, so no spin lock may be held here.
    NdisMSleep(1000);
    const NTSTATUS status = DomainChangeCountry(adapter, adapter->Ports[0],
                                                static_cast<char>(first),
                                                static_cast<char>(second));
    // Without restore the dynamic choice stays off after the call, and the country set here is not
    // replaced by it later. Operation 5 asks for that, operation 2 does not.
    if (restore) adapter->Registry.DynamicCountryDecisionEn = saved;
    return status;
}

// The country applied again as it is (a 6 GHz rule changed).
NTSTATUS ReapplyCountry(AdapterContext* adapter) {
    // Same hold-off as in ApplyRecordCountry, but the former setting always comes back.
    const uint8_t saved = adapter->Registry.DynamicCountryDecisionEn;
    adapter->Registry.DynamicCountryDecisionEn = 0;
    NdisMSleep(1000);
    const NTSTATUS status = DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
    adapter->Registry.DynamicCountryDecisionEn = saved;
    return status;
}

// Looks the limit up for the tool's country and, if that fails, once more for "00". The buffer is
// filled in both cases, and the status is that of the last lookup.
NTSTATUS PowerLimitText(AdapterContext* adapter, uint8_t* buffer) {
    char country[3] = {static_cast<char>(buffer[kCode]), static_cast<char>(buffer[kCode + 1]), 0};
    // The keyword comes from the tool: one terminated line of its area.
    char keyword[kTextSize];
    char line[kTextSize] = {};
    std::memcpy(keyword, buffer + kKeyword, kTextSize);
    // Forces an end, so at most 199 characters of the keyword count.
    keyword[kTextSize - 1] = '\0';
    char asked[kTextSize];
    // The lookup gets the keyword as a writable buffer, so the original is set aside for the
    // second attempt.
    std::memcpy(asked, keyword, kTextSize);
    NTSTATUS status = rlmDomainGetTxPwrLimitFString(adapter, country, buffer[kChannel], keyword,
                                                    line, kTextSize);
    if (status != STATUS_SUCCESS) {
        // "WW" in the record tells the tool that the text is not for the country it asked about.
        buffer[kCode] = 'W';
        buffer[kCode + 1] = 'W';
        std::memcpy(keyword, asked, kTextSize);
        std::memset(line, 0, sizeof(line));
        status = rlmDomainGetTxPwrLimitFString(adapter, "00", buffer[kChannel], keyword, line,
                                               kTextSize);
    }
    // Both texts are terminated once more, because the lookup had them as writable buffers.
    keyword[kTextSize - 1] = '\0';
    line[kTextSize - 1] = '\0';
    std::memcpy(buffer + kKeyword, keyword, kTextSize);
    std::memcpy(buffer + kLine, line, kTextSize);
    return status;
}

void ChannelList(AdapterContext* adapter, uint8_t* buffer) {
    ByteWriter out({buffer, kCountryRecord});
    const uint16_t code = adapter->Defaults.CountryCode;
    // The first letter is the low byte: "US" is held as 0x5355, giving 0x55 ('U') and then 0x53
    // ('S').
    out.U8(kCode, static_cast<uint8_t>(code & 0xFF));
    out.U8(kCode + 1, static_cast<uint8_t>(code >> 8));
    // Read whole under the domain lock: a country applied meanwhile
    // rebuilds the list.
    const bool locked = DomainApplyAcquire(adapter);
    // The length is taken after the lock is requested, together with the entries it describes, and
    // cut to what the record can hold.
    const uint32_t count = std::min<uint32_t>(adapter->ChannelListNum, kListMax);
    for (uint32_t i = 0; i < count; ++i) {
        out.U8(kListChannels + i, adapter->ChannelList[i].ChannelNum);
        out.U16(kListFlags + 2 * i, adapter->ChannelList[i].Flags);
    }
    if (locked) DomainApplyRelease(adapter);
    out.U8(kListCount, static_cast<uint8_t>(count));
}

// Passes the tool's category and codes to the chip query and writes the reply over the same bytes,
// so the request is lost once the answer is in.
void CountryGroups6g(AdapterContext* adapter, uint8_t* buffer) {
    Domain6gCountryList reply;
    reply.Category = buffer[4];
    // Limited before the loop below, which uses it to index reply.Codes.
    reply.Count = static_cast<uint8_t>(std::min<uint32_t>(buffer[5], DOMAIN_6G_COUNTRY_LIST_MAX));
    ByteReader in({buffer, kCountryRecord});
    for (uint32_t i = 0; i < reply.Count; ++i) {
        // Here the first letter is the high byte, 0x5553 for "US", the reverse of
        // Defaults.CountryCode.
        const uint16_t code = in.U16(kCodes6g + 2 * i);
        reply.Codes[i][0] = static_cast<char>(code >> 8);
        reply.Codes[i][1] = static_cast<char>(code & 0xFF);
    }
    DomainGet6gCountryList(adapter, &reply);
    ByteWriter out({buffer, kCountryRecord});
    out.U8(5, reply.Count);
    for (uint32_t i = 0; i < reply.Count; ++i) {
        // The casts to uint8_t keep a negative char from spreading its sign bits over the other
        // letter.
        const uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(reply.Codes[i][0]) << 8 |
                                                    static_cast<uint8_t>(reply.Codes[i][1]));
        out.U16(kCodes6g + 2 * i, code);
    }
}

}  // namespace

QVO_PRIVATE_HANDLER(FuncCountry) {
    (void)irp;
    if (!PrivateFixedSize(length, kCountryRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    uint32_t operation = 0;
    std::memcpy(&operation, buffer, sizeof(operation));
    // Port and permission checks hang on this list, so a new operation that changes the country
    // must be added here.
    const bool changes = operation == 2 || operation == 5 || operation == 6;
    if (changes && adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    if (changes && !ConfigurationGrantsCountryChange(adapter)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "country operation %u: no permission", operation);
        return STATUS_ACCESS_DENIED;
    }
    switch (operation) {
        case 0: {
            const uint16_t code = adapter->Defaults.CountryCode;
            buffer[kCode] = static_cast<uint8_t>(code & 0xFF);
            buffer[kCode + 1] = static_cast<uint8_t>(code >> 8);
            return STATUS_SUCCESS;
        }
        case 1:
            return PowerLimitText(adapter, buffer);
        case 2: {
            const NTSTATUS status = ApplyRecordCountry(adapter, buffer, true);
            // Only STATUS_INVALID_PARAMETER reaches the tool; any other result of applying the
            // country is reported as success.
            return status == STATUS_INVALID_PARAMETER ? status : STATUS_SUCCESS;
        }
        case 3:
            ChannelList(adapter, buffer);
            return STATUS_SUCCESS;
        case 4:
            // The permission belongs to the configuration.
            DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "country permission from a tool refused");
            return STATUS_ACCESS_DENIED;
        case 5: {
            const NTSTATUS status = ApplyRecordCountry(adapter, buffer, false);
            if (status == STATUS_INVALID_PARAMETER) return status;
            // Reached only when the country was not refused as invalid. Both stored types and the
            // firmware get the same value, 2.
            adapter->CoexType.store(2);
            adapter->CoexTypePort0.store(2);
            ZqCmdSwDbgCtrl(adapter, kCoexDebugItem, 2);
            return STATUS_SUCCESS;
        }
        case 6: {
            // The record carries a disable flag and the setting an enable flag, so the value is
            // inverted: 1 becomes 0.
            const uint8_t enable = buffer[k6gDisable] != 0 ? 0 : 1;
            // An unchanged rule ends here, which spares the radio a needless reconfiguration.
            if (adapter->Registry.Country6GEn == enable) return STATUS_SUCCESS;
            // Stored before the country is applied again, so that the new rule is in place when
            // the domain is rebuilt.
            adapter->Registry.Country6GEn = enable;
            ReapplyCountry(adapter);
            return STATUS_SUCCESS;
        }
        case 7:
            CountryGroups6g(adapter, buffer);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
