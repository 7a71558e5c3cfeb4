/*
 * Parses the firmware's statistics and information events into records on the adapter and carries
 * a station's totals over to its port. Two entry points choose between the chip's own parser and a
 * generic one. The parsers take an event from its legacy header on and drop it with a log line
 * when its length does not fit, before they touch any stored state. StaStatisticsToPort works on
 * an already parsed StaStatisticsRecord, not on event bytes, and raises a link-state indication
 * when speed or beacon signal has changed.
 */
#include "driver/Common/recv_stats.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_link.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/common/hal_stastats.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"

// Index 0 counts kind 1 and index 1 kind 2. The counters are global, so all adapters share them,
// and atomic so that concurrent events lose no count.
std::atomic<uint32_t> gPcieLinkStateCounters[2] = {};

namespace {

constexpr size_t kHeader = sizeof(LegacyEventHeader);
constexpr size_t kOriPayload = STA_STATS_ORI_LENGTH - kHeader;
// Each band's group starts with five u32 and eight u16 counters, 36 bytes in all. The stride is
// 52, so the second group starts at 168 + 52 = 220.
constexpr size_t kOriGroupsAt = 168;
constexpr size_t kOriGroupBytes = 52;
constexpr size_t kWlanInfoBytes = 156;
constexpr uint32_t kLinkKind1 = 0x11110000;
constexpr uint32_t kLinkKind2 = 0x22220000;
constexpr uint64_t kHalfMbps = 500'000;  // bit/s
constexpr uint32_t kPhyOfdm = 4;
constexpr uint32_t kPhyErp = 6;

// The event's payload when its header length is `length` and the bytes are
// there; empty otherwise.
std::span<const uint8_t> PayloadOfLength(std::span<const uint8_t> event, size_t length) {
    // Both the stated length and the real size are checked: the first picks the layout, the second
    // keeps subspan inside the buffer. Bytes beyond `length` are cut off, not refused.
    ByteReader head(event);
    const uint16_t stated = head.U16(0);
    if (!head.Ok() || stated != length || event.size() < length) return {};
    return event.subspan(kHeader, length - kHeader);
}

// Share of `part` in the sum of both, in thousandths and rounded down: 5 against 95 gives 5000 /
// 100 = 50. Two zero counts give 0 instead of a division by zero.
uint32_t PerMille(uint64_t part, uint64_t other) {
    const uint64_t sum = part + other;
    return sum == 0 ? 0 : static_cast<uint32_t>(part * 1000 / sum);
}

// The WDI PHY id of the firmware's rate table (B, G, N, N 2SS, AC, AC 2SS,
// BG, HE, HE 2SS); 0 for one the OS has no PHY type of.
uint32_t PhyIdOfRateTable(uint8_t table) {
    static constexpr uint32_t kIds[] = {5, 6, 7, 7, 8, 8, 6, 10, 10};
    return table < std::size(kIds) ? kIds[table] : 0;
}

// The row of the port's PHY counters for the rate table in use: the PHY
// type's own row when the adapter lists it, else the legacy PHY of the
// adapter's channel (ERP on 2.4 GHz, OFDM above), else the first row.
uint32_t PhyRowOf(const AdapterContext* adapter, uint8_t table) {
    const uint8_t channel = adapter->CurrentChannel.load();
    const uint32_t* list = adapter->SupportedPhyTypeList;
    const uint32_t words = adapter->SupportedPhyTypeListSize / sizeof(uint32_t);
    if (list == nullptr || words < 2) return 0;
    // Word 0 of the list is the stated count and the ids start at word 2. The count is cut to the
    // ids that fit in the list and to the rows the port has, so the returned row can index
    // PhyCounters directly. A 28-byte list has 7 words and so at most 5 ids.
    const uint32_t count = std::min({list[0], words - 2, PORT_PHY_COUNTER_ROWS});
    const uint32_t wanted[] = {PhyIdOfRateTable(table),
                               channel != 0 && channel < 15 ? kPhyErp : kPhyOfdm};
    // The outer loop runs over the wanted ids, so the rate table's own PHY wins over the fallback
    // even when the fallback stands earlier in the list.
    for (uint32_t id : wanted) {
        for (uint32_t k = 0; k < count; ++k) {
            if (list[2 + k] == id) return k;
        }
    }
    return 0;
}

}  // namespace

void ProcessStaStatisticsEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    if (adapter->ChipOps.ProcessStaStatistics != nullptr) {
        adapter->ChipOps.ProcessStaStatistics(adapter, event);
    } else {
        ProcessStaStatisticsOri(adapter, event);
    }
}

void ProcessGetMIBInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    if (adapter->ChipOps.ProcessGetMIBInfoEvent != nullptr) {
        adapter->ChipOps.ProcessGetMIBInfoEvent(adapter, event);
    } else {
        AsicVarna2xProcessGetMIBInfoEvent(adapter, event);
    }
}

void ProcessStaStatisticsOri(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    const std::span<const uint8_t> payload = PayloadOfLength(event, STA_STATS_ORI_LENGTH);
    if (payload.size() != kOriPayload) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ProcessStaStatisticsOri: length %u (%zu bytes) ignored",
                 ByteReader(event).U16(0), event.size());
        return;
    }
    StaStatisticsOriRecord& r = adapter->StaStatisticsOri;
    ByteReader p(payload);
    // This event's first two counters of each band. They stay 0 when the event carries no valid
    // block, which makes RatioB 0 below.
    uint32_t block[STA_STATS_BANDS][2] = {};
    // Bit 0 of the word at offset 4 says whether the counters are taken. Without it the stored
    // payload, the running counters and Rate keep their values, but the loop over the bands below
    // still runs.
    if ((p.U32(4) & 1) != 0) {
        std::memcpy(r.Payload, payload.data(), kOriPayload);
        for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
            const size_t at = kOriGroupsAt + b * kOriGroupBytes;
            for (uint32_t i = 0; i < 5; ++i) r.RunningU32[b][i] += p.U32(at + 4 * i);
            for (uint32_t i = 0; i < 8; ++i) {
                // The sum is formed as int and cut back to 16 bits, so these counters wrap: 65535
                // + 2 becomes 1.
                r.RunningU16[b][i] = static_cast<uint16_t>(r.RunningU16[b][i] + p.U16(at + 20 + 2 * i));
            }
            block[b][0] = p.U32(at);
            block[b][1] = p.U32(at + 4);
        }
        // 64-bit operands keep the multiplication by 32 from overflowing. A numerator of 1,000,000
        // with a divisor of 100 gives 32,000,000 / 1000 / 100 = 320.
        const uint64_t divisor = p.U32(28);
        const uint64_t numerator = p.U32(40);
        r.Rate = divisor == 0 ? 0 : static_cast<uint32_t>(numerator * 32 / 1000 / divisor);
    }
    // Read once, so that every band and the payload fields below follow the same decision even if
    // the flag changes meanwhile. It is not reset here.
    const bool clear = StaStatisticsClearFlag.load() != 0;
    for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
        for (uint32_t i = 0; i < 5; ++i) r.SecondLevel[b][i] += r.RunningU32[b][i];
        for (uint32_t i = 0; i < 3; ++i) r.Copies[b][i] = r.RunningU32[b][i];
        // RatioA covers the accumulated counters and RatioB this event alone. Both give the second
        // counter's share of the first two.
        r.RatioA[b] = PerMille(r.SecondLevel[b][1], r.SecondLevel[b][0]);
        r.RatioB[b] = PerMille(block[b][1], block[b][0]);
        if (!clear) continue;
        // Clearing comes last, so it also wipes what this event has just produced. RunningU32 and
        // RunningU16 keep their totals.
        std::memset(r.SecondLevel[b], 0, sizeof r.SecondLevel[b]);
        std::memset(r.Copies[b], 0, sizeof r.Copies[b]);
        r.RatioA[b] = 0;
        r.RatioB[b] = 0;
    }
    if (clear) {
        // Touches the stored copy of the payload, not the event.
        std::memset(r.Payload + 44, 0, 8);
        std::memset(r.Payload + 136, 0, 8);
        r.Payload[18] = 0;
    }
}

void ProcessWlanInfo(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    const std::span<const uint8_t> payload = PayloadOfLength(event, WLAN_INFO_EVENT_LENGTH);
    if (payload.size() < kWlanInfoBytes) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "ProcessWlanInfo: length %u ignored",
                 ByteReader(event).U16(0));
        return;
    }
    // Eight pieces of the block's data, one after the other.
    static constexpr size_t kPieces[] = {40, 12, 32, 20, 8, 16, 12, 16};
    // Source and destination advance together, with the block's first 4 bytes left alone. The
    // third piece, for example, goes from payload offset 40 + 12 = 52 to block offset 56. The
    // pieces add up to kWlanInfoBytes, so a changed piece needs that constant checked as well.
    size_t at = 0;
    for (size_t piece : kPieces) {
        std::memcpy(adapter->WlanInfoBlock + 4 + at, payload.data() + at, piece);
        at += piece;
    }
}

void ProcesPcieEnteredLinkStateCounterEvent(AdapterContext* adapter,
                                            std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload(event.size() > kHeader ? event.subspan(kHeader) : std::span<const uint8_t>{});
    const uint32_t word = payload.U32(0);
    if (!payload.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "link-state counter event of %zu bytes dropped",
                 event.size());
        return;
    }
    uint32_t kind = 0;
    // The test asks whether the mark's bits are set, not whether the upper half is equal, so the
    // order matters: 0x3333 in the upper half contains both marks and counts as kind 1. The lower
    // 16 bits are just traced.
    if ((word & kLinkKind1) == kLinkKind1) {
        kind = 1;
    } else if ((word & kLinkKind2) == kLinkKind2) {
        kind = 2;
    }
    if (kind != 0) gPcieLinkStateCounters[kind - 1].fetch_add(1);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "PCIe link state: kind %u, value 0x%04x", kind,
             word & 0xFFFF);
}

void ProcessInitEventCmdResult(AdapterContext*, std::span<const uint8_t> event) {
    ByteReader r(event);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "init command result: %zu bytes, first word 0x%08x",
             event.size(), r.U32(kHeader));
}

// The port's counters are assigned, not added to, because the record already holds totals.
// Repeating a call with the same record therefore changes no counter. One PHY row is written per
// call, and the rows of rate tables used before keep their last values.
void StaStatisticsToPort(AdapterContext* adapter, PortContext* port,
                         const StaStatisticsRecord& r) {
    if (adapter == nullptr || port == nullptr) return;
    uint64_t retries = 0;
    for (uint32_t i = 0; i < 4; ++i) retries += r.TxCounterPairs[i][1];
    uint64_t received = 0;
    uint64_t fcs = 0;
    for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
        received += r.RunningBandCounters[b].RxOk;
        fcs += r.RunningBandCounters[b].RxFcs;
    }
    // The subtraction is unsigned, so a fail count above the total must not reach it: 10 sent with
    // 12 failed gives 0, not a huge number.
    const uint64_t delivered = r.TxTotalCount >= r.TxFailCount ? r.TxTotalCount - r.TxFailCount : 0;
    uint64_t* phy =
        port->PhyCounters[PhyRowOf(adapter, r.RateTableIndex)];
    phy[WDI_PHY_TRANSMITTED] = delivered;
    phy[WDI_PHY_FAILED] = r.TxFailCount;
    phy[WDI_PHY_RETRY] = retries;
    phy[WDI_PHY_RECEIVED] = received;
    phy[WDI_PHY_FCS_ERRORS] = fcs;
    port->MacCounters[WDI_MAC_TRANSMITTED] = delivered;
    port->MacCounters[WDI_MAC_RECEIVED] = received;
    port->MacCounters[WDI_MAC_TX_FAILURE] = r.TxFailCount;
    port->MacCounters[WDI_MAC_RX_FAILURE] = fcs;

    // The counters above are updated in any case. The link part needs a port number that fits the
    // Indicated arrays and a known speed.
    const uint32_t n = port->PortNumber;
    if (n >= STA_STATS_MAX_PORTS || r.LinkSpeed == 0) return;
    // A beacon RCPI of 0 counts as no measurement and leaves the RSSI average alone. Otherwise the
    // one value stands for all three inputs.
    if (r.BeaconRcpi != 0) {
        const auto dbm = static_cast<int8_t>(StaStatsRcpiToDbm(r.BeaconRcpi));
        UpdateLinkQualityRssiAvg(port, dbm, dbm, dbm);
    }
    // Statistics keep coming in, so the OS is told only when speed or signal differs from what was
    // last indicated for this port.
    if (adapter->IndicatedLinkSpeed[n] == r.LinkSpeed &&
        adapter->IndicatedBeaconRcpi[n] == r.BeaconRcpi) {
        return;
    }
    adapter->IndicatedLinkSpeed[n] = r.LinkSpeed;
    adapter->IndicatedBeaconRcpi[n] = r.BeaconRcpi;
    // LinkSpeed counts steps of 500 kbit/s: 2402 becomes 1,201,000,000 bit/s. The factor is 64-bit
    // because such products can exceed 32 bits.
    port->CurrentLinkRate.store(uint64_t{r.LinkSpeed} * kHalfMbps);
    WdiEventIndicateLinkStateChange(adapter, port);
}
