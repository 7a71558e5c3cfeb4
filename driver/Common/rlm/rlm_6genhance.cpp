// 6 GHz enhancement settings and their text commands.
#include "driver/Common/rlm/rlm_6genhance.h"

#include <cstdio>
#include <cstring>

#include "driver/Common/zqcmd.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

constexpr uint32_t kTag = os::PoolTag("49ZQ");

// Both ends belong to the range, and every number between them matches, whether or not it is a
// valid channel.
bool In(uint8_t c, uint8_t low, uint8_t high) { return c >= low && c <= high; }

// Sends one text line in the record (zeroed first).
NTSTATUS SendText(AdapterContext* adapter, ChipConfigRecord* record, const char* text) {
    // One record is reused for several texts, so zeroing it keeps the end of a longer text from
    // staying behind a shorter one.
    std::memset(record, 0, sizeof(*record));
    const int n = std::snprintf(record->Text, sizeof(record->Text), "%s", text);
    // snprintf returns the length without the terminating zero, so "ra1ss1t6g 1" gives 11. Its
    // negative error value becomes 0 instead of a large unsigned length.
    record->TextLength = static_cast<uint16_t>(n < 0 ? 0 : n);
    const NTSTATUS status = ZqCmdSetChipConfig(adapter, record);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "6 GHz enhancement: \"%s\" not sent (0x%08x)", text,
                 static_cast<uint32_t>(status));
    }
    return status;
}

}  // namespace

// Reads the adapter without a null check, so callers test the pointer first, as
// rlmRefine6GEnhanceUnderSar does.
bool rlm6GEnhanceApplies(const AdapterContext* adapter) {
    const uint16_t chip = adapter->PciDeviceId;
    return (chip == 0x3A42 || chip == 0x3A52) && adapter->CountryCode[0] == 'U' &&
           adapter->CountryCode[1] == 'S';
}

// The result is a character code, so the fallback is the digit '0' (0x30), not zero. Settings 1
// and 0 force their letter. With any other value the customer code decides, if there is one.
uint16_t rlm6GEnhanceSectionLetter(const AdapterContext* adapter) {
    switch (adapter->Registry.Enable6GEnhance) {
        case 1:
            return 'M';
        case 0:
            return '0';
        default:
            return adapter->Defaults.CustomerCode != 0 ? adapter->Defaults.CustomerCode : '0';
    }
}

// Sets the starting values that rlmRefine6GEnhanceUnderSar may lower and rlmControl6GRaTestMode
// sends, so it has to run before both. Every branch writes all four Enhance6g fields, which leaves
// nothing over from an earlier mode.
void rlmConfig6GEnhanceRegistry(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    adapter->PwrLimitSectionLetter = rlm6GEnhanceSectionLetter(adapter);
    const RegistrySettings& r = adapter->Registry;
    const uint32_t mode = r.Enable6GEnhance;
    if (mode == 1) {
        adapter->Enhance6gOneSs = 1;
        adapter->Enhance6gOfdmOnly = 0;
        adapter->Enhance6gPwrOfstEn = 1;
        adapter->Enhance6gPwrOfst = 5;
    } else if (mode == 0) {
        adapter->Enhance6gOneSs = 1;
        adapter->Enhance6gOfdmOnly = 1;
        adapter->Enhance6gPwrOfstEn = 0;
        adapter->Enhance6gPwrOfst = 0;
    } else {
        // Any mode other than 0 and 1 takes the four values one by one from the registry.
        adapter->Enhance6gOneSs = static_cast<int32_t>(r.Ra1ss1t6g);
        adapter->Enhance6gOfdmOnly = static_cast<int32_t>(r.Ra1ss1t6gOfdmOnly);
        adapter->Enhance6gPwrOfstEn = static_cast<int32_t>(r.Ra1ss1t6gPwrOfstEn);
        adapter->Enhance6gPwrOfst = r.Ra1ss1t6gPwrOfst;
    }
}

// Sends the current Enhance6g fields as text commands, one per record. The on/off text goes first,
// and the three detail texts follow only if it was accepted and the feature is not off. The first
// failure ends the sequence and is returned, while texts sent before it stay in effect.
NTSTATUS rlmControl6GRaTestMode(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    ChipConfigRecord* record = nullptr;
    if (ALLOC_MEM(adapter, &record, sizeof(ChipConfigRecord), kTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "6 GHz enhancement: no memory for the texts");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status =
        SendText(adapter, record, adapter->Enhance6gOneSs == 1 ? "ra1ss1t6g 1" : "ra1ss1t6g 0");
    if (status == STATUS_SUCCESS && adapter->Enhance6gOneSs != 0) {
        char offset[32];
        // The name and the space take 17 characters and an int at most 11, so with the terminating
        // zero 29 of the 32 bytes are enough.
        std::snprintf(offset, sizeof offset, "ra1ss1t6gPwrOfst %d", int{adapter->Enhance6gPwrOfst});
        const char* texts[] = {
            adapter->Enhance6gOfdmOnly == 1 ? "ra1ss1t6gOfdmOnly 1" : "ra1ss1t6gOfdmOnly 0",
            adapter->Enhance6gPwrOfstEn == 1 ? "ra1ss1t6gPwrOfstEn 1" : "ra1ss1t6gPwrOfstEn 0",
            offset,
        };
        for (const char* text : texts) {
            status = SendText(adapter, record, text);
            if (status != STATUS_SUCCESS) break;
        }
    }
    // Reached on success and on failure alike, since the loop leaves by break and not by return.
    // An early return above would leak the record.
    FreeMemoryWithMetaData(record, sizeof(ChipConfigRecord));
    return status;
}

// Looks up the limit below which the power offset is reduced, by width code, channel number and
// variant. 0 means no threshold: the caller's limit is never below it, so nothing is changed.
// Width 1 with channel 215, for example, gives 23 for variant 0 and 22 for variant 1.
uint8_t rlm6GEnhanceSarThreshold(uint8_t width, uint8_t c, uint32_t secondary, uint8_t variant) {
    switch (width) {
        case 0:
            // Width 0 has two channel tables, and any nonzero `secondary` selects the second.
            // Channel 97 gives 12 in the first, while the second has no entry for it and returns
            // 0.
            if (secondary == 0) {
                if (In(c, 1, 93) || In(c, 117, 185)) return 11;
                if (In(c, 97, 113) || In(c, 213, 233)) return 12;
                return 0;
            }
            if (In(c, 3, 91)) return 15;
            if (In(c, 99, 179)) return 16;
            if (In(c, 187, 227)) return 17;
            return 0;
        case 1:
            if (variant == 1) return In(c, 7, 215) ? 22 : 0;
            if (In(c, 7, 183)) return 22;
            if (In(c, 199, 215)) return 23;
            return 0;
        case 2:
            if (variant == 1) return In(c, 15, 207) ? 22 : 0;
            if (In(c, 15, 79) || In(c, 143, 176)) return 22;
            // Between 80 and 142 channel 111 alone has a threshold, and from 207 on the range is
            // open at the top.
            if (c == 111 || c >= 207) return 23;
            return 0;
        default:
            return 0;
    }
}

// Adapts the settings to the access point and the SAR limit. It acts in mode 1 on the chips and
// country rlm6GEnhanceApplies accepts, and each early return leaves the fields as they were. It
// works on the current offset, so a second call lowers it again unless rlmConfig6GEnhanceRegistry
// has reset it.
void rlmRefine6GEnhanceUnderSar(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    const uint16_t chip = adapter->PciDeviceId;
    if (adapter->Registry.Enable6GEnhance != 1 || !rlm6GEnhanceApplies(adapter)) return;
    const uint8_t regulatory = port->RegulatoryInfo;
    if (regulatory == 1) {
        // A standard-power access point: the firmware's own rate adaptation.
        adapter->Enhance6gOneSs = 0;
        // With all four fields at 0, rlmControl6GRaTestMode sends the single text "ra1ss1t6g 0"
        // and skips the details.
        adapter->Enhance6gOfdmOnly = 0;
        adapter->Enhance6gPwrOfstEn = 0;
        adapter->Enhance6gPwrOfst = 0;
        return;
    }
    if (regulatory != 0) return;
    const SarPlatformTables& sar = adapter->SarTables;
    // With neither SAR table enabled there is no platform limit to compare with.
    if (sar.ZqdsEnable == 0 && sar.ZqssEnable == 0) return;
    const uint8_t variant = adapter->Heron6gVariant;
    if (variant > 1) return;
    const TargetBssCaps& caps = adapter->TargetBssCaps;
    // The mask keeps the two low bits as the width code. Code 3 has no table and yields threshold
    // 0.
    const uint8_t threshold = rlm6GEnhanceSarThreshold(caps.He6gControl & 3, port->PortCentralChannel,
                                                      caps.He6gSecondaryOffset, variant);
    uint8_t sarLimit = 0;
    if (!SarGetSarTablePowerLimit_6G(adapter, port->Channel, &sarLimit)) return;
    // The getter lowers every limit by 6 in this platform mode; the
    // threshold compares with the platform's own value.
    int limit = sarLimit;
    if (sar.ZqdsEnable == 2 && chip != 0x3A43) limit += 6;
    if (limit >= threshold) return;
    // Takes the missing amount off the offset, down to 0 at the lowest. With threshold 22 and
    // offset 5, a limit of 19 is 3 short and leaves 2, while a limit of 15 is 7 short and gives 0.
    // The comparison keeps a negative result from turning into a large uint16_t.
    const int shortfall = threshold - limit;
    const int offset = adapter->Enhance6gPwrOfst;
    adapter->Enhance6gPwrOfst = static_cast<uint16_t>(shortfall > offset ? 0 : offset - shortfall);
}
