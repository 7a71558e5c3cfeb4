/*
 * Writes a plain-text report on one station into the caller's buffer. varna3x_show_stat_info adds
 * the running receive counters to the Dump totals, chooses a WLAN index, copies the start of that
 * station's table entry through a register window and passes the results to Report. Report appends
 * the lines in order, leaving two of them to LastRxRate and Aggregation. An append that fails
 * stops the chain, and the false becomes STATUS_BUFFER_TOO_SMALL. The statistics record is the
 * adapter's own, not a copy, and Report changes one field of it.
 */
#include "driver/hal/chips/dbg_stbl_varna3x.h"

#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/dbg_txrate.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/hal/common/hal_stastats.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

std::atomic<uint32_t> DumpRxOkTotal[2];
std::atomic<uint32_t> DumpRxFcsTotal[2];
std::atomic<uint32_t> DumpRxDropTotal[2];

namespace {

constexpr uint32_t kTag = os::PoolTag("70ZQ");
// Chooses which block of 128 entries kStblWindow shows; it has to be written before the window is
// read.
constexpr uint32_t kStblGroupSelect = 0x820D4370;
constexpr uint32_t kStblWindow = 0x820D8000;
constexpr uint32_t kStblCopyBytes = 144;

const char* PhyModeName(uint32_t mode) {
    static const char* const kNames[] = {"CCK",   "OFDM",  "HT_MM",   "HT_GF",  "VHT",    "PLR",
                                         "N/A",   "N/A",   "HE_SU",   "HE_EXT", "HE_TRIG", "HE_MU"};
    return mode < 12 ? kNames[mode] : "N/A";
}

const char* BandwidthName(uint32_t index) {
    static const char* const kNames[] = {"BW20", "BW40", "BW80", "BW160", "BW320"};
    return index < 5 ? kNames[index] : "N/A";
}

// Rates 4 to 7 reuse the names of 0 to 3: rate 5 takes name 1, and LastRxRate tells the halves
// apart with SP or LP.
const char* CckName(uint32_t rate) { return rate < 8 ? TxRateCckName(rate & 3) : "N/A"; }

const char* RateTableName(uint32_t index) {
    static const char* const kNames[] = {"B",  "G",     "N",  "N_2SS", "AC",     "AC_2SS",
                                         "BG", "HE",    "HE_2SS", "EHT", "EHT_2SS"};
    return index < 11 ? kNames[index] : "N/A";
}

const char* RaStatusName(uint32_t status) {
    static const char* const kNames[] = {"INVALID", "POWER_SAVING", "SLEEP", "STANDBY", "RUNNING"};
    return status < 5 ? kNames[status] : "N/A";
}

// Both ends count: Bits(word, 7, 10) shifts right by 7 and masks with 0xF. A span of all 32 bits
// is not allowed, because shifting a 32-bit 1 by 32 is undefined.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t high) {
    return (word >> low) & ((1u << (high - low + 1)) - 1);
}

// Returns tenths of a percent, rounded down: 5 of 200 gives 25, printed by the callers as 2.5%. A
// zero whole gives 0 instead of a division by zero.
uint32_t PerMille(uint32_t part, uint32_t whole) { return whole == 0 ? 0 : part * 1000 / whole; }

// Line 13: the rate of the last frame received from the peer.
bool LastRxRate(TextReply& out, uint32_t first, uint32_t second, uint32_t third) {
    const uint32_t rate = Bits(first, 0, 6);
    const uint32_t mode = Bits(second, 11, 14);
    const bool mu = Bits(third, 21, 21) != 0;
    // For single-user frames the field holds the stream count less one, for MU frames it is
    // printed as it stands: a field of 1 shows as 2 or as 1.
    const uint32_t streams = mu ? Bits(first, 7, 10) : Bits(first, 7, 10) + 1;
    const uint32_t gi = Bits(second, 3, 4);
    const uint32_t stbc = Bits(second, 9, 10);
    const bool ldpc = Bits(first, 12, 12) != 0;
    bool ok = out.Append("%-20s%s", "Last RX Rate", " = ");
    if (!ok) return false;
    // CCK and OFDM rates print by name. Both HT modes print a bare MCS, since that index already
    // implies the stream count; the other modes need streams and MCS.
    if (mode == 0) ok = out.Append("%s,", CckName(rate));
    else if (mode == 1) ok = out.Append("%s,", varna3x_to_ofdm_rate_str(rate));
    else if (mode == 2 || mode == 3) ok = out.Append("MCS%u,", rate);
    else ok = out.Append("%s%u_MCS%u, ", stbc == 1 ? "NSTS" : "NSS", streams, rate);
    ok = ok && out.Append("%s, ", BandwidthName(Bits(second, 0, 2)));
    if (ok && mode == 0) ok = out.Append("%s, ", rate <= 3 ? "LP" : "SP");
    // The meaning of gi turns with the mode: 0 prints LGI for modes 2 to 4 but SGI from mode 5 on,
    // where 1 is MGI and the rest LGI. Modes 0 and 1 print no interval.
    if (ok && mode >= 2 && mode <= 4) ok = out.Append("%s, ", gi == 0 ? "LGI" : "SGI");
    if (ok && mode >= 5) ok = out.Append("%s, ", gi == 0 ? "SGI" : gi == 1 ? "MGI" : "LGI");
    ok = ok && out.Append("%s", stbc != 0 ? "STBC, " : "");
    ok = ok && out.Append("%s", Bits(second, 5, 5) != 0 ? "DCM, " : "");
    if (!ok) return false;
    if (!mu) return out.Append("%s, %s\n", PhyModeName(mode), ldpc ? "LDPC" : "BCC");
    return out.Append("%s, %s, %s \n", PhyModeName(mode), ldpc ? "LDPC" : "BCC", "MU");
}

// Line 27: the aggregation-length ranges and the histogram counts.
bool Aggregation(TextReply& out, const StaStatisticsRecord& r, uint32_t band) {
    // Each word packs two limits, in bits 0 to 7 and 16 to 23: 0x00030001 as the first word gives
    // e[0] = 1 and e[1] = 3. A limit v prints as v + 1 to end one bucket and v + 2 to start the
    // next.
    uint32_t e[16] = {};
    for (uint32_t k = 0; k < 8; ++k) {
        e[2 * k] = r.AggRange[k] & 0xFF;
        e[2 * k + 1] = (r.AggRange[k] >> 16) & 0xFF;
    }
    static const uint32_t kNone[STA_STATS_AGG_COUNTERS] = {};
    // Bands without counters read from a zero table, so the lines below need no special case and
    // never index past RunningBandCounters.
    const uint32_t* c = band < STA_STATS_BANDS ? r.RunningBandCounters[band].Aggregation : kNone;
    const auto counts = [&](uint32_t from, const char* format) {
        return out.Append(format, band, c[from], c[from + 1], c[from + 2], c[from + 3],
                          c[from + 4], c[from + 5], c[from + 6], c[from + 7]);
    };
    // With direction 1 the sixteen counters split into two histograms of eight buckets. Seven
    // limits separate eight buckets, so TX uses e[0] to e[6] with c[0] to c[7], and RX e[7] to
    // e[13] with c[8] to c[15].
    if (r.AggDirection == 1) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t* x = e + 7 * half;
            const bool ok =
                out.Append("%-6s%8u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%3s",
                           half == 0 ? " TX  :" : " RX  :", x[0] + 1, x[0] + 2, "~", x[1] + 1,
                           x[1] + 2, "~", x[2] + 1, x[2] + 2, "~", x[3] + 1, x[3] + 2, "~",
                           x[4] + 1, x[4] + 2, "~", x[5] + 1, x[5] + 2, "~", x[6] + 1, x[6] + 2,
                           "~1024\n") &&
                out.Append("DBDC%u:", band) &&
                out.Append("%8u%8u%8u%8u%8u%8u%8u%8u\n", c[8 * half], c[8 * half + 1],
                           c[8 * half + 2], c[8 * half + 3], c[8 * half + 4], c[8 * half + 5],
                           c[8 * half + 6], c[8 * half + 7]);
            if (!ok) return false;
        }
        return true;
    }
    // Otherwise the counters form one histogram of sixteen buckets over two rows, parted by e[0]
    // to e[14]. e[7] is used twice: it closes the first row's last bucket and opens the second
    // row's first.
    return out.Append("DBDC%u:", band) &&
           out.Append("%-6s%8u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u\n",
                      "Range:", e[0] + 1, e[0] + 2, "~", e[1] + 1, e[1] + 2, "~", e[2] + 1,
                      e[2] + 2, "~", e[3] + 1, e[3] + 2, "~", e[4] + 1, e[4] + 2, "~", e[5] + 1,
                      e[5] + 2, "~", e[6] + 1, e[6] + 2, "~", e[7] + 1) &&
           counts(0, "DBDC%u%9u%9u%9u%9u%9u%9u%9u%9u\n") &&
           out.Append("%-6s%4u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%3s",
                      "Range:", e[7] + 2, "~", e[8] + 1, e[8] + 2, "~", e[9] + 1, e[9] + 2, "~",
                      e[10] + 1, e[10] + 2, "~", e[11] + 1, e[11] + 2, "~", e[12] + 1, e[12] + 2,
                      "~", e[13] + 1, e[13] + 2, "~", e[14] + 1, e[14] + 2, "~1024\n") &&
           counts(8, "DBDC%u%9u%9u%9u%9u%9u%9u%9u%9u\n");
}

bool Report(AdapterContext* adapter, TextReply& out, StaStatisticsRecord& r, uint32_t wlan,
            uint32_t band, const uint32_t displayPer[2], const uint32_t instantPer[2]) {
    const uint32_t p = PerMille(r.Rate1FailCount, r.Rate1TxCount);
    bool ok = out.Append("%s", "----- STA Stat (Group 0x01) -----\n") &&
              out.Append("%-20s%s%d\n", "CurrTemperature", " = ", r.CurrTemperature) &&
              out.Append("%-20s%s%d\n", "Tx Total cnt", " = ", static_cast<int>(r.TxTotalCount)) &&
              out.Append("%-20s%s%d\n", "Tx Fail Cnt", " = ", static_cast<int>(r.TxFailCount)) &&
              out.Append("%-20s%s%d\n", "Rate1 Tx Cnt", " = ", static_cast<int>(r.Rate1TxCount)) &&
              out.Append("%-20s%s%u, PER = %d.%1d%%, instant PER = %d%%\n", "Rate1 Fail Cnt",
                         " = ", r.Rate1FailCount, static_cast<int>(p / 10),
                         static_cast<int>(p % 10), r.TxPerInstant) &&
              out.Append("%s", "----- MIB Info (Group 0x02) -----\n") &&
              out.Append("============== %-20s%s%d\n", "WlanIdx", " = ", static_cast<int>(wlan));
    if (!ok) return false;
    // Bands 2 and 3 have no counters of their own: their lines show zeros.
    const bool known = band < STA_STATS_BANDS;
    const uint32_t okTotal = known ? DumpRxOkTotal[band].load() : 0;
    const uint32_t fcsTotal = known ? DumpRxFcsTotal[band].load() : 0;
    const uint32_t dropTotal = known ? DumpRxDropTotal[band].load() : 0;
    const uint32_t per = known ? displayPer[band] : 0;
    const uint32_t instant = known ? instantPer[band] : 0;
    ok = out.Append("Band[%d]  %-20s%s%d\n", static_cast<int>(band), "RX Success", " = ",
                    static_cast<int>(okTotal)) &&
         out.Append("Band[%d]  %-20s%s%d, PER = %d.%1d%%, instant PER = %d.%1d%%\n",
                    static_cast<int>(band), "RX with CRC", " = ", static_cast<int>(fcsTotal),
                    static_cast<int>(per / 10), static_cast<int>(per % 10),
                    static_cast<int>(instant / 10), static_cast<int>(instant % 10)) &&
         out.Append("Band[%d]  %-20s%s%d\n", static_cast<int>(band), "RX drop FIFO full", " = ",
                    static_cast<int>(dropTotal)) &&
         out.Append("%s", "----- Last Rx Info (Group 0x04) -----\n");
    if (!ok) return false;
    // Without a receive context the words read as zero, so the lines still appear, showing mode 0
    // and rate 0, and the report goes on.
    const RxPathContext* rx = adapter->RxPathContext;
    const uint32_t first = rx != nullptr ? rx->Signal[0].LastRxRateWord : 0;
    const uint32_t second = rx != nullptr ? rx->Signal[0].LastRxRateField : 0;
    const uint32_t third = rx != nullptr ? rx->RxReportGroupWords[1] : 0;
    const uint32_t power = rx != nullptr ? rx->Signal[0].LastRxPowerWord : 0;
    ok = LastRxRate(out, first, second, third) &&
         out.Append("%-20s%s%d %d\n", "Last RX Data RSSI", " = ",
                    StaStatsRcpiToDbm(power & 0xFF), StaStatsRcpiToDbm((power >> 8) & 0xFF)) &&
         out.Append("%-20s%s%d\n", "Beacon RSSI", " = ", StaStatsRcpiToDbm(r.BeaconRcpi)) &&
         out.Append("%s", "----- Last TX Info (Group 0x08) -----\n");
    if (!ok) return false;
    // LastTxVectors keeps twelve elements per band, band 1 starting at 12, so bands without
    // counters must stay out.
    if (known) {
        if (!out.Append("Band[%d]  ", static_cast<int>(band))) return false;
        if (print_driver_tx_vector_info(adapter, r.LastTxVectors + 12 * band, &out) !=
            STATUS_SUCCESS) {
            return false;
        }
    }
    ok = out.Append("%s", "----- RA Info (Group 0x20) -----\n") &&
         out.Append("%-20s%s%d\n", "LinkSpeed", " = ", static_cast<int>(r.LinkSpeed / 2));
    if (!ok) return false;
    if (r.RateTableFlag == 0) {
        ok = out.Append("%-20s%s%s\n", "RateTable", " = ", RateTableName(r.RateTableIndex));
        if (ok && r.RateTrainMark == 0xFF) {
            ok = out.Append("%-20s%s%s\n", "Train Down", " = ", "N/A") &&
                 out.Append("%-20s%s%s\n", "Train Up", " = ", "N/A");
        } else if (ok) {
            // Each word holds both ends of the step, the start in the low byte and the target in
            // the next: 0x0504 prints as 4 -> 5.
            ok = out.Append("%-20s%s%d -> %d\n", "Train Down", " = ",
                            static_cast<int>(r.TrainDown & 0xFF),
                            static_cast<int>((r.TrainDown >> 8) & 0xFF)) &&
                 out.Append("%-20s%s%d -> %d\n", "Train Up", " = ",
                            static_cast<int>(r.TrainUp & 0xFF),
                            static_cast<int>((r.TrainUp >> 8) & 0xFF));
        }
        if (ok && r.ForceTxStream == 0) {
            ok = out.Append("%-20s%s%s\n", "Force Tx Stream", " = ", "N/A");
        } else if (ok) {
            ok = out.Append("%-20s%s%d\n", "Force Tx Stream", " = ", r.ForceTxStream);
        }
        ok = ok && out.Append("%-20s%s%d\n", "Force SE off", " = ", r.ForceSeOff);
        if (!ok) return false;
    }
    // Bit 7 is dropped both from the printed name and from the shared record, so after a report
    // the record holds just the status number.
    const uint8_t status = r.RaStatus;
    r.RaStatus = static_cast<uint8_t>(status & 0x7F);
    const char* direction = r.AggDirection == 0 ? "TX" : r.AggDirection == 1 ? "TRX" : "RX";
    return out.Append("%-20s%s%d\n", "RunningCnt", " = ", static_cast<int>(r.RaRunningCount)) &&
           out.Append("%-20s%s%s\n", "Status", " = ", RaStatusName(status & 0x7F)) &&
           out.Append("%s%s%s", "------ ", direction, " AGG (Group 0x40) -----\n") &&
           Aggregation(out, r, band);
}

}  // namespace

NTSTATUS varna3x_show_stat_info(AdapterContext* adapter, uint8_t* buffer, uint32_t length,
                                uint32_t* written, uint32_t* needed) {
    if (adapter == nullptr || buffer == nullptr || length < 2) return STATUS_INVALID_PARAMETER;
    StaStatisticsRecord& r = adapter->StaStatistics[STA_STATS_GEN_VARNA3X];
    uint32_t displayPer[2] = {}, instantPer[2] = {};
    // Runs before the peer is looked up, so a call that then finds no peer has still grown the
    // totals. fetch_add returns the old value; adding the increment again gives the new total
    // without a second load.
    for (uint32_t b = 0; b < STA_STATS_BANDS; ++b) {
        const StaBandCounters& run = r.RunningBandCounters[b];
        const uint32_t okTotal = DumpRxOkTotal[b].fetch_add(run.RxOk) + run.RxOk;
        const uint32_t fcsTotal = DumpRxFcsTotal[b].fetch_add(run.RxFcs) + run.RxFcs;
        DumpRxDropTotal[b].fetch_add(run.RxFifoDrop);
        displayPer[b] = PerMille(fcsTotal, okTotal + fcsTotal);
        // The first element counts good frames and the second FCS errors: 90 and 10 give 100,
        // shown as 10.0%.
        instantPer[b] = PerMille(r.LastRxTriple[b][1], r.LastRxTriple[b][0] + r.LastRxTriple[b][1]);
    }
    PortContext* port = adapter->Ports[0];
    const MacTableEntry* peer =
        port != nullptr ? MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) : nullptr;
    if (peer == nullptr) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "station report: port 0 has no peer");
        return STATUS_UNSUCCESSFUL;
    }
    // Must be read before Report writes, because the text overwrites the buffer from byte 0.
    const uint32_t wlan = buffer[1] != 0 ? buffer[1] : peer->WlanIndex;
    uint32_t* entry = nullptr;
    if (ALLOC_MEM(adapter, &entry, kStblCopyBytes, kTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "station report: no memory for the entry");
        return STATUS_UNSUCCESSFUL;
    }
    // The index splits into a block and a place in it: 200 selects block 1 and place 72, so its
    // entry starts at kStblWindow + 0x4800.
    HW_IO_WRITE32(adapter, kStblGroupSelect, wlan >> 7);
    uint32_t select = 0;
    HW_IO_READ32(adapter, kStblGroupSelect, &select);
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "station table group 0x%08x", select);
    for (uint32_t i = 0; i < kStblCopyBytes / 4; ++i) {
        HW_IO_READ32(adapter, kStblWindow + (wlan & 0x7F) * 0x100 + 4 * i, &entry[i]);
    }
    // Two bits give a band of 0 to 3, which is why Report and Aggregation check it against
    // STA_STATS_BANDS before indexing.
    const uint32_t band = Bits(entry[0], 26, 27);
    TextReply out{reinterpret_cast<char*>(buffer), length, 0};
    const bool fitted = Report(adapter, out, r, wlan, band, displayPer, instantPer);
    // Terminates partial text as well. Text that fills the buffer exactly gets no terminator, and
    // the terminator is not counted in Used.
    if (out.Left > 0) buffer[out.Used] = 0;
    FreeMemoryWithMetaData(entry, kStblCopyBytes);
    if (!fitted) return STATUS_BUFFER_TOO_SMALL;
    if (written != nullptr) *written = out.Used;
    if (needed != nullptr) *needed = out.Used;
    return STATUS_SUCCESS;
}
