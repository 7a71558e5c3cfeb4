/*
 * Builds fixed-size binary records about a link from counters, rate words and signal values that
 * the adapter holds. The two statistics functions share one course: zero the record, check the
 * port and its peer, claim the path, ask the firmware, then subtract the path's snapshot of raw
 * counters and put the new raw counters in its place. The claim has to last from before the
 * snapshot is read until it is rewritten, or two calls would report the same traffic. The handlers
 * at the end serve the tools; the link and rate ones pick their bit positions by chip family.
 */
#include "driver/platform/ndiscommon/ndiscommonioctl_stats.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

namespace {

constexpr uint32_t kModeCck = 0;
constexpr uint32_t kModeOfdm = 1;
constexpr uint32_t kHalfMbps = 500'000;

// Takes bits low to high, both included, and shifts them down to bit 0: Bits(0x5000, 12, 14) is 5.
// The span must stay under 32 bits, since shifting 1u by 32 is undefined; the widest one here has
// 7 bits.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t high) {
    return (word >> low) & ((1u << (high - low + 1)) - 1);
}

// The interval count of a counter: what it grew by since the snapshot, or
// its raw value when it is below the snapshot (the firmware restarted).
uint32_t Interval(uint32_t now, uint32_t before) { return now >= before ? now - before : now; }

// Serialises one path's calls: the snapshot is read and rewritten by each.
class PathClaim {
  public:
    // Tries once and does not wait: a second caller on the same path finds the flag at 1, stays
    // without the claim and has to ask Held(). The strong exchange matters, as the weak form may
    // fail although the flag is 0. Each path has its own flag, so the tool and the OS do not hold
    // each other up.
    PathClaim(AdapterContext* adapter, uint32_t path) : flag_(adapter->TxStatisticsBusy[path]) {
        uint8_t idle = 0;
        held_ = flag_.compare_exchange_strong(idle, 1);
    }
    // Clears the flag just when this object set it; a caller that lost the exchange would
    // otherwise release the winner's claim. Being a destructor, it also covers the early returns
    // after a failed query.
    ~PathClaim() {
        if (held_) flag_.store(0);
    }
    // A copy would clear the flag a second time, perhaps while another call holds it.
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;
    bool Held() const { return held_; }

  private:
    std::atomic<uint8_t>& flag_;
    bool held_ = false;
};

bool PortConnected(const PortContext* port) {
    return (port->UserCfg.ConnectionFlags.load() & PORT_CONN_MEDIA_CONNECTED) != 0;
}

// Any device id that is not a Kestrel one falls to the VARNA2X slot, so a further chip family
// lands there unless this choice is widened.
const StaStatisticsRecord& StationRecord(const AdapterContext* adapter) {
    return adapter->StaStatistics[IsKestrelDeviceId(adapter->PciDeviceId) ? STA_STATS_GEN_VARNA3X
                                                                          : STA_STATS_GEN_VARNA2X];
}

// The raw counters of a path, as the snapshot keeps them.
struct RawCounters {
    uint32_t Transmitted = 0;
    uint32_t MibRxOk = 0;
    uint32_t TxBytes = 0;
    uint32_t RxBytes = 0;
    uint32_t Failed = 0;
    uint32_t MibRxErrors = 0;
    uint32_t MibRxAll = 0;
    uint32_t StaCounterA = 0;
    uint32_t StaCounterB = 0;
    uint32_t Retries = 0;
};

// The ten counters lie at the same offsets in the snapshot as in the record, bytes 32 to 71, which
// lets WriteCounters serve both. A counter added to the struct has to be added to the reader, the
// writer and IntervalOf as well.
RawCounters ReadSnapshot(const uint8_t* snapshot) {
    ByteReader r(std::span<const uint8_t>(snapshot, TX_STATISTICS_REPORT_LENGTH));
    RawCounters c;
    c.Transmitted = r.U32(TXSTAT_TRANSMITTED);
    c.MibRxOk = r.U32(TXSTAT_MIB_RX_OK);
    c.TxBytes = r.U32(TXSTAT_TX_BYTES);
    c.RxBytes = r.U32(TXSTAT_RX_BYTES);
    c.Failed = r.U32(TXSTAT_FAILED);
    c.MibRxErrors = r.U32(TXSTAT_MIB_RX_ERRORS);
    c.MibRxAll = r.U32(TXSTAT_MIB_RX_ALL);
    c.StaCounterA = r.U32(TXSTAT_STA_COUNTER_A);
    c.StaCounterB = r.U32(TXSTAT_STA_COUNTER_B);
    c.Retries = r.U32(TXSTAT_RETRIES);
    return c;
}

// Touches bytes 32 to 71 and leaves the rest of the span as it was, so the leading fields may be
// filled before or after it.
void WriteCounters(std::span<uint8_t> out, const RawCounters& c) {
    ByteWriter w(out);
    w.U32(TXSTAT_TRANSMITTED, c.Transmitted);
    w.U32(TXSTAT_MIB_RX_OK, c.MibRxOk);
    w.U32(TXSTAT_TX_BYTES, c.TxBytes);
    w.U32(TXSTAT_RX_BYTES, c.RxBytes);
    w.U32(TXSTAT_FAILED, c.Failed);
    w.U32(TXSTAT_MIB_RX_ERRORS, c.MibRxErrors);
    w.U32(TXSTAT_MIB_RX_ALL, c.MibRxAll);
    w.U32(TXSTAT_STA_COUNTER_A, c.StaCounterA);
    w.U32(TXSTAT_STA_COUNTER_B, c.StaCounterB);
    w.U32(TXSTAT_RETRIES, c.Retries);
}

// Each counter is compared with its own old value. Transmitted at 100 before and 130 now gives 30,
// while RxBytes at 5000 before and 200 now gives 200 without disturbing the others.
RawCounters IntervalOf(const RawCounters& now, const RawCounters& before) {
    RawCounters d;
    d.Transmitted = Interval(now.Transmitted, before.Transmitted);
    d.MibRxOk = Interval(now.MibRxOk, before.MibRxOk);
    d.TxBytes = Interval(now.TxBytes, before.TxBytes);
    d.RxBytes = Interval(now.RxBytes, before.RxBytes);
    d.Failed = Interval(now.Failed, before.Failed);
    d.MibRxErrors = Interval(now.MibRxErrors, before.MibRxErrors);
    d.MibRxAll = Interval(now.MibRxAll, before.MibRxAll);
    d.StaCounterA = Interval(now.StaCounterA, before.StaCounterA);
    d.StaCounterB = Interval(now.StaCounterB, before.StaCounterB);
    d.Retries = Interval(now.Retries, before.Retries);
    return d;
}

// Rounds the failure share up, because the delivered share is the one cut down: 1000 sent and 1
// failed gives 99 delivered and a result of 1. No traffic gives 0 and avoids the division by zero;
// more failures than frames gives 100 before the unsigned subtraction could wrap. The product is
// 64 bits wide, as a count above 42,949,672 times 100 no longer fits 32.
uint8_t FailurePercent(uint32_t transmitted, uint32_t failed) {
    if (transmitted == 0) return 0;
    if (failed > transmitted) return 100;
    const uint64_t delivered = uint64_t{transmitted - failed} * 100 / transmitted;
    return static_cast<uint8_t>(100 - delivered);
}

}  // namespace

// The 5.5 Mbit/s rate stands as 5, since the table holds whole numbers.
void NdisGetCCKRates(uint8_t table[16]) {
    std::memset(table, 0, 16);
    const uint8_t cck[4] = {1, 2, 5, 11};
    std::memcpy(table, cck, sizeof cck);
}

// The codes do not rise with the rate: code 8 is 48 Mbit/s, code 11 is 6 and code 15 is 9. The
// order of the list is therefore part of the meaning.
void NdisGetOFDMRates(uint8_t table[16]) {
    std::memset(table, 0, 16);
    const uint8_t ofdm[8] = {48, 24, 12, 6, 54, 36, 18, 9};
    std::memcpy(table + 8, ofdm, sizeof ofdm);
}

NTSTATUS NdisCommonGetTxStatistics(AdapterContext* adapter,
                                   std::span<uint8_t, TX_STATISTICS_REPORT_LENGTH> record,
                                   PortContext* port) {
    if (adapter == nullptr || port == nullptr || record.data() == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Zeroed ahead of the first success return, so an unconnected port or one without a peer
    // yields a record whose valid byte is 0.
    std::fill(record.begin(), record.end(), uint8_t{0});
    if (!PortConnected(port)) return STATUS_SUCCESS;
    const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (peer == nullptr) return STATUS_SUCCESS;
    const PathClaim claim(adapter, TX_STATISTICS_PATH_PRIVATE);
    if (!claim.Held()) return STATUS_INVALID_DEVICE_STATE;

    // Each query runs if the one before it succeeded. On a failure the snapshot stays untouched,
    // so the next good answer covers the longer interval.
    NTSTATUS status = ZqCmdGetStaInfo(adapter, port, 0);
    if (status == STATUS_SUCCESS) status = ZqCmdGetMIBInfo(adapter, port);
    if (status == STATUS_SUCCESS) {
        uint8_t info[HW_WLAN_INFO_LENGTH] = {};
        status = ZqCmdGetHwWlanInfo(adapter, port, std::span<uint8_t, HW_WLAN_INFO_LENGTH>(info));
    }
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "transmit statistics: firmware query 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }

    const StaStatisticsRecord& r = StationRecord(adapter);
    const StaBandCounters& band0 = r.RunningBandCounters[0];
    RawCounters now;
    now.Transmitted = r.TxTotalCount;
    now.Failed = r.TxFailCount;
    now.MibRxOk = band0.RxOk;
    // Errors are frames with a bad checksum plus those dropped at a full FIFO, and the total adds
    // the good ones: 90 good, 6 bad and 4 dropped give 10 errors and 100 in all.
    now.MibRxErrors = band0.RxFcs + band0.RxFifoDrop;
    now.MibRxAll = band0.RxOk + band0.RxFcs + band0.RxFifoDrop;
    now.StaCounterA = band0.Counter3;
    now.StaCounterB = band0.Counter4;
    now.TxBytes = adapter->TxPathContext != nullptr
                      ? static_cast<uint32_t>(adapter->TxPathContext->TxBytes.load())
                      : 0;
    now.RxBytes = adapter->RxPathContext != nullptr ? adapter->RxPathContext->DataBytes.load() : 0;

    // The peer's current transmit rate, read by the chip's rate-word layout.
    uint32_t rateWord = peer->TxRateCurrent;
    const uint32_t code = READ_PHY_CFG_MCS(adapter, &rateWord);
    const uint32_t mode = READ_PHY_CFG_MODE(adapter, &rateWord);
    const uint32_t streams = READ_PHY_CFG_NSS(adapter, &rateWord);
    uint8_t table[16];
    // In modes after OFDM the record carries the code itself, not Mbit/s: code 11 becomes 6 under
    // OFDM but stays 11 there. A legacy code of 16 or more would read past the table and gives 0.
    uint32_t rate = code;
    if (mode == kModeCck || mode == kModeOfdm) {
        if (mode == kModeCck) NdisGetCCKRates(table);
        else NdisGetOFDMRates(table);
        rate = code < 16 ? table[code] : 0;
    }

    uint8_t* snapshot = adapter->TxStatisticsReport[TX_STATISTICS_PATH_PRIVATE];
    const RawCounters before = ReadSnapshot(snapshot);
    RawCounters d = IntervalOf(now, before);
    // Worked out before the counts are cleared below: frames sent with no counted bytes are
    // reported as 0, yet their failure percentage still shows.
    const uint8_t percent = FailurePercent(d.Transmitted, d.Failed);
    if (d.Transmitted == 0 || d.TxBytes == 0) {
        d.Transmitted = 0;
        d.TxBytes = 0;
        d.Failed = 0;
    }
    const std::span<uint8_t> kept(snapshot, TX_STATISTICS_REPORT_LENGTH);
    std::fill(kept.begin(), kept.end(), uint8_t{0});
    // The raw counters are stored, not the interval, because the next call subtracts them from its
    // own raw counters.
    WriteCounters(kept, now);
    kept[TXSTAT_FAIL_PERCENT] = percent;

    const RxPathContext* rx = adapter->RxPathContext;
    // The port number indexes the signal array, so one out of range falls back to entry 0.
    const uint32_t n = port->PortNumber < MAX_PORT_NUM ? port->PortNumber : 0;
    ByteWriter w(record);
    w.U8(TXSTAT_VALID, 1);
    w.U8(TXSTAT_FAIL_PERCENT, percent);
    // RxPer is in tenths of a percent: 123 becomes 12. The cap keeps a large value from wrapping
    // in the byte.
    w.U8(TXSTAT_RX_PER, static_cast<uint8_t>(std::min<uint32_t>(r.RxPer[0] / 10, 255)));
    w.U8(TXSTAT_STREAMS, static_cast<uint8_t>(streams));
    // The signed byte is widened before the cast, so its sign survives: -60 is stored as
    // 0xFFFFFFC4.
    w.U32(TXSTAT_CHAIN0, static_cast<uint32_t>(int32_t{rx != nullptr ? rx->Signal[n].RssiAverage[0] : int8_t{0}}));
    w.U32(TXSTAT_CHAIN1, static_cast<uint32_t>(int32_t{rx != nullptr ? rx->Signal[n].RssiAverage[1] : int8_t{0}}));
    w.U16(TXSTAT_LINK_SPEED, static_cast<uint16_t>(r.LinkSpeed));
    w.U16(TXSTAT_RATE, static_cast<uint16_t>(rate));
    // Bytes 16 to 25 all get the low 6 bits of the one current code; they are not a history of ten
    // rates.
    for (uint32_t i = 0; i < 10; ++i) w.U8(TXSTAT_RATE_CODES + i, static_cast<uint8_t>(Bits(code, 0, 5)));
    w.U32(TXSTAT_PHY_MODE, std::min<uint32_t>(mode, 4));
    d.Retries = 0;  // the OS path's alone
    WriteCounters(record, d);
    return STATUS_SUCCESS;
}

NTSTATUS NdisCommonGetTxRetryStatistics(AdapterContext* adapter,
                                        std::span<uint8_t, TX_STATISTICS_REPORT_LENGTH> record,
                                        PortContext* port) {
    if (adapter == nullptr || port == nullptr || record.data() == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    std::fill(record.begin(), record.end(), uint8_t{0});
    if (!PortConnected(port)) return STATUS_SUCCESS;
    if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) == nullptr) {
        return STATUS_SUCCESS;
    }
    const PathClaim claim(adapter, TX_STATISTICS_PATH_OS);
    if (!claim.Held()) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = ZqCmdGetStaInfoNoWait(adapter, port, 0);
    // Pending is accepted: the counters read below may then still be those of an earlier answer.
    if (status != STATUS_SUCCESS && status != STATUS_PENDING) return status;

    // A plain station's counters land in the station record; every other
    // linked port's in the link transmit record.
    const uint32_t gen = IsKestrelDeviceId(adapter->PciDeviceId) ? STA_STATS_GEN_VARNA3X
                                                                  : STA_STATS_GEN_VARNA2X;
    uint32_t total = 0, failed = 0, retries = 0;
    if (port->PortType == PORT_TYPE_STATION) {
        const StaStatisticsRecord& r = adapter->StaStatistics[gen];
        total = r.TxTotalCount;
        failed = r.TxFailCount;
        for (uint32_t i = 0; i < 4; ++i) retries += r.TxCounterPairs[i][1];
    } else {
        const StaLinkTxStatistics& t = adapter->StaLinkTx[gen];
        total = t.TxTotalCount;
        failed = t.TxFailCount;
        for (uint32_t i = 0; i < 4; ++i) retries += t.TxCounterPairs[i][1];
    }
    uint8_t* snapshot = adapter->TxStatisticsReport[TX_STATISTICS_PATH_OS];
    RawCounters before = ReadSnapshot(snapshot);
    // Starts from the old snapshot, so counters this path does not report keep their values. The
    // retry pairs are added on top, unlike the two totals, which replace the old ones: 100 kept
    // and 7 new make 107, and the interval comes out as 7 again.
    RawCounters now = before;
    now.Transmitted = total;
    now.Failed = failed;
    now.Retries = before.Retries + retries;  // a running sum of what each answer reported
    const RawCounters d = IntervalOf(now, before);
    WriteCounters(std::span<uint8_t>(snapshot, TX_STATISTICS_REPORT_LENGTH), now);
    ByteWriter w(record);
    w.U8(TXSTAT_VALID, 1);
    w.U32(TXSTAT_TRANSMITTED, d.Transmitted);
    w.U32(TXSTAT_FAILED, d.Failed);
    w.U32(TXSTAT_RETRIES, d.Retries);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- handlers

QVO_PRIVATE_HANDLER(FuncGetTxStat) {
    (void)irp;
    // A longer buffer is accepted and its tail left alone; a shorter one learns the size through
    // needed.
    if (length < TX_STATISTICS_REPORT_LENGTH) {
        *written = 0;
        *needed = TX_STATISTICS_REPORT_LENGTH;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Filled aside: a failure leaves the caller's buffer as it came.
    uint8_t record[TX_STATISTICS_REPORT_LENGTH];
    const NTSTATUS status = NdisCommonGetTxStatistics(
        adapter, std::span<uint8_t, TX_STATISTICS_REPORT_LENGTH>(record), adapter->Ports[0]);
    if (status != STATUS_SUCCESS) return status;
    std::memcpy(buffer, record, sizeof record);
    *written = *needed = TX_STATISTICS_REPORT_LENGTH;
    return STATUS_SUCCESS;
}

namespace {

bool FamilyA(uint16_t id) { return ZqCmdIsFirstGenerationChip(id); }

// A chain's signal from its RCPI byte: limited to 220, then halved less 110.
uint32_t ChainDbm(uint8_t rcpi) {
    // Goes out as two's complement: an RCPI of 100 gives -60, stored as 0xFFFFFFC4, and 220 or
    // more gives 0.
    return static_cast<uint32_t>(int32_t{std::min<uint8_t>(rcpi, 220)} / 2 - 110);
}

}  // namespace

QVO_PRIVATE_HANDLER(FuncGetLinkRecord) {
    (void)irp;
    if (!PrivateFixedSize(length, LINK_RECORD_LENGTH, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if ((adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0) return STATUS_UNSUCCESSFUL;
    const std::span<uint8_t> out(buffer, LINK_RECORD_LENGTH);
    std::fill(out.begin(), out.end(), uint8_t{0});
    const RxPathContext* rx = adapter->RxPathContext;
    const uint32_t current = rx != nullptr ? rx->DataBytes.load() : 0;
    // Reads the old count and stores the new one in one atomic step, so two calls at once do not
    // start from the same baseline. It runs ahead of the null check: without a receive path the
    // baseline becomes 0.
    const uint32_t previous = adapter->LinkRecordPrevRxBytes.exchange(current);
    PortContext* port = adapter->Ports[0];
    if (rx == nullptr || port == nullptr) return STATUS_SUCCESS;

    const uint16_t id = adapter->PciDeviceId;
    const RxPathContext::PortSignal& s = rx->Signal[0];
    const uint32_t v0 = s.LastRxRateWord;
    const uint32_t w1 = s.LastRxRateField;
    const uint32_t v1 = rx->RxReportGroupWords[1];
    uint32_t mcs, streams, bandwidth, mode, extra;
    // The fields sit at other bits, partly in other words, for each chip family; w1 serves the
    // Kestrel layout alone. There extra is a single bit and cannot reach 63, so the stream count
    // below gets its +1.
    if (FamilyA(id)) {
        mcs = Bits(v0, 0, 6), streams = Bits(v0, 7, 9), bandwidth = Bits(v0, 12, 14);
        mode = Bits(v0, 24, 27), extra = Bits(v1, 22, 27);
    } else if (IsKestrelDeviceId(id)) {
        mcs = Bits(v0, 0, 6), streams = Bits(v0, 7, 10), bandwidth = Bits(w1, 0, 2);
        mode = Bits(w1, 11, 14), extra = Bits(v1, 21, 21);
    } else {
        mcs = Bits(v0, 0, 6), streams = Bits(v1, 27, 29), bandwidth = Bits(v0, 15, 16);
        mode = Bits(v0, 12, 14), extra = Bits(v1, 21, 26);
    }
    const uint32_t antennas = adapter->TxStreamCount & 0x0F;
    ByteWriter w(out);
    // The stream field counts from 0, so 1 means two streams; with extra at 63 it is passed on
    // unchanged.
    w.U32(0, extra == 63 ? streams : streams + 1);
    w.U32(4, mcs);
    w.U32(8, bandwidth);
    w.U32(12, Bits(v0, 15, 16));
    w.U32(16, mode);
    w.U32(20, ChainDbm(s.Rcpi[0]));
    // Slots of chains beyond the antenna count keep the 0 of the fill. Three antennas already fill
    // both the third and the fourth slot.
    if (antennas >= 2) w.U32(24, ChainDbm(s.Rcpi[1]));
    if (antennas >= 3) {
        w.U32(28, ChainDbm(s.Rcpi[2]));
        w.U32(32, ChainDbm(s.Rcpi[3]));
    }
    w.U32(36, current >= previous ? current - previous : current);
    // Two divisions make whole Mbit/s: 433,300,000 gives 866 half-megabits, then 433. The 64-bit
    // result follows with its low word first.
    const uint64_t mbps = port->CurrentLinkRate.load() / kHalfMbps / 2;
    w.U32(40, static_cast<uint32_t>(mbps));
    w.U32(44, static_cast<uint32_t>(mbps >> 32));
    w.U32(48, MlmeInfoGetRxLinkSpeed(adapter, port) / 10);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetTxRateRecord) {
    (void)irp;
    if (!PrivateFixedSize(length, TX_RATE_RECORD_LENGTH, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if ((adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0) return STATUS_UNSUCCESSFUL;
    // The flag is raised first, but the record below is built from the vector already stored, so
    // the answer may be older than this request.
    adapter->RateReportRequested.store(1);
    const std::span<uint8_t> out(buffer, TX_RATE_RECORD_LENGTH);
    std::fill(out.begin(), out.end(), uint8_t{0});
    const StaStatisticsRecord& r = StationRecord(adapter);
    ByteReader v(std::span<const uint8_t>(r.LastTxVectors, 12));
    const uint32_t t0 = v.U32(0), t1 = v.U32(4), t2 = v.U32(8);
    const uint16_t id = adapter->PciDeviceId;
    ByteWriter w(out);
    if (FamilyA(id) || IsKestrelDeviceId(id)) {
        w.U32(0, Bits(t2, 0, 6));
        w.U32(4, Bits(t0, 12, 15));
        w.U32(8, Bits(t0, 8, 10));
        w.U32(12, Bits(t1, 26, 27));
        // The stream field counts from 0, hence the +1. Within this branch the two families differ
        // in the position of this field alone.
        w.U32(16, (FamilyA(id) ? Bits(t2, 8, 10) : Bits(t2, 28, 30)) + 1);
    } else {
        w.U32(0, Bits(t0, 0, 6));
        w.U32(4, Bits(t0, 12, 14));
        w.U32(8, Bits(t0, 10, 11));
        w.U32(12, Bits(t2, 27, 27));
        w.U32(16, Bits(t0, 21, 22) + 1);
    }
    w.U32(20, r.KeptWord20);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetValueTable) {
    (void)irp;
    if (!PrivateFixedSize(length, VALUE_TABLE_LENGTH, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const std::span<uint8_t> out(buffer, VALUE_TABLE_LENGTH);
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    // The 80 values take bytes 0 to 159; the rest of the 240 keeps the 0 of the fill.
    for (uint32_t i = 0; i < std::size(adapter->LinkValueTable); ++i) {
        w.U16(2 * i, adapter->LinkValueTable[i]);
    }
    return STATUS_SUCCESS;
}
