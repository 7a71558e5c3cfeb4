/*
 * Takes in the firmware's station statistics event, keeps the latest and running counters, and
 * derives receive error rates from them; it also reads and changes the PCIe link speed. Both chip
 * entry points run one common path with a table of their wire offsets. That path checks the event,
 * finds the peer and its port, stores link transmit totals where they apply, then fills the
 * record, accumulates and works out rates in that order. The record is kept per generation in the
 * adapter, not per peer, so successive events for different peers meet in the same one.
 */
#include "driver/hal/common/hal_stastats.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_stats.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr size_t kHeader = sizeof(LegacyEventHeader);
constexpr uint32_t kValid = 1;
constexpr uint32_t kPortConnected = 0x80;  // bit 7 of the connection flag word
constexpr uint32_t kLinkSpeedRegister = 0x74030018;
constexpr uint32_t kLinkSpeedChange = 0x74030028;
constexpr uint32_t kSpeedUp = 0xA0;
constexpr uint32_t kSpeedLowest = 0x80;
constexpr uint32_t kSpeedChangeWaitUs = 10'000;

// Where the fields of event 0x21's payload lie in each generation's form.
struct StaStatisticsEvent {
    uint32_t Generation;
    size_t PayloadSize;
    size_t BandSize;  // one StaBandCounters on the wire
    // Follows from the band size: two bands start at 0xAC, so the tail is at 0xAC + 2 * 52 = 0x114
    // in the older form and at 0xAC + 2 * 84 = 0x154 in the newer.
    size_t TailAt;    // forced stream count and what follows
    bool WideAggregation;
    // Counts the two words at 0x5C and 0x60 as well, so a value of 8 means six more words from
    // 0x68, the last at 0x7C.
    uint32_t AggWords;
    const char* Name;
};

constexpr StaStatisticsEvent kVarna2x{STA_STATS_GEN_VARNA2X, STA_STATS_VARNA2X_PAYLOAD, 52,
                                      0x114, false, 2, "AsicVarna2xProcessStaStatistics"};
constexpr StaStatisticsEvent kVarna3x{STA_STATS_GEN_VARNA3X, STA_STATS_VARNA3X_PAYLOAD, 84,
                                      0x154, true, 8, "AsicVarna3xProcessStaStatistics"};

// Five 32-bit counters take 20 bytes, then come the aggregation counters, 16 or 32 bits wide.
// Sixteen of them make 52 or 84 bytes, which is the band size in the tables. Narrow values are
// widened, so later code sees one form.
StaBandCounters ReadBand(ByteReader& p, size_t at, bool wide) {
    StaBandCounters b;
    b.RxOk = p.U32(at);
    b.RxFcs = p.U32(at + 4);
    b.RxFifoDrop = p.U32(at + 8);
    b.Counter3 = p.U32(at + 12);
    b.Counter4 = p.U32(at + 16);
    for (uint32_t i = 0; i < STA_STATS_AGG_COUNTERS; ++i) {
        b.Aggregation[i] = wide ? p.U32(at + 20 + 4 * i) : p.U16(at + 20 + 2 * i);
    }
    return b;
}

// Overwrites the record with the event's values and leaves the running sums alone. Offsets count
// from the start of the payload, behind the event header, and the caller must have checked the
// payload's length and its valid bit.
void Fill(StaStatisticsRecord& r, ByteReader& p, const StaStatisticsEvent& l) {
    r.TxPerInstant = p.U8(0x12);
    r.BeaconRcpi = p.U8(0x13);
    r.KeptWord14 = p.U32(0x14);
    r.LinkSpeed = p.U16(0x18);
    r.KeptWord20 = p.U32(0x20);
    r.KeptWord24 = p.U32(0x24);
    r.TxTotalCount = p.U32(0x2C);
    r.TxFailCount = p.U32(0x30);
    for (uint32_t i = 0; i < 4; ++i) {
        r.TxCounterPairs[i][0] = p.U32(0x34 + 8 * i);
        r.TxCounterPairs[i][1] = p.U32(0x38 + 8 * i);
    }
    r.CurrTemperature = p.U8(0x54);
    r.RateTableFlag = p.U8(0x55);
    r.RateTableIndex = p.U8(0x56);
    for (uint32_t i = 0; i < 3; ++i) r.KeptRateBytes[i] = p.U8(0x57 + i);
    r.RateTrainMark = p.U8(0x5A);
    r.AggRange[0] = p.U32(0x5C);
    r.AggRange[1] = p.U32(0x60);
    r.AggDirection = p.U8(0x64);
    // The bytes between 0x68 and 0x80 are used differently: the newer form continues the
    // aggregation words there, the older one has a byte block at 0x70 that is kept as it is.
    if (l.WideAggregation) {
        for (uint32_t i = 2; i < l.AggWords; ++i) r.AggRange[i] = p.U32(0x68 + 4 * (i - 2));
    } else {
        for (uint32_t i = 0; i < sizeof r.KeptBlock70; ++i) r.KeptBlock70[i] = p.U8(0x70 + i);
    }
    for (uint32_t i = 0; i < 5; ++i) r.KeptBytes80[i] = p.U8(0x80 + i);
    r.TrainUp = p.U16(0x86);
    r.TrainDown = p.U16(0x88);
    r.Rate1TxCount = p.U32(0x8C);
    r.Rate1FailCount = p.U32(0x90);
    for (uint32_t i = 0; i < sizeof r.LastTxVectors; ++i) r.LastTxVectors[i] = p.U8(0x94 + i);
    for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
        r.LastBandCounters[b] = ReadBand(p, 0xAC + b * l.BandSize, l.WideAggregation);
    }
    r.ForceTxStream = p.U8(l.TailAt);
    r.ForceSeOff = p.U8(l.TailAt + 1);
    r.RaRunningCount = p.U16(l.TailAt + 2);
    r.RaStatus = p.U8(l.TailAt + 4);
    r.KeptRaByte = p.U8(l.TailAt + 5);
    for (uint32_t i = 0; i < 4; ++i) r.KeptTail[i] = p.U8(l.TailAt + 6 + i);
    // Continues the loop before it: tail bytes 6 to 9 go to entries 0 to 3, bytes 10 to 18 to
    // entries 4 to 12.
    for (uint32_t i = 0; i < 9; ++i) r.KeptTail[4 + i] = p.U8(l.TailAt + 10 + i);
}

// Adds the event just stored by Fill to the running counters, so it must run once per valid event;
// a second call would count the same event twice.
void Accumulate(StaStatisticsRecord& r, const StaStatisticsEvent& l) {
    for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
        const StaBandCounters& e = r.LastBandCounters[b];
        StaBandCounters& run = r.RunningBandCounters[b];
        run.RxOk += e.RxOk;
        run.RxFcs += e.RxFcs;
        run.RxFifoDrop += e.RxFifoDrop;
        // The generations report different things here. After events with 10 and then 5 good
        // frames, the newer one holds 5, the event's own count, and the older one 15, the running
        // total, which is why the sums are updated first.
        if (l.WideAggregation) {
            r.LastRxTriple[b][0] = e.RxOk;
            r.LastRxTriple[b][1] = e.RxFcs;
            r.LastRxTriple[b][2] = e.RxFifoDrop;
        } else {
            r.LastRxTriple[b][0] = run.RxOk;
            r.LastRxTriple[b][1] = run.RxFcs;
            r.LastRxTriple[b][2] = run.RxFifoDrop;
        }
        run.Counter3 += e.Counter3;
        run.Counter4 += e.Counter4;
        for (uint32_t i = 0; i < STA_STATS_AGG_COUNTERS; ++i) {
            const uint32_t sum = run.Aggregation[i] + e.Aggregation[i];
            // The older form's counters are 16 bits wide and their running sums wrap likewise:
            // 0xFFFF plus 2 becomes 1.
            run.Aggregation[i] = l.WideAggregation ? sum : (sum & 0xFFFF);
        }
    }
}

// Share of part in the whole, in thousandths: 1 bad frame beside 99 good ones gives 10. The 64-bit
// operands keep the multiplication by 1000 from overflowing for 32-bit counts, and an empty sum
// gives 0 instead of a division by zero.
uint32_t PerMille(uint64_t part, uint64_t other) {
    const uint64_t sum = part + other;
    return sum == 0 ? 0 : static_cast<uint32_t>(part * 1000 / sum);
}

// The error rates and the clear-after-read, after every accepted event.
void WorkOutRates(StaStatisticsRecord& r) {
    // Read once, so that both rates of every band see the same decision even if the flag changes
    // meanwhile. It is not reset here: each event that gets this far while it is set clears again.
    const bool clear = StaStatisticsClearFlag.load() != 0;
    for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
        const StaBandCounters& run = r.RunningBandCounters[b];
        const uint32_t totals[5] = {run.RxOk, run.RxFcs, run.RxFifoDrop, run.Counter3,
                                    run.Counter4};
        for (uint32_t i = 0; i < 5; ++i) r.SinceClearSums[b][i] += totals[i];
        r.RxPer[b] = PerMille(r.SinceClearSums[b][1], r.SinceClearSums[b][0]);
        // Uses the last event's counters alone, while RxPer above rests on the sums gathered over
        // many events.
        r.RxPerInstant[b] = PerMille(r.LastBandCounters[b].RxFcs, r.LastBandCounters[b].RxOk);
        if (!clear) continue;
        for (uint32_t i = 0; i < 3; ++i) {
            r.SinceClearSums[b][i] = 0;
            r.LastRxTriple[b][i] = 0;
        }
        r.RxPer[b] = 0;
        r.RxPerInstant[b] = 0;
        r.TxTotalCount = 0;
        r.TxFailCount = 0;
        r.Rate1TxCount = 0;
        r.Rate1FailCount = 0;
        r.TxPerInstant = 0;
    }
}

void ProcessStaStatistics(AdapterContext* adapter, std::span<const uint8_t> event,
                          const StaStatisticsEvent& l) {
    if (adapter == nullptr) return;
    ByteReader head(event);
    const uint16_t length = head.U16(0);
    // The length field must match the generation's form exactly, which also catches an event of
    // the other generation. The buffer may be longer than that, and what follows is ignored, but
    // it must not be shorter.
    if (!head.Ok() || length != kHeader + l.PayloadSize || event.size() < length) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: event length %u (%zu bytes) refused", l.Name,
                 length, event.size());
        return;
    }
    ByteReader p(event.subspan(kHeader, l.PayloadSize));
    const uint32_t valid = p.U32(0x04) & kValid;
    // Failures are part of what was sent: a record that counts more of them
    // is not the firmware's, and none of it is taken.
    if (valid != 0 && (p.U32(0x30) > p.U32(0x2C) || p.U32(0x90) > p.U32(0x8C))) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: failures above the totals (%u of %u, %u of %u)",
                 l.Name, p.U32(0x30), p.U32(0x2C), p.U32(0x90), p.U32(0x8C));
        return;
    }
    const uint8_t staRec = p.U8(0x08);
    MacTableEntry* peer = MlmeSyncMacTabMatchedStaRecIdx(adapter, staRec);
    if (peer == nullptr || peer->Port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: station record %u has %s", l.Name, staRec,
                 peer == nullptr ? "no peer" : "no port");
        return;
    }
    PortContext* port = peer->Port;
    const uint32_t type = port->PortType;
    const bool linked = (port->UserCfg.ConnectionFlags.load() & kPortConnected) != 0;
    // Picks ports that act as the client of a connected link: not a P2P device, connection bit
    // set, no group owner started. For these the transmit totals are also stored apart from the
    // record.
    if (type != PORT_TYPE_P2P_DEVICE && linked && port->GoStarted.load() == 0) {
        if (valid != 0) {
            StaLinkTxStatistics& tx = adapter->StaLinkTx[l.Generation];
            tx.KeptWord20 = p.U32(0x20);
            tx.TxTotalCount = p.U32(0x2C);
            tx.TxFailCount = p.U32(0x30);
            for (uint32_t i = 0; i < 4; ++i) {
                tx.TxCounterPairs[i][0] = p.U32(0x34 + 8 * i);
                tx.TxCounterPairs[i][1] = p.U32(0x38 + 8 * i);
            }
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: link of port %u: total %u, fail %u, word %u",
                     l.Name, port->PortNumber, tx.TxTotalCount, tx.TxFailCount, tx.KeptWord20);
        } else {
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: link of port %u: not valid", l.Name,
                     port->PortNumber);
        }
        // Leaves the full record to station ports among the linked clients. Ports that failed the
        // test above do not pass here and go on to the record.
        if (type != PORT_TYPE_STATION) return;
    }
    StaStatisticsRecord& r = adapter->StaStatistics[l.Generation];
    if (valid != 0) {
        Fill(r, p, l);
        Accumulate(r, l);
    }
    // Runs for events without the valid bit too, so a requested clear takes effect even when no
    // new counters came. It precedes the hand-over to the port, which therefore sees the finished
    // rates.
    WorkOutRates(r);
    if (valid != 0 && type == PORT_TYPE_STATION && linked) {
        StaStatisticsToPort(adapter, port, r);
    }
}

}  // namespace

// RCPI counts half-decibel steps from -110 dBm: 100 gives -60, and 101 does too, as the division
// drops the half. Values above 220 are held at 220, so the result never exceeds 0.
int32_t StaStatsRcpiToDbm(uint8_t rcpi) { return std::min<int32_t>(rcpi, 220) / 2 - 110; }

void AsicVarna2xProcessStaStatistics(AdapterContext* adapter, std::span<const uint8_t> event) {
    ProcessStaStatistics(adapter, event, kVarna2x);
}

void AsicVarna3xProcessStaStatistics(AdapterContext* adapter, std::span<const uint8_t> event) {
    ProcessStaStatistics(adapter, event, kVarna3x);
}

// Traces the event's identifier byte and size; no counter is taken from it.
void AsicVarna2xProcessGetMIBInfoEvent(AdapterContext*, std::span<const uint8_t> event) {
    ByteReader head(event);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "AsicVarna2xProcessGetMIBInfoEvent: event 0x%02x, %zu bytes",
             head.U8(4), event.size());
}

uint32_t AsicVarna2xLinkSpeedQuery(AdapterContext* adapter) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, kLinkSpeedRegister, &value);
    const uint32_t speed = (value >> 8) & 0xF;
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "PCIe link speed %u", speed);
    // The result is a flag, not the speed code: 0 for code 1, the lowest PCIe speed, and 1 for
    // anything else.
    return speed == 1 ? 0 : 1;
}

// Returns 1 when the flag from the query differs before and after the request. Asking for the
// speed the link already has therefore returns 0. The wait gives the link time to change before it
// is read again.
uint32_t AsicVarna2xPCIeLinkChangeSpeed(AdapterContext* adapter, uint32_t up) {
    const uint32_t before = AsicVarna2xLinkSpeedQuery(adapter);
    HW_IO_WRITE32(adapter, kLinkSpeedChange, up != 0 ? kSpeedUp : kSpeedLowest);
    NdisCommonDelayUs(kSpeedChangeWaitUs);
    return AsicVarna2xLinkSpeedQuery(adapter) != before ? 1 : 0;
}

NTSTATUS AsicVarna2xPCIeLinkRetrain(AdapterContext* adapter) {
    // Start with the direction that must change something: down when the link is above the lowest
    // speed, up when it is at it. The second call goes back the other way, and a failed first
    // change ends the attempt.
    const uint32_t first = AsicVarna2xLinkSpeedQuery(adapter) != 0 ? 0 : 1;
    if (AsicVarna2xPCIeLinkChangeSpeed(adapter, first) == 0) return STATUS_UNSUCCESSFUL;
    if (AsicVarna2xPCIeLinkChangeSpeed(adapter, first != 0 ? 0 : 1) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
