/*
 * Packs and unpacks the fields of a transmit rate word and works out channel frequencies and
 * positions. Each accessor picks a layout table from the adapter's ChipInfo, takes one field's
 * shift and width from it and passes them to ReadField or WriteField, so the bit positions live in
 * the two tables alone. The adapter must therefore be valid for the field accessors, while the
 * whole-word and channel routines do not use it. The word belongs to the caller and is changed in
 * place without locking.
 */
#include "driver/hal/common/phycfg.h"

#include "driver/platform/ndiscommon/dbg.h"

namespace {

struct Field {
    uint32_t Shift;
    uint32_t Width;  // 0: the layout has no such field
};

// The tables below fill these members by position, so a change of order here must be made in both
// of them.
struct Layout {
    Field Mcs;
    Field Bandwidth;
    Field ShortGi;
    Field Stbc;
    Field Mode;
    Field NssRead;
    Field NssWrite;
    Field Ldpc;
};

// NssRead overlaps the upper bits of Mcs in this layout: an MCS of 15 reads back as 15 >> 3 = 1.
// NssWrite has width 0 so that writing a stream count cannot damage the MCS.
constexpr Layout kLayout1{{0, 7}, {7, 1}, {8, 1}, {9, 2}, {14, 2}, {3, 4}, {0, 0}, {13, 1}};
constexpr Layout kLayout2{{0, 7}, {7, 3}, {10, 1}, {11, 1}, {14, 3}, {17, 2}, {17, 2}, {19, 1}};

const Layout& LayoutOf(const AdapterContext* adapter) {
    return adapter->ChipInfo.PhyCfgLayout == 2 ? kLayout2 : kLayout1;
}

// A field {7, 3} gives (8 - 1) << 7 = 0x380, and width 0 gives an empty mask. The width must stay
// below 32 for the shift to be defined.
constexpr uint32_t MaskOf(Field field) { return ((1u << field.Width) - 1u) << field.Shift; }

uint32_t ReadField(Field field, const uint32_t* word) {
    if (field.Width == 0) return 0;
    return (*word & MaskOf(field)) >> field.Shift;
}

// Bits of the value beyond the field's width are dropped, so neighbouring fields keep their
// contents.
void WriteField(const char* name, Field field, uint32_t* word, uint32_t value) {
    DBGPRINT(DBG_FUNC, DBG_LVL_VERBOSE, "%s: 0x%08x <- %u", name, *word, value);
    if (field.Width != 0) {
        *word = (*word & ~MaskOf(field)) | ((value << field.Shift) & MaskOf(field));
    }
    DBGPRINT(DBG_FUNC, DBG_LVL_VERBOSE, "%s: 0x%08x", name, *word);
}

// Frequency in MHz of a primary 20 MHz channel; unknown channels fall back
// to 6135 MHz (6 GHz) or 2412 MHz.
uint32_t PrimaryFrequencyMhz(uint8_t p, bool is6Ghz) {
    if (is6Ghz) {
        // Channel 37 is left to the fallback, which equals its own frequency: 5950 + 5 * 37 =
        // 6135.
        if (p >= 1 && p <= 233 && (p - 1) % 4 == 0 && p != 37) return 5950 + 5u * p;
        return 6135;
    }
    // Channel 1 reaches the final fallback, which is its 2412 MHz. Channel 14 lies off the 5 MHz
    // grid and needs its own case.
    if (p >= 2 && p <= 13) return 2407 + 5u * p;
    if (p == 14) return 2484;
    const bool unii1 = p >= 32 && p <= 48 && p % 2 == 0;
    const bool unii2 = (p >= 52 && p <= 68 && p % 4 == 0) || (p >= 96 && p <= 144 && p % 4 == 0);
    const bool unii3 = p >= 149 && p <= 177 && p % 2 == 1;
    if (unii1 || unii2 || unii3) return 5000 + 5u * p;
    return 2412;
}

}  // namespace

uint32_t READ_PHY_CFG_DOUBLE_WORD(AdapterContext*, const uint32_t* word) { return *word; }

void WRITE_PHY_CFG_DOUBLE_WORD(AdapterContext*, uint32_t* word, uint32_t value) {
    DBGPRINT(DBG_FUNC, DBG_LVL_VERBOSE, "WRITE_PHY_CFG_DOUBLE_WORD: 0x%08x <- 0x%08x", *word,
             value);
    *word = value;
}

// The write member is separate because the stream count is read and written through different
// fields.
#define PHY_CFG_ACCESSORS(NAME, member, writeMember)                                     \
    uint32_t READ_PHY_CFG_##NAME(AdapterContext* adapter, const uint32_t* word) {        \
        return ReadField(LayoutOf(adapter).member, word);                                \
    }                                                                                    \
    void WRITE_PHY_CFG_##NAME(AdapterContext* adapter, uint32_t* word, uint32_t value) { \
        WriteField("WRITE_PHY_CFG_" #NAME, LayoutOf(adapter).writeMember, word, value);  \
    }

PHY_CFG_ACCESSORS(MCS, Mcs, Mcs)
PHY_CFG_ACCESSORS(BW, Bandwidth, Bandwidth)
PHY_CFG_ACCESSORS(SHORT_GI, ShortGi, ShortGi)
PHY_CFG_ACCESSORS(STBC, Stbc, Stbc)
PHY_CFG_ACCESSORS(MODE, Mode, Mode)
PHY_CFG_ACCESSORS(NSS, NssRead, NssWrite)
PHY_CFG_ACCESSORS(LDPC, Ldpc, Ldpc)
#undef PHY_CFG_ACCESSORS

void GetCentralChFreqByPrimaryCh(AdapterContext*, uint8_t primaryChannel, uint8_t is6Ghz,
                                 uint8_t centreChannel, uint32_t* frequencyKhz) {
    // Signed, because the centre may lie below the primary: primary 48 with centre 42 gives 5240 -
    // 30 = 5210 MHz, or 5210000 kHz.
    const int32_t primaryMhz = static_cast<int32_t>(PrimaryFrequencyMhz(primaryChannel, is6Ghz != 0));
    // Integer division truncates toward zero, as the offset must.
    const int32_t offsetMhz = (static_cast<int32_t>(centreChannel) - primaryChannel) / 2 * 10;
    *frequencyKhz = static_cast<uint32_t>(primaryMhz + offsetMhz) * 1000u;
}

void GetPrimaryChannelLocation(AdapterContext*, uint8_t primaryChannel, uint8_t bandwidthType,
                               uint8_t centreChannel, uint8_t* location) {
    const auto d = static_cast<int8_t>(static_cast<uint8_t>(centreChannel - primaryChannel));
    // Stays -1 when the offset fits no position. The caller gets no status, so it must preset the
    // location to notice that.
    int32_t position = -1;
    switch (bandwidthType) {
        case CH_BW_TYPE_40:
            // Primary 36 with centre 38 gives 1, and primary 40 gives 3.
            if (d == 2) position = 1;
            if (d == -2) position = 3;
            break;
        case CH_BW_TYPE_80:
            // d = 6, 2, -2, -6 give 2, 3, 4, 5.
            if (d >= -6 && d <= 6 && (d + 6) % 4 == 0) position = 5 - (d + 6) / 4;
            break;
        case CH_BW_TYPE_160:
            // d = 14, 10, ..., -14 give 0 to 7.
            if (d >= -14 && d <= 14 && (d + 14) % 4 == 0) position = 7 - (d + 14) / 4;
            break;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "GetPrimaryChannelLocation: bandwidth type %u",
                     bandwidthType);
            return;
    }
    if (position >= 0) *location = static_cast<uint8_t>(position);
}
