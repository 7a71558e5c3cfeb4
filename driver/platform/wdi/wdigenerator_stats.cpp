/*
 * Answers the statistics query: the port's counters are laid out as fixed-size entries in the
 * caller's work block, generated as TLVs from there and copied into a block the caller then owns.
 * The station counters are refreshed before the MAC entries are written and the retry counters
 * before the PHY entries, because the entries copy whatever the port holds at that moment. A
 * failed firmware read is traced and does not fail the query, so the reply then carries the
 * counters already held.
 */
#include "driver/platform/wdi/wdigenerator_stats.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_stats.h"
#include "os/bytes.h"
#include "os/kernel/clock.h"
#include "os/wdi/tlv.h"

namespace {

constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Tested in PortFlags; the equal value below belongs to another word, the connection flags.
constexpr uint32_t kPortFlagRetryRefresh = 0x80;
constexpr uint32_t kPortConnected = 0x80;  // bit 7 of the connection flag word
constexpr uint32_t kPhyFailed = 2;
constexpr uint32_t kPhyRetry = 3;
constexpr uint32_t kPhyMultipleRetry = 4;

// An entry is the 6-byte address, 2 bytes of padding and 8 bytes per counter, so 112 bytes have
// room for (112 - 8) / 8 = 13 counters. Positions listed as zero are still written, which keeps
// the later counters in place.
void WriteMacEntry(std::span<uint8_t> out, const uint8_t* peer, const uint64_t* counters) {
    os::ByteWriter w(out);
    w.Bytes(std::span<const uint8_t>(peer, 6));
    w.Zeros(2);
    for (uint32_t i = 0; i < os::wdi::WDI_MAC_COUNTER_COUNT; ++i) {
        const bool zero = std::find(std::begin(WDI_STATS_MAC_ZERO_POSITIONS),
                                    std::end(WDI_STATS_MAC_ZERO_POSITIONS),
                                    i) != std::end(WDI_STATS_MAC_ZERO_POSITIONS);
        w.U64(zero ? 0 : counters[i]);
    }
}

void RefreshRetryCounters(AdapterContext* adapter, PortContext* port) {
    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    // The subtraction is unsigned: if the clock was set back, it wraps to a very large value and
    // the refresh counts as due.
    if (now - port->LastRetryRefreshTime <= WDI_STATS_RETRY_REFRESH_TICKS ||
        port->PortType <= 3 || (port->PortFlags.load() & kPortFlagRetryRefresh) == 0 ||
        port->MccPending != 0) {
        return;
    }
    // Stamped before the read, so a failed read also waits a full interval before the next
    // attempt.
    port->LastRetryRefreshTime = now;
    uint8_t record[TX_STATISTICS_REPORT_LENGTH] = {};
    if (NdisCommonGetTxRetryStatistics(
            adapter, std::span<uint8_t, TX_STATISTICS_REPORT_LENGTH>(record), port) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "statistics: firmware retry counters not read");
        return;
    }
    ByteReader r(record);
    const uint64_t failed = r.U32(TXSTAT_FAILED);
    const uint64_t retries = r.U32(TXSTAT_RETRIES);
    // The firmware's values are added to the totals, and to row 0 whichever PHY is in use.
    // Multiple retries are taken as a tenth of the retries, rounded down: 57 retries add 5.
    port->PhyCounters[0][kPhyFailed] += failed;
    port->PhyCounters[0][kPhyRetry] += retries;
    port->PhyCounters[0][kPhyMultipleRetry] += retries / 10;
}

// A connected station's counters are the firmware's: it is asked for the
// peer's statistics (without clearing them) and its answer, handled before
// the wait ends, fills the port's counters and follows the link speed.
void RefreshStationCounters(AdapterContext* adapter, PortContext* port) {
    if (port->PortType != PORT_TYPE_STATION ||
        (port->UserCfg.ConnectionFlags.load() & kPortConnected) == 0) {
        return;
    }
    const NTSTATUS status = ZqCmdGetStaInfo(adapter, port, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "statistics: station counters not read (0x%08x)", status);
    }
}

}  // namespace

uint32_t WdiStatisticsPhyCount(const AdapterContext* adapter) {
    const uint32_t* list = adapter->SupportedPhyTypeList;
    // Word 0 of the list is the count and the types start at word 2. The count is also held to the
    // words really there: a count of 5 in a 24-byte list (6 words) gives at most 4.
    const uint32_t words = adapter->SupportedPhyTypeListSize / sizeof(uint32_t);
    if (list == nullptr || words < 2) return 0;
    return std::min({list[0], words - 2, PORT_PHY_COUNTER_ROWS});
}

NTSTATUS WdiGeneratorGetStatistics(AdapterContext* adapter, PortContext* port,
                                   std::span<uint8_t> work, uint8_t** reply, uint32_t* length) {
    if (adapter == nullptr || port == nullptr || reply == nullptr || length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t phys = WdiStatisticsPhyCount(adapter);
    const size_t macBytes = 2 * WDI_STATS_MAC_ENTRY_BYTES;
    // Checked before any firmware read. With 3 PHY types the block needs 2 * 112 + 3 * 152 = 680
    // bytes.
    if (work.size() < macBytes + size_t{phys} * WDI_STATS_PHY_ENTRY_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RefreshStationCounters(adapter, port);
    // The same port counters are reported twice, first under the peer's address and then under the
    // broadcast address.
    WriteMacEntry(work.subspan(0, WDI_STATS_MAC_ENTRY_BYTES), port->CurrentBssid,
                  port->MacCounters);
    WriteMacEntry(work.subspan(WDI_STATS_MAC_ENTRY_BYTES, WDI_STATS_MAC_ENTRY_BYTES), kBroadcast,
                  port->MacCounters);
    RefreshRetryCounters(adapter, port);
    for (uint32_t k = 0; k < phys; ++k) {
        os::ByteWriter w(work.subspan(macBytes + size_t{k} * WDI_STATS_PHY_ENTRY_BYTES,
                                      WDI_STATS_PHY_ENTRY_BYTES));
        // Entry k pairs the type in list word 2 + k with counter row k; WdiStatisticsPhyCount
        // bounds both indexes.
        w.U32(adapter->SupportedPhyTypeList[2 + k]);
        w.Zeros(4);
        for (uint32_t i = 0; i < os::wdi::WDI_PHY_COUNTER_COUNT; ++i) w.U64(port->PhyCounters[k][i]);
    }
    // The record points into the work block, which must stay unchanged until the TLVs are
    // generated.
    const os::wdi::WdiStatistics record{{2, work.data()}, {phys, work.data() + macBytes}};
    uint8_t* tlvs = nullptr;
    uint32_t tlvLength = 0;
    NTSTATUS status =
        os::wdi::TlvGenerate(os::wdi::kWdiMsgStatistics, &record, &adapter->TlvCtx, &tlvs, &tlvLength);
    if (status != STATUS_SUCCESS) return status;
    uint8_t* out = nullptr;
    // The reply is copied because the TLV block goes back to the TLV library below, while the
    // caller frees its reply with the driver's own routine. The outputs are written only when this
    // allocation succeeds.
    status = ALLOC_MEM(adapter, &out, tlvLength, WDI_STATS_REPLY_POOL_TAG);
    if (status == STATUS_SUCCESS) {
        std::memcpy(out, tlvs, tlvLength);
        *reply = out;
        *length = tlvLength;
    }
    os::wdi::TlvFreeGenerated(tlvs);
    return status;
}
