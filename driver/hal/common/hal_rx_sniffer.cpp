/*
 * Turns a packet received in monitor mode into a capture record and an entry in the capture log.
 * The two chip hooks pick a descriptor layout and enter a common routine, which parses the packet,
 * decodes descriptor groups 2, 3 and 5, counts the frame by its 802.11 type, logs it and frees the
 * packet. The parse has to come first, since the decoding relies on the group pointers, header and
 * frame length it leaves in the packet. Two constant tables hold the bit positions that differ
 * between the generations, so one decoder serves both.
 */
#include "driver/hal/common/hal_rx_sniffer.h"

#include <span>

#include "driver/Common/bytes.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"

namespace {

// Receive-vector PHY modes (group 5, word 0, bits 4-7).
constexpr uint8_t kModeVht = 4;
constexpr uint8_t kModeHeSu = 8;
constexpr uint8_t kModeHeMu = 11;
constexpr uint8_t kModeLast3x = 15;
constexpr uint8_t kModeNotHe3x = 12;

constexpr uint8_t kFcTypeMgmt = 0;
constexpr uint8_t kFcTypeCtrl = 1;
constexpr uint8_t kFcTypeData = 2;
// Frame control and the sequence-control field behind the three addresses.
constexpr uint32_t kFrameControlBytes = 2;
constexpr uint32_t kSequenceControlAt = 22;

constexpr uint32_t kGroup5SignalAt = 24;

// Moves the wanted bits down to bit 0 and masks off the rest: Bits(0x50, 4, 4) is 5. The count
// must stay below 32, as the mask comes from a 32-bit shift.
uint32_t Bits(uint32_t word, uint32_t first, uint32_t count) {
    return (word >> first) & ((1u << count) - 1);
}

// Where the generations keep the receive-vector and rate-word fields the
// capture reads: word index and first bit.
struct Place {
    uint8_t word;
    uint8_t bit;
};
struct SnifferLayout {
    uint8_t GiBit;          // word 0, two bits
    uint8_t BandwidthBit;   // word 0, three bits
    // The width of this field pushes the two marks behind it: three bits fill 7 to 9 and leave 10
    // and 11 for them, four bits fill 7 to 10 and leave 11 and 12.
    uint8_t NssBits;        // rate word, from bit 7
    uint8_t BeamformedBit;  // rate word
    uint8_t LdpcBit;        // rate word
    bool HeDcmInRateWord;   // bit 4 of the rate word
    Place VhtTxopPs;
    Place SgiOrPeDisambiguation;  // VHT short-GI symbols, HE PE disambiguity
    Place VhtLdpcExtra;
    Place VhtPartialAid;    // eight bits
    Place HeStbc;           // two bits
    Place HeBssColor;       // six bits
    Place HeBeamChange;
    Place HeUplink;
    Place HeStaId;          // eleven bits
    Place HeDoppler;
    Place HeTxop;           // seven bits
};
// The highest group 5 word named here is 12, so these fields reach up to byte 51. Fields in one
// word must not overlap: in word 12 the colour takes bits 0 to 5, the TXOP 6 to 12, the beam
// change 13 and the Doppler mark 16.
constexpr SnifferLayout kSniffer2x{.GiBit = 13,
                                   .BandwidthBit = 8,
                                   .NssBits = 3,
                                   .BeamformedBit = 10,
                                   .LdpcBit = 11,
                                   .HeDcmInRateWord = true,
                                   .VhtTxopPs = {0, 11},
                                   .SgiOrPeDisambiguation = {0, 23},
                                   .VhtLdpcExtra = {0, 20},
                                   .VhtPartialAid = {5, 20},
                                   .HeStbc = {0, 0},
                                   .HeBssColor = {12, 0},
                                   .HeBeamChange = {12, 13},
                                   .HeUplink = {0, 31},
                                   .HeStaId = {5, 20},
                                   .HeDoppler = {12, 16},
                                   .HeTxop = {12, 6}};
// As in the older table, the VHT partial AID and the HE station ID start at the same bit. That
// works because a frame is decoded as either VHT or HE, never as both.
constexpr SnifferLayout kSniffer3x{.GiBit = 16,
                                   .BandwidthBit = 11,
                                   .NssBits = 4,
                                   .BeamformedBit = 11,
                                   .LdpcBit = 12,
                                   .HeDcmInRateWord = false,
                                   .VhtTxopPs = {0, 14},
                                   .SgiOrPeDisambiguation = {1, 1},
                                   .VhtLdpcExtra = {0, 30},
                                   .VhtPartialAid = {4, 17},
                                   .HeStbc = {0, 9},
                                   .HeBssColor = {5, 10},
                                   .HeBeamChange = {4, 29},
                                   .HeUplink = {1, 2},
                                   .HeStaId = {4, 17},
                                   .HeDoppler = {5, 0},
                                   .HeTxop = {5, 17}};

// Any generation other than 3 gets the older places, so a further generation needs its own case
// here.
const SnifferLayout& SnifferLayoutOf(const RxdLayout& layout) {
    return layout.Generation == 3 ? kSniffer3x : kSniffer2x;
}

// Closes the gap in the mode numbers: 0 to 4 stay as they are, 8 to 11 become 5 to 8. Modes 5 to 7
// and 12 to 15 are reported as CCK, which also decides how the rate is read later.
uint8_t FormatOfMode(uint8_t mode) {
    if (mode <= kModeVht) return mode;
    if (mode >= kModeHeSu && mode <= kModeHeMu) return static_cast<uint8_t>(mode - 3);
    return SNIFFER_FMT_CCK;
}

// Tells which coding the guard-interval field has. Generation 3 takes modes 8 to 15 except 12, a
// wider range than the HE formats of FormatOfMode, so the test goes by mode and not by format.
bool HeGuardInterval(const RxdLayout& layout, uint8_t mode) {
    if (layout.Generation == 3) {
        return mode >= kModeHeSu && mode <= kModeLast3x && mode != kModeNotHe3x;
    }
    return mode >= kModeHeSu && mode <= kModeHeMu;
}

// Rates are in units of 500 kb/s: code 2 gives 11, which is 5.5 Mb/s. Codes other than 1 to 3 fall
// back to 2, the 1 Mb/s rate.
uint8_t CckRate(uint32_t code) {
    switch (code & 0x7) {
        case 1: return 4;
        case 2: return 11;
        case 3: return 22;
        default: return 2;
    }
}

// Same 500 kb/s units as CckRate: code 12 gives 108, which is 54 Mb/s. Codes below 8 fall back to
// 12, the 6 Mb/s rate.
uint8_t OfdmRate(uint32_t code) {
    switch (code & 0xF) {
        case 8: return 96;
        case 9: return 48;
        case 10: return 24;
        case 11: return 12;
        case 12: return 108;
        case 13: return 72;
        case 14: return 36;
        case 15: return 18;
        default: return 12;
    }
}

}  // namespace

bool RxdSnifferFrameInfo(const RxdLayout& layout, const RxDmaqPacket* packet,
                         SnifferFrameInfo* info) {
    const uint8_t* g2 = packet->RxDescriptorGroup[RXD_GROUP_2];
    const uint8_t* g3 = packet->RxDescriptorGroup[RXD_GROUP_3];
    const uint8_t* g5 = packet->RxDescriptorGroup[RXD_GROUP_5];
    // Nothing is read through these pointers before this test. It is also the one way to fail, and
    // the caller's record is written at the very end, so a refused packet leaves it as it was.
    if (packet->Header == nullptr || g2 == nullptr || g3 == nullptr || g5 == nullptr) return false;
    // The parse placed every group inside the bytes received.
    ByteReader time({g2, layout.GroupSize[1]});
    ByteReader rate({g3, layout.Group3Size});
    ByteReader vector({g5, layout.GroupSize[4]});
    const SnifferLayout& s = SnifferLayoutOf(layout);
    // Places count 32-bit words while the reader takes byte offsets: word 12 is read at byte 48.
    const auto word = [&vector](Place p) { return vector.U32(4u * p.word); };
    const auto bit = [&word](Place p) -> uint8_t { return Bits(word(p), p.bit, 1); };
    const RxdFields f = RxdFieldsOf(layout, packet);
    const uint32_t v0 = vector.U32(0);
    const uint32_t rateWord = rate.U32(0);
    const uint8_t mode = static_cast<uint8_t>(Bits(v0, 4, 4));
    const uint32_t gi = Bits(v0, s.GiBit, 2);
    const uint32_t bandwidth = Bits(v0, s.BandwidthBit, 3);
    // The field holds the number of streams less one, so 0 means one stream.
    const uint8_t streams = static_cast<uint8_t>(Bits(rateWord, 7, s.NssBits) + 1);

    SnifferFrameInfo r;
    r.Format = FormatOfMode(mode);
    r.Time = time.U32(0);
    r.Fragment = f.Fragment ? 1 : 0;
    r.BadFcs = f.FcsError ? 1 : 0;
    r.InAmpdu = f.Ampdu ? 1 : 0;
    if (HeGuardInterval(layout, mode)) {
        // The two codings share one output field: a raw 0 gives 1 in both, but a raw 1 gives 2
        // here and 0 in the other branch. Raw values 2 and 3 both end as 3.
        r.GuardInterval = static_cast<uint8_t>(gi == 0 ? 1 : gi == 1 ? 2 : 3);
    } else {
        r.GuardInterval = gi == 0 ? 1 : 0;
    }
    RxdDecodeChannel(f.Channel, &r.Band, &r.Channel);
    r.Signal0 = RxdRcpiToRssi(vector.U8(kGroup5SignalAt));
    r.Signal1 = RxdRcpiToRssi(vector.U8(kGroup5SignalAt + 1));
    // Frames too short for a sequence-control field (control frames among
    // them) have none to give.
    if (packet->FrameLength >= kSequenceControlAt + 2) {
        ByteReader h({packet->Header, packet->FrameLength});
        // The low four bits of sequence control are the fragment number. Shifting them out leaves
        // the 12-bit sequence number, so 0x1234 gives 0x123.
        r.AmpduReference = static_cast<uint16_t>(h.U16(kSequenceControlAt) >> 4);
    }
    // Codes 1 to 3 pass through; 4 to 7, which the three-bit field can also hold, are reported as
    // 0.
    r.Bandwidth = static_cast<uint8_t>(bandwidth >= 1 && bandwidth <= 3 ? bandwidth : 0);
    r.Ldpc = static_cast<uint8_t>(Bits(rateWord, s.LdpcBit, 1));
    // The format decides what the low bits of the rate word mean: a legacy rate code, a seven-bit
    // HT MCS, or a four-bit VHT or HE MCS whose stream count is stored separately below.
    switch (r.Format) {
        case SNIFFER_FMT_CCK: r.RateOrMcs = CckRate(rateWord); break;
        case SNIFFER_FMT_OFDM: r.RateOrMcs = OfdmRate(rateWord); break;
        case SNIFFER_FMT_HT_MIXED:
        case SNIFFER_FMT_HT_GREENFIELD: r.RateOrMcs = static_cast<uint8_t>(Bits(rateWord, 0, 7)); break;
        default: r.RateOrMcs = static_cast<uint8_t>(Bits(rateWord, 0, 4)); break;
    }
    const uint8_t beamformed = static_cast<uint8_t>(Bits(rateWord, s.BeamformedBit, 1));
    if (r.Format == SNIFFER_FMT_VHT) {
        // From here on the record's shared fields change meaning with the format, so a reader must
        // look at Format first. Any nonzero value of the two STBC bits counts as STBC in use.
        r.BssColorOrStbc = Bits(v0, 0, 2) != 0 ? 1 : 0;
        r.BeamChangeOrTxopPs = bit(s.VhtTxopPs);
        r.UplinkOrSgiDisambiguation = bit(s.SgiOrPeDisambiguation);
        r.DcmOrLdpcExtra = bit(s.VhtLdpcExtra);
        r.StbcOrBeamformed = beamformed;
        r.SpatialReuseOrNss = streams;
        // Byte 8 is word 2 of the receive vector; the group ID sits in bits 22 to 27 in both
        // generations.
        r.SpatialReuse2OrGroupId = static_cast<uint8_t>(Bits(vector.U32(8), 22, 6));
        r.SpatialReuse3OrPartialAid =
            static_cast<uint8_t>(Bits(word(s.VhtPartialAid), s.VhtPartialAid.bit, 8));
    } else if (r.Format >= SNIFFER_FMT_HE_SU) {
        // Byte 36 is word 9, with four spatial-reuse values of four bits each from bit 8 up. A
        // word of 0x00432100 gives 1, 2, 3 and 4 in that order.
        const uint32_t sr = vector.U32(36);
        r.BssColorOrStbc = static_cast<uint8_t>(Bits(word(s.HeBssColor), s.HeBssColor.bit, 6));
        r.BeamChangeOrTxopPs = bit(s.HeBeamChange);
        r.UplinkOrSgiDisambiguation = bit(s.HeUplink);
        // The older generation hands on the rate word's bit as it stands.
        r.DcmOrLdpcExtra = s.HeDcmInRateWord ? static_cast<uint8_t>(rateWord & 0x10) : 0;
        r.StbcOrBeamformed = Bits(word(s.HeStbc), s.HeStbc.bit, 2) != 0 ? 1 : 0;
        r.SpatialReuseOrNss = static_cast<uint8_t>(Bits(sr, 8, 4));
        r.SpatialReuse2OrGroupId = static_cast<uint8_t>(Bits(sr, 12, 4));
        r.SpatialReuse3OrPartialAid = static_cast<uint8_t>(Bits(sr, 16, 4));
        r.SpatialReuse4 = static_cast<uint8_t>(Bits(sr, 20, 4));
        r.StaId = static_cast<uint16_t>(Bits(word(s.HeStaId), s.HeStaId.bit, 11));
        r.Beamformed = beamformed;
        // The same bit is the short-GI disambiguation in a VHT frame, which is why the layout
        // holds one place for both.
        r.PeDisambiguity = bit(s.SgiOrPeDisambiguation);
        r.Nsts = streams;
        r.Doppler = bit(s.HeDoppler);
        r.Txop = static_cast<uint8_t>(Bits(word(s.HeTxop), s.HeTxop.bit, 7));
    }
    *info = r;
    return true;
}

void HalPciProcessRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet,
                                  const RxdLayout& layout) {
    AdapterContext* adapter = hif->Adapter;
    SnifferFrameInfo info;
    // The order matters: the parser must accept the packet before the decoder looks at its groups,
    // and the short circuit skips the decoder when it does not.
    if (!RxdMacHdrParser(layout, packet) || !RxdSnifferFrameInfo(layout, packet, &info)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN,
                 "monitor mode: buffer without its frame or descriptor groups dropped");
        RxDmaqFree(adapter, packet);
        return;
    }
    if (packet->FrameLength >= kFrameControlBytes) {
        // The type is in bits 2 and 3 of the first frame-control byte: 0x80, a beacon, gives 0 and
        // 0x88, QoS data, gives 2. A frame of under two bytes is not counted but is still logged.
        switch ((packet->Header[0] >> 2) & 0x3) {
            case kFcTypeData:
                // Relaxed order is enough for these counters, as no other data is published
                // through them.
                adapter->SnifferDataCount.fetch_add(1, std::memory_order_relaxed);
                break;
            case kFcTypeMgmt:
                adapter->SnifferMgmtCount.fetch_add(1, std::memory_order_relaxed);
                break;
            case kFcTypeCtrl:
                adapter->SnifferCtrlCount.fetch_add(1, std::memory_order_relaxed);
                break;
            default:
                DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "monitor mode: frame of type 3");
                break;
        }
    }
    // The log reads the frame through the packet's header pointer, so the packet may be freed only
    // afterwards. Both ways out of this routine free it, and the caller must not touch it again.
    PrintSnifferPcapLog(adapter, &info, packet->FrameLength, packet->Header);
    RxDmaqFree(adapter, packet);
}

void AsicVarna2xPciProcessRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    HalPciProcessRxSnifferPacket(hif, packet, kRxdLayoutVarna2x);
}

void AsicVarna3xPciProcessRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    HalPciProcessRxSnifferPacket(hif, packet, kRxdLayoutVarna3x);
}
