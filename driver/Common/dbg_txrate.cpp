/*
 * Turns raw rate words into readable report lines. The two print functions cut bit fields out of
 * the words, choosing the layout by PCI device ID, translate them through the name functions and
 * add the pieces to the caller's TextReply. Each piece is tried only if the earlier ones fitted,
 * so the text ends at a piece boundary and has no gaps. The name functions return static strings
 * and accept any code.
 */
#include "driver/Common/dbg_txrate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/Common/safe_print.h"
#include "driver/platform/ndiscommon/adapter.h"

// The piece is formatted first, then copied whole or not at all, so a failure leaves Used and Left
// as they were. A piece of exactly Left bytes still fits. Readers should go by Used rather than
// look for a terminator.
bool TextReply::Append(const char* format, ...) {
    char line[TEXT_REPLY_LINE];
    va_list args;
    va_start(args, format);
    const uint32_t length = static_cast<uint32_t>(SafeBufferVPrintf(line, sizeof line, format, args));
    va_end(args);
    if (Buffer == nullptr || length > Left) return false;
    std::memcpy(Buffer + Used, line, length);
    Used += length;
    Left -= length;
    return true;
}

// The codes do not follow the order of the rates: 11 is the slowest, 12 the fastest.
const char* varna3x_to_ofdm_rate_str(uint32_t code) {
    switch (code) {
        case 8: return "48M";
        case 9: return "24M";
        case 10: return "12M";
        case 11: return "6M";
        case 12: return "54M";
        case 13: return "36M";
        case 14: return "18M";
        case 15: return "9M";
        default: return "N/A";
    }
}

const char* TxRateCckName(uint32_t code) {
    static const char* const kNames[] = {"1M", "2M", "5.5M", "11M"};
    return code < 4 ? kNames[code] : "N/A";
}

const char* TxRateBandwidthName(uint32_t index) {
    static const char* const kNames[] = {"BW20", "BW40", "BW80", "BW160/BW8080"};
    return index < 4 ? kNames[index] : "N/A";
}

// A mode past the table reads "PLR", where the other name functions give "N/A".
const char* TxVectorModeName(uint32_t mode) {
    static const char* const kNames[] = {"CCK", "OFDM", "MM",    "GF",      "VHT",    "PLR",
                                         "N/A", "N/A",  "HE_SU", "HE_ER", "HE_TRIG", "HE_MU"};
    return mode < 12 ? kNames[mode] : "PLR";
}

namespace {

// Selects the bit layout in both print functions, so adding an ID here changes how all its rate
// words are read.
bool FirstGeneration(uint16_t id) {
    switch (id) {
        case 0x3A41: case 0x3A51: case 0x3A42: case 0x3A52: case 0x3A43: case 0x3A44: return true;
        default: return false;
    }
}

// Both ends are inclusive: Bits(w, 6, 9) shifts by 6 and masks with 0xF. The field must be
// narrower than 32 bits, as a shift by 32 is undefined.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t high) {
    return (word >> low) & ((1u << (high - low + 1)) - 1);
}

// Builds a little-endian word byte by byte, so neither host byte order nor alignment matters.
// Word(v, 1) reads bytes 4 to 7.
uint32_t Word(const uint8_t* v, uint32_t i) {
    return static_cast<uint32_t>(v[4 * i]) | static_cast<uint32_t>(v[4 * i + 1]) << 8 |
           static_cast<uint32_t>(v[4 * i + 2]) << 16 | static_cast<uint32_t>(v[4 * i + 3]) << 24;
}

}  // namespace

NTSTATUS print_driver_tx_vector_info(AdapterContext* adapter, const uint8_t vector[12],
                                     TextReply* reply) {
    const uint32_t w0 = Word(vector, 0), w1 = Word(vector, 1), w2 = Word(vector, 2);
    // All ones means there is no rate to show; the power line is left out too.
    if (w0 == 0xFFFFFFFF) {
        return reply->Append("%-20s%s%s\n", "Last TX Rate", " = ", "N/A") ? STATUS_SUCCESS
                                                                          : STATUS_BUFFER_TOO_SMALL;
    }
    // A null adapter counts as ID 0 and so gets the last layout below.
    const uint16_t id = adapter != nullptr ? adapter->PciDeviceId : 0;
    const bool first = FirstGeneration(id);
    const bool kestrel = id == 0x3A45 || id == 0x3A55;
    uint32_t code, mode, bw, nss, gi, ldpc, stbc, power;
    if (first || kestrel) {
        code = Bits(w2, 0, 6);
        mode = Bits(w0, 12, 15);
        bw = Bits(w0, 8, 10);
        // The stream count is the one field that differs between these two chip groups.
        nss = first ? Bits(w2, 8, 10) : Bits(w2, 28, 30);
        gi = Bits(w1, 26, 27);
        ldpc = Bits(w2, 7, 7);
        stbc = Bits(w0, 6, 7);
        power = Bits(w0, 16, 23);
    } else {
        code = Bits(w0, 0, 6);
        mode = Bits(w0, 12, 14);
        bw = Bits(w0, 10, 11);
        nss = Bits(w0, 21, 22);
        gi = Bits(w2, 27, 27);
        ldpc = Bits(w0, 7, 7);
        stbc = Bits(w0, 8, 9);
        power = Bits(w0, 24, 30);
    }
    bool ok = reply->Append("%-20s%s", "Last TX Rate", " = ");
    if (ok) {
        // CCK and OFDM have named rates, MM and GF an MCS alone. The later modes add the stream
        // count, stored less one, so a field of 1 prints NSS2.
        if (mode == 0) ok = reply->Append("%s, ", TxRateCckName(code));
        else if (mode == 1) ok = reply->Append("%s, ", varna3x_to_ofdm_rate_str(code));
        else if (mode == 2 || mode == 3) ok = reply->Append("MCS%u, ", code);
        else ok = reply->Append("NSS%u_MCS%u, ", nss + 1, code);
    }
    ok = ok && reply->Append("%s, ", TxRateBandwidthName(bw));
    if (ok && mode == 0) ok = reply->Append("%s, ", code > 3 ? "SP" : "LP");
    if (ok && mode >= 2) ok = reply->Append("%s, ", gi == 0 ? "LGI" : "SGI");
    ok = ok && reply->Append("%s%s%s\n", TxVectorModeName(mode), stbc != 0 ? ", STBC, " : ", ",
                             ldpc != 0 ? "LDPC" : "BCC");
    // The power is a signed count of half dB in the field's width.
    const uint32_t width = first || kestrel ? 8 : 7;
    // The top bit is the sign. In 8 bits 0xFB gives 256 - 251 = 5 half dB, printed as -2.5; in 7
    // bits 0x7D gives 128 - 125 = 3, printed as -1.5. The sign is printed separately because the
    // whole part of -0.5 is 0 and would lose it.
    const bool negative = (power >> (width - 1)) != 0;
    const uint32_t magnitude = negative ? (1u << width) - power : power;
    ok = ok && reply->Append("%-20s%s%c%u.%1u dBm\n", "Chip Out TX Power", " = ",
                             negative ? '-' : '+', magnitude / 2, magnitude % 2 != 0 ? 5u : 0u);
    return ok ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

namespace {

const char* RateTableModeName(uint32_t mode) {
    static const char* const kNames[] = {"CCK", "OFDM", "MM", "GF", "VHT"};
    return mode < 5 ? kNames[mode] : "N/A";
}

}  // namespace

NTSTATUS print_driver_tx_rate_info(AdapterContext* adapter, bool allEntries,
                                   const TxRateAdaptState& state, TextReply* reply) {
    const bool first = FirstGeneration(adapter != nullptr ? adapter->PciDeviceId : 0);
    uint32_t from = 0, to = 8;
    if (!allEntries) {
        // An index outside the table is no error: nothing is printed. In the full listing it just
        // leaves every entry unmarked.
        if (state.InUse > 7) return STATUS_SUCCESS;
        from = state.InUse;
        to = from + 1u;
    }
    const uint32_t configured = state.Bandwidth;
    for (uint32_t i = from; i < to; ++i) {
        const uint32_t word = state.RateWords[i];
        // In the layout for later chips 0x309 splits into code 9, mode 4 and a stream field of 1,
        // printed as NSS2_MCS9.
        const uint32_t code = Bits(word, 0, 5);
        const uint32_t mode = first ? Bits(word, 6, 9) : Bits(word, 6, 8);
        const uint32_t streams = (first ? Bits(word, 10, 12) : Bits(word, 9, 10)) + 1;
        const bool stbc = (first ? Bits(word, 13, 13) : Bits(word, 11, 11)) != 0;
        const bool legacy = mode == 0 || mode == 1;
        bool ok = allEntries ? reply->Append("Rate index - %u    ", i) &&
                                   reply->Append("%s", i == state.InUse ? "--> " : "    ")
                             : reply->Append("%-20s%s", "Auto TX Rate", " = ");
        if (ok) {
            // The low two bits pick the CCK rate and bit 2 selects "SP" further down: code 5
            // prints 2M and SP.
            if (mode == 0) ok = reply->Append("%s, ", TxRateCckName(Bits(word, 0, 1)));
            else if (mode == 1) ok = reply->Append("%s, ", varna3x_to_ofdm_rate_str(code));
            else if (mode == 2 || mode == 3) ok = reply->Append("MCS%u, ", code);
            else ok = reply->Append("NSS%u_MCS%u, ", streams, code);
        }
        uint32_t bandwidth = configured;
        // Without a fixed bandwidth, legacy entries show BW20 and entries after
        // LastFullBandwidthIndex drop one step. With Bandwidth 2 and a last index of 4, entry 4
        // shows BW80 and entry 5 BW40; Bandwidth 0 cannot drop further.
        if (state.FixedBandwidth == 0) {
            if (legacy) bandwidth = 0;
            else if (i > state.LastFullBandwidthIndex && configured > 0) bandwidth = configured - 1;
        }
        ok = ok && reply->Append("%s, ", TxRateBandwidthName(bandwidth));
        if (ok && mode == 0) ok = reply->Append("%s, ", code <= 3 ? "LP" : "SP");
        if (ok && !legacy) {
            // The flag is looked up by the configured bandwidth, even for an entry shown one step
            // lower. The range check keeps the index inside ShortGi.
            const bool shortGi = configured < 4 && state.ShortGi[configured] != 0;
            ok = reply->Append("%s, ", shortGi ? "SGI" : "LGI");
        }
        const bool ldpcFlag = state.Ldpc[state.LdpcSelector != 0 ? 1 : 0] != 0;
        // A fixed bandwidth shows the flag as it is; otherwise CCK and OFDM entries read BCC.
        const bool ldpc = state.FixedBandwidth != 0 ? ldpcFlag : ldpcFlag && !legacy;
        ok = ok && reply->Append("%s%s%s\n", RateTableModeName(mode), stbc ? ", STBC, " : ", ",
                                 ldpc ? "LDPC" : "BCC");
        // Entries already written stay in the reply, and the last one may stop partway through its
        // line.
        if (!ok) return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}
