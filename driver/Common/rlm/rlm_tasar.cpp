// Time-averaged SAR switches and range limits.
#include "driver/Common/rlm/rlm_tasar.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/Common/zqcmd.h"
#include "driver/hal/common/biossar.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

constexpr uint32_t kTag = os::PoolTag("52ZQ");

// The record lives for one call: it is freed on success and on failure alike, and the caller gets
// the command's status unchanged.
NTSTATUS SendLine(AdapterContext* adapter, std::string_view text) {
    ChipConfigRecord* record = nullptr;
    if (ALLOC_MEM(adapter, &record, sizeof(ChipConfigRecord), kTag) != STATUS_SUCCESS) {
        return STATUS_SAR_NO_MEMORY;
    }
    std::memset(record, 0, sizeof(*record));
    // One byte of Text is held back, so after the memset the text still ends in a zero byte; a
    // longer text is cut to fit.
    const size_t n = std::min(text.size(), sizeof(record->Text) - 1);
    record->TextLength = static_cast<uint16_t>(n);
    std::memcpy(record->Text, text.data(), n);
    const NTSTATUS status = ZqCmdSetChipConfig(adapter, record);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "time-averaged SAR: \"%.*s\" not sent (0x%08x)",
                 static_cast<int>(n), text.data(), static_cast<uint32_t>(status));
    }
    FreeMemoryWithMetaData(record, sizeof(ChipConfigRecord));
    return status;
}

struct Range {
    uint8_t Band, First, Last, Sample;
};
// Band 0 is 2.4 GHz, 1 is 5 GHz and 2 is 6 GHz, unlike the RLM_BAND values. An entry's position is
// the index sent to the firmware, so inserting or reordering entries renumbers the ranges: {1,
// 100, 144, 100} is index 2 and gives "coex tasar_set 12 2 1 100 144" followed by the limit of
// channel 100.
constexpr Range kRanges[] = {
    {0, 1, 14, 6},     {1, 36, 64, 36},   {1, 100, 144, 100}, {1, 149, 177, 149}, {2, 1, 41, 1},
    {2, 45, 93, 45},   {2, 97, 113, 97},  {2, 117, 149, 117}, {2, 153, 185, 153}, {2, 189, 233, 189},
};

}  // namespace

NTSTATUS TASarPwrLimitCMD(AdapterContext* adapter, uint8_t index, uint8_t band, uint8_t first,
                          uint8_t last, uint8_t sample) {
    uint8_t limit = 0;
    // Channel numbers repeat across bands (1 is both a 2.4 GHz and a 6 GHz channel), so the band
    // has to pick the getter.
    const bool got = band == 2 ? SarGetSarTablePowerLimit_6G(adapter, sample, &limit)
                               : SarGetSarTablePowerLimit(adapter, sample, &limit);
    if (!got) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "time-averaged SAR: no SAR limit for channel %u", sample);
        return STATUS_INVALID_PARAMETER;
    }
    char text[sizeof(ChipConfigRecord::Text)];
    const int n = std::snprintf(text, sizeof(text), "coex tasar_set 12 %d %d %d %d %d", index, band,
                                first, last, limit);
    // snprintf returns the length the whole line would need. Refusing it here keeps SendLine from
    // cutting the limit at the end of the line.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text) - 1) return STATUS_INVALID_PARAMETER;
    return SendLine(adapter, std::string_view(text, static_cast<size_t>(n)));
}

NTSTATUS TASarUpdatePwrLimit(AdapterContext* adapter) {
    NTSTATUS status = SendLine(adapter, "coex tasar_set 0 1");
    // Without the on switch no range is sent; a range that fails later does not stop the ones
    // after it.
    if (status != STATUS_SUCCESS) return status;
    uint8_t index = 0;
    for (const Range& r : kRanges) {
        status = TASarPwrLimitCMD(adapter, index, r.Band, r.First, r.Last, r.Sample);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "time-averaged SAR: range %u: 0x%08x", index,
                     static_cast<uint32_t>(status));
        }
        // Counts failed ranges too, so the following ones keep their own index.
        ++index;
    }
    return status;  // the last range's
}

NTSTATUS TASarTurnOff(AdapterContext* adapter) { return SendLine(adapter, "coex tasar_set 0 0"); }

uint8_t SarDecideState(AdapterContext* adapter) {
    const uint8_t configured = adapter->Registry.BiosSarMode;
    if (configured == 0) return 0;
    // TASEnable set to 1 is enough by itself; otherwise the chip capability and TASarSupportOrNot
    // must both agree.
    const bool chosen = (adapter->ChipInfo.TasCap != 0 && TASarSupportOrNot(adapter)) ||
                        adapter->Registry.TASEnable == 1;
    if (!chosen) {
        TASarTurnOff(adapter);
        return configured;
    }
    if (TASarUpdatePwrLimit(adapter) == STATUS_SUCCESS) return 2;
    // Switching on may have gone through before the failure, so the mode is switched off again
    // before the host falls back to the configured state.
    TASarTurnOff(adapter);
    return configured;
}
