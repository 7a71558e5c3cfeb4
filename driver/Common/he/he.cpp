/*
 * Builds the port's HE capability block from chip and registry settings, turns it into elements
 * for outgoing frames, and reads the HE elements of a peer. HeInitCtrl has to run first, because
 * the builders and ZQCheckHe work from the block it fills. The parsers unpack a peer's elements
 * into flat buffers, which ZQCheckHe combines with the own block into the adapter-wide
 * TargetBssCaps. HeUpdateMacTable then copies that result into a MAC table entry, so it must
 * follow ZQCheckHe for the same peer.
 */
#include "driver/Common/he/he.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/he/cnm.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"

namespace {

// Offsets within the capability block: MAC capabilities, then PHY capabilities, then the receive
// and transmit MCS maps.
constexpr uint32_t kMac = 0;
constexpr uint32_t kPhy = HE_MAC_CAP_LEN;
constexpr uint32_t kMaps = HE_MAC_CAP_LEN + HE_PHY_CAP_LEN;

void SetBits(uint8_t& b, uint8_t mask, bool on) {
    b = static_cast<uint8_t>(on ? (b | mask) : (b & ~mask));
}
// Element fields are little-endian and may sit at odd offsets, such as the maps at 17, so they are
// moved byte by byte.
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Chips on which HeInitCtrl turns HE on. He6gAllowed keeps a narrower list, without FINCH and the
// two KESTREL ids.
bool FamilyChip(uint16_t id) {
    switch (id) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
        case PCI_DEVICE_ID_WREN:
        case PCI_DEVICE_ID_FINCH:
        case PCI_DEVICE_ID_KESTREL:
        case PCI_DEVICE_ID_KESTREL_B:
            return true;
        default:
            return false;
    }
}

// PPE thresholds by the widest bandwidth: two streams, PPET16 0 and PPET8 7
// for each RU size.
uint32_t HePpeSetBits(uint8_t maxBw, uint8_t* out) {
    static constexpr uint8_t kFirst[4] = {0x09, 0x19, 0x39, 0x79};
    if (maxBw > 4) {
        out[0] = 0x01;
        return 1;
    }
    const uint8_t first = kFirst[std::min<uint8_t>(maxBw, 3)];
    const uint32_t ruCount = std::min<uint32_t>(maxBw, 3) + 1;
    // Seven bytes are the most this can fill: for maxBw 3, two streams, four RU sizes and 6 bits
    // each, starting at bit 7, end at bit 55. For maxBw 0 the end is bit 19, which makes 3 bytes.
    std::memset(out, 0, 7);
    out[0] = first;
    uint32_t bit = 7;
    auto put3 = [&](uint32_t v) {
        for (uint32_t i = 0; i < 3; ++i, ++bit)
            if (v & (1u << i)) out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (1u << (bit % 8)));
    };
    for (uint32_t nss = 0; nss < 2; ++nss)
        for (uint32_t ru = 0; ru < ruCount; ++ru) {
            // Writing 0 sets no bits but still moves the position on by three, which keeps each
            // following 7 in its place.
            put3(0);
            put3(7);
        }
    return (bit + 7) / 8;
}

}  // namespace

bool He6gAllowed(AdapterContext* adapter) {
    switch (adapter->PciDeviceId) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
        case PCI_DEVICE_ID_WREN:
            break;
        default:
            return false;
    }
    // 0x60056 is NDIS 6.86, with the major version in the high word. On an older NDIS, 6 GHz also
    // needs Win10dis6G to be 0.
    return adapter->Fw6gOff == 0 && (adapter->Registry.Config_6G & 1) && adapter->FwCap6Ghz != 0 &&
           (AdapterNdisVersion(adapter) >= 0x60056 || adapter->Registry.Win10dis6G == 0);
}

NTSTATUS HeInitCtrl(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    if (FamilyChip(adapter->PciDeviceId) && port->PhyMode == PHY_11HE) {
        // HeEnable must be set before the block is filled, because HeInitCapIE tests it before it
        // writes the 6 GHz band capabilities.
        port->HeEnable = 1;
        HeInitCapIE(adapter, port, true);
    } else {
        port->HeEnable = 0;
    }
    return STATUS_SUCCESS;
}

// Two bits per spatial stream: 2 stands for MCS 0-11 and 3 for not supported. Two receive streams
// give 0xFFFA.
uint16_t HeFillMcsMap(AdapterContext* adapter) {
    const uint8_t rx = ChipRxStreams(adapter);
    uint16_t map = 0;
    for (uint32_t s = 0; s < 8; ++s) map = static_cast<uint16_t>(map | ((s < rx ? 2u : 3u) << (2 * s)));
    return map;
}

// The MAC and PHY parts and the maps are rebuilt on each call; clear additionally wipes the stored
// HE operation and the 6 GHz capabilities. Bits that HeBuildCapIE added to the MAC and PHY parts
// are lost here.
void HeInitCapIE(AdapterContext* adapter, PortContext* port, bool clear) {
    uint8_t* blk = port->HeCapBlock;
    if (clear) {
        std::memset(port->HeOperation, 0, sizeof port->HeOperation);
        std::memset(blk, 0, HE_CAP_BLOCK_LEN);
        port->He6gBandCap = 0;
    }
    const uint32_t ax = adapter->Registry.Config_11AX;
    const bool sigma = adapter->Registry.SigmaEn & 1;
    uint8_t* mac = blk + kMac;
    uint8_t* phy = blk + kPhy;
    std::memset(mac, 0, HE_MAC_CAP_LEN);
    mac[0] |= 0x03;
    // Bits 2 and 3 form one field, the trigger frame padding time; setting the upper and clearing
    // the lower gives 2, which is 16 us.
    SetBits(mac[1], 0x08, true);
    SetBits(mac[1], 0x04, false);
    mac[3] |= 0x02;
    mac[4] |= 0x40;
    // Extended capability 77 (TWT requester) is byte 9, bit 5. It belongs with the TWT requester
    // bit set in mac[0] above.
    port->ExtCapabilities[77 / 8] = static_cast<uint8_t>(port->ExtCapabilities[77 / 8] | (1u << (77 % 8)));
    if (sigma) {
        mac[5] |= 0x30;
        mac[3] |= 0x80;
    }
    std::memset(phy, 0, HE_PHY_CAP_LEN);
    phy[1] = 0x10;
    phy[2] = 0xC0;
    // Announces that PPE thresholds follow the maps. HeBuildCapIE tests this same bit before it
    // appends them.
    phy[6] = 0x80;
    const uint8_t bw24 = cnmGetBssMaxBw(adapter, port, BAND_24G);
    const uint8_t bw5 = cnmGetBssMaxBw(adapter, port, BAND_5G);
    // The width bits follow the bandwidth codes: 40 MHz at 2.4 GHz, 40 and 80 MHz, 160 MHz, then
    // 80+80 MHz. With codes 1 and 3 for 2.4 and 5 GHz, phy[0] becomes 0x0E.
    SetBits(phy[0], 0x02, bw24 >= 1);
    SetBits(phy[0], 0x04, bw5 >= 1);
    SetBits(phy[0], 0x08, bw5 >= 3);
    SetBits(phy[0], 0x10, bw5 >= 4);
    // LDPC needs both bit 7 and bit 8 of the setting, while STBC transmit and receive have a bit
    // each.
    if ((ax & 0x180) == 0x180) phy[1] |= 0x20;
    if (ax & 0x20) phy[2] |= 0x04;
    if (ax & 0x40) phy[2] |= 0x08;
    if (ax & 0x10) {
        phy[2] |= 0x02;
        phy[6] |= 0x1F;
        phy[4] = static_cast<uint8_t>((phy[4] | 0x0D) & ~0x10);
        // The field holds the number of columns less one: two streams give 1, so phy[7] becomes
        // 0x0C.
        const uint8_t nc = static_cast<uint8_t>(((adapter->StreamConfig & 0x7) - 1) & 7);
        phy[7] = static_cast<uint8_t>((phy[7] & ~0x38) | (nc << 3) | 0x04);
    }
    if (sigma) {
        phy[3] |= 0x80;
        phy[4] |= 0x02;
        phy[1] |= 0x0F;
    }
    const uint16_t map = HeFillMcsMap(adapter);
    PutU16(blk + kMaps, map);
    PutU16(blk + kMaps + 2, map);
    port->HeFeature[0] = static_cast<uint8_t>((ax >> 9) & 1);
    port->HeFeature[1] = static_cast<uint8_t>((ax >> 10) & 1);
    port->HeBaSize[0] = static_cast<uint16_t>(adapter->Registry.BaSize_11AX & 0xFFFF);
    port->HeBaSize[1] = static_cast<uint16_t>(adapter->Registry.BaSize_11AX >> 16);
    if (port->HeEnable && He6gAllowed(adapter)) {
        // Bit 6 is cleared first because an OR alone could not bring the two-bit maximum MPDU
        // length (bits 6-7) to 2 if it already held 1 or 3.
        uint16_t v = static_cast<uint16_t>((port->He6gBandCap & ~0x40u) | 0x30B8);
        // SM power save value 3 (disabled) in the HT capabilities is carried over to bits 9-10
        // here.
        if (((port->HtPhyInfo >> 2) & 3) == 3) v |= 0x600;
        port->He6gBandCap = v;
    }
}

void HeBuildCapIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out,
                  uint32_t* length) {
    if (length != nullptr) *length = 0;
    // Room for the longest element is required up front, whatever the real length, so the appends
    // below need no checks of their own. On failure the length stays 0.
    if (port == nullptr || out.size() < HE_CAP_IE_MAX) return;
    uint8_t* blk = port->HeCapBlock;
    // A port whose band is still 0 is treated as a 6 GHz port.
    uint32_t band = port->Band == 0 ? BAND_6G : port->Band;
    // Maximum A-MPDU length exponent extension, in the block itself.
    blk[kMac + 3] = static_cast<uint8_t>((blk[kMac + 3] & ~0x18) | ((band == BAND_24G ? 3 : 1) << 3));
    uint8_t copy[HE_CAP_BLOCK_LEN];
    auto maxBwOf = [&](uint8_t* stepDown) {
        // At 2.4 GHz the width is fixed by the port type. On the other bands a station in Sigma
        // mode steps from 3 down to 2 when the AP announces 80 MHz but not 160 MHz, so
        // TargetBssCaps should describe the target AP before this is called.
        uint8_t m = band == BAND_24G ? (port->PortType == PORT_TYPE_P2P_GO ? 0 : 1)
                                     : cnmGetBssMaxBw(adapter, port, band);
        const uint8_t apPhy0 = adapter->TargetBssCaps.HePhyCap[0];
        if ((adapter->Registry.SigmaEn & 1) && band != BAND_24G && port->PortType == PORT_TYPE_STATION &&
            m == 3 && (apPhy0 & 0x04) && !(apPhy0 & 0x08)) {
            m = 2;
            if (stepDown) *stepDown = 1;
        }
        return m;
    };
    uint8_t stepDown = 0;
    const uint8_t maxBw = maxBwOf(&stepDown);
    // STBC above 80 MHz, and below it the beamformee stream count above 80 MHz, go into the port's
    // block and therefore remain for later calls until HeInitCapIE rebuilds it.
    if (!stepDown && maxBw >= 3) blk[kPhy + 7] |= 0xC0;
    if ((adapter->Registry.Config_11AX & 0x10) && maxBw >= 3)
        blk[kPhy + 4] = static_cast<uint8_t>((blk[kPhy + 4] & ~0xE0) | (3 << 5));
    // The copy is taken after the lasting changes and before the per-frame ones: the width bits
    // removed from here on are missing in this element only, not in the port's block.
    std::memcpy(copy, blk, HE_CAP_BLOCK_LEN);
    uint8_t& phy0 = copy[kPhy];
    if (stepDown) phy0 &= ~0x08;
    const TargetBssCaps& ap = adapter->TargetBssCaps;
    // An AP that is capable of 160 MHz but whose VHT operation shows width 1 with only the first
    // centre set is running at plain 80 MHz, so 160 MHz is not announced to it.
    if ((ap.HePhyCap[0] & 0x08) && ap.VhtOpBody[0] == 1 && ap.VhtOpBody[1] != 0 && ap.VhtOpBody[2] == 0)
        phy0 &= ~0x08;
    const auto& reg = adapter->Registry;
    if (band == BAND_24G && reg.BWSelection24G) phy0 &= ~0x02;
    if ((band == BAND_5G && reg.BWSelection5G) || (band == BAND_6G && reg.BWSelection6G)) phy0 &= ~0x0C;

    uint32_t n = 0;
    out[n++] = ELEM_EXTENSION;
    out[n++] = 0;  // length below
    out[n++] = EXT_HE_CAPABILITIES;
    std::memcpy(&out[n], copy, HE_CAP_BLOCK_LEN);
    n += HE_CAP_BLOCK_LEN;
    // Map pairs follow the widths the element announces, so that a reader
    // finds exactly the pairs it expects.
    const uint16_t map = HeFillMcsMap(adapter);
    if (phy0 & 0x08) {
        PutU16(&out[n], map);
        PutU16(&out[n + 2], map);
        n += 4;
    }
    if (phy0 & 0x10) {
        PutU16(&out[n], map);
        PutU16(&out[n + 2], map);
        n += 4;
    }
    if (copy[kPhy + 6] & 0x80) n += HePpeSetBits(maxBw, &out[n]);
    // The length leaves out the id and length bytes. A 21-byte block without extra map pairs and
    // with thresholds for maxBw 2 (6 bytes) gives n = 3 + 21 + 6 = 30 and a length of 28.
    out[1] = static_cast<uint8_t>(n - 2);
    if (length != nullptr) *length = n;
}

void HeBuildOperationIE(std::span<uint8_t> out, uint32_t* length) {
    // The second byte is the element's length and must stay equal to the number of bytes after it,
    // 7 here.
    static constexpr uint8_t kOp[9] = {255, 7, 36, 0xF0, 0x3F, 0x01, 0x80, 0xF0, 0xFF};
    if (length != nullptr) *length = 0;
    if (out.size() < sizeof kOp) return;
    std::memcpy(out.data(), kOp, sizeof kOp);
    if (length != nullptr) *length = sizeof kOp;
}

void HeBuild6gBandCapIE(AdapterContext*, PortContext* port, std::span<uint8_t> out, uint32_t* length) {
    if (length != nullptr) *length = 0;
    if (port == nullptr || out.size() < 5) return;
    out[0] = ELEM_EXTENSION;
    out[1] = 3;
    out[2] = EXT_HE_6G_BAND_CAP;
    // The value is sent as HeInitCapIE left it, which is 0 if 6 GHz was not allowed when the block
    // was cleared and filled.
    PutU16(&out[3], port->He6gBandCap);
    if (length != nullptr) *length = 5;
}

// peerCap must hold 29 bytes: MAC and PHY capabilities, then three receive/transmit map pairs at
// the fixed offsets 17, 21 and 25. ZQCheckHe reads six maps from there, so an absent pair is
// stored as 0xFFFF, no stream supported.
bool HeParsePeerCapIE(AdapterContext* adapter, PortContext* port, uint8_t* peerCap,
                      std::span<const uint8_t> element) {
    if (peerCap == nullptr || element.size() < 2) return false;
    const uint32_t len = element[1];
    if (len + 2 > element.size() || len < 1 + HE_CAP_BLOCK_LEN) return false;
    const uint8_t* body = element.data() + 3;  // after the extension id
    const uint32_t bodyLen = len - 1;
    std::memcpy(peerCap, body, HE_MAC_CAP_LEN + HE_PHY_CAP_LEN);
    // Without the beamforming setting the peer's SU and MU beamformer bits are dropped, so later
    // steps do not see them.
    if (!(adapter->Registry.Config_11AX & 0x10)) {
        peerCap[kPhy + 3] &= ~0x80;
        peerCap[kPhy + 4] &= ~0x02;
    }
    // Streams 3 to 8 are forced to not supported in the receive map: 0xFFAA becomes 0xFFFA. The
    // transmit map is kept as received.
    PutU16(peerCap + 17, static_cast<uint16_t>(GetU16(body + 17) | 0xFFF0));
    PutU16(peerCap + 19, GetU16(body + 19));
    const uint8_t phy0 = body[kPhy];
    const uint8_t own5 = cnmGetBssMaxBw(adapter, port, BAND_5G);
    uint32_t off = HE_CAP_BLOCK_LEN;
    // Pairs are packed in the element, so the offset moves on only for an announced pair; the
    // 80+80 MHz pair starts right after the block when there is no 160 MHz pair. An announced pair
    // that is cut off reads as not supported, as does the receive map when the own 5 GHz width is
    // below need.
    auto pair = [&](bool present, uint8_t need, uint32_t at) {
        uint16_t rx = 0xFFFF, tx = 0xFFFF;
        if (present && off + 4 <= bodyLen) {
            rx = own5 < need ? 0xFFFF : static_cast<uint16_t>(GetU16(body + off) | 0xFFF0);
            tx = GetU16(body + off + 2);
        }
        if (present) off += 4;
        PutU16(peerCap + at, rx);
        PutU16(peerCap + at + 2, tx);
    };
    pair(phy0 & 0x08, 3, 21);
    pair(phy0 & 0x10, 4, 25);
    return true;
}

bool HeParseOperationIE(AdapterContext*, uint8_t* heOperation, uint8_t* he6gOperation,
                        std::span<const uint8_t> element) {
    if (heOperation == nullptr || element.size() < 2) return false;
    const uint32_t len = element[1];
    // The minimum of 7 is the extension id plus the 6 fixed bytes copied below.
    if (len + 2 > element.size() || len < 7) return false;
    const uint8_t* body = element.data() + 3;
    std::memcpy(heOperation, body, 6);
    const bool vhtInfo = body[1] & 0x40;
    const bool coHosted = body[1] & 0x80;
    const bool sixG = body[2] & 0x02;
    if (he6gOperation != nullptr && sixG && !vhtInfo) {
        // The 6 GHz information only when the element holds all of it.
        const uint32_t at = 6 + (coHosted ? 1 : 0);
        if (len - 1 >= at + 5) std::memcpy(he6gOperation, body + at, 5);
    }
    return true;
}

// Returns true only when a stored value changed; a malformed element and one that repeats the
// known values both give false.
bool HeParseSrParamSet(PortContext* port, std::span<const uint8_t> element) {
    if (port == nullptr || element.size() < 4) return false;
    const uint32_t len = element[1];
    if (len + 2 > element.size() || len < 2) return false;
    const uint8_t* body = element.data() + 3;
    const uint32_t bodyLen = len - 1;
    const uint8_t ctrl = body[0];
    const bool nonSrg = ctrl & 0x04, srg = ctrl & 0x08;
    // The control byte, one byte for the non-SRG offset, and 18 for the SRG part: two offsets and
    // two 8-byte bitmaps. With both present 20 bytes are needed.
    const uint32_t need = 1 + (nonSrg ? 1 : 0) + (srg ? 18 : 0);
    if (bodyLen < need) return false;
    bool changed = false;
    auto set8 = [&](uint8_t& f, uint8_t v) {
        // The OR keeps an earlier difference, so a later equal field cannot reset the result.
        changed |= f != v;
        f = v;
    };
    auto set64 = [&](uint64_t& f, uint64_t v) {
        changed |= f != v;
        f = v;
    };
    set8(port->SrControl, ctrl);
    uint32_t off = 1;
    set8(port->NonSrgObssPdMaxOffset, nonSrg ? body[off++] : 0);
    if (srg) {
        set8(port->SrgObssPdMinOffset, body[off]);
        set8(port->SrgObssPdMaxOffset, body[off + 1]);
        uint64_t colour = 0, partial = 0;
        // The bitmaps are little-endian, so the loop goes from the last byte to the first; bytes
        // 01 00 00 00 00 00 00 00 give 1.
        for (int i = 7; i >= 0; --i) {
            colour = (colour << 8) | body[off + 2 + i];
            partial = (partial << 8) | body[off + 10 + i];
        }
        set64(port->SrgBssColorBitmap, colour);
        set64(port->SrgPartialBssidBitmap, partial);
    } else {
        // Fields the element no longer carries go back to 0, so values from an earlier element do
        // not linger.
        set8(port->SrgObssPdMinOffset, 0);
        set8(port->SrgObssPdMaxOffset, 0);
        set64(port->SrgBssColorBitmap, 0);
        set64(port->SrgPartialBssidBitmap, 0);
    }
    return changed;
}

// The length 14 covers the extension id, the QoS info byte and four 3-byte records. A malformed
// element also compares as not equal, which is why HeParseMuEdcaParamSet checks the layout itself
// first.
bool HeMuEdcaParamSetEqual(std::span<const uint8_t> element, const PortContext* port) {
    if (port == nullptr || element.size() < 16 || element[1] != 14) return false;
    const uint8_t* body = element.data() + 3;
    if ((body[0] & 0x0F) != port->MuEdcaQosInfo) return false;
    for (uint32_t ac = 0; ac < 4; ++ac) {
        const uint8_t* r = body + 1 + 3 * ac;
        const auto& m = port->MuEdca[ac];
        // The second byte of a record holds both window exponents: 0xA4 means minimum 4 and
        // maximum 10. Records are matched by position; the access category index inside them is
        // not read.
        if (m.Aifsn != (r[0] & 0x0F) || m.Acm != ((r[0] >> 4) & 1) || m.Cwmin != (r[1] & 0x0F) ||
            m.Cwmax != (r[1] >> 4) || m.Timer != r[2])
            return false;
    }
    return true;
}

bool HeParseMuEdcaParamSet(PortContext* port, std::span<const uint8_t> element, bool force) {
    if (port == nullptr || element.size() < 16 || element[1] != 14) return false;
    // Unless forced, an element that matches the stored set returns false, so true tells the
    // caller that values were written.
    if (!force && HeMuEdcaParamSetEqual(element, port)) return false;
    const uint8_t* body = element.data() + 3;
    port->MuEdcaQosInfo = body[0] & 0x0F;
    for (uint32_t ac = 0; ac < 4; ++ac) {
        const uint8_t* r = body + 1 + 3 * ac;
        auto& m = port->MuEdca[ac];
        m.Aifsn = r[0] & 0x0F;
        m.Acm = (r[0] >> 4) & 1;
        m.Cwmin = r[1] & 0x0F;
        m.Cwmax = r[1] >> 4;
        m.Timer = r[2];
    }
    return true;
}

void He160CenterFromSegments(uint8_t* width, uint8_t* segment0, uint8_t* segment1) {
    const uint8_t s0 = *segment0, s1 = *segment1;
    if (s0 == 0 || s1 == 0) return;
    const int d = s0 > s1 ? s0 - s1 : s1 - s0;
    if (d != 8) return;
    // Centres 8 channel numbers apart describe one 160 MHz block, whose own centre lies on 15, 47,
    // 79 and so on up to 207. With 7 and 15 the second becomes segment 0; with 15 and 7 the first
    // stays. 239 fits the pattern too but is excluded.
    if (!((s0 - 15) % 32 == 0 && s0 >= 15 && s0 != 239)) *segment0 = s1;
    *segment1 = 0;
    *width = 2;
}

// The width uses the VHT operation coding: 0 for 20 or 40 MHz, 1 for 80, 2 for 160, 3 for 80+80.
// The secondary offset is 1 for above and 3 for below; it is left untouched for 20 MHz and for
// 80+80 MHz, so the caller must initialise it.
void HeBwSecondaryChDecision(uint8_t primary, uint8_t control, uint8_t maxBw, uint8_t* width,
                             uint8_t* segment0, uint8_t* segment1, uint8_t* secondaryOffset) {
    uint8_t w = 0;
    const uint8_t s0 = *segment0, s1 = *segment1;
    const int apart = s0 > s1 ? s0 - s1 : s1 - s0;
    switch (control & 3) {
        case 0:
            w = 0;
            break;
        case 1:
            w = 0;
            *secondaryOffset = (s0 == primary + 2) ? 1 : 3;
            break;
        case 2:
            w = 1;
            break;
        default:
            w = apart == 8 ? 2 : 3;
            break;
    }
    // The AP's width is capped to what this side can use before the segments are interpreted.
    w = std::min(w, cnmBwToVhtOpChannelWidth(maxBw));
    if (w > 1) {
        He160CenterFromSegments(&w, segment0, segment1);
        if (w == 3) {
            *width = w;
            return;
        }
    }
    if (w == 1 || w == 2) {
        const uint8_t c = *segment0;
        const int dist = primary > c ? primary - c : c - primary;
        // The side of the secondary channel alternates with distance from the centre. Around
        // centre 7, primary 5 is 2 away and has its partner below (3), while primary 1 is 6 away,
        // so the start value 3 flips to 1.
        uint8_t off = primary > c ? 1 : 3;
        if (dist >= 2 && ((dist - 2) / 4) % 2 == 1) off = off == 1 ? 3 : 1;
        *secondaryOffset = off;
    }
    *width = w;
}

void He6gCentralChannelDecision(uint8_t primary, uint8_t width, uint8_t defaultCentre, uint8_t* centre) {
    if (centre == nullptr) return;
    *centre = 0;
    if (primary == 0) return;
    // Primaries are counted from channel 1 in blocks of 16 numbers for 80 MHz and 32 for 160 MHz.
    // Primary 37 gives p = 36, hence centre 39 or 47. A primary outside the usable part of a
    // block, or a centre above the limit, leaves 0.
    const uint32_t p = primary - 1u;
    if (width == 1 || width == 3) {
        if (p % 16 <= 12 && p / 16 * 16 + 7 <= 215) *centre = static_cast<uint8_t>(p / 16 * 16 + 7);
    } else if (width == 2) {
        if (p % 32 <= 28 && p / 32 * 32 + 15 <= 207) *centre = static_cast<uint8_t>(p / 32 * 32 + 15);
    } else if (width == 0) {
        *centre = defaultCentre;
    }
}

bool ZQCheckHe(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
               const uint8_t* peerCap, const uint8_t* heOperation, uint8_t copy,
               const uint8_t* he6gInfo, const uint16_t* he6gBandCap) {
    if (adapter == nullptr || port == nullptr || wlanIndex >= MAX_LEN_OF_MAC_TABLE ||
        port->HeEnable == 0) {
        return false;
    }
    TargetBssCaps& caps = adapter->TargetBssCaps;
    caps.HePresent = 1;
    const uint8_t* own = port->HeCapBlock;
    if (peerCap != nullptr) {
        for (uint32_t i = 0; i < 6; ++i) caps.HePeerMaps[i] = GetU16(peerCap + 17 + 2 * i);
    }
    // With copy 1 the peer's capabilities are stored as they are; otherwise they are reduced to
    // what both sides support, and the stored map is the own one.
    if (copy == 1) {
        if (peerCap != nullptr) {
            std::memcpy(caps.HeMacCap, peerCap + kMac, HE_MAC_CAP_LEN);
            std::memcpy(caps.HePhyCap, peerCap + kPhy, HE_PHY_CAP_LEN);
            std::memcpy(caps.HeMcsMap, peerCap + kMaps, 4);
        }
    } else {
        if (peerCap != nullptr) {
            uint8_t* mac = caps.HeMacCap;
            uint8_t* phy = caps.HePhyCap;
            for (uint32_t i = 0; i < HE_MAC_CAP_LEN; ++i) mac[i] = own[kMac + i] & peerCap[kMac + i];
            // Number fields cannot be combined by AND: own 1 and peer 2 would give 0 instead of
            // the smaller value 1. The column count in phy[7] is treated the same way below.
            const uint8_t ampduExt = std::min<uint8_t>((own[kMac + 3] >> 3) & 3, (peerCap[kMac + 3] >> 3) & 3);
            mac[3] = static_cast<uint8_t>((mac[3] & ~0x18u) | (ampduExt << 3));
            // The TWT responder bit comes from the peer alone, because the own block does not set
            // it and the AND would lose it.
            SetBits(mac[0], 0x04, peerCap[kMac] & 0x04);
            for (uint32_t i = 0; i < HE_PHY_CAP_LEN; ++i) phy[i] = own[kPhy + i] & peerCap[kPhy + i];
            const auto& reg = adapter->Registry;
            if (port->Band == BAND_24G && reg.BWSelection24G) phy[0] &= ~0x02;
            if ((port->Band == BAND_5G && reg.BWSelection5G) ||
                (port->Band == BAND_6G && reg.BWSelection6G)) {
                phy[0] &= ~0x0C;
            }
            const uint8_t nc = std::min<uint8_t>((own[kPhy + 7] >> 3) & 7, (peerCap[kPhy + 7] >> 3) & 7);
            phy[7] = static_cast<uint8_t>((phy[7] & ~0x38u) | (nc << 3));
        }
        std::memcpy(caps.HeMcsMap, own + kMaps, 4);
    }
    if (heOperation == nullptr) return true;
    std::memcpy(caps.HeOperation, heOperation, sizeof caps.HeOperation);
    // The 6 GHz part relies on caps.Band having been set before this call.
    if (he6gInfo == nullptr || !He6gAllowed(adapter) || caps.Band != BAND_6G) return true;
    if (heOperation[1] & 0x40) return true;  // VHT information: no 6 GHz operation
    caps.HeCoHosted = (heOperation[1] & 0x80) ? 1 : 0;
    if (!(heOperation[2] & 0x02)) {
        caps.He6gOpPresent = 0;
        return true;
    }
    caps.He6gOpPresent = 1;
    const uint8_t primary = he6gInfo[0];
    caps.He6gPrimary = primary;
    port->Channel = primary;
    uint8_t seg0 = he6gInfo[2], seg1 = he6gInfo[3];
    // The control byte carries the width in bits 0-1 and the regulatory info in bits 3-5: 0x0B
    // means width 3 and info 1.
    caps.He6gControl = he6gInfo[1] & 3;
    port->RegulatoryInfo = (he6gInfo[1] >> 3) & 7;
    uint8_t width = 0, offset = 0;
    HeBwSecondaryChDecision(primary, caps.He6gControl, cnmGetBssMaxBw(adapter, port, BAND_6G),
                            &width, &seg0, &seg1, &offset);
    caps.He6gSecondaryOffset = offset;
    // A 20 MHz restriction overrides the AP's width, and segment 0 becomes the primary so that the
    // centre chosen below is the primary channel itself.
    if (adapter->Registry.BWSelection6G) {
        width = 0;
        seg0 = primary;
    }
    caps.He6gOpWidth = width;
    caps.He6gSegment0 = seg0;
    caps.He6gSegment1 = seg1;
    He6gCentralChannelDecision(primary, width, seg0, &port->PortCentralChannel);
    if (copy == 0 && he6gBandCap != nullptr) {
        const uint16_t mine = port->He6gBandCap, peer = *he6gBandCap;
        // The start spacing takes the larger value and at least 5 (4 us), the two lengths the
        // smaller. Own 0x30B8 and a peer low byte of 0x58 give spacing 5, A-MPDU 3 and MPDU 1, so
        // 0x305D.
        const uint16_t spacing = std::max<uint16_t>(peer & 7, 5);
        const uint16_t ampdu = std::min<uint16_t>((mine >> 3) & 7, (peer >> 3) & 7);
        const uint16_t mpdu = std::min<uint16_t>((mine >> 6) & 3, (peer >> 6) & 3);
        caps.He6gBandCap = static_cast<uint16_t>((mine & ~0xFFu) | spacing | (ampdu << 3) | (mpdu << 6));
    }
    return true;
}

void HeUpdateMacTable(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    const TargetBssCaps& caps = adapter->TargetBssCaps;
    entry->Flags |= MAC_FLAG_HE;
    std::memcpy(entry->HeOperation, caps.HeOperation, sizeof entry->HeOperation);
    std::memcpy(entry->HeCaps + kMac, caps.HeMacCap, HE_MAC_CAP_LEN);
    std::memcpy(entry->HeCaps + kPhy, caps.HePhyCap, HE_PHY_CAP_LEN);
    std::memcpy(entry->HeCaps + kMaps, caps.HeMcsMap, 4);
    std::copy(std::begin(caps.HePeerMaps), std::end(caps.HePeerMaps), entry->HePeerMaps);
    if (port->HeEnable != 0 && He6gAllowed(adapter) && caps.He6gOpPresent != 0) {
        entry->He6gSecondaryOffset = static_cast<uint8_t>(caps.He6gSecondaryOffset);
        entry->He6gPresent = 1;
        entry->He6gBandCap = caps.He6gBandCap;
        entry->He6gOpWidth = caps.He6gOpWidth;
        entry->He6gSegment0 = caps.He6gSegment0;
        entry->He6gSegment1 = caps.He6gSegment1;
    } else {
        // Only the flag is cleared; the other 6 GHz fields keep their old contents, so readers
        // must test He6gPresent first.
        entry->He6gPresent = 0;
    }
}

NTSTATUS HeSetSrEnableToFw(PortContext* port, uint8_t enable) {
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // The payload starts zeroed, so the bytes other than 0 and 8 go out as 0.
    uint8_t payload[HE_SR_ENABLE_CMD_LEN] = {};
    payload[0] = 1;
    payload[8] = enable;
    return ZqCmdSendSetQueryRequest(port, 0xED, FW_CMD_CLASS_NORMAL, 0xA8, FW_CMD_SET,
                                    FW_CMD_OPTION_NO_WAIT, payload, sizeof payload, nullptr,
                                    nullptr, 0);
}
