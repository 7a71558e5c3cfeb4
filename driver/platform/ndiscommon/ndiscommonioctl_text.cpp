// The private requests that answer with text a vendor tool prints and parses
// line by line: the station status report, the Wi-Fi Direct status and the
// beam-forming report and profile tag. Labels, separators, widths and number
// formats are the interface, spelling slips included ("Stauts", "Assoic"):
// the tools look for them as they are.
//
// Bytes that came from the air (SSIDs) are printed from their own length,
// never past their field, with anything but plain printable characters
// escaped, so that a name cannot end a line or forge one.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/dbg_txrate.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/dbg_stbl_varna3x.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_text.h"

namespace {

// Both ends are included: Bits(0x5678, 9, 15) is 0x2B. The span must stay under 32 bits, since
// shifting 1u by 32 is undefined; the widest one here, in the second tag, has 24 bits.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t high) {
    return (word >> low) & ((1u << (high - low + 1)) - 1);
}

// RCPI to dBm for the report: halved less 110 below 221, 0 from 221 on.
int RcpiDbm(uint8_t rcpi) { return rcpi < 221 ? rcpi / 2 - 110 : 0; }

const char* CckRxName(uint32_t code) { return TxRateCckName(code); }

// The first-generation and Kestrel layouts have four mode bits, so values up to 15 can arrive;
// from 5 on the answer is N/A instead of a read past the names.
const char* ReportModeName(uint32_t mode) {
    static const char* const kNames[] = {"CCK", "OFDM", "MM", "GF", "VHT"};
    return mode < 5 ? kNames[mode] : "N/A";
}

const char* RateTableName(uint32_t index) {
    static const char* const kNames[] = {"B", "G", "N", "N_2SS", "AC", "AC_2SS", "BG"};
    return index < 7 ? kNames[index] : "N/A";
}

// Expects the status without its top bit, which StationReport strips before the call.
const char* RaStatusName(uint32_t status) {
    static const char* const kNames[] = {"INVALID", "POWER_SAVING", "SLEEP", "STANDBY", "RUNNING"};
    return status < 5 ? kNames[status] : "N/A";
}

// The fields of the last receive vector, by chip generation.
struct RxVector {
    // DecodeRxVector fills these by position, so their order has to match its three lists. A swap
    // would compile without complaint, as they all have the same type.
    uint32_t Code, Streams, Ldpc, Bandwidth, ShortGi, Stbc, Mode, MuGroup;
};

// w0 and w1 are port 0's stored rate word and rate field, w3 the second report group word. Streams
// is handed on as the raw field; LastRxRate decides whether to add 1.
RxVector DecodeRxVector(uint16_t id, uint32_t w0, uint32_t w1, uint32_t w3) {
    RxVector v{};
    if (ZqCmdIsFirstGenerationChip(id)) {
        v = {Bits(w0, 0, 6),   Bits(w0, 7, 9),   Bits(w0, 11, 11),  Bits(w0, 12, 14),
             Bits(w0, 15, 16), Bits(w0, 22, 23), Bits(w0, 24, 27), Bits(w3, 22, 27)};
    } else if (IsKestrelDeviceId(id)) {
        v = {Bits(w0, 0, 6),  Bits(w0, 7, 10),  Bits(w0, 12, 12), Bits(w1, 0, 2),
             Bits(w1, 3, 4),  Bits(w1, 9, 10),  Bits(w1, 11, 14), Bits(w3, 21, 21)};
    } else {
        // Words A and B of the other chips.
        v = {Bits(w0, 0, 6),   Bits(w3, 27, 29), Bits(w0, 9, 9),   Bits(w0, 15, 16),
             Bits(w0, 19, 19), Bits(w0, 7, 8),   Bits(w0, 12, 14), Bits(w3, 21, 26)};
    }
    return v;
}

// Groups 0 and 63 count as single-user, where the stream field is one less than the number of
// streams. Mode 4 with stream field 1, code 9 and group 0 prints NSS2_MCS9; the same vector in
// group 5 prints NSS1_MCS9 and ends in MU (5).
bool LastRxRate(TextReply& out, const RxVector& v) {
    const bool mu = v.MuGroup != 0 && v.MuGroup != 63;
    const uint32_t streams = mu ? v.Streams : v.Streams + 1;
    bool ok = out.Append("%-20s%s", "Last RX Rate", " = ");
    if (!ok) return false;
    // A CCK code above 3 has no name here and prints N/A. Modes 2 and 3 print the code alone,
    // since an HT MCS number already implies its streams. The missing space after the comma in the
    // first three branches is part of the text format.
    if (v.Mode == 0) ok = out.Append("%s,", v.Code <= 3 ? CckRxName(v.Code) : "N/A");
    else if (v.Mode == 1) ok = out.Append("%s,", varna3x_to_ofdm_rate_str(v.Code));
    else if (v.Mode == 2 || v.Mode == 3) ok = out.Append("MCS%u,", v.Code);
    else ok = out.Append("NSS%u_MCS%u, ", streams, v.Code);
    ok = ok && out.Append("%s, ", TxRateBandwidthName(v.Bandwidth));
    // For CCK the code also picks LP (0 to 3) or SP. The guard interval is printed from mode 2 on,
    // so an OFDM line carries neither word.
    if (ok && v.Mode == 0) ok = out.Append("%s, ", v.Code <= 3 ? "LP" : "SP");
    if (ok && v.Mode >= 2) ok = out.Append("%s, ", v.ShortGi != 0 ? "SGI" : "LGI");
    if (ok && v.Stbc != 0) ok = out.Append("STBC, ");
    if (!ok) return false;
    const char* coding = v.Ldpc != 0 ? "LDPC" : "BCC";
    if (mu) return out.Append("%s, %s, %s (%u)\n", ReportModeName(v.Mode), coding, "MU", v.MuGroup);
    return out.Append("%s, %s\n", ReportModeName(v.Mode), coding);
}

// The rate adaptation as the first generation's statistics answer carries
// it: the eight auto-rate words in the 16 bytes at 0x70, the entry in use,
// the fixed-bandwidth flag, the configured bandwidth, the last entry at it
// and the short-guard flags (a bit per bandwidth) in the five bytes at 0x80,
// the LDPC selector and its two flags in the byte after the RA status.
TxRateAdaptState RateAdaptOf(const StaStatisticsRecord& r) {
    // The packed flags come apart bit by bit: a fifth byte of 0x05 sets ShortGi for bandwidths 0
    // and 2, and a KeptRaByte of 0x03 gives selector 1, Ldpc[0] 1 and Ldpc[1] 0.
    TxRateAdaptState s;
    ByteReader words(std::span<const uint8_t>(r.KeptBlock70, sizeof r.KeptBlock70));
    for (uint32_t i = 0; i < 8; ++i) s.RateWords[i] = words.U16(2 * i);
    s.InUse = r.KeptBytes80[0];
    s.FixedBandwidth = r.KeptBytes80[1];
    s.Bandwidth = static_cast<uint8_t>(r.KeptBytes80[2] & 3);
    s.LastFullBandwidthIndex = r.KeptBytes80[3];
    for (uint32_t b = 0; b < 4; ++b) s.ShortGi[b] = static_cast<uint8_t>((r.KeptBytes80[4] >> b) & 1);
    s.LdpcSelector = static_cast<uint8_t>(r.KeptRaByte & 1);
    s.Ldpc[0] = static_cast<uint8_t>((r.KeptRaByte >> 1) & 1);
    s.Ldpc[1] = static_cast<uint8_t>((r.KeptRaByte >> 2) & 1);
    return s;
}

// Group 0x40: the aggregation ranges (r0 to r7 twice over) and counters.
bool Aggregation(TextReply& out, const StaStatisticsRecord& r) {
    // Byte k of the two range words, lowest first, becomes s[k] and again s[k + 8]: k = 5 reads
    // bits 8 to 15 of the second word. The second copy supplies the bounds that the sixteen-column
    // form needs past the eighth.
    uint32_t s[16];
    for (uint32_t k = 0; k < 8; ++k) {
        s[k] = s[k + 8] = (r.AggRange[k / 4] >> (8 * (k % 4))) & 0xFF;
    }
    const uint32_t* c = r.RunningBandCounters[0].Aggregation;
    // Direction 1 splits the 16 counters into eight for TX and eight for RX; any other value
    // treats them as one run of 16.
    const uint8_t d = r.AggDirection;
    const char* direction = d == 1 ? "TRX" : d == 0 ? "TX" : "RX";
    if (!out.Append("%s%s%s", "------ ", direction, " AGG (Group 0x40) -----\n")) return false;
    // Passes eight counters from g on, so the format needs exactly eight %u and g eight readable
    // entries; the calls use the two halves of the array of 16.
    const auto counters = [&](const char* format, const uint32_t* g) {
        return out.Append(format, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    };
    if (d == 1) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t b = 7 * half;  // s0.. for TX, s7.. for RX
            // A stored bound b ends a column at b + 1 and starts the next at b + 2: bounds 0 and 2
            // print 1, then 2~3. Seven bounds make eight columns, the last of which runs to 256.
            const bool ok =
                out.Append("%-6s%8u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%3s",
                           half == 0 ? " TX  :" : " RX  :", s[b] + 1, s[b] + 2, "~", s[b + 1] + 1,
                           s[b + 1] + 2, "~", s[b + 2] + 1, s[b + 2] + 2, "~", s[b + 3] + 1,
                           s[b + 3] + 2, "~", s[b + 4] + 1, s[b + 4] + 2, "~", s[b + 5] + 1,
                           s[b + 5] + 2, "~", s[b + 6] + 1, s[b + 6] + 2, "~256\n") &&
                out.Append("DBDC%d:", 0) && counters("%8u%8u%8u%8u%8u%8u%8u%8u\n", c + 8 * half);
            if (!ok) return false;
        }
        return true;
    }
    // One series of sixteen columns, printed as two pairs of range and counter lines. It takes
    // fifteen bounds, s[0] to s[14]; the first range line ends at s[7] + 1 and the second goes on
    // from s[7] + 2.
    return out.Append("DBDC%d:", 0) &&
           out.Append("%-6s%8u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u%6u%1s%2u\n",
                      "Range:", s[0] + 1, s[0] + 2, "~", s[1] + 1, s[1] + 2, "~", s[2] + 1,
                      s[2] + 2, "~", s[3] + 1, s[3] + 2, "~", s[4] + 1, s[4] + 2, "~", s[5] + 1,
                      s[5] + 2, "~", s[6] + 1, s[6] + 2, "~", s[7] + 1) &&
           counters("%14u%9u%9u%9u%9u%9u%9u%9u\n", c) &&
           out.Append("%-6s%4u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%1s%2u%5u%3s",
                      "Range:", s[7] + 2, "~", s[8] + 1, s[8] + 2, "~", s[9] + 1, s[9] + 2, "~",
                      s[10] + 1, s[10] + 2, "~", s[11] + 1, s[11] + 2, "~", s[12] + 1, s[12] + 2,
                      "~", s[13] + 1, s[13] + 2, "~", s[14] + 1, s[14] + 2, "~256\n") &&
           counters("%14u%9u%9u%9u%9u%9u%9u%9u\n", c + 8);
}

// The report up to the end; false when a line did not fit (the text so far
// stays). `rateStatus` takes the auto-rate table's status.
bool StationReport(AdapterContext* adapter, TextReply& out, StaStatisticsRecord& r) {
    const uint32_t t = r.Rate1TxCount;
    // The error rate in tenths of a percent, so that integers can print one decimal: 3 failures in
    // 40 give 75, shown as 7.5%. The product is 64 bits wide because the count times 1000 may
    // exceed 32, and a count of 0 skips the division.
    const uint32_t p = t == 0 ? 0 : static_cast<uint32_t>(uint64_t{r.Rate1FailCount} * 1000 / t);
    const StaBandCounters& band = r.RunningBandCounters[0];
    // The && chain stops at the first line that does not fit, so the report is cut at a line and
    // has no gap in its middle.
    bool ok = out.Append("%s", "----- STA Stat (Group 0x01) -----\n") &&
              out.Append("%-20s%s%d\n", "CurrTemperature", " = ", r.CurrTemperature) &&
              out.Append("%-20s%s%d\n", "Tx Total cnt", " = ", static_cast<int>(r.TxTotalCount)) &&
              out.Append("%-20s%s%d\n", "Tx Fail Cnt", " = ", static_cast<int>(r.TxFailCount)) &&
              out.Append("%-20s%s%d\n", "Rate1 Tx Cnt", " = ", static_cast<int>(t)) &&
              out.Append("%-20s%s%d, PER = %d.%1d%%, instant PER = %d%%\n", "Rate1 Fail Cnt",
                         " = ", static_cast<int>(r.Rate1FailCount), static_cast<int>(p / 10),
                         static_cast<int>(p % 10), r.TxPerInstant) &&
              out.Append("%s", "----- MIB Info (Group 0x02) -----\n") &&
              out.Append("%-20s%s%d\n", "RX Success", " = ", static_cast<int>(band.RxOk)) &&
              out.Append("%-20s%s%d, PER = %d.%1d%%, instant PER = %d.%1d%%\n", "RX with CRC",
                         " = ", static_cast<int>(band.RxFcs), static_cast<int>(r.RxPer[0] / 10),
                         static_cast<int>(r.RxPer[0] % 10),
                         static_cast<int>(r.RxPerInstant[0] / 10),
                         static_cast<int>(r.RxPerInstant[0] % 10)) &&
              out.Append("%-20s%s%d\n", "RX drop FIFO full", " = ",
                         static_cast<int>(band.RxFifoDrop)) &&
              out.Append("%s", "----- Last Rx Info (Group 0x04) -----\n");
    if (!ok) return false;
    // Without a receive path the words are 0. They decode as CCK code 0, and both data RSSI values
    // print as -110.
    const RxPathContext* rx = adapter->RxPathContext;
    const uint32_t w0 = rx != nullptr ? rx->Signal[0].LastRxRateWord : 0;
    const uint32_t w1 = rx != nullptr ? rx->Signal[0].LastRxRateField : 0;
    const uint32_t w3 = rx != nullptr ? rx->RxReportGroupWords[1] : 0;
    const uint32_t rcpi = rx != nullptr ? rx->Signal[0].LastRxPowerWord : 0;
    const uint8_t* response = r.KeptTail;  // the two transmit-response RCPI bytes
    ok = LastRxRate(out, DecodeRxVector(adapter->PciDeviceId, w0, w1, w3)) &&
         out.Append("%-20s%s%d %d\n", "Last RX Data RSSI", " = ", RcpiDbm(rcpi & 0xFF),
                    RcpiDbm((rcpi >> 8) & 0xFF)) &&
         out.Append("%-20s%s%d %d\n", "Tx Response RSSI", " = ", RcpiDbm(response[0]),
                    RcpiDbm(response[1])) &&
         out.Append("%-20s%s%d\n", "Beacon RSSI", " = ", RcpiDbm(r.BeaconRcpi)) &&
         out.Append("%s", "----- Last TX Info (Group 0x08) -----\n");
    if (!ok) return false;
    // A failure of the vector printer is remembered here instead of returned at once: the sections
    // after it are still written, and the final result turns false.
    bool fitted = true;
    if (print_driver_tx_vector_info(adapter, r.LastTxVectors, &out) == STATUS_SUCCESS) {
        ByteReader v(std::span<const uint8_t>(r.LastTxVectors, 12));
        const uint32_t w = v.U32(0);
        const bool wide = ZqCmdIsFirstGenerationChip(adapter->PciDeviceId) ||
                          IsKestrelDeviceId(adapter->PciDeviceId);
        // The power field is 8 bits at bit 16 on first-generation and Kestrel chips and 7 bits at
        // bit 24 on the others. It counts half dBm: 33 prints as +16.5 dBm. A first word of all
        // ones prints N/A in place of a number.
        const uint32_t power = wide ? Bits(w, 16, 23) : Bits(w, 24, 30);
        // The second power line repeats the first with a fixed '+'.
        ok = w == 0xFFFFFFFF
                 ? out.Append("%-20s%s%s\n", "Chip Out TX Power", " = ", "N/A")
                 : out.Append("%-20s%s%c%u.%1u dBm\n", "Chip Out TX Power", " = ", '+', power / 2,
                              power % 2 != 0 ? 5u : 0u);
        if (!ok) return false;
    } else {
        fitted = false;
    }
    // The stored speed is halved and cut to 16 bits for print: 1733 shows as 866.
    ok = out.Append("%s", "----- RA Info (Group 0x20) -----\n") &&
         out.Append("%-20s%s%d\n", "LinkSpeed", " = ", static_cast<uint16_t>(r.LinkSpeed / 2));
    // A nonzero flag leaves out the rate table, training and force lines altogether, and the
    // report goes on with the running count.
    if (ok && r.RateTableFlag == 0) {
        ok = out.Append("%-20s%s%s\n", "RateTable", " = ", RateTableName(r.RateTableIndex));
        // With the mark at 0xFF both training lines print N/A. Otherwise each word holds a pair
        // with the starting value in the low byte: 0x0705 prints 5 -> 7.
        if (ok && r.RateTrainMark == 0xFF) {
            ok = out.Append("%-20s%s%s\n", "Train Down", " = ", "N/A") &&
                 out.Append("%-20s%s%s\n", "Train Up", " = ", "N/A");
        } else if (ok) {
            ok = out.Append("%-20s%s%d -> %d\n", "Train Down", " = ",
                            static_cast<int>(r.TrainDown & 0xFF),
                            static_cast<int>((r.TrainDown >> 8) & 0xFF)) &&
                 out.Append("%-20s%s%d -> %d\n", "Train Up", " = ",
                            static_cast<int>(r.TrainUp & 0xFF),
                            static_cast<int>((r.TrainUp >> 8) & 0xFF));
        }
        ok = ok && (r.ForceTxStream == 0
                        ? out.Append("%-20s%s%s\n", "Force Tx Stream", " = ", "N/A")
                        : out.Append("%-20s%s%d\n", "Force Tx Stream", " = ", r.ForceTxStream));
        ok = ok && out.Append("%-20s%s%d\n", "Force SE off", " = ", r.ForceSeOff);
    }
    if (!ok) return false;
    // Changes the stored record itself, which is why r is not const. The name lookup depends on
    // it: 0x84 becomes 4 and prints RUNNING, where the unmasked value would print N/A.
    r.RaStatus = static_cast<uint8_t>(r.RaStatus & 0x7F);
    ok = out.Append("%-20s%s%d\n", "RunningCnt", " = ", static_cast<int>(r.RaRunningCount)) &&
         out.Append("%-20s%s%s\n", "Status", " = ", RaStatusName(r.RaStatus)) &&
         out.Append("%-20s%s%d\n", "MaxAF", " = ", r.KeptRateBytes[0]) &&
         out.Append("%-20s%s0x%x\n", "SpeIdx", " = ", r.KeptRateBytes[1]) &&
         out.Append("%-20s%s%d\n", "CBRN", " = ", r.KeptRateBytes[2]);
    if (!ok) return false;
    // The status is kept until the end, so the aggregation lines are still tried when the rate
    // table fails.
    const NTSTATUS rates = print_driver_tx_rate_info(adapter, true, RateAdaptOf(r), &out);
    if (!Aggregation(out, r)) return false;
    return fitted && rates == STATUS_SUCCESS;
}

// A text appended block by block, each formatted into a 512-byte scratch.
struct BlockText {
    char* Buffer;
    uint32_t Length;
    uint32_t Used = 0;
    // Adds a block whole or not at all. Used stays at or below Length, so Length - Used cannot
    // wrap. A block of 512 characters or more is cut to 511 before its size is taken; a null
    // buffer or a format error returns false. No terminator is stored, so the text may fill the
    // buffer to its last byte and the caller adds the NUL where there is room.
    bool Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char block[512];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(block, sizeof block, format, args);
        va_end(args);
        if (n < 0 || Buffer == nullptr) return false;
        const uint32_t size = static_cast<uint32_t>(std::strlen(block));
        if (size > Length - Used) return false;
        std::memcpy(Buffer + Used, block, size);
        Used += size;
        return true;
    }
};

const char* PortTypeName(uint32_t type) {
    static const char* const kNames[] = {"HELPER",     "EXTSTA", "EXTAP",
                                         "WFD_DEVICE", "WFD_GO", "WFD_CLIENT"};
    return type < 6 ? kNames[type] : "UNKNOWN PORT";
}

const char* GroupBandwidthName(uint32_t code) {
    static const char* const kNames[] = {"20 MHz", "40 MHz", "80 MHz"};
    return code < 3 ? kNames[code] : "Unknown BW";
}

// Judges by channel number alone, with both ends of each range included: 52 and 100 are inside, 36
// and 149 outside.
bool DfsChannel(uint32_t channel) {
    return (channel >= 50 && channel <= 64) || (channel >= 100 && channel <= 144);
}

}  // namespace

// The longest piece is four characters, so a full 32-byte name needs 4 * 32 + 1 = 129 bytes, the
// room the callers here give. The bytes 0x41 0x0A 0x5C come out as A\x0a\\, seven characters. A
// null name or a length of 0 gives an empty string; a room of 0 leaves out untouched, as not even
// the terminator would fit.
void EscapeSsid(const uint8_t* ssid, uint32_t length, uint32_t field, char* out, size_t room) {
    if (out == nullptr || room == 0) return;
    size_t at = 0;
    // The length is held to the field size, because a larger stored length would read the memory
    // behind the field.
    const uint32_t n = ssid == nullptr ? 0 : (length < field ? length : field);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = ssid[i];
        char piece[5];
        // The backslash is doubled so that a name which literally contains \x0a can be told from
        // an escaped newline.
        if (c == '\\') std::snprintf(piece, sizeof piece, "\\\\");
        else if (c >= 0x20 && c < 0x7F) std::snprintf(piece, sizeof piece, "%c", c);
        else std::snprintf(piece, sizeof piece, "\\x%02x", c);
        const size_t size = std::strlen(piece);
        // Stops ahead of a piece that would not fit whole and keeps one byte for the terminator;
        // half an escape would read as different text.
        if (at + size >= room) break;
        std::memcpy(out + at, piece, size);
        at += size;
    }
    out[at] = '\0';
}

QVO_PRIVATE_HANDLER(FuncShowStaStat) {
    (void)irp;
    // The Kestrel generation has its own report function, which takes over the whole reply,
    // lengths included. The code below works on the other generation's record slot.
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        return varna3x_show_stat_info(adapter, buffer, length, written, needed);
    }
    TextReply out{reinterpret_cast<char*>(buffer), length, 0};
    StaStatisticsRecord& r = adapter->StaStatistics[STA_STATS_GEN_VARNA2X];
    const bool fitted = StationReport(adapter, out, r);
    // The NUL goes in where a byte is left and is not counted in the lengths. It is set before the
    // check, so a report that was cut short can be read as a string too.
    if (out.Left > 0) buffer[out.Used] = 0;
    // False stands for a failed vector or rate printer as well as for a full buffer. The two
    // lengths are not set on this way out.
    if (!fitted) return STATUS_BUFFER_TOO_SMALL;
    *written = *needed = out.Used;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetWfdInfo) {
    (void)irp;
    constexpr char kNotice[] = "\n STATUS_BUFFER_TOO_SMALL.. Increase the BufferSize \n";
    BlockText out{reinterpret_cast<char*>(buffer), length};
    NTSTATUS status = STATUS_SUCCESS;
    // Without a P2P context both ports are null and the first section is skipped. The sections do
    // not depend on one another: one that does not fit sets the status, and those after it are
    // still tried.
    const P2pContext* p2p = adapter->P2pContext;
    const PortContext* device = p2p != nullptr ? p2p->DevicePort : nullptr;
    const PortContext* station = p2p != nullptr ? p2p->StationPort : nullptr;
    if (device != nullptr &&
        !out.Append("\n------ WFD Info -------\nListen Channel :%u\n", device->WfdListenChannel)) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    PortContext* owner = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    // The port may exist without a running group, so GoStarted is checked too. That check is why
    // the status line can print a fixed 1.
    if (owner != nullptr && owner->GoStarted.load() != 0) {
        // The owner's own bandwidth is shown while the station is connected outside the DFS
        // ranges, for example on channel 36. With the station on channel 100, or not connected,
        // the device port's value is used, or 0 without such a port.
        const bool stationOutsideDfs =
            station != nullptr && MlmeCntlPortConnected(station) && !DfsChannel(station->Channel);
        const uint32_t bandwidth = stationOutsideDfs ? owner->OperatingBw
                                   : device != nullptr ? device->OperatingBw
                                                       : 0;
        char ssid[4 * 32 + 1];
        EscapeSsid(owner->GoSsid, owner->GoSsidLength, sizeof owner->GoSsid, ssid, sizeof ssid);
        const bool fitted = out.Append(
            "\n----- GO Details------ \nGO Stauts\t:%u\nPort Type \t:%u[%s]\nGroupOpChannel "
            "\t:%u\nGO SSID \t:%s\nGO BandWidth\t:%u[%s]\n\n",
            1u, owner->PortType, PortTypeName(owner->PortType), owner->Channel, ssid, bandwidth,
            GroupBandwidthName(bandwidth));
        if (!fitted) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            LOCK_STATE_EX state{};
            // Held for the whole walk, so that a writer cannot change the list under it. A line
            // that does not fit leaves the loop by break, not return, because the lock is released
            // below.
            NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
            uint32_t number = 0;
            for (const MacTableEntry* e = owner->MacTabHead; e != nullptr; e = e->Next) {
                // Entries in another state are skipped before the number goes up, so the listed
                // stations run 1, 2, 3 without gaps.
                if (e->AssocState != 2) continue;
                ++number;
                const uint8_t* a = e->Addr;
                if (!out.Append("Connected STA/GC # %u\nAssoic ID \t:%u\nMAC "
                                "Addr\t:%0X:%0X:%0X:%0X:%0X:%0X\n",
                                number, e->TxWlanIndex, a[0], a[1], a[2], a[3], a[4], a[5])) {
                    status = STATUS_BUFFER_TOO_SMALL;
                    break;
                }
            }
            NdisReleaseRWLock(&adapter->MacTabLock, &state);
        }
    }
    const PortContext* client = GetPortByType(adapter, PORT_TYPE_P2P_CLIENT);
    if (client != nullptr) {
        char ssid[4 * 32 + 1];
        EscapeSsid(client->CurrSsid, client->CurrSsidLen, sizeof client->CurrSsid, ssid,
                   sizeof ssid);
        if (!out.Append("\n----- GC Details------ \nPort Type \t:%u[%s]\nGO Channel \t:%u\nGO "
                        "SSID\t\t:%s\n",
                        client->PortType, PortTypeName(client->PortType), client->Channel, ssid)) {
            status = STATUS_BUFFER_TOO_SMALL;
        }
    }
    // Text that fills the buffer exactly goes without a NUL; the reported length then marks its
    // end.
    if (buffer != nullptr && out.Used < length) buffer[out.Used] = 0;
    if (status == STATUS_BUFFER_TOO_SMALL) {
        // sizeof counts the literal's terminator, which is not part of the notice.
        const uint32_t notice = sizeof kNotice - 1;
        if (buffer != nullptr && length - out.Used >= notice) std::memcpy(buffer, kNotice, notice);
        *written = *needed = notice;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *written = *needed = out.Used;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- beam forming

namespace {

// Appends line by line; a line that does not fit ends the text with
// STATUS_BUFFER_OVERFLOW's error sibling, as the tools expect it.
constexpr NTSTATUS kTextTooSmall = static_cast<NTSTATUS>(0xC0000023);

// Text that was cut short stays in the buffer and gets its NUL when a byte is left, so it can
// still be printed along with the error.
NTSTATUS Finish(bool fitted, TextReply& out, uint8_t* buffer) {
    if (out.Left > 0) buffer[out.Used] = 0;
    return fitted ? STATUS_SUCCESS : kTextTooSmall;
}

}  // namespace

// Leaves written and needed as they came; the end of the text is marked by the NUL that Finish
// adds when a byte is left.
QVO_PRIVATE_HANDLER(FuncGetBfReportText) {
    (void)irp, (void)written, (void)needed;
    uint8_t report[sizeof adapter->BfReport];
    // The lock covers the copy alone. The text then comes from one consistent set of bytes, and
    // the spin lock is not held through the formatting.
    NdisAcquireSpinLock(&adapter->PrivateStateLock);
    std::memcpy(report, adapter->BfReport, sizeof report);
    NdisReleaseSpinLock(&adapter->PrivateStateLock);
    ByteReader r(report);
    // Each half of these words packs one pair, 9 bits of Phi below 7 bits of Psi. An r0 of
    // 0x12345678 prints Psi21 = 0x2b and Phi11 = 0x078 from its low half, then Psi31 = 0x09 and
    // Phi21 = 0x034 from its high half.
    const uint32_t r0 = r.U32(0), r1 = r.U32(4), r3 = r.U32(12), r4 = r.U32(16), r6 = r.U32(24);
    // Four 10-bit values lie back to back from byte 112 on, so the fourth crosses the word border:
    // its low 2 bits are the top of s and its high 8 bits the low byte of s2. With 3 on top of s
    // and 0x10 in s2 it is 0x10 * 4 + 3 = 0x43.
    const uint32_t s = r.U32(112), s2 = r.U32(116);
    TextReply out{reinterpret_cast<char*>(buffer), length, 0};
    const bool fitted =
        out.Append("%-20s", "=========== Low Seg Angles ===========\n") &&
        out.Append("Psi21 = 0x%02x, Phi11 = 0x%03x\n", Bits(r0, 9, 15), Bits(r0, 0, 8)) &&
        out.Append("Psi31 = 0x%02x, Phi21 = 0x%03x\n", Bits(r0, 25, 31), Bits(r0, 16, 24)) &&
        out.Append("Psi41 = 0x%02x, Phi31 = 0x%03x\n", Bits(r1, 9, 15), Bits(r1, 0, 8)) &&
        out.Append("Psi32 = 0x%02x, Phi22 = 0x%03x\n", Bits(r3, 25, 31), Bits(r3, 16, 24)) &&
        out.Append("Psi42 = 0x%02x, Phi32 = 0x%03x\n", Bits(r4, 9, 15), Bits(r4, 0, 8)) &&
        out.Append("Psi43 = 0x%02x, Phi33 = 0x%03x\n", Bits(r6, 25, 31), Bits(r6, 16, 24)) &&
        out.Append("%-20s", "============ Low Seg SNRs ============\n") &&
        out.Append("SNR00 = 0x%03x, SNR01 = 0x%03x\n", Bits(s, 0, 9), Bits(s, 10, 19)) &&
        out.Append("SNR02 = 0x%03x, SNR03 = 0x%03x\n", Bits(s, 20, 29),
                   Bits(s2, 0, 7) * 4 + Bits(s, 30, 31));
    return Finish(fitted, out, buffer);
}

QVO_PRIVATE_HANDLER(FuncGetBfTagText) {
    (void)irp, (void)written, (void)needed;
    uint8_t tag[sizeof adapter->BfProfileTag];
    // Copied under the lock and formatted after it, as in the report handler, so both tags come
    // from the same moment.
    NdisAcquireSpinLock(&adapter->PrivateStateLock);
    std::memcpy(tag, adapter->BfProfileTag, sizeof tag);
    NdisReleaseSpinLock(&adapter->PrivateStateLock);
    ByteReader r(tag);
    // The block holds two tags of seven words, 28 bytes each: a is filled from byte 0 on and b
    // from byte 28 on.
    uint32_t a[7], b[7];
    for (uint32_t i = 0; i < 7; ++i) {
        a[i] = r.U32(4 * i);
        b[i] = r.U32(28 + 4 * i);
    }
    // Byte 0 is the lowest: of 0x11223344, byte 0 is 0x44 and byte 3 is 0x11.
    const auto byte = [](uint32_t w, uint32_t i) { return Bits(w, 8 * i, 8 * i + 7); };
    constexpr char kRule[] = "===============================================================\n";
    TextReply out{reinterpret_cast<char*>(buffer), length, 0};
    // Fields are printed as stored, without turning codes into counts; the legend in some labels
    // tells how to read them, so a desired Nrow of 1 means two rows. Each Mem pair is a 6-bit
    // number followed by a 10-bit one, two pairs to a word: an a[1] of 0x00410082 prints Mem1(2,
    // 2), Mem2(1, 1). The mixed "Row data" and "Raw data" labels belong to the format the tools
    // read.
    const bool fitted =
        out.Append("%-20s",
                   "========================== (R)Tag1 info ==========================\n") &&
        out.Append(" Row data0 : %x, Row data1 : %x, Row data2 : %x, Row data3 : %x\n", a[0], a[1],
                   a[2], a[3]) &&
        out.Append(" Row data4 : %x, Row data5 : %x, Row data6 : %x\n", a[4], a[5], a[6]) &&
        out.Append("ProfileID = %d Invalid status = %d\n", Bits(a[0], 0, 9), Bits(a[0], 28, 28)) &&
        out.Append("0:iBF / 1:eBF = %d\n", Bits(a[0], 10, 10)) &&
        out.Append("DBW(0/1/2/3 BW20/40/80/160NC) = %d\n", Bits(a[0], 11, 12)) &&
        out.Append("0:SU / 1:MU = %d\n", Bits(a[0], 15, 15)) &&
        out.Append("Nrow = %d, Ncol = %d, Ng = %d, LM = %d\n", Bits(a[0], 16, 18),
                   Bits(a[0], 19, 21), Bits(a[0], 24, 25), Bits(a[0], 13, 14)) &&
        out.Append("  ucCodeBook  = %d\n", Bits(a[0], 22, 23)) &&
        out.Append("  ucRMSD = %d\n", Bits(a[0], 29, 31)) &&
        out.Append("Mem1(%d, %d), Mem2(%d, %d), Mem3(%d, %d), Mem4(%d, %d)\n", Bits(a[1], 0, 5),
                   Bits(a[1], 6, 15), Bits(a[1], 16, 21), Bits(a[1], 22, 31), Bits(a[2], 0, 5),
                   Bits(a[2], 6, 15), Bits(a[2], 16, 21), Bits(a[2], 22, 31)) &&
        out.Append("  ucRuStartIdx = 0x%x ucRuEndIdx = 0x%x\n", Bits(a[3], 0, 6),
                   Bits(a[3], 8, 14)) &&
        out.Append("SNR STS0=0x%x, SNR STS1=0x%x, SNR STS2=0x%x, SNR STS3=0x%x\n", byte(a[4], 0),
                   byte(a[4], 1), byte(a[4], 2), byte(a[4], 3)) &&
        out.Append("SNR STS4=0x%x, SNR STS5=0x%x, SNR STS6=0x%x, SNR STS7=0x%x\n", byte(a[5], 0),
                   byte(a[5], 1), byte(a[5], 2), byte(a[5], 3)) &&
        out.Append("%s", kRule) &&
        out.Append("%-20s",
                   "========================== (R)Tag2 info ==========================\n") &&
        out.Append(" Row data0 : %x, Row data1 : %x, Row data2 : %x\n", b[0], b[1], b[2]) &&
        out.Append(" Raw data3 : %x, Raw data4 : %x, Raw data5 : %x, Raw data6 : %x\n", b[3], b[4],
                   b[5], b[6]) &&
        out.Append("Smart Ant Cfg = %d\n", Bits(b[0], 0, 23)) &&
        out.Append("SE index = %d\n", Bits(b[0], 24, 28)) &&
        out.Append("iBF lifetime limit(unit:4ms) = 0x%x\n", Bits(b[1], 16, 23)) &&
        out.Append("iBF desired DBW = %d\n  0/1/2/3 : BW20/40/80/160NC\n", Bits(b[2], 16, 17)) &&
        out.Append("iBF desired Ncol = %d\n  0/1/2 : Ncol = 1 ~ 3\n", Bits(b[2], 18, 20)) &&
        out.Append("iBF desired Nrow = %d\n  0/1/2/3 : Nrow = 1 ~ 4\n", Bits(b[2], 21, 23)) &&
        out.Append("iBf Ru = %d\n", Bits(b[2], 24, 31)) && out.Append("%s", kRule);
    return Finish(fitted, out, buffer);
}
