/*
 * Turns a port's PHY mode, its own capabilities and those recorded for the AP into the rate words
 * used for sending, and translates rates into link speeds. MlmeInfoSetPhyMode settles the mode and
 * refills the port's rate sets, which MlmeUpdateTxRates then reads to derive the legacy and
 * management rates. MlmeUpdateHtVhtTxRates writes the same port rate words for HT, VHT or HE, so
 * when both run the later call decides them. Once a link is up both work from the adapter's
 * TargetBssCaps, a single record shared by its ports. The speed functions look up tables that are
 * worked out at compile time.
 */
#include "driver/Common/mlme/mlmeinfo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"

namespace {

// Data rate in 100 kbit/s, rounded to the nearest: subcarriers x bits per
// subcarrier x coding rate x streams / symbol time (in 0.1 us).
struct Modulation {
    uint32_t bits, num, den;
};
// Indexed by MCS. HT uses rows 0 to 7 per stream and the VHT link table rows 0 to 9; the 10-bit
// rows 10 and 11 serve HE and are also filled in for the VHT rate table.
constexpr Modulation kMcs[12] = {{1, 1, 2}, {2, 1, 2}, {2, 3, 4}, {4, 1, 2}, {4, 3, 4}, {6, 2, 3},
                                 {6, 3, 4}, {6, 5, 6}, {8, 3, 4}, {8, 5, 6}, {10, 3, 4}, {10, 5, 6}};
// Example: 52 subcarriers at MCS 0, one stream and a 4.0 us symbol give n = 5200 and d = 80, so
// the result is 65, which is 6.5 Mbit/s.
constexpr uint32_t Rate100k(uint32_t subcarriers, uint32_t mcs, uint32_t streams,
                            uint32_t symbolTenthUs) {
    const uint64_t n = uint64_t{subcarriers} * kMcs[mcs].bits * kMcs[mcs].num * streams * 100;
    const uint64_t d = uint64_t{kMcs[mcs].den} * symbolTenthUs;
    // Adding half the divisor before dividing rounds to the nearest; doubling both sides keeps
    // that half a whole number when d is odd.
    return static_cast<uint32_t>((2 * n + d) / (2 * d));
}

// Data subcarriers at 20, 40, 80 and 160 MHz, indexed by the bandwidth code. HT shares the first
// two values, which is why its rates can come from the VHT tables.
constexpr uint32_t kVhtSubcarriers[4] = {52, 108, 234, 468};
constexpr uint32_t kHeSubcarriers[4] = {234, 468, 980, 1960};
constexpr uint32_t kHeSymbol[3] = {136, 144, 160};  // 12.8 us + GI 0.8, 1.6, 3.2

using VhtTable = std::array<std::array<uint32_t, 8>, 12>;
using HeTable = std::array<std::array<uint32_t, 12>, 12>;

// The column is bandwidth x 2 + short GI, with a symbol of 3.6 us for the short guard interval and
// 4.0 us for the long one. MlmeInfoGetVhtRate and MlmeInfoGetHtRate index by the same formula, so
// the layout must change in all three together.
constexpr VhtTable MakeVhtTable(uint32_t streams) {
    VhtTable t{};
    for (uint32_t m = 0; m < 12; ++m)
        for (uint32_t bw = 0; bw < 4; ++bw)
            for (uint32_t sgi = 0; sgi < 2; ++sgi)
                t[m][bw * 2 + sgi] = Rate100k(kVhtSubcarriers[bw], m, streams, sgi ? 36 : 40);
    return t;
}
// The column is bandwidth x 3 + guard interval, where 0, 1 and 2 mean 0.8, 1.6 and 3.2 us.
// MlmeInfoGetHeRate relies on this order.
constexpr HeTable MakeHeTable(uint32_t streams) {
    HeTable t{};
    for (uint32_t m = 0; m < 12; ++m)
        for (uint32_t bw = 0; bw < 4; ++bw)
            for (uint32_t gi = 0; gi < 3; ++gi)
                t[m][bw * 3 + gi] = Rate100k(kHeSubcarriers[bw], m, streams, kHeSymbol[gi]);
    return t;
}

constexpr VhtTable VhtRateTable[2] = {MakeVhtTable(1), MakeVhtTable(2)};
constexpr HeTable HeRateTable[2] = {MakeHeTable(1), MakeHeTable(2)};

// These checks pin known corner rates at build time, so a slip in the subcarrier counts, symbol
// times or column order stops the build. For example, 21667 is 2166.7 Mbit/s for two streams at
// MCS 11, 160 MHz and short GI.
static_assert(VhtRateTable[0][0][0] == 65 && VhtRateTable[0][0][7] == 650);
static_assert(VhtRateTable[1][11][7] == 21667 && VhtRateTable[0][9][0] == 867);
static_assert(HeRateTable[0][0][0] == 86 && HeRateTable[1][11][11] == 20417);

// Link-speed tables of MlmeInfoRateToLinkSpeed, in 500 kbit/s units
// (rounded). VHT rows: MCS + 10 x streams field + 40 x bandwidth + 160 x
// short GI. HT rows: MCS + 16 (MCS up to 15) or 64 (MCS 16 on) + 16 x
// (2 x short GI + bandwidth).
constexpr uint32_t kVhtLinkRows = 320;
constexpr uint32_t kHtLinkRows = 136;
// Adding 2 before dividing by 5 rounds to the nearest 500 kbit/s step: 867 (86.7 Mbit/s) becomes
// 869 / 5 = 173, which is 86.5 Mbit/s.
constexpr uint32_t To500k(uint32_t rate100k) { return (rate100k + 2) / 5; }
constexpr std::array<uint16_t, kVhtLinkRows> MakeVhtLinkTable() {
    std::array<uint16_t, kVhtLinkRows> t{};
    for (uint32_t i = 0; i < kVhtLinkRows; ++i) {
        // Takes the row number apart in the reverse of GetVhtRateTableIdx. Row 259 gives MCS 9,
        // streams field 1 (two streams), bandwidth 2 (80 MHz) and short GI. The two must stay in
        // step.
        const uint32_t mcs = i % 10, nss = (i / 10) % 4, bw = (i / 40) % 4, sgi = i / 160;
        t[i] = static_cast<uint16_t>(
            To500k(Rate100k(kVhtSubcarriers[bw], mcs, nss + 1, sgi ? 36 : 40)));
    }
    return t;
}
constexpr std::array<uint16_t, kHtLinkRows> MakeHtLinkTable() {
    std::array<uint16_t, kHtLinkRows> t{};
    for (uint32_t combo = 0; combo < 4; ++combo) {
        const uint32_t bw = combo & 1, sgi = combo >> 1;
        for (uint32_t mcs = 0; mcs < 24; ++mcs) {
            // MCS 0 to 15 fill rows 16 to 79 over the four combinations, and MCS 16 to 23 start at
            // row 80, so the two ranges never meet. The last row is 23 + 64 + 48 = 135. Rows 0 to
            // 15 and the gaps between the upper blocks stay 0.
            const uint32_t row = mcs + (mcs <= 15 ? 16 : 64) + combo * 16;
            t[row] = static_cast<uint16_t>(
                To500k(Rate100k(kVhtSubcarriers[bw], mcs % 8, mcs / 8 + 1, sgi ? 36 : 40)));
        }
    }
    return t;
}
constexpr auto kVhtLinkTable = MakeVhtLinkTable();
constexpr auto kHtLinkTable = MakeHtLinkTable();

// Rates are in 500 kbit/s units and bit 7 marks a basic rate, as in the 802.11 rate elements: 0x82
// is 1 Mbit/s, basic, and 0x96 is 11 Mbit/s, basic.
constexpr uint8_t kCckSet[] = {0x82, 0x84, 0x8B, 0x96};
// 6, 12 and 24 Mbit/s carry the basic bit here; 9, 18, 36, 48 and 54 Mbit/s do not.
constexpr uint8_t kOfdmSet[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
// A supported-rates element holds eight rates, so the twelve of a mixed mode are split. The four
// CCK rates are basic and sit here with 9, 18, 36 and 54 Mbit/s; 6, 12, 24 and 48 go to the
// extended set.
constexpr uint8_t kMixedSup[] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};
constexpr uint8_t kMixedExt[] = {0x0C, 0x18, 0x30, 0x60};

enum class RateSetKind { Cck, Ofdm, Mixed };
RateSetKind RateSetOf(uint8_t mode) {
    switch (mode) {
        case PHY_11B:
            return RateSetKind::Cck;
        case PHY_11A:
        case PHY_11AN_MIXED:
        case PHY_11AGN_MIXED:
        case PHY_11VHT5G_ONLY:
            return RateSetKind::Ofdm;
        // A mode without a case of its own gets both the CCK and the OFDM rates.
        default:
            return RateSetKind::Mixed;
    }
}

// Mode of a PHY mode after the WEP/TKIP downgrade of HT modes.
uint8_t LegacyFallback(uint8_t mode) {
    // Modes 5 to 13 each map to a mode from 0 to 4, and modes 0 to 4 come back unchanged, so
    // applying the downgrade twice gives the same result.
    switch (mode) {
        case 5:
        case 11:
        case 13:
            return 3;
        case 6:
        case 7:
        case 10:
            return 4;
        case 8:
        case 12:
            return 2;
        case 9:
            return 0;
        default:
            return mode;
    }
}

// A legacy rate word: CCK with the index as MCS up to index 3, else OFDM
// with the rate code of the index.
void WriteLegacyWord(AdapterContext* adapter, uint32_t* word, uint8_t index) {
    // Only the mode and MCS fields are written; callers clear the word first so that no bandwidth,
    // stream or guard-interval bits survive from an earlier rate. The clamp to 11 keeps the lookup
    // on the twelve legacy rates.
    if (index <= 3) {
        WRITE_PHY_CFG_MODE(adapter, word, PHY_CFG_MODE_CCK);
        WRITE_PHY_CFG_MCS(adapter, word, index);
    } else {
        WRITE_PHY_CFG_MODE(adapter, word, PHY_CFG_MODE_OFDM);
        WRITE_PHY_CFG_MCS(adapter, word, LegacyRateCode[std::min<uint8_t>(index, 11)]);
    }
}

// A copy of a rate word that keeps the bandwidth of another.
uint32_t KeepBandwidth(AdapterContext* adapter, uint32_t word, uint32_t bwFrom) {
    // The word is a by-value copy, so the port's own rate word passed in by the caller keeps its
    // bandwidth.
    WRITE_PHY_CFG_BW(adapter, &word, READ_PHY_CFG_BW(adapter, &bwFrom));
    return word;
}

bool PortAdhoc(const PortContext* port) {
    return (port->PortFlags.load() & PORT_FLAG_IBSS_JOINED) != 0;
}

// A link on port 0 counts for the other ports too. The callers take true as the sign to use
// TargetBssCaps, which belongs to the adapter and not to one port.
bool PortConnectedOrPort0(AdapterContext* adapter, PortContext* port) {
    return MlmeCntlPortConnected(port) ||
           (adapter->Ports[0] != nullptr && MlmeCntlPortConnected(adapter->Ports[0]));
}

}  // namespace

// The basic bit is dropped before comparing, so 0x96 and 0x16 give the same index. Indexes 0 to 3
// are the CCK rates and 4 to 11 the OFDM rates; -1 means the rate is not a legacy one, and callers
// must test for it before using the result as an index.
int LegacyRateIndexOf(uint8_t rate) {
    const uint8_t r = rate & 0x7F;
    for (uint32_t i = 0; i < LEGACY_RATE_COUNT; ++i)
        if (LegacyRate[i] == r) return static_cast<int>(i);
    return -1;
}

// Both lists are merged into one pair of bitmaps whose bit numbers are positions in
// RateBitmapList, and duplicates simply set the same bit again. Each output pointer may be null,
// and two empty lists give zeros.
void RateSetToBitmap(std::span<const uint8_t> rates, std::span<const uint8_t> moreRates,
                     uint16_t* bitmap, uint16_t* basicBitmap, uint8_t* unlistedBasic) {
    uint16_t all = 0, basic = 0;
    uint8_t unlisted = 0;
    for (auto list : {rates, moreRates}) {
        for (uint8_t b : list) {
            const uint8_t r = b & 0x7F;
            bool found = false;
            for (uint32_t j = 0; j < std::size(RateBitmapList); ++j) {
                if (RateBitmapList[j] != r) continue;
                found = true;
                // The bitmaps have 16 bits. A rate found at a later position cannot be shown in
                // them, yet it still counts as found and does not raise the unlisted mark.
                if (j < 16) {
                    all = static_cast<uint16_t>(all | (1u << j));
                    if (b & 0x80) basic = static_cast<uint16_t>(basic | (1u << j));
                }
                break;
            }
            // Only a basic rate matters here: a station has to support every basic rate of a BSS,
            // while an unknown optional rate can be ignored.
            if (!found && (b & 0x80)) unlisted = 1;
        }
    }
    if (bitmap) *bitmap = all;
    if (basicBitmap) *basicBitmap = basic;
    if (unlistedBasic) *unlistedBasic = unlisted;
}

// The requested mode is first corrected (range, VHT permission, cipher) and only then compared
// with the current one. After that the stored modes, the rate sets and the HT/VHT setup are
// rebuilt in this order. The mode that results can therefore differ from the one asked for, and
// callers should read it back from the port.
void MlmeInfoSetPhyMode(AdapterContext* adapter, PortContext* port, uint8_t phyMode, uint8_t force) {
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeInfoSetPhyMode: no port");
        return;
    }
    uint8_t mode = phyMode;
    if (mode >= 14) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "PHY mode %u invalid, using %s", mode, DecodePhyMode(9));
        mode = PHY_11BGN_MIXED;
    } else if (PhyModeIsVht(mode) && port->VhtEnable != 1) {
        mode = PHY_11ABGN_MIXED;
    }
    // AltMode makes the port count as sub-state 1, so the cipher downgrade, which needs sub-state
    // 4, cannot apply to it.
    const uint32_t subState = port->AltMode ? 1 : port->PortSubState.load();
    const uint32_t cipher = port->Cipher.UnicastCipher;
    // 802.11 does not allow HT rates with WEP or TKIP, so on such a restricted port an HT mode
    // falls back to its legacy counterpart.
    if (subState == 4 && port->CipherRestrict != 0 &&
        (cipher == CIPHER_WEP40 || cipher == CIPHER_TKIP || cipher == CIPHER_WEP104 ||
         cipher == CIPHER_WEP)) {
        mode = LegacyFallback(mode);
    }
    // The corrected mode is compared, not the requested one: a VHT request on a port without VHT
    // that already runs PHY_11ABGN_MIXED ends here. A caller that changed other settings has to
    // pass force to have the rate sets and the HT setup rebuilt.
    if (mode == port->PhyMode && force == 0) return;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "port %u PHY mode %s", port->PortNumber, DecodePhyMode(mode));
    port->PhyMode = mode;
    port->PhyModeCopy = mode;
    adapter->PhyModeCopy = mode;

    PortRateSets& rs = port->RateSets;
    // The sets differ in length, so they are cleared first. Without this, going from a mixed mode
    // to a CCK or OFDM one would leave the extended rates and the tail of DesireRate behind.
    rs = PortRateSets{};
    auto fill = [](uint8_t* dst, std::span<const uint8_t> src) {
        std::memcpy(dst, src.data(), src.size());
        return static_cast<uint8_t>(src.size());
    };
    switch (RateSetOf(mode)) {
        case RateSetKind::Cck:
            rs.SupRateLen = fill(rs.SupRate, kCckSet);
            for (uint32_t i = 0; i < 4; ++i) rs.DesireRate[i] = LegacyRate[i];
            break;
        case RateSetKind::Ofdm:
            rs.SupRateLen = fill(rs.SupRate, kOfdmSet);
            for (uint32_t i = 0; i < 8; ++i) rs.DesireRate[i] = LegacyRate[4 + i];
            break;
        case RateSetKind::Mixed:
            rs.SupRateLen = fill(rs.SupRate, kMixedSup);
            rs.ExtRateLen = fill(rs.ExtRate, kMixedExt);
            for (uint32_t i = 0; i < 12; ++i) rs.DesireRate[i] = LegacyRate[i];
            break;
    }

    // Packed settings: the MCS is in bits 4 to 10, short GI in bit 14, STBC in bit 15, the mode in
    // bits 18 to 20 and the extension channel in bits 21 to 23. For example, 0x4070 means MCS 7
    // with short GI. The bandwidth wanted comes from the chip's maximum, not from this word.
    const uint32_t cfg = port->PortPhyConfig;
    HtVhtSetup setup;
    setup.PhyMode = mode;
    setup.TxStream = ChipTxStreams(adapter);
    setup.ConfiguredMode = static_cast<uint8_t>((cfg >> 18) & 7);
    setup.ExtChannel = static_cast<uint8_t>((cfg >> 21) & 7);
    setup.Mcs = static_cast<uint8_t>((cfg >> 4) & 0x7F);
    setup.BwWanted = adapter->ChipInfo.MaxBandwidth;
    setup.Stbc = static_cast<uint8_t>((cfg >> 15) & 1);
    setup.ShortGi = static_cast<uint8_t>((cfg >> 14) & 1);
    if (PhyModeIsHt(mode)) {
        MlmeInfoSetHtVht(adapter, port, setup);
    } else {
        // With HtEnable at 0, MlmeUpdateHtVhtTxRates returns early whenever it works from the
        // port's own capabilities, so the legacy rate words stay in force.
        port->HtEnable = 0;
        port->OperatingBw = 0;
    }
}

// Filters the list in place: rates that are kept hold their order and basic bits, unknown ones are
// dropped, and the count is lowered to match. The decision rests on port 0 alone; without a port 0
// the full legacy set is allowed. At most MAX_RATE_BYTES entries are looked at.
void KVDXFilterSupportedRates(AdapterContext* adapter, uint8_t* rates, uint8_t* count) {
    if (rates == nullptr || count == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    // B only, or an ad hoc network on 2.4 GHz that no mode was recorded for.
    const bool cckOnly =
        port0 != nullptr &&
        (port0->PhyMode == PHY_11B || (adapter->DesiredBssType == 2 && adapter->PhyModeCopy == 0 &&
                                       port0->JoinChannel <= 14));
    // The first four legacy indexes are the CCK rates, so a limit of 4 leaves out every OFDM rate.
    const uint32_t allowed = cckOnly ? 4 : LEGACY_RATE_COUNT;
    uint8_t kept[MAX_RATE_BYTES];
    uint8_t n = 0;
    const uint8_t in = std::min<uint8_t>(*count, MAX_RATE_BYTES);
    for (uint8_t i = 0; i < in && n < MAX_RATE_BYTES; ++i) {
        const int idx = LegacyRateIndexOf(rates[i]);
        if (idx >= 0 && static_cast<uint32_t>(idx) < allowed) kept[n++] = rates[i];
    }
    std::memcpy(rates, kept, n);
    *count = n;
}

// Works in three stages: the port's own highest rate from DesireRate, then the range and basic
// rates of the list in use, then the words of the AP's entry, the management rate and the port's
// own entry. It reads the rate sets, so MlmeInfoSetPhyMode has to have filled them for the current
// mode.
void MlmeUpdateTxRates(AdapterContext* adapter, PortContext* port, uint8_t apply) {
    if (port == nullptr) return;
    (void)apply;
    // Highest desired legacy rate.
    uint8_t highest = 0, idx = 4, legacyCount = 0;
    // Unused zero entries repeat the last index found and so cannot raise the maximum. A list with
    // no known rate leaves the starting value 4, which is 6 Mbit/s.
    for (uint8_t b : port->RateSets.DesireRate) {
        const int j = LegacyRateIndexOf(b);
        if (j >= 0 && b != 0) {
            idx = static_cast<uint8_t>(j);
            ++legacyCount;
        }
        highest = std::max(highest, idx);
    }
    // For each legacy index this stores the nearest basic rate at or below it, or 0 if there is
    // none. With mask 0x150 (bits 4, 6 and 8), index 11 falls back to 8, index 7 to 6 and index 3
    // to 0.
    auto rebuildFallback = [port](uint16_t mask) {
        port->BasicRateMask = mask;
        for (uint32_t k = 0; k < 12; ++k) {
            uint8_t v = 0;
            for (int j = static_cast<int>(k); j >= 0; --j)
                if (mask & (1u << j)) {
                    v = static_cast<uint8_t>(j);
                    break;
                }
            port->BasicRateFallback[k] = v;
        }
    };
    rebuildFallback(0x13F);
    if (adapter->DesiredBssType == 2 && port->PhyMode == 0 && adapter->PhyModeCopy == 0 &&
        port->PortSubState == 0) {
        highest = std::min<uint8_t>(highest, 3);
    }
    // When the rule is set, channel 14 is limited to the CCK rates, so the index may not go above
    // 3 (11 Mbit/s).
    if (port->Channel14Rule != 0 && port->Channel == 14) highest = std::min<uint8_t>(highest, 3);
    port->HighestLegacyIdx = highest;
    port->TxRateWord = port->MaxTxRateWord = port->MinTxRateWord = 0;
    port->MultiRate = legacyCount >= 2 ? 1 : 0;

    // The AP's rates once connected, else the port's own.
    const bool useAp = PortConnectedOrPort0(adapter, port) || PortAdhoc(port);
    std::span<const uint8_t> sup, ext;
    if (useAp) {
        // The stored length is capped at 12 so that the span cannot run past the rates even if the
        // recorded length is larger.
        sup = {adapter->TargetBssCaps.SupRate, std::min<size_t>(adapter->TargetBssCaps.SupRateLen, 12)};
        ext = {adapter->TargetBssCaps.ExtRate, std::min<size_t>(adapter->TargetBssCaps.ExtRateLen, 12)};
    } else {
        sup = {port->RateSets.SupRate, std::min<size_t>(port->RateSets.SupRateLen, 12)};
        ext = {port->RateSets.ExtRate, std::min<size_t>(port->RateSets.ExtRateLen, 12)};
    }
    uint8_t lo = 11, hi = 0;
    uint16_t mask = 0;
    bool any = false;
    for (auto list : {sup, ext}) {
        for (uint8_t b : list) {
            // A rate that is not a legacy one counts as index 0 here and so pulls the lowest rate
            // down to 1 Mbit/s, unlike in KVDXUpdateMlmeRate, which skips it.
            const int j = std::max(LegacyRateIndexOf(b), 0);
            any = true;
            lo = std::min<uint8_t>(lo, static_cast<uint8_t>(j));
            hi = std::max<uint8_t>(hi, static_cast<uint8_t>(j));
            const uint8_t r = b & 0x7F;
            // Values 12, 24 and 48 are 6, 12 and 24 Mbit/s, the mandatory OFDM rates. They count
            // as basic even when the list does not mark them so.
            if ((b & 0x80) || r == 12 || r == 24 || r == 48) mask = static_cast<uint16_t>(mask | (1u << j));
        }
    }
    // With both lists empty, hi is still 0, and this brings lo down to match, so both rate words
    // end at index 0 instead of having a minimum above the maximum.
    if (!any) lo = 0;
    rebuildFallback(mask);
    // The peer's highest rate and the port's own limit both apply: an AP offering index 11 to a
    // port limited to 3 gives 3, which is 11 Mbit/s.
    const uint8_t usable = std::min(hi, port->HighestLegacyIdx);
    port->HighestLegacyIdx = usable;
    port->LowestLegacyIdx = lo;
    WriteLegacyWord(adapter, &port->MaxTxRateWord, usable);
    WriteLegacyWord(adapter, &port->MinTxRateWord, lo);
    port->TxRateWord = port->MaxTxRateWord;

    // The port's access point.
    if (MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1)) {
        // Taken before the assignment below, which replaces the whole word and with it the
        // bandwidth that KeepBandwidth needs.
        const uint32_t bwFrom = ap->TxRateCurrent;
        const uint32_t apMode = READ_PHY_CFG_MODE(adapter, &ap->TxRateCurrent);
        // An entry already sending at an HT, VHT or HE rate keeps it; only a legacy rate is
        // replaced unless apply asks for more.
        if (apMode == PHY_CFG_MODE_CCK || apMode == PHY_CFG_MODE_OFDM) {
            ap->TxRateCurrent = port->TxRateWord;
        }
        // When the words are applied to the AP's entry the function ends here, so the management
        // rate and the port's own entry keep their earlier values.
        if (apply != 0 && port->PortSubState == 0) {
            ap->TxRateCurrent = KeepBandwidth(adapter, port->TxRateWord, bwFrom);
            ap->TxRateMax = KeepBandwidth(adapter, port->MaxTxRateWord, bwFrom);
            ap->TxRateMin = KeepBandwidth(adapter, port->MinTxRateWord, bwFrom);
            return;
        }
    }

    // Management rate by mode.
    const uint8_t mode = port->PhyMode;
    bool cck = mode == 0 || mode == 1 || mode == 9;
    // These modes run in more than one band, so the channel decides. The band has to be tested as
    // well, because 6 GHz also has channel numbers up to 14, and CCK exists only on 2.4 GHz.
    if (mode == 3 || mode == 5 || mode == 11 || mode == 13)
        cck = port->Channel <= 14 && port->Band != BAND_5G && port->Band != BAND_6G;
    // Index 0 is 1 Mbit/s CCK and index 4 is 6 Mbit/s OFDM, the lowest rate of each kind.
    const uint8_t mgmt = cck ? 0 : 4;
    port->MgmtTxRateWord = 0;
    WriteLegacyWord(adapter, &port->MgmtTxRateWord, mgmt);
    port->MgmtLegacyIdx = mgmt;
    port->MgmtLegacyIdxCopy = mgmt;
    // The port's own entry sends at 24 Mbit/s where it may use OFDM.
    if (MacTableEntry* own = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT0)) {
        // The change is made on a copy: the port's MgmtTxRateWord stays at the lowest rate while
        // the own entry gets the faster one.
        uint32_t word = port->MgmtTxRateWord;
        const bool ofdm = READ_PHY_CFG_MODE(adapter, &word) == PHY_CFG_MODE_OFDM;
        WRITE_PHY_CFG_MCS(adapter, &word, ofdm ? LegacyRateCode[8] : 0);
        own->TxRateCurrent = word;
    }
}

// Picks port 0's management rate from the rates the AP lists: the preferred one if it is there,
// else the lowest known one. With no known rate in either list the result stays at index 11. The
// AP's rates must already be in TargetBssCaps.
void KVDXUpdateMlmeRate(AdapterContext* adapter, uint8_t channel) {
    if (adapter == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    MacTableEntry* own =
        port0 != nullptr ? MlmeSyncMacTabMatchedRoleType(port0, MAC_ROLE_DEFAULT0) : nullptr;
    if (own == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "KVDXUpdateMlmeRate: port 0 has no own entry");
        return;
    }
    const uint8_t mode = port0->PhyMode;
    uint8_t preferred = 4;
    if (mode == 0 || mode == 1 || mode == 9 || mode >= 13) {
        preferred = 0;
    } else if (mode == 3 || mode == 5 || mode == 11) {
        preferred = channel > 14 ? 4 : 0;
    }
    const TargetBssCaps& caps = adapter->TargetBssCaps;
    uint8_t result = 11;
    for (const auto& list : {std::span<const uint8_t>(caps.SupRate, std::min<size_t>(caps.SupRateLen, 12)),
                             std::span<const uint8_t>(caps.ExtRate, std::min<size_t>(caps.ExtRateLen, 12))}) {
        for (const uint8_t b : list) {
            // Once the preferred rate is found nothing may replace it; the same test also ends the
            // second list at its first entry.
            if (result == preferred) break;
            const int j = LegacyRateIndexOf(b);
            if (j < 0) continue;
            // Example with preferred 4 and an AP listing 1, 2, 5.5, 11 and later 6 Mbit/s: the
            // first rate brings the result to 0, the next three change nothing, and 6 Mbit/s
            // matches the preferred index, so the result becomes 4.
            if (static_cast<uint8_t>(j) < result) {
                result = static_cast<uint8_t>(j);
            } else if (static_cast<uint8_t>(j) == preferred) {
                result = preferred;
            }
        }
    }
    port0->MgmtLegacyIdx = result;
    port0->MgmtTxRateWord = 0;
    WriteLegacyWord(adapter, &port0->MgmtTxRateWord, result);
    uint32_t word = port0->MgmtTxRateWord;
    // The own entry gets the rate code of index 4 (6 Mbit/s) for any OFDM result, while
    // MgmtTxRateWord keeps the rate that was found.
    const bool ofdm = READ_PHY_CFG_MODE(adapter, &word) == PHY_CFG_MODE_OFDM;
    WRITE_PHY_CFG_MCS(adapter, &word, ofdm ? LegacyRateCode[4] : 0);
    own->TxRateCurrent = word;
}

// Rebuilds a peer's rate record from its elements: the merged list and its bitmaps, one flag per
// CCK, OFDM and HT rate, and the classes they belong to. The HT part is left empty unless there is
// a port, a capability body and permission to use HT, so passing no port still gives valid legacy
// rates.
void MlmeInfoSetSupportMCS(AdapterContext*, PortContext* port, uint8_t skipHt,
                           MacTableEntry* entry, std::span<const uint8_t> supRates,
                           std::span<const uint8_t> extRates, const uint8_t* htCapBody,
                           uint8_t htPresent) {
    if (entry == nullptr) return;
    static constexpr uint8_t kFallback[8] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};
    uint8_t rates[MAX_RATE_BYTES];
    uint32_t n = 0;
    // An oversized list is not cut short but replaced by a fixed set: 1, 2, 5.5 and 11 Mbit/s as
    // basic rates, plus 9, 18, 36 and 54. The extended rates are still added after it.
    if (supRates.size() > MAX_RATE_BYTES) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "peer lists %zu rates, using the fixed set",
                 supRates.size());
        std::memcpy(rates, kFallback, sizeof kFallback);
        n = sizeof kFallback;
    } else {
        std::memcpy(rates, supRates.data(), supRates.size());
        n = static_cast<uint32_t>(supRates.size());
    }
    for (const uint8_t b : extRates) {
        // Extended rates that no longer fit are dropped from the end, which keeps the writes
        // inside the array.
        if (n == MAX_RATE_BYTES) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "peer rates beyond %u dropped", MAX_RATE_BYTES);
            break;
        }
        rates[n++] = b;
    }
    entry->SupRateLen = static_cast<uint8_t>(n);
    std::memcpy(entry->SupRate, rates, n);
    RateSetToBitmap(std::span<const uint8_t>(rates, n), {}, &entry->RateBitmap,
                    &entry->BasicRateBitmap, &entry->UnlistedBasicRate);
    // The class bits are only ever added below, and the flags only ever set, so an entry that is
    // filled again would otherwise keep rates from its last use.
    entry->RateClass = 0;
    std::memset(entry->CckRate, 0, sizeof entry->CckRate);
    std::memset(entry->OfdmRate, 0, sizeof entry->OfdmRate);
    std::memset(entry->HtMcs, 0, sizeof entry->HtMcs);
    for (uint32_t i = 0; i < n; ++i) {
        const int j = LegacyRateIndexOf(rates[i]);
        // An unknown rate stays in SupRate and may set UnlistedBasicRate, but it gives the peer no
        // rate flag and no class.
        if (j < 0) continue;
        if (j < 4) {
            entry->CckRate[j] = 1;
            entry->RateClass |= MAC_RATE_CLASS_CCK;
        } else {
            entry->OfdmRate[j - 4] = 1;
            entry->RateClass |= MAC_RATE_CLASS_OFDM;
        }
    }
    if (htPresent != 0 && skipHt == 0 && htCapBody != nullptr && port != nullptr) {
        // An MCS counts only if both sides list it. The peer's MCS set starts at byte 3 of the HT
        // capability body, after two bytes of capability information and one of A-MPDU parameters.
        // MCS 15, for example, tests bit 7 of HtMcsSet[1] and of htCapBody[4].
        for (int m = 23; m >= 0; --m) {
            const uint8_t bit = static_cast<uint8_t>(1u << (m % 8));
            if ((port->HtMcsSet[m / 8] & bit) && (htCapBody[3 + m / 8] & bit)) {
                entry->HtMcs[m] = 1;
                entry->RateClass |= MAC_RATE_CLASS_HT;
            }
        }
    }
}

// Builds one rate word field by field from what the port and its source of capabilities share,
// stores it as the port's maximum, and derives the minimum and current words from it. The source
// is the AP when linked and the port itself otherwise. At the end the words are copied to the
// peer's entry if a WLAN index is given.
void MlmeUpdateHtVhtTxRates(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex) {
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeUpdateHtVhtTxRates: no port");
        return;
    }
    const TargetBssCaps& ap = adapter->TargetBssCaps;
    // An HE link on 6 GHz has no HT elements: the port's own HT
    // configuration stands in for the AP's.
    const bool heCase = port->HeEnable != 0 && He6gAllowed(adapter) && ap.He6gOpPresent != 0;
    const bool notLinked =
        !PortConnectedOrPort0(adapter, port) && !PortAdhoc(port);
    const bool own = notLinked || heCase;
    // Without HT at the source there is nothing to negotiate, and the words MlmeUpdateTxRates left
    // in the port remain.
    if (own ? port->HtEnable == 0 : ap.HtPresent == 0) return;
    const uint8_t* srcMcs = own ? port->HtMcsSet : ap.HtMcsSet;
    const uint16_t ownCap = static_cast<uint16_t>(port->HtCapBody[0] | (port->HtCapBody[1] << 8));
    const uint16_t srcCap = own ? ownCap : ap.HtCapInfo;
    const uint8_t txStreams = ChipTxStreams(adapter);

    uint32_t word = 0;
    // STBC.
    uint32_t stbc = 0;
    // Space-time block coding spreads one stream over two transmit chains, so a single-stream chip
    // never sets it. Bit 7 is the transmit STBC bit in both the HT and the VHT capability words.
    if (txStreams >= 2) {
        if (notLinked) {
            const uint32_t vhtCap = port->VhtCapBody[0];
            stbc = (port->VhtEnable && (vhtCap & 0x80)) || (port->HtEnable && (ownCap & 0x80)) ? 1 : 0;
        } else {
            stbc = (ownCap & 0x80) && (srcCap & 0x80) ? 1 : 0;
        }
    }
    WRITE_PHY_CFG_STBC(adapter, &word, stbc);
    // Mode.
    uint32_t mode = PHY_CFG_MODE_HT_MIX;
    // The best mode enabled on the port wins: HE, then VHT, then HT greenfield, which needs bit 4
    // in both capability words. HT mixed is what remains.
    if (heCase || port->HeEnable) mode = PHY_CFG_MODE_HE;
    else if (port->VhtEnable) mode = PHY_CFG_MODE_VHT;
    else if ((ownCap & 0x10) && (srcCap & 0x10)) mode = PHY_CFG_MODE_HT_GF;
    WRITE_PHY_CFG_MODE(adapter, &word, mode);
    // Bandwidth.
    uint32_t bw = 0;
    bool bwKnown = true;
    if (heCase) {
        bw = port->OperatingBw;
    } else if (port->VhtEnable) {
        // Bits 2 and 3 of the VHT capability word hold the supported channel width: 0 stops at 80
        // MHz, while 1 and 2 include 160 MHz. The smaller of the two sides applies.
        const uint32_t ownW = (port->VhtCapBody[0] >> 2) & 3;
        const uint32_t apW = notLinked ? ownW : ((ap.VhtCapBody[0] >> 2) & 3);
        const uint32_t w = std::min(ownW, apW);
        if (w == 1 || w == 2) {
            bw = 3;
        } else if (w == 0) {
            // A VHT operation width of 0 means the BSS runs at 20 or 40 MHz, so the 40 MHz bit of
            // the HT capability decides: 0x2 gives code 1. Any other width here means 80 MHz, code
            // 2.
            bw = (!notLinked && ap.VhtOpBody[0] == 0) ? ((srcCap >> 1) & 1) : 2;
        } else {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "VHT channel width field 3");
            bwKnown = false;
        }
    } else {
        bw = (port->HtEnable && (srcCap & 0x2)) ? 1 : 0;
    }
    // In these two sub-states the configured bandwidth, bits 11 to 13 of the port's settings,
    // replaces the negotiated one. It has to come before the short GI choice, which depends on the
    // final bandwidth.
    if (port->PortSubState == 2 || port->PortSubState == 4) bw = (port->PortPhyConfig >> 11) & 7;
    if (bwKnown) WRITE_PHY_CFG_BW(adapter, &word, bw);
    // Short GI by the bandwidth.
    uint32_t sgi = 0;
    const uint32_t vhtOwn = port->VhtCapBody[0];
    // Each bandwidth has its own short GI bit: 0x20 for 20 MHz and 0x40 for 40 MHz in the HT
    // words, and the same two bit values for 80 and 160 MHz in the VHT word.
    if (bw == 0) sgi = (ownCap & 0x20) && (srcCap & 0x20);
    else if (bw == 1) sgi = (ownCap & 0x40) && (srcCap & 0x40);
    else if (bw == 2) sgi = (vhtOwn & 0x20) ? 1 : 0;
    else sgi = (vhtOwn & 0x40) ? 1 : 0;
    WRITE_PHY_CFG_SHORT_GI(adapter, &word, sgi);
    // MCS and streams.
    uint32_t mcs = 0, streams = 1;
    if ((!notLinked && ap.VhtInUse) || heCase) {
        uint16_t a, b;
        if (heCase) {
            a = ap.HePeerMaps[0];
            b = static_cast<uint16_t>(port->HeCapBlock[17] | (port->HeCapBlock[18] << 8));
        } else {
            a = static_cast<uint16_t>(ap.VhtOpBody[3] | (ap.VhtOpBody[4] << 8));
            b = static_cast<uint16_t>(port->VhtOpBody[3] | (port->VhtOpBody[4] << 8));
        }
        uint32_t field = 3;
        // The maps hold two bits per stream, and 3 means that stream count is not supported. With
        // a = 0xFFFA and b = 0xFFF5 the second-stream fields are 2 and 1, so two streams are used
        // with field 1, which gives MCS 8 for VHT or MCS 9 for HE.
        if (((a >> 2) & 3) != 3 && ((b >> 2) & 3) != 3) {
            streams = 2;
            field = std::min((a >> 2) & 3, (b >> 2) & 3);
        } else if ((a & 3) != 3 && (b & 3) != 3) {
            field = std::min(a & 3u, b & 3u);
        } else {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "no stream in common");
        }
        static constexpr uint8_t kVhtMcs[3] = {7, 8, 9};
        static constexpr uint8_t kHeMcs[3] = {7, 9, 11};
        // Field 3 is reached only when the sides share no stream; MCS 0 on one stream is used
        // then, and the check keeps the index inside the three-entry tables.
        mcs = field < 3 ? (heCase ? kHeMcs[field] : kVhtMcs[field]) : 0;
    } else {
        auto both = [&](uint32_t m) {
            return (port->HtMcsSet[m / 8] & srcMcs[m / 8] & (1u << (m % 8))) != 0;
        };
        bool found = false;
        // Goes from the highest MCS down and tries the two-stream range first, so MCS 16 to 23 are
        // used only if none of 8 to 15 is shared, and 0 to 7 only after that. With nothing in
        // common the word keeps MCS 0 and one stream.
        for (int m = 15; m >= 8 && !found; --m)
            if (both(m)) mcs = m, streams = 2, found = true;
        bool any3 = srcMcs[2] != 0;
        for (int m = 23; m >= 16 && !found && any3; --m)
            if (both(m)) mcs = m, streams = 3, found = true;
        for (int m = 7; m >= 0 && !found; --m)
            if (both(m)) mcs = m, streams = 1, found = true;
    }
    WRITE_PHY_CFG_MCS(adapter, &word, mcs);
    // The field counts streams from zero: two streams are written as 1.
    WRITE_PHY_CFG_NSS(adapter, &word, streams - 1);
    port->MaxTxRateWord = word;
    // The minimum keeps mode and streams only.
    uint32_t minWord = word;
    WRITE_PHY_CFG_BW(adapter, &minWord, 0);
    WRITE_PHY_CFG_MCS(adapter, &minWord, 0);
    WRITE_PHY_CFG_STBC(adapter, &minWord, 0);
    WRITE_PHY_CFG_SHORT_GI(adapter, &minWord, 0);
    port->MinTxRateWord = minWord;
    // A station with a fixed MCS sends at that MCS (MCS 32 when it allows
    // it), as far as the source offers it.
    if (port->PortType == PORT_TYPE_STATION && port->HtMcsSet[0] != 0xFF) {
        auto fix = [&](uint32_t m) {
            // Both limits get the same MCS, so no lower rate remains to fall back to. For MCS
            // below 32 the stream field follows from the number: MCS 15 gives 1, meaning two
            // streams.
            for (uint32_t* w : {&port->MaxTxRateWord, &port->MinTxRateWord}) {
                WRITE_PHY_CFG_MCS(adapter, w, m);
                WRITE_PHY_CFG_NSS(adapter, w, m < 32 ? m / 8 : 0);
            }
        };
        if (port->HtMcsSet[4] != 0) fix(32);
        for (int m = 23; m >= 0; --m) {
            if (port->HtMcsSet[m / 8] & srcMcs[m / 8] & (1u << (m % 8))) {
                fix(static_cast<uint32_t>(m));
                break;
            }
        }
    }
    port->TxRateWord = port->MaxTxRateWord;
    if (!ap.VhtInUse) WRITE_PHY_CFG_MODE(adapter, &port->TxRateWord, PHY_CFG_MODE_HT_MIX);

    // Callers without a peer entry pass this value to refresh only the port's words, which are
    // complete by now.
    if (wlanIndex == MAC_NO_WLAN_INDEX) return;
    if (wlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "WLAN index %u out of range", wlanIndex);
        return;
    }
    // Peer entries are changed only on a connected port; before that the new rates stay in the
    // port's words.
    if (!MlmeCntlPortConnected(port)) return;
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == nullptr) return;
    entry->TxRateCurrent = port->TxRateWord;
    entry->TxRateMax = port->MaxTxRateWord;
    entry->TxRateMin = port->MinTxRateWord;
    if (ap.VhtInUse == 0 && (entry->Flags & MAC_FLAG_HE) != 0) {
        const uint16_t basic = static_cast<uint16_t>(port->VhtOpBody[3] | (port->VhtOpBody[4] << 8));
        if (((basic >> 2) & 3) != 3) {
            entry->HeMaxNssIdx = 1;
        } else if ((basic & 3) != 3) {
            entry->HeMaxNssIdx = 0;
        }
        entry->HeMcsMap[0] = port->VhtCapBody[4];
        entry->HeMcsMap[1] = port->VhtCapBody[5];
        entry->HeBw = port->OperatingBw;
    }
}

// ---------------------------------------------------------------------------
// Link quality and speeds.

uint8_t MlmeInfoGetLinkQuality(AdapterContext*, int8_t rssi) {
    // Piecewise linear in the signal's magnitude: -30 dBm or stronger is 100, -50 gives 100 - 12 =
    // 88, -70 gives 75, -80 gives 45, and from -95 down it is 0. A positive rssi wraps to a large
    // magnitude when cast and so also gives 0.
    const uint32_t a = static_cast<uint8_t>(-static_cast<int32_t>(rssi));
    int32_t q;
    if (a <= 30) q = 100;
    else if (a <= 70) q = 100 - static_cast<int32_t>(5 * (a - 30) / 8);
    else q = 75 - 3 * static_cast<int32_t>(a - 70);
    return static_cast<uint8_t>(std::clamp(q, 0, 100));
}

// Steps of five, with 0 kept for no signal: quality 1 to 4 is level 1, 50 is level 11 and 100 is
// level 21.
uint8_t MlmeInfoGetLinkQualityLevel(uint8_t quality) {
    return quality == 0 ? 0 : static_cast<uint8_t>(quality / 5 + 1);
}

// In 100 kbit/s; 0 means an argument is out of range. MCS 11 at 80 MHz with two streams and the
// 0.8 us guard interval gives 12010, or 1201 Mbit/s.
uint32_t MlmeInfoGetHeRate(AdapterContext*, uint32_t mcs, uint32_t bw, uint32_t streams,
                           uint32_t gi) {
    if (mcs > 11 || bw > 3 || gi > 2 || streams < 1 || streams > 2) return 0;
    return HeRateTable[streams - 1][mcs][bw * 3 + gi];
}

uint32_t MlmeInfoGetVhtRate(AdapterContext*, uint32_t mcs, uint32_t bw, uint32_t streams,
                            uint32_t shortGi) {
    // Only the low four bits are the MCS; higher bits are ignored rather than refused.
    const uint32_t m = mcs & 0x0F;
    if (m > 11 || bw > 3 || shortGi > 1 || streams < 1 || streams > 2) return 0;
    return VhtRateTable[streams - 1][m][bw * 2 + shortGi];
}

// An HT MCS also encodes the streams: MCS 13 is modulation 5 on two streams, so at 40 MHz with
// short GI it reads the second table and gives 2400, or 240 Mbit/s. MCS 16 and up give 0, as the
// tables stop at two streams.
uint32_t MlmeInfoGetHtRate(AdapterContext*, uint32_t mcs, uint32_t bw, uint32_t shortGi) {
    if (mcs > 15 || bw > 1 || shortGi > 1) return 0;
    return VhtRateTable[mcs / 8][mcs % 8][bw * 2 + shortGi];
}

// Maps the OFDM rate code carried in rate words to 100 kbit/s. The codes do not rise with the
// rate: 8 is 48 Mbit/s and 11 is 6 Mbit/s, so they must not be compared by size. An unknown code
// gives 0.
uint32_t MlmeInfoGetOfdmRate(AdapterContext*, uint32_t code) {
    switch (code) {
        case 8: return 480;
        case 9: return 240;
        case 10: return 120;
        case 11: return 60;
        case 12: return 540;
        case 13: return 360;
        case 14: return 180;
        case 15: return 90;
        default: return 0;
    }
}

// Takes a position from 0 to 7 among the OFDM rates, not a rate code; the offset of 4 skips the
// CCK entries of the legacy table.
uint32_t MlmeInfoGetLegacyOfdmRate(AdapterContext* adapter, uint32_t legacyCode) {
    if (legacyCode > 7) return 0;
    return MlmeInfoGetOfdmRate(adapter, LegacyRateCode[4 + legacyCode]);
}

uint32_t MlmeInfoGetMaxLinkSpeed(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr) return 0;
    const auto& reg = adapter->Registry;
    // This changes the port as well as reading it: when the registry's selection for the current
    // band is not 0, OperatingBw is set to 20 MHz, and later rate calculations see that value.
    if ((port->Band == BAND_24G && reg.BWSelection24G) || (port->Band == BAND_5G && reg.BWSelection5G) ||
        (port->Band == BAND_6G && reg.BWSelection6G))
        port->OperatingBw = 0;
    const uint32_t bw = port->OperatingBw;
    if (bw > 3) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "bandwidth code %u", bw);
        return 0;
    }
    const uint32_t streams = std::clamp<uint32_t>(ChipTxStreams(adapter), 1, 2);
    const uint8_t mode = port->PhyMode;
    // When no band is recorded the channel number decides, with 14 as the highest 2.4 GHz channel.
    const bool band24 = port->Band == BAND_24G || (port->Band == 0 && port->Channel <= 14);
    if (mode == PHY_11HE) return MlmeInfoGetHeRate(adapter, 11, bw, streams, 0);
    // VHT does not define MCS 9 at 20 MHz for one or two streams, so MCS 8 is the top there. With
    // two streams and short GI that gives 1733, or 173.3 Mbit/s.
    if (mode == PHY_11VHT && !band24)
        return MlmeInfoGetVhtRate(adapter, bw == 0 ? 8 : 9, bw, streams, 1);
    // A VHT port on 2.4 GHz is rated as HT, since VHT is a 5 GHz standard. The HT lookup knows
    // only 20 and 40 MHz and returns 0 for a wider bandwidth code.
    if ((mode >= 5 && mode <= 10) || mode == PHY_11VHT)
        return MlmeInfoGetHtRate(adapter, streams == 2 ? 15 : 7, bw, 1);
    if (mode == PHY_11B) return 110;
    if (mode == 0 || mode == 2 || mode == 3 || mode == 4) return 540;
    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "no maximum link speed for PHY mode %u", mode);
    return 0;
}

uint32_t MlmeInfoGetRxLinkSpeed(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return 0;
    // The receive path writes the vector as frames arrive.
    const uint32_t w0 = std::atomic_ref<uint32_t>(port->RxRateVector[0]).load(std::memory_order_relaxed);
    // Each load is whole, but the two words are read separately and may stem from different
    // frames; relaxed order is enough for a speed that is only reported.
    const uint32_t w1 = std::atomic_ref<uint32_t>(port->RxRateVector[1]).load(std::memory_order_relaxed);
    uint32_t mcs = w0 & 0x7F, nss = 0, bw = 0, gi = 0, mode = 0;
    // The chips place the fields differently, so the device id selects the layout; only the MCS in
    // the low seven bits is common to all. The default layout extracts no guard interval and
    // leaves it at 0. A new chip that does not follow the default needs its own case.
    switch (adapter->PciDeviceId) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
        case PCI_DEVICE_ID_WREN:
        case PCI_DEVICE_ID_FINCH:
            nss = (w0 >> 7) & 7;
            bw = (w0 >> 12) & 7;
            gi = (w0 >> 15) & 3;
            mode = (w0 >> 24) & 0xF;
            break;
        case PCI_DEVICE_ID_KESTREL:
        case PCI_DEVICE_ID_KESTREL_B:
            nss = (w0 >> 7) & 0xF;
            mode = (w1 >> 11) & 0xF;
            bw = w1 & 7;
            gi = (w1 >> 3) & 3;
            break;
        default:
            mode = (w0 >> 12) & 7;
            nss = (w1 >> 27) & 7;
            bw = (w0 >> 15) & 3;
            break;
    }
    static constexpr uint32_t kCck[4] = {10, 20, 55, 110};
    // HT passes the MCS alone because it already contains the stream count. VHT and HE pass the
    // stream field plus one, as it counts from zero. Values outside the tables give 0.
    switch (mode) {
        case 0:
            return (mcs & 7) <= 3 ? kCck[mcs & 7] : 0;
        case 1:
            return MlmeInfoGetOfdmRate(adapter, mcs);
        case 2:
        case 3:
            return MlmeInfoGetHtRate(adapter, mcs, bw, gi);
        case 4:
            return MlmeInfoGetVhtRate(adapter, mcs, bw, nss + 1, gi);
        case 8:
        case 9:
        case 10:
        case 11:
            return MlmeInfoGetHeRate(adapter, mcs, bw, nss + 1, gi);
        default:
            return 0;
    }
}

// MCS must be 0 to 9, since 10 would land on the next stream count's rows. MCS 9 with streams
// field 1, 80 MHz and short GI gives 9 + 10 + 80 + 160 = 259. An index past the table becomes 0,
// the slowest row.
uint32_t GetVhtRateTableIdx(AdapterContext*, uint32_t bw, uint32_t streamsField, uint32_t shortGi,
                            uint32_t mcs) {
    const uint32_t idx = mcs + 10 * streamsField + 40 * bw + 160 * shortGi;
    return idx >= 320 ? 0 : idx;
}

// Returns bits per second, unlike the functions above, which use 100 kbit/s. CCK and OFDM words
// are converted directly, the others through the link tables; an unknown CCK or OFDM value counts
// as 1 Mbit/s.
uint64_t MlmeInfoRateToLinkSpeed(AdapterContext* adapter, PortContext* port, uint32_t rateWord) {
    const uint32_t mode = READ_PHY_CFG_MODE(adapter, &rateWord);
    const uint32_t mcs = READ_PHY_CFG_MCS(adapter, &rateWord);
    if (mode == PHY_CFG_MODE_CCK) {
        switch (mcs) {
            case 1: return 2000000;
            case 2: return 5500000;
            case 3: return 11000000;
            default: return 1000000;
        }
    }
    if (mode == PHY_CFG_MODE_OFDM) {
        static constexpr uint32_t kOfdm[8] = {6, 9, 12, 18, 24, 36, 48, 54};
        // Values 0 to 7 are taken as positions in the rate list. The rate codes run from 8 to 15,
        // so the two forms cannot be confused.
        if (mcs <= 7) return uint64_t{kOfdm[mcs]} * 1000000;
        // The words this driver builds carry the OFDM rate code.
        const uint32_t r = MlmeInfoGetOfdmRate(adapter, mcs);
        return r != 0 ? uint64_t{r} * 100000 : 1000000;
    }
    uint32_t row = 0;
    // A port in sub-state 2 or above skips the lookup, so its row stays 0 and the speed reported
    // is 0.
    if (port == nullptr || port->PortSubState < 2) {
        const uint32_t bw = READ_PHY_CFG_BW(adapter, &rateWord);
        uint32_t sgi = READ_PHY_CFG_SHORT_GI(adapter, &rateWord);
        const uint32_t nss = READ_PHY_CFG_NSS(adapter, &rateWord);
        if (mode == PHY_CFG_MODE_VHT) {
            uint32_t idx = GetVhtRateTableIdx(adapter, bw, nss, sgi, mcs);
            if (idx >= kVhtLinkRows) idx = 0;
            row = kVhtLinkTable[idx];
            if (row == 0 && idx != 0) row = kVhtLinkTable[idx - 1];
        } else {
            // Must match the rows of MakeHtLinkTable. MCS 15 at 40 MHz with short GI gives 15 + 16
            // + 48 = 79, whose value 600 means 300 Mbit/s. An index past the table is sent to row
            // 0, which is empty and gives 0.
            uint32_t idx = mcs + (mcs <= 15 ? 16 : 64) + (2 * sgi + bw) * 16;
            if (idx >= kHtLinkRows) idx = 0;
            row = kHtLinkTable[idx];
        }
    }
    return uint64_t{row} * 500000;
}

// Derives the PHY type of the current connection and returns its position in the adapter's
// supported list, not the type itself. TargetBssCaps must therefore describe the AP in question.
uint32_t MlmeInfoGetPhyId(AdapterContext* adapter, uint8_t channel) {
    uint32_t type;
    const uint8_t wm = adapter->Registry.WirelessMode;
    if (wm >= 5 && wm <= 13 && adapter->TargetBssCaps.HtPresent) {
        type = 7;
    } else {
        type = channel < 15 ? DOT11_PHY_TYPE_ERP : DOT11_PHY_TYPE_OFDM;
        // At most four supported rates and no extended ones are taken as the mark of an 802.11b
        // AP, and this overrides the type chosen from the channel.
        if (adapter->TargetBssCaps.SupRateLen <= 4 && adapter->TargetBssCaps.ExtRateLen == 0)
            type = DOT11_PHY_TYPE_HRDSSS;
    }
    if (adapter->SupportedPhyTypeList != nullptr) {
        // The list's size is kept in bytes.
        const uint32_t entries = adapter->SupportedPhyTypeListSize / sizeof(uint32_t);
        for (uint32_t i = 0; i < entries; ++i)
            if (adapter->SupportedPhyTypeList[i] == type) return i;
    }
    // Returned when there is no list or the type is not in it. It lies far outside any list
    // position, so callers can tell it from a real index.
    return 0x80000000u;
}
