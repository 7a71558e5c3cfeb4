/*
 * Builds a port's own HT and VHT element bodies, maps 5 GHz primary channels to the centres of
 * their wider blocks, and reduces own and peer capabilities to what a link may use. VhtInitCtrl
 * fills the VHT bodies, and MlmeInfoSetHtVht fills the HT bodies, the working word HtPhyInfo, the
 * operating width and centre, and the transmit rate words. At association KVDXCheckHt and
 * KVDXCheckVht read that port state beside the peer's elements and write adapter->TargetBssCaps,
 * which holds one result for the whole adapter. KVDXCheckHt has to run first, because it stores
 * the peer's HT operation that KVDXCheckVht consults for a 160 MHz segment.
 */
#include "driver/Common/he/vht.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/he/cnm.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// 5 GHz channel geometry: {primary, centre, bandwidth code}, every 20 MHz
// channel of each 40, 80 and 160 MHz block.
struct ChannelRow {
    // Bw is 1, 2 or 3 for 40, 80 or 160 MHz. A 20 MHz channel has no row.
    uint8_t Primary, Centre, Bw;
};
// Each list names the lowest 20 MHz channel of a block, so 36 stands for 36 and 40 here and for 36
// to 48 in the 80 MHz list.
constexpr uint8_t k40Blocks[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 140, 149, 157, 165, 173};
constexpr uint8_t k80Blocks[] = {36, 52, 100, 116, 132, 149, 165};
constexpr uint8_t k160Blocks[] = {36, 100, 149};
// 14 x 2 + 7 x 4 + 3 x 8 = 80 rows. This has to match what MakeChannelTable writes: too small
// fails to compile, too large leaves zero rows at the end.
constexpr uint32_t kChannelRows = 2 * std::size(k40Blocks) + 4 * std::size(k80Blocks) +
                                  8 * std::size(k160Blocks);
struct ChannelTable {
    ChannelRow Rows[kChannelRows];
};
// Channel numbers step by 4 per 20 MHz, and the centre lies 2, 6 or 14 above the lowest channel.
// Block 36 therefore gives centres 38, 42 and 50 for the three widths.
constexpr ChannelTable MakeChannelTable() {
    ChannelTable t{};
    uint32_t n = 0;
    for (uint8_t b : k40Blocks)
        for (uint8_t i = 0; i < 2; ++i) t.Rows[n++] = {uint8_t(b + 4 * i), uint8_t(b + 2), 1};
    for (uint8_t b : k80Blocks)
        for (uint8_t i = 0; i < 4; ++i) t.Rows[n++] = {uint8_t(b + 4 * i), uint8_t(b + 6), 2};
    for (uint8_t b : k160Blocks)
        for (uint8_t i = 0; i < 8; ++i) t.Rows[n++] = {uint8_t(b + 4 * i), uint8_t(b + 14), 3};
    return t;
}
constexpr ChannelTable kChannelTable = MakeChannelTable();

// These helpers work byte by byte, low byte first, so they suit odd offsets such as VhtOpBody + 3
// and don't depend on the host's byte order.
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Two bits per stream: 2 means MCS 0-9, 3 means the stream is not supported. 0xFFFA offers two
// streams, 0xFFFE one; a count above two is still announced as two.
uint16_t VhtMcsMap(uint8_t streams) { return streams >= 2 ? 0xFFFA : 0xFFFE; }

// The flag is a bool, so callers may pass a masked word such as own & 0x2000 and any nonzero
// result sets the bit.
void SetBit16(uint16_t& w, uint32_t bit, bool on) {
    w = static_cast<uint16_t>(on ? (w | (1u << bit)) : (w & ~(1u << bit)));
}

}  // namespace

// Outside the VHT modes the element bodies are left as they were; VhtEnable 0 is what makes
// KVDXCheckVht refuse the port.
NTSTATUS VhtInitCtrl(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    if (PhyModeIsVht(port->PhyMode)) {
        port->VhtEnable = 1;
        port->ApVhtEnable = 1;
        VhtInittMimoCtrlField(adapter, port);
        VhtInitCapIE(adapter, port, true);
        VhtInitOpIE(adapter, port, true);
        VhtInitExtBssLoadIE(adapter, port);
    } else {
        port->VhtEnable = 0;
    }
    return STATUS_SUCCESS;
}

void VhtInittMimoCtrlField(AdapterContext*, PortContext*) {}

// Rewrites bits 0 to 29 of the capability word one field at a time. With clear false, only bits 30
// and 31 survive from the earlier word, in both the own and the AP body.
void VhtInitCapIE(AdapterContext* adapter, PortContext* port, bool clear) {
    const uint8_t maxBw = cnmGetBssMaxBw(adapter, port, BAND_5G);
    if (clear) {
        std::memset(port->VhtCapBody, 0, sizeof port->VhtCapBody);
        std::memset(port->ApVhtCapBody, 0, sizeof port->ApVhtCapBody);
    }
    const uint32_t ac = adapter->Registry.Config_11AC;
    uint32_t cap = GetU32(port->VhtCapBody);
    cap = (cap & ~0x3u) | 2;
    // The supported width set has no code for 80 MHz and below (0); 1 adds 160 MHz and 2 adds
    // 80+80 MHz as well.
    cap = (cap & ~0xCu) | ((maxBw == 3 ? 1u : maxBw == 4 ? 2u : 0u) << 2);
    // Receive LDPC is announced by default; the feature switch further down may withdraw it.
    cap |= 1u << 4;
    cap = maxBw >= 2 ? cap | (1u << 5) : cap & ~(1u << 5);
    cap = maxBw >= 3 ? cap | (1u << 6) : cap & ~(1u << 6);
    // Bits 7 to 18, the STBC and single-user beamforming fields, are emptied first so that the
    // Config_11AC bits alone decide them.
    cap &= ~(0x1Fu << 7);
    cap &= ~(0x7Fu << 12);
    // Bit 0 of Config_11AC announces the single-user beamformee role with its stream and sounding
    // counts; bit 1 does the same for the multi-user beamformee, bit 2 for transmit STBC and bit 3
    // for one-stream receive STBC.
    if (ac & 1) cap |= (1u << 12) | (3u << 13) | (1u << 16);
    cap &= ~(1u << 19);
    if (ac & 2) cap |= 1u << 20; else cap &= ~(1u << 20);
    if (ac & 4) cap |= 1u << 7;
    if (ac & 8) cap |= 1u << 8;
    cap &= ~((1u << 21) | (1u << 22) | (1u << 26) | (1u << 27));
    // A-MPDU length exponent 7, the largest: 2^(13 + 7) - 1 = 1048575 octets.
    cap = (cap & ~(7u << 23)) | (7u << 23);
    cap |= (1u << 28) | (1u << 29);
    // LDPC switches from the firmware's report and the feature-disable byte.
    if (adapter->VhtFeatureB == 1 && (ac & 0x20)) {
        const bool on = (port->FeatureDisable & 0x4) == 0;
        // Bit 1 of LdpcWord is read again by KVDXCheckVht, so it has to follow the announced bit 4
        // here.
        port->LdpcWord = static_cast<uint16_t>(on ? port->LdpcWord | 2 : port->LdpcWord & ~2u);
        cap = on ? cap | (1u << 4) : cap & ~(1u << 4);
    }
    if (adapter->VhtFeatureA == 1 && (ac & 0x10)) {
        const bool on = (port->FeatureDisable & 0x8) == 0;
        port->LdpcWord = static_cast<uint16_t>(on ? port->LdpcWord | 1 : port->LdpcWord & ~1u);
    }
    // This comes after the width test, so an override of 0 announces 80 MHz short GI even where
    // maxBw left the bit clear.
    if (adapter->ShortGiOverride == 0) cap |= 1u << 5;
    PutU32(port->VhtCapBody, cap);
    const uint16_t rxMap = VhtMcsMap(ChipRxStreams(adapter));
    const uint16_t txMap = VhtMcsMap(ChipTxStreams(adapter));
    auto maps = [&](uint8_t* body) {
        PutU16(body + 4, rxMap);
        PutU16(body + 6, ChipRxStreams(adapter) >= 2 ? 866 : 390);
        PutU16(body + 8, txMap);
        PutU16(body + 10, ChipTxStreams(adapter) >= 2 ? 866 : 390);
    };
    maps(port->VhtCapBody);
    // The AP body takes a fixed word that ignores the registry: short GI at 80 MHz, one-stream
    // receive STBC, single-user beamformee and A-MPDU exponent 7, but no LDPC (bit 4). Only bits
    // 30 and 31 are kept.
    const uint32_t apCap = (GetU32(port->ApVhtCapBody) & 0xC0000000u) | 0x33801121u;
    PutU32(port->ApVhtCapBody, apCap);
    maps(port->ApVhtCapBody);
}

// Both centre bytes start at 0, meaning not chosen yet. MlmeInfoSetHtVht overwrites the width and
// centres once an 80 or 160 MHz bandwidth is wanted.
void VhtInitOpIE(AdapterContext* adapter, PortContext* port, bool clear) {
    if (clear) {
        std::memset(port->VhtOpBody, 0, sizeof port->VhtOpBody);
        std::memset(port->ApVhtOpBody, 0, sizeof port->ApVhtOpBody);
    }
    const uint16_t map = VhtMcsMap(ChipRxStreams(adapter));
    port->VhtOpBody[0] = adapter->ChipInfo.MaxBandwidth;
    port->VhtOpBody[1] = port->VhtOpBody[2] = 0;
    PutU16(port->VhtOpBody + 3, map);
    port->ApVhtOpBody[0] = 0;
    PutU16(port->ApVhtOpBody + 3, map);
}

void VhtInitExtBssLoadIE(AdapterContext*, PortContext* port) {
    std::memset(port->VhtExtBssLoad, 0, sizeof port->VhtExtBssLoad);
}

// Applies one setup to the port. The HT bodies are rebuilt from zero, while HtPhyInfo and
// PortPhyConfig are edited in place, so bits not named here carry over from earlier calls. A null
// port is ignored.
void MlmeInfoSetHtVht(AdapterContext* adapter, PortContext* port, const HtVhtSetup& setup) {
    if (port == nullptr) return;
    const uint32_t mode = setup.PhyMode;
    const bool vhtMode = PhyModeIsVht(mode);
    const uint32_t htWord = port->Cfg.HtConfigWord;
    uint8_t* cap = port->HtCapBody;
    uint8_t* op = port->HtOpBody;
    std::memset(cap, 0, sizeof port->HtCapBody);
    std::memset(op, 0, sizeof port->HtOpBody);
    // Extended capabilities of the port.
    auto extBit = [port](uint32_t bit, bool on) {
        uint8_t& b = port->ExtCapabilities[bit / 8];
        b = static_cast<uint8_t>(on ? b | (1u << (bit % 8)) : b & ~(1u << (bit % 8)));
    };
    // Extended capability bit 0 is 20/40 coexistence management, bit 62 operating mode
    // notification and bit 2 extended channel switching.
    extBit(0, (htWord >> 27) & 1);
    extBit(62, vhtMode);
    if (port->PortSubState == 0) extBit(2, true);
    uint16_t htExt = 0;
    SetBit16(htExt, 9, true);
    SetBit16(htExt, 10, true);
    PutU16(cap + 19, htExt);
    // A-MPDU parameters and the HT working word.
    port->AmpduParam = static_cast<uint8_t>(3 | (((htWord >> 19) & 7) << 2));
    cap[2] = port->AmpduParam;
    uint16_t capInfo = 0;
    // A reference: each change to phy lands in the port at once, and KVDXCheckHt later reads it as
    // the own side. capInfo is the advertised twin and reaches the element only when the steps
    // below are done.
    uint16_t& phy = port->HtPhyInfo;
    SetBit16(phy, 11, (htWord >> 23) & 1);
    SetBit16(capInfo, 11, (htWord >> 23) & 1);
    phy = static_cast<uint16_t>((phy & ~0xCu) | (((htWord >> 24) & 3) << 2));
    capInfo = static_cast<uint16_t>((capInfo & ~0xCu) | (((htWord >> 24) & 3) << 2));
    port->HtEnable = 1;
    port->VhtEnable = vhtMode ? 1 : 0;
    // Bits 13 and 12 live only in the working word. KVDXCheckHt turns bit 13 into the negotiated
    // LDPC bit.
    if (adapter->VhtFeatureB == 1) SetBit16(phy, 13, (port->FeatureDisable & 1) == 0);
    if (adapter->VhtFeatureA == 1) SetBit16(phy, 12, (port->FeatureDisable & 2) == 0);
    const bool greenfield = setup.ConfiguredMode >= 3;
    SetBit16(phy, 4, greenfield);
    SetBit16(capInfo, 4, greenfield);

    // Own MCS set.
    uint8_t streams = setup.TxStream >= 1 && setup.TxStream <= 3 ? setup.TxStream : ChipTxStreams(adapter);
    uint8_t* mcs = port->HtMcsSet;
    std::memset(mcs, 0, 16);
    mcs[4] = 1;
    const uint32_t m = setup.Mcs;
    const uint32_t singleLimit = streams <= 1 ? 8 : streams == 2 ? 16 : 24;
    // A valid single MCS pins the set to one bit: MCS 12 with two streams sets bit 4 of byte 1.
    // Other values open whole bytes, one per stream, except 32, which leaves only the bit set in
    // byte 4. The limits also keep the shift below 32.
    if (vhtMode ? m <= 9 : m < singleLimit) {
        PutU32(mcs, 1u << m);
    } else {
        const uint32_t bytes = streams <= 1 ? 1 : streams == 2 ? 2 : 3;
        for (uint32_t i = 0; i < bytes; ++i) mcs[i] = m == 32 ? 0 : 0xFF;
    }
    // Advertised receive MCS set.
    const uint8_t rx = ChipRxStreams(adapter);
    cap[3] = 0xFF;
    cap[4] = rx >= 2 ? 0xFF : 0;
    cap[5] = rx >= 3 ? 0xFF : 0;

    // Bandwidth.
    const uint8_t primary = port->Channel;
    // Shared by every width above 20 MHz. In the HT operation byte, bit 2 allows the wider channel
    // and the low two bits place the secondary: 3 below, 1 above. Any ExtChannel other than 3 is
    // taken as above.
    auto wide = [&] {
        op[1] = static_cast<uint8_t>((op[1] & ~0x7u) | 0x4 | (setup.ExtChannel == 3 ? 3 : 1));
        SetBit16(capInfo, 1, true);
        SetBit16(phy, 0, true);
        SetBit16(phy, 1, false);
    };
    switch (setup.BwWanted) {
        case 3:
        case 2: {
            port->OperatingBw = setup.BwWanted;
            wide();
            // Starts at 0 because the lookup leaves its output alone when no row fits; the test
            // for 0 below then keeps the previous centre.
            uint8_t c0 = 0;
            Vht5GCentralChannelDecision(adapter, primary, 2, &c0);
            port->VhtOpBody[1] = c0;
            // Byte 1 keeps the 80 MHz centre and byte 2 gets the 160 MHz one. Primary 36 yields
            // width 2, centres 42 and 50, and the port is tuned to 50.
            if (setup.BwWanted == 3) {
                uint8_t c1 = 0;
                Vht5GCentralChannelDecision(adapter, primary, 3, &c1);
                port->VhtOpBody[0] = 2;
                port->VhtOpBody[2] = c1;
                if (c1 != 0) port->PortCentralChannel = c1;
            } else {
                port->VhtOpBody[0] = 1;
                port->VhtOpBody[2] = 0;
                if (c0 != 0) port->PortCentralChannel = c0;
            }
            break;
        }
        case 1:
            port->OperatingBw = 1;
            wide();
            if (vhtMode) {
                if (primary > 14) {
                    uint8_t c = 0;
                    Vht5GCentralChannelDecision(adapter, primary, 1, &c);
                    port->PortCentralChannel = c;
                } else if (setup.ExtChannel == 3) {
                    // In the 2.4 GHz band the 40 MHz centre is two channels from the primary:
                    // primary 6 gives 4 with the secondary below and 8 with it above.
                    port->PortCentralChannel = primary == 14 ? 13 : static_cast<uint8_t>(primary - 2);
                } else if (setup.ExtChannel == 1) {
                    port->PortCentralChannel = static_cast<uint8_t>(primary + 2);
                }
            }
            break;
        case 0:
            op[1] &= ~0x7u;
            SetBit16(capInfo, 1, false);
            SetBit16(phy, 0, false);
            SetBit16(phy, 1, false);
            if (vhtMode) port->VhtOpBody[0] = 0;
            if (port->PortSubState == 4 || MlmeCntlPortConnected(port)) port->OperatingBw = 0;
            // A connected port keeps its centre here, whatever width is asked for.
            if (!MlmeCntlPortConnected(port)) port->PortCentralChannel = primary;
            break;
        default:
            break;
    }
    // STBC.
    const uint8_t tx = ChipTxStreams(adapter);
    if (setup.Stbc) {
        // Transmit STBC needs two transmit streams. Bits 8 and 9 hold the receive side as a stream
        // count, at most one here.
        SetBit16(phy, 7, tx >= 2);
        SetBit16(capInfo, 7, tx >= 2);
        if (adapter->StbcOverride == 0) {
            const uint16_t v = rx >= 1 ? 1 : 0;
            phy = static_cast<uint16_t>((phy & ~0x300u) | (v << 8));
            capInfo = static_cast<uint16_t>((capInfo & ~0x300u) | (v << 8));
        }
    } else {
        SetBit16(phy, 7, false);
        if (adapter->StbcOverride == 0) phy &= ~0x300u;
    }
    // Has to follow the STBC block, whose receive bits it takes away again.
    if ((adapter->TestModeWord & 0x20) && rx == 1) {
        phy &= ~0x300u;
        capInfo &= ~0x300u;
    }
    // Short GI.
    SetBit16(phy, 5, setup.ShortGi);
    SetBit16(phy, 6, setup.ShortGi);
    // Setting alone is enough because capInfo began at 0; phy outlives the call, so its bits were
    // also written when short GI is off.
    if (setup.ShortGi) capInfo |= 0x60;
    // Stored only now, since the width, STBC and short GI steps above all still changed capInfo.
    PutU16(cap, capInfo);
    op[0] = primary;
    // Write back into the port's configuration word.
    uint32_t& cfg = port->PortPhyConfig;
    // Each value is masked to its field before the shift, so an oversized setting can't spill into
    // the neighbouring fields.
    cfg = (cfg & ~(7u << 11)) | (uint32_t{setup.BwWanted & 7u} << 11);
    cfg = (cfg & ~(7u << 21)) | (uint32_t{setup.ExtChannel & 7u} << 21);
    cfg = (cfg & ~(1u << 14)) | (uint32_t{setup.ShortGi & 1u} << 14);
    cfg = (cfg & ~(1u << 15)) | (uint32_t{setup.Stbc & 1u} << 15);
    cfg = (cfg & ~(7u << 18)) | (uint32_t{setup.ConfiguredMode & 7u} << 18);
    cfg = (cfg & ~(0x7Fu << 4)) | (uint32_t{setup.Mcs & 0x7Fu} << 4);

    MlmeUpdateHtVhtTxRates(adapter, port, 255);
    uint32_t& w = port->TxRateWord;
    WRITE_PHY_CFG_STBC(adapter, &w, setup.Stbc);
    WRITE_PHY_CFG_SHORT_GI(adapter, &w, setup.ShortGi);
    // A VHT setting packs the MCS in the low four bits and streams - 1 above them: 0x19 is MCS 9
    // on two streams. An HT setting goes in whole, and MCS 12 gives 12 / 8 = 1 for the stream
    // field.
    WRITE_PHY_CFG_MCS(adapter, &w, vhtMode ? (setup.Mcs & 0x0F) : setup.Mcs);
    // The stream field holds streams - 1; an HT MCS names it as MCS / 8.
    WRITE_PHY_CFG_NSS(adapter, &w, vhtMode ? (setup.Mcs >> 4) : setup.Mcs / 8);
    static constexpr int kModeOf[5] = {PHY_CFG_MODE_HT_MIX, PHY_CFG_MODE_HT_GF, PHY_CFG_MODE_CCK,
                                       PHY_CFG_MODE_OFDM, PHY_CFG_MODE_VHT};
    // A ConfiguredMode of 5 or more would run past the table, so the mode field then keeps its
    // earlier value.
    if (setup.ConfiguredMode < 5) WRITE_PHY_CFG_MODE(adapter, &w, kModeOf[setup.ConfiguredMode]);
    WRITE_PHY_CFG_BW(adapter, &w, setup.BwWanted);
    // A station's access point sends at the same settings.
    if (port->PortSubState != 0) return;
    MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (ap == nullptr) return;
    uint32_t& apWord = ap->TxRateCurrent;
    // Copied from the finished word rather than from setup, so the access point also gets a mode
    // that was left unchanged above.
    WRITE_PHY_CFG_STBC(adapter, &apWord, READ_PHY_CFG_STBC(adapter, &w));
    WRITE_PHY_CFG_SHORT_GI(adapter, &apWord, READ_PHY_CFG_SHORT_GI(adapter, &w));
    WRITE_PHY_CFG_MCS(adapter, &apWord, READ_PHY_CFG_MCS(adapter, &w));
    WRITE_PHY_CFG_MODE(adapter, &apWord, READ_PHY_CFG_MODE(adapter, &w));
    WRITE_PHY_CFG_BW(adapter, &apWord, READ_PHY_CFG_BW(adapter, &w));
    WRITE_PHY_CFG_NSS(adapter, &apWord, READ_PHY_CFG_NSS(adapter, &w));
}

// The secondary lies two channels beyond the centre, opposite the primary: primary 6 with centre 8
// needs 10, with centre 4 needs 2. The count of two relies on each channel being listed once
// outside the 6 GHz band.
bool ChannelListHasHt40Pair(AdapterContext* adapter, uint8_t centre, uint8_t primary) {
    uint8_t secondary;
    if (centre < primary) {
        secondary = centre < 3 ? 0 : static_cast<uint8_t>(centre - 2);
    } else if (centre > primary) {
        secondary = static_cast<uint8_t>(centre + 2);
    } else {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "40 MHz pair: centre equals primary %u", primary);
        return false;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        // 6 GHz reuses low numbers such as 1 and 5, which would be counted as 2.4 GHz channels.
        if (e.Band == BAND_6G) continue;
        if (e.ChannelNum == primary || e.ChannelNum == secondary) ++count;
    }
    return count == 2;
}

// Looks up the block of width bw that contains primary: channel 44 with bw 2 gives 42. Channels up
// to 14 give 0. When no row fits, which includes bw 0, the output is not written, so callers must
// initialise it.
void Vht5GCentralChannelDecision(AdapterContext*, uint8_t primary, uint8_t bw, uint8_t* centre) {
    if (centre == nullptr) return;
    if (primary <= 14) {
        *centre = 0;
        return;
    }
    for (const ChannelRow& r : kChannelTable.Rows) {
        if (r.Primary == primary && r.Bw == bw) {
            *centre = r.Centre;
            return;
        }
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "no centre for channel %u bandwidth %u", primary, bw);
}

// The reverse lookup: primary 36 with centre 38, 42 or 50 gives 1, 2 or 3. Without a match, or for
// channels up to 14, the output stays as the caller set it.
void Vht5GBwDecisionByChannel(AdapterContext*, uint8_t primary, uint8_t centre, uint8_t* bw) {
    if (bw == nullptr || primary <= 14) return;
    for (const ChannelRow& r : kChannelTable.Rows) {
        if (r.Primary == primary && r.Centre == centre) {
            *bw = r.Bw;
            return;
        }
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "no bandwidth for channel %u centre %u", primary, centre);
}

// Takes the lower MCS level for each of the eight streams: 0xFFF9 with 0xFFF2 gives 0xFFF1.
void VhtMcsMapIntersect(uint16_t* out, uint16_t a, uint16_t b) {
    uint16_t r = 0;
    for (uint32_t s = 0; s < 8; ++s) {
        const uint32_t fa = (a >> (2 * s)) & 3, fb = (b >> (2 * s)) & 3;
        // 3 is the highest number but means no support, so it is tested before the minimum; min(2,
        // 3) would keep a stream that one side lacks.
        const uint32_t f = (fa == 3 || fb == 3) ? 3 : std::min(fa, fb);
        r = static_cast<uint16_t>(r | (f << (2 * s)));
    }
    *out = r;
}

// 20 and 40 MHz share width 0, so the way back through cnmVhtOpWidthToBw also needs the HT
// secondary offset. An unknown code counts as 80 MHz.
uint8_t cnmBwToVhtOpChannelWidth(uint8_t bw) {
    switch (bw) {
        case 0:
        case 1: return 0;
        case 2: return 1;
        case 3: return 2;
        case 4: return 3;
        default: return 1;
    }
}

// Width 0 is 40 MHz only when the secondary offset says above (1) or below (3). An unknown width
// falls back to 20 MHz.
uint8_t cnmVhtOpWidthToBw(uint8_t vhtWidth, uint8_t htSecondaryOffset) {
    switch (vhtWidth) {
        case 0: return (htSecondaryOffset == 1 || htSecondaryOffset == 3) ? 1 : 0;
        case 1: return 2;
        case 2: return 3;
        case 3: return 4;
        default: return 0;
    }
}

// Combines HtPhyInfo with the peer's HT elements into TargetBssCaps and the peer's table entry.
// The refusals come before the first write, so a false return leaves both untouched. peerHtCap
// must hold at least 25 bytes, as a word is read at offset 21; peerVhtCap may be null.
bool KVDXCheckHt(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                 const uint8_t* peerHtCap, const uint8_t* peerHtOp, uint8_t vhtPresent,
                 const uint8_t* peerVhtCap) {
    if (adapter == nullptr || port == nullptr || peerHtCap == nullptr || peerHtOp == nullptr ||
        wlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "KVDXCheckHt: WLAN index %u refused", wlanIndex);
        return false;
    }
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "KVDXCheckHt: no peer at WLAN index %u", wlanIndex);
        return false;
    }
    // The AP's operation as associated: the link's width and protection
    // are built from it and the connected beacons keep it current.
    std::memcpy(adapter->TargetBssCaps.ApHtOperation, peerHtOp,
                sizeof adapter->TargetBssCaps.ApHtOperation);
    const uint16_t own = port->HtPhyInfo;
    const uint16_t peer = GetU16(peerHtCap);
    const uint8_t peerAmpdu = peerHtCap[2];
    const uint16_t peerExt = GetU16(peerHtCap + 19);
    // The peer's flags.
    uint32_t flags = entry->Flags &
                     ~(MAC_FLAG_DELAYED_BA | MAC_FLAG_SGI20 | MAC_FLAG_SGI40 | MAC_FLAG_TX_STBC |
                       MAC_FLAG_RX_STBC | MAC_FLAG_RD_RESPONDER);
    if (own & 0x400) flags |= MAC_FLAG_DELAYED_BA;
    if (peer & 0x20) flags |= MAC_FLAG_SGI20;
    if (peer & 0x40) flags |= MAC_FLAG_SGI40;
    if (peer & 0x80) flags |= MAC_FLAG_TX_STBC;
    if (peer & 0x300) flags |= MAC_FLAG_RX_STBC;
    if (port->RdResponder && (peerExt & 0x800)) flags |= MAC_FLAG_RD_RESPONDER;
    // Flags are gathered in a local and stored once, so the entry never holds the half-cleared
    // set.
    entry->Flags = flags;
    const uint8_t density = (peerAmpdu >> 2) & 7;
    // Raises the spacing to at least code 5, 4 µs: a peer asking for 0 gets 5, one asking for 7
    // keeps 7.
    entry->MinMpduStartSpacing = density >= 5 ? density : 5;
    if ((port->PortSubState == 0 && entry->RoleType == 1) || port->PortSubState == 1) {
        static constexpr uint8_t kAmpduKB[4] = {8, 16, 32, 64};
        // The peer's exponent is turned into KB and capped by the port: exponent 3 is 64, so a
        // port limit of 32 gives 32.
        entry->MaxAmpduKB = std::min(port->AmpduLimitKB, kAmpduKB[peerAmpdu & 3]);
    }

    // Negotiated MCS set.
    TargetBssCaps& caps = adapter->TargetBssCaps;
    const uint8_t rx = ChipRxStreams(adapter);
    caps.HtPresent = 1;
    std::memset(caps.HtMcsSet, 0, sizeof caps.HtMcsSet);
    caps.HtMcsSet[0] = 0xFF;
    // Built from own receive streams and settings. HtRestrict's 0x3F leaves out MCS 14 and 15.
    caps.HtMcsSet[1] = rx <= 1 ? 0 : port->HtRestrict ? 0x3F : 0xFF;
    caps.HtMcsSet[2] = port->ThreeStream == 3 ? 0xFF : 0;
    if (port->HtPortFlags & HT_PORT_FLAG_MCS_OVERRIDE) {
        caps.HtMcsSet[0] = port->McsOverride[0];
        if (rx >= 2) caps.HtMcsSet[1] = port->McsOverride[1];
        if (rx >= 3) caps.HtMcsSet[2] = port->McsOverride[2];
    }

    // Negotiated capability information.
    const uint8_t primary = port->Channel;
    uint16_t neg = 0;
    if (adapter->VhtFeatureB == 1) SetBit16(neg, 0, own & 0x2000);
    // 40 MHz needs the peer's HT operation to allow the wide channel and own bit 0, set by
    // MlmeInfoSetHtVht. The chip can still veto it, separately for 2.4 GHz and for higher
    // channels.
    bool bw40 = (peerHtOp[1] & 0x04) && (own & 0x1);
    if (PhyModeIsHt(port->PhyMode)) {
        const uint8_t offBit = primary <= 14 ? 0x1 : 0x2;
        if (adapter->Chip40MhzOff & offBit) bw40 = false;
    }
    SetBit16(neg, 1, bw40);
    SetBit16(neg, 4, (own & 0x10) && (peer & 0x10));
    // SM power save (bits 2 and 3) and the A-MSDU size bit (11) are taken from the own side alone.
    neg = static_cast<uint16_t>(neg | (own & 0x080C));
    if ((adapter->Registry.SigmaEn & 1) && adapter->Registry.fgCertAX_5731 == 0) {
        neg = static_cast<uint16_t>((neg & ~0xCu) | (1u << 2));
    }
    SetBit16(neg, 5, (own & 0x20) && (peer & 0x20));
    SetBit16(neg, 6, (own & 0x40) && (peer & 0x40) && port->HtRestrict == 0);
    // STBC pairs crosswise: own transmit needs the peer's receive bit, and own receive needs the
    // peer's transmit bit.
    SetBit16(neg, 7, (own & 0x80) && (peer & 0x100));
    if ((own & 0x100) && (peer & 0x80)) neg = static_cast<uint16_t>(neg | 0x100);
    // 40 MHz in the 2.4 GHz band only with both halves in the channel list.
    if ((neg & 0x2) && primary <= 14 &&
        !ChannelListHasHt40Pair(adapter, port->PortCentralChannel, primary)) {
        // Falling back to 20 MHz changes the negotiated bit, the port's working word and the
        // centre together; leaving one out would keep the port tuned between two channels.
        SetBit16(neg, 1, false);
        port->HtPhyInfo &= ~0x3u;
        port->PortCentralChannel = primary;
    }
    caps.HtCapInfo = neg;
    // Depends on the 40 MHz bit, so it must stay behind the fallback above.
    caps.HtFeedback = (port->HtPortFlags & HT_PORT_FLAG_NO_FEEDBACK) || !(neg & 0x2) ? 0 : 1;

    // A-MPDU parameters, extended capabilities, beamforming.
    caps.AmpduParam = port->AmpduParam;
    uint16_t ext = 0;
    SetBit16(ext, 10, peerExt & 0x400);
    entry->ExtCapWord = static_cast<uint16_t>((entry->ExtCapWord & ~0x400u) | (peerExt & 0x400));
    if (port->RdResponder) {
        SetBit16(ext, 11, peerExt & 0x800);
        if (peerExt & 0x800) entry->ExtCapWord |= 0x400;
    }
    caps.HtExtCap = ext;
    caps.HtTxBf = GetU32(port->HtCapBody + 21);
    entry->TxBfWord = GetU32(peerHtCap + 21);
    if (port->VhtEnable && vhtPresent == 1 && peerVhtCap != nullptr) {
        entry->VhtPresent = 1;
        std::memcpy(entry->VhtCapBody, peerVhtCap, sizeof entry->VhtCapBody);
    }
    return true;
}

// Negotiates VHT after KVDXCheckHt. Either peer element may be null; the matching part of
// TargetBssCaps then keeps its earlier content, though the 160 MHz step below may still adjust the
// operation. Returns false when the port has VHT off.
bool KVDXCheckVht(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                  const uint8_t* peerVhtCap, const uint8_t* peerVhtOp) {
    if (adapter == nullptr || port == nullptr || wlanIndex >= MAX_LEN_OF_MAC_TABLE ||
        port->VhtEnable == 0) {
        return false;
    }
    TargetBssCaps& caps = adapter->TargetBssCaps;
    caps.VhtPresent = 1;
    uint8_t* neg = caps.VhtCapBody;
    if (peerVhtCap != nullptr) {
        std::memcpy(neg, port->VhtCapBody, sizeof caps.VhtCapBody);
        // Offsets 4 and 8 are the receive and transmit MCS maps. A stream that either side lacks
        // becomes 3, otherwise own level stays: own 0xFFFA with peer 0xFFFE gives 0xFFFE. Unlike
        // VhtMcsMapIntersect, the peer's lower level is not taken.
        for (const uint32_t at : {4u, 8u}) {
            const uint16_t own = GetU16(port->VhtCapBody + at);
            const uint16_t peer = GetU16(peerVhtCap + at);
            uint16_t out = 0;
            for (uint32_t s = 0; s < 8; ++s) {
                const uint32_t a = (own >> (2 * s)) & 3, b = (peer >> (2 * s)) & 3;
                out = static_cast<uint16_t>(out | ((a == 3 || b == 3 ? 3 : a) << (2 * s)));
            }
            PutU16(neg + at, out);
        }
        const uint32_t ownInfo = GetU32(port->VhtCapBody);
        const uint32_t peerInfo = GetU32(peerVhtCap);
        // Bits 30 and 31, the extended NSS support, come from the peer, the rest from the own
        // word.
        uint32_t info = (ownInfo & 0x3FFFFFFFu) | (peerInfo & 0xC0000000u);
        info &= ~0x700u;
        // After the merge, bit 8 says that own STBC frames may be sent to this peer, not that this
        // side receives them.
        if ((ownInfo & 0x80) && (peerInfo & 0x100)) info |= 0x100;
        const bool ldpc = (port->LdpcWord & 0x2) && (peerInfo & 0x10);
        info = ldpc ? (info | 0x10) : (info & ~0x10u);
        PutU32(neg, info);
        adapter->LdpcInUse = ((ownInfo & 0x10) && (peerInfo & 0x10)) ? 1 : 0;
    }
    uint8_t* op = caps.VhtOpBody;
    if (peerVhtOp != nullptr) {
        std::memcpy(op, peerVhtOp, sizeof caps.VhtOpBody);
        const uint8_t ownWidth = port->VhtOpBody[0];
        // Peer 80+80 MHz against own 160 MHz share only 80 MHz; the minimum of 3 and 2 would
        // wrongly pick 160. In the other cases the narrower width wins.
        if (peerVhtOp[0] == 3 && ownWidth == 2) {
            op[0] = 1;
        } else {
            op[0] = std::min(peerVhtOp[0], ownWidth);
        }
    }
    const bool chip160 = adapter->ChipInfo.MaxBandwidth == CHIP_BW_160;
    if (op[0] == 1 && chip160) {
        const uint32_t ownWidthField = (GetU32(neg) >> 2) & 3;
        const uint32_t peerWidthField = peerVhtCap != nullptr ? (GetU32(peerVhtCap) >> 2) & 3 : 0;
        const bool p2pPort =
            port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT;
        // Both P2P sides support 160 MHz while the operation shows width 1 with the wide centre in
        // byte 2. It is rewritten to the single-centre form: 1, 42, 50 becomes 2, 50, 0.
        if (p2pPort && peerVhtCap != nullptr && ownWidthField == 1 && peerWidthField == 1) {
            op[0] = 2;
            if (op[2] != 0) op[1] = op[2];
            op[2] = 0;
        }
        // A peer announcing 160 MHz through its extended NSS support names the
        // second segment in its HT operation.
        if (peerVhtCap != nullptr && peerWidthField == 0 && peerVhtOp != nullptr &&
            peerVhtOp[2] == 0 && (GetU32(peerVhtCap) & 0xC0000000u) != 0) {
            const uint16_t htInfo = GetU16(caps.ApHtOperation + 2);
            // The second segment's centre sits in bits 5 to 12 of this little-endian word: 0x0640
            // >> 5 = 50. It comes from the copy KVDXCheckHt saved, and 0 means none is announced.
            const uint8_t seg2 = static_cast<uint8_t>((htInfo >> 5) & 0xFF);
            if (seg2 != 0) op[2] = seg2;
        }
    } else if (op[0] != 1) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "KVDXCheckVht: width %u", op[0]);
    }
    return true;
}
