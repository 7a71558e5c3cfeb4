/*
 * Turns one received frame and its descriptor facts into the byte pieces of a pcap stream and
 * hands each piece to the trace. PrintSnifferPcapLog drives it: record header, radiotap header,
 * frame, in that order, because a reader of the stream finds each piece only by its position after
 * the one before. Every radiotap header comes from the Build template, which picks the field
 * writers by the members a layout has, while the caller supplies the present word that describes
 * the same fields. SnifferRadiotapLength has to agree with Build, since the record header states
 * the total before the radiotap header exists. Record times rest on two base values in the adapter
 * that SnifferCaptureStart stores, so it has to run before the first record.
 */
#include "driver/platform/ndiscommon/ndiscommon_sniffer.h"

#include <algorithm>
#include <type_traits>
#include <array>

#include "driver/Common/bytes.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/clock.h"
#include "os/kernel/trace.h"

namespace {

// Readers take the byte order from this number, and also that the fraction in each record header
// counts microseconds; the nanosecond variant of pcap has another magic.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kLinkTypeRadiotap = 127;

// Seconds from 1 January 1601 to 1 January 1970.
constexpr uint64_t kEpochDifferenceSeconds = 11'644'473'600ULL;
constexpr uint64_t kUsPerSecond = 1'000'000;

// First present word per layout; the two after it are the same for all.
constexpr uint32_t kPresentLegacy = 0xA000002F;
// Bits 0, 1, 3 and 5 announce TSFT, flags, channel and signal; bit 29 restarts the radiotap
// namespace and bit 31 says another word follows. The layouts differ in bit 2 (rate, legacy only),
// 19 (MCS), 20 (A-MPDU), 21 (VHT) and 23 (HE). A reader walks the fields in bit order, so a
// changed bit needs the matching change in the layout structure, or every later field is misread.
constexpr uint32_t kPresentHt = 0xA008002B;
constexpr uint32_t kPresentHtAmpdu = 0xA018002B;
constexpr uint32_t kPresentVht = 0xA020002B;
constexpr uint32_t kPresentVhtAmpdu = 0xA030002B;
constexpr uint32_t kPresentHe = 0xA080002B;
constexpr uint32_t kPresentHeAmpdu = 0xA090002B;
constexpr uint32_t kPresentChain0 = 0xA0000820;  // signal, antenna, next word
// Bit 31 is clear here, which ends the chain of present words; the TSFT field starts right after
// this word.
constexpr uint32_t kPresentChain1 = 0x00000820;  // signal, antenna

constexpr uint8_t kFlagFragment = 0x08;
constexpr uint8_t kFlagBadFcs = 0x40;
constexpr uint8_t kFlagShortGi = 0x80;

// Bits of the radiotap channel flags; the band and the modulation each contribute one. There is
// none here for 6 GHz.
constexpr uint16_t kChanCck = 0x0020;
constexpr uint16_t kChanOfdm = 0x0040;
constexpr uint16_t kChan2Ghz = 0x0080;
constexpr uint16_t kChan5Ghz = 0x0100;

constexpr uint8_t kMcsKnown = 0x1F;  // bandwidth, index, guard interval, format, FEC
constexpr uint8_t kMcsBw40 = 0x01;
constexpr uint8_t kMcsShortGi = 0x04;
constexpr uint8_t kMcsGreenfield = 0x08;
constexpr uint8_t kMcsLdpc = 0x10;

// All nine VHT known bits, from STBC up to the partial AID.
constexpr uint16_t kVhtKnown = 0x01FF;
constexpr uint8_t kVhtStbc = 0x01;
constexpr uint8_t kVhtTxopPs = 0x02;
constexpr uint8_t kVhtShortGi = 0x04;
constexpr uint8_t kVhtSgiDisambiguation = 0x08;
constexpr uint8_t kVhtLdpcExtra = 0x10;
constexpr uint8_t kVhtBeamformed = 0x20;
// Radiotap's own bandwidth codes, indexed by SnifferFrameInfo::Bandwidth: 80 MHz is index 2 and
// code 4, 160 MHz is index 3 and code 11.
constexpr uint8_t kVhtBandwidth[4] = {0, 1, 4, 11};

// Known bits shared by all HE formats: BSS colour, beam change, uplink, MCS, DCM, coding, STBC,
// bandwidth and Doppler. The two lowest bits stay clear because WriteHe puts the HE format there.
constexpr uint16_t kHeData1Known = 0xC2FC;
constexpr uint16_t kHeData1SrKnown = 0x0400;
// Four spatial reuse values are known for a trigger-based frame, bits 10 to 13.
constexpr uint16_t kHeData1TrigSrKnown = 0x3C00;
// Bit 11 changes its meaning with the format: for a multi-user frame it marks the station ID as
// known, not a second spatial reuse value.
constexpr uint16_t kHeData1MuKnown = 0x0C00;
// Guard interval, beamforming, PE disambiguity and TXOP are known.
constexpr uint16_t kHeData2Known = 0x0072;

// Every layout starts the same way.
void WriteHead(ByteWriter& w, const SnifferFrameInfo& info, uint32_t length, uint32_t present) {
    w.U8(offsetof(RadiotapHead, Version), 0);
    w.U8(offsetof(RadiotapHead, Pad), 0);
    // The length covers the whole layout including its padding; a reader skips this many bytes to
    // reach the 802.11 frame.
    w.U16(offsetof(RadiotapHead, Length), static_cast<uint16_t>(length));
    w.U32(offsetof(RadiotapHead, Present), present);
    w.U32(offsetof(RadiotapHead, Present) + 4, kPresentChain0);
    w.U32(offsetof(RadiotapHead, Present) + 8, kPresentChain1);
    // The descriptor's stamp has 32 bits and the field 64, so the upper half is written as 0 and
    // the value starts over after 2^32 microseconds, about 71.6 minutes.
    w.U32(offsetof(RadiotapHead, Tsft), info.Time);
    w.U32(offsetof(RadiotapHead, Tsft) + 4, 0);
    uint8_t flags = 0;
    if (info.BadFcs != 0) flags |= kFlagBadFcs;
    if (info.Fragment != 0) flags |= kFlagFragment;
    if (info.GuardInterval == 0) flags |= kFlagShortGi;
    w.U8(offsetof(RadiotapHead, Flags), flags);
}

// Channel and antenna signal, at the same place in every layout.
template <typename Layout>
void WriteChannel(ByteWriter& w, const SnifferFrameInfo& info) {
    uint16_t frequency = 0;
    uint16_t flags = 0;
    SnifferChannelField(info, &frequency, &flags);
    // The byte ahead of the frequency puts it at offset 26, an even one, as radiotap's alignment
    // of 16-bit values demands. That is why layouts without a rate still keep the byte.
    const size_t at = offsetof(Layout, Channel);
    w.U16(at + offsetof(RadiotapChannel, Frequency), frequency);
    w.U16(at + offsetof(RadiotapChannel, ChannelFlags), flags);
    // The frame's overall signal is the stronger chain: -40 and -55 dBm give -40, stored as 0xD8.
    w.U8(at + offsetof(RadiotapChannel, Signal),
         static_cast<uint8_t>(std::max(info.Signal0, info.Signal1)));
}

// One signal and antenna number pair per chain, in the order of the second and third present
// words.
template <typename Layout>
void WriteAntennas(ByteWriter& w, const SnifferFrameInfo& info) {
    const size_t at = offsetof(Layout, Antennas);
    w.U8(at + offsetof(RadiotapAntennas, Signal0), static_cast<uint8_t>(info.Signal0));
    w.U8(at + offsetof(RadiotapAntennas, Antenna0), 0);
    w.U8(at + offsetof(RadiotapAntennas, Signal1), static_cast<uint8_t>(info.Signal1));
    w.U8(at + offsetof(RadiotapAntennas, Antenna1), 1);
}

template <typename Layout>
void WriteAmpdu(ByteWriter& w, const SnifferFrameInfo& info) {
    const size_t at = offsetof(Layout, Ampdu);
    // The reference lets a reader group the subframes of one A-MPDU. Flags of 0 claim nothing
    // about the last subframe or the delimiter CRC.
    w.U32(at + offsetof(RadiotapAmpdu, Reference), info.AmpduReference);
    w.U16(at + offsetof(RadiotapAmpdu, Flags), 0);
    w.U8(at + offsetof(RadiotapAmpdu, DelimiterCrc), 0);
    w.U8(at + offsetof(RadiotapAmpdu, Reserved), 0);
}

template <typename Layout>
void WriteMcs(ByteWriter& w, const SnifferFrameInfo& info) {
    uint8_t flags = 0;
    if (info.Ldpc != 0) flags |= kMcsLdpc;
    if (info.GuardInterval == 0) flags |= kMcsShortGi;
    if (info.Format == SNIFFER_FMT_HT_GREENFIELD) flags |= kMcsGreenfield;
    // The bandwidth is a two-bit number in the lowest bits, not a flag; any value but 1 is
    // reported as 20 MHz.
    if (info.Bandwidth == 1) flags |= kMcsBw40;
    w.U8(offsetof(Layout, McsKnown), kMcsKnown);
    w.U8(offsetof(Layout, McsFlags), flags);
    w.U8(offsetof(Layout, Mcs), info.RateOrMcs);
}

template <typename Layout>
void WriteVht(ByteWriter& w, const SnifferFrameInfo& info) {
    const size_t at = offsetof(Layout, Vht);
    uint8_t flags = 0;
    if (info.BssColorOrStbc != 0) flags |= kVhtStbc;
    if (info.BeamChangeOrTxopPs != 0) flags |= kVhtTxopPs;
    if (info.GuardInterval == 0) flags |= kVhtShortGi;
    if (info.UplinkOrSgiDisambiguation != 0) flags |= kVhtSgiDisambiguation;
    if (info.DcmOrLdpcExtra != 0) flags |= kVhtLdpcExtra;
    if (info.StbcOrBeamformed != 0) flags |= kVhtBeamformed;
    w.U16(at + offsetof(RadiotapVhtField, Known), kVhtKnown);
    w.U8(at + offsetof(RadiotapVhtField, Flags), flags);
    // The mask keeps the index inside the four-entry table whatever the descriptor held.
    w.U8(at + offsetof(RadiotapVhtField, Bandwidth), kVhtBandwidth[info.Bandwidth & 3]);
    // Streams go in the low half and the MCS in the high half: MCS 9 with 2 streams gives 0x92.
    const uint8_t user0 = static_cast<uint8_t>((info.SpatialReuseOrNss & 0xF) | (info.RateOrMcs << 4));
    w.U8(at + offsetof(RadiotapVhtField, McsNss), user0);
    // Only the first of the four user slots is used; a stream count of 0 marks the others as
    // empty.
    for (size_t u = 1; u < 4; ++u) w.U8(at + offsetof(RadiotapVhtField, McsNss) + u, 0);
    w.U8(at + offsetof(RadiotapVhtField, Coding), info.Ldpc != 0 ? 1 : 0);
    w.U8(at + offsetof(RadiotapVhtField, GroupId), info.SpatialReuse2OrGroupId);
    w.U16(at + offsetof(RadiotapVhtField, PartialAid), info.SpatialReuse3OrPartialAid);
}

template <typename Layout>
void WriteHe(ByteWriter& w, const SnifferFrameInfo& info) {
    const size_t at = offsetof(Layout, He);
    uint16_t data1 = kHeData1Known;
    uint16_t data4 = 0;
    // The format decides the two lowest bits of the first word (0 single user, 1 extended range, 2
    // multi-user, 3 trigger-based) and how the fourth word is read, so known bits and data4 have
    // to be set together.
    switch (info.Format) {
        case SNIFFER_FMT_HE_SU:
            data1 |= 0 | kHeData1SrKnown;
            data4 = info.SpatialReuseOrNss & 0xF;
            break;
        case SNIFFER_FMT_HE_EXT_SU:
            data1 |= 1 | kHeData1SrKnown;
            data4 = info.SpatialReuseOrNss & 0xF;
            break;
        case SNIFFER_FMT_HE_TRIG:
            data1 |= 3 | kHeData1TrigSrKnown;
            // Four values of four bits each, the first lowest: 1, 2, 3 and 4 give 0x4321.
            data4 = static_cast<uint16_t>((info.SpatialReuseOrNss & 0xF) |
                                          ((info.SpatialReuse2OrGroupId & 0xF) << 4) |
                                          ((info.SpatialReuse3OrPartialAid & 0xF) << 8) |
                                          ((info.SpatialReuse4 & 0xF) << 12));
            break;
        default:  // multi-user
            data1 |= 2 | kHeData1MuKnown;
            // The 11-bit station ID sits above the spatial reuse value: ID 5 with reuse 3 gives
            // 0x53.
            data4 = static_cast<uint16_t>((info.SpatialReuseOrNss & 0xF) |
                                          ((info.StaId & 0x7FF) << 4));
            break;
    }
    // Third word: BSS colour in bits 0 to 5, single flags around the MCS in bits 8 to 11. MCS 11
    // with colour 5 and no flags gives 0x0B05.
    uint16_t data3 = info.BssColorOrStbc & 0x3F;
    if (info.BeamChangeOrTxopPs != 0) data3 |= 0x0040;
    if (info.UplinkOrSgiDisambiguation != 0) data3 |= 0x0080;
    data3 |= static_cast<uint16_t>((info.RateOrMcs & 0xF) << 8);
    if (info.DcmOrLdpcExtra != 0) data3 |= 0x1000;
    if (info.Ldpc != 0) data3 |= 0x2000;
    if (info.StbcOrBeamformed != 0) data3 |= 0x8000;
    uint16_t data5 = info.Bandwidth & 0x3;
    // Radiotap counts guard intervals from 0 in bits 4 and 5, the descriptor from 1: 1 (0.8 us)
    // leaves the bits clear, 2 (1.6 us) gives 0x10, and everything else is taken as 3.2 us, 0x20.
    if (info.GuardInterval == 2) {
        data5 |= 0x10;
    } else if (info.GuardInterval != 1) {
        data5 |= 0x20;
    }
    if (info.Beamformed != 0) data5 |= 0x4000;
    if (info.PeDisambiguity != 0) data5 |= 0x8000;
    uint16_t data6 = info.Nsts & 0xF;
    if (info.Doppler != 0) data6 |= 0x10;
    // The TXOP takes bits 8 to 14, clear of the stream count and the Doppler bit below.
    data6 |= static_cast<uint16_t>((info.Txop & 0x7F) << 8);
    const uint16_t data[6] = {data1, kHeData2Known, data3, data4, data5, data6};
    for (size_t i = 0; i < 6; ++i) w.U16(at + 2 * i, data[i]);
}

bool IsHtFormat(uint8_t format) {
    return format == SNIFFER_FMT_HT_MIXED || format == SNIFFER_FMT_HT_GREENFIELD;
}

using RadiotapBytes = std::array<uint8_t, SNIFFER_RADIOTAP_MAX>;

// One layout's header: the common head, then the layout's own fields.
template <typename Layout>
uint32_t Build(const SnifferFrameInfo& info, std::span<uint8_t, SNIFFER_RADIOTAP_MAX> out,
               uint32_t present) {
    // Pad and tail bytes are written by none of the field writers, and WriteLayout passes an
    // uninitialised array; without this fill, leftover stack bytes would go out in the trace.
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out.first(sizeof(Layout)));
    WriteHead(w, info, sizeof(Layout), present);
    // Only the legacy layout carries the rate; the others keep a pad byte.
    if constexpr (std::is_same_v<Layout, RadiotapLegacy>) {
        w.U8(offsetof(Layout, Channel) + offsetof(RadiotapChannel, RateOrPad), info.RateOrMcs);
    }
    WriteChannel<Layout>(w, info);
    // These tests run at compile time on member names, so a layout gains a field by having a
    // member called Mcs, Ampdu, Vht or He. Renaming one silently drops its writer and leaves zeros
    // in its place.
    if constexpr (requires { &Layout::Mcs; }) WriteMcs<Layout>(w, info);
    if constexpr (requires { &Layout::Ampdu; }) WriteAmpdu<Layout>(w, info);
    if constexpr (requires { &Layout::Vht; }) WriteVht<Layout>(w, info);
    if constexpr (requires { &Layout::He; }) WriteHe<Layout>(w, info);
    WriteAntennas<Layout>(w, info);
    return sizeof(Layout);
}

void Emit(uint32_t id, const void* data, size_t length) {
    os::TraceBinary(SNIFFER_TRACE_PROVIDER, SNIFFER_TRACE_FLAG, SNIFFER_TRACE_LEVEL, id, data,
                    length);
}

// Asks about the same provider, flag and level that Emit sends under; the two have to change
// together.
bool CaptureOn() {
    return os::TraceProviderEnabled(SNIFFER_TRACE_PROVIDER, SNIFFER_TRACE_FLAG,
                                    SNIFFER_TRACE_LEVEL);
}

template <typename Layout>
void WriteLayout(const SnifferFrameInfo& info, uint32_t present) {
    // The public writers can be called on their own, so the check is made here as well as in
    // PrintSnifferPcapLog.
    if (!CaptureOn()) return;
    RadiotapBytes bytes;
    const uint32_t length = Build<Layout>(info, bytes, present);
    Emit(SNIFFER_MSG_RADIOTAP, bytes.data(), length);
}

void EmitGlobalHeader() {
    std::array<uint8_t, sizeof(PcapGlobalHeader)> bytes{};
    ByteWriter w(bytes);
    w.U32(offsetof(PcapGlobalHeader, Magic), kPcapMagic);
    w.U16(offsetof(PcapGlobalHeader, VersionMajor), kPcapVersionMajor);
    w.U16(offsetof(PcapGlobalHeader, VersionMinor), kPcapVersionMinor);
    w.U32(offsetof(PcapGlobalHeader, ThisZone), 0);
    w.U32(offsetof(PcapGlobalHeader, SigFigs), 0);
    w.U32(offsetof(PcapGlobalHeader, SnapLen), 0);
    w.U32(offsetof(PcapGlobalHeader, LinkType), kLinkTypeRadiotap);
    Emit(SNIFFER_MSG_GLOBAL_HEADER, bytes.data(), bytes.size());
}

}  // namespace

// The centre is the band's base plus 5 MHz per channel: channel 6 in band 1 gives 2407 + 30 =
// 2437, channel 36 in band 2 gives 5180, channel 1 in band 3 gives 5955. An unknown band gives
// frequency 0 and no band flag. Every format but CCK counts as OFDM.
void SnifferChannelField(const SnifferFrameInfo& info, uint16_t* frequency, uint16_t* flags) {
    uint16_t base = 0;
    uint16_t bandFlag = 0;
    switch (info.Band) {
        case 1:
            base = 2407;
            bandFlag = kChan2Ghz;
            break;
        case 2:
            base = 5000;
            bandFlag = kChan5Ghz;
            break;
        case 3:
            base = 5950;
            break;
        default:
            break;
    }
    *frequency = base == 0 ? 0 : static_cast<uint16_t>(base + 5 * info.Channel);
    *flags = static_cast<uint16_t>(bandFlag | (info.Format == SNIFFER_FMT_CCK ? kChanCck : kChanOfdm));
}

// The range tests rely on the numbering of the formats: CCK and OFDM come first and
// SNIFFER_FMT_COUNT is one past the last.
uint32_t SnifferRadiotapLength(const SnifferFrameInfo& info) {
    if (info.Format >= SNIFFER_FMT_COUNT) return 0;
    if (info.Format <= SNIFFER_FMT_OFDM) return sizeof(RadiotapLegacy);
    // One size serves both HT layouts, as each is 48 bytes long; if either grew, InAmpdu would
    // have to be looked at here too.
    if (IsHtFormat(info.Format)) return sizeof(RadiotapHt);
    // HE frames are answered with the VHT sizes, which are equal: 48 bytes alone, 56 with the
    // A-MPDU field.
    return info.InAmpdu != 0 ? sizeof(RadiotapVhtAmpdu) : sizeof(RadiotapVht);
}

uint32_t SnifferBuildRadiotap(const SnifferFrameInfo& info,
                              std::span<uint8_t, SNIFFER_RADIOTAP_MAX> out) {
    const bool ampdu = info.InAmpdu != 0;
    if (info.Format >= SNIFFER_FMT_COUNT) return 0;
    if (info.Format <= SNIFFER_FMT_OFDM) return Build<RadiotapLegacy>(info, out, kPresentLegacy);
    if (IsHtFormat(info.Format)) {
        return ampdu ? Build<RadiotapHtAmpdu>(info, out, kPresentHtAmpdu)
                     : Build<RadiotapHt>(info, out, kPresentHt);
    }
    if (info.Format == SNIFFER_FMT_VHT) {
        return ampdu ? Build<RadiotapVhtAmpdu>(info, out, kPresentVhtAmpdu)
                     : Build<RadiotapVht>(info, out, kPresentVht);
    }
    // What remains after the tests above is one of the four HE formats; WriteHe tells them apart.
    return ampdu ? Build<RadiotapHeAmpdu>(info, out, kPresentHeAmpdu)
                 : Build<RadiotapHe>(info, out, kPresentHe);
}

// Each of these writers ties a layout to its present word and does not look at the frame's format;
// choosing the right one is up to the caller.
void SnifferWriteRadiotapLegacy(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapLegacy>(info, kPresentLegacy);
}
void SnifferWriteRadiotapHt(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapHt>(info, kPresentHt);
}
void SnifferWriteRadiotapHtAmpdu(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapHtAmpdu>(info, kPresentHtAmpdu);
}
void SnifferWriteRadiotapVht(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapVht>(info, kPresentVht);
}
void SnifferWriteRadiotapVhtAmpdu(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapVhtAmpdu>(info, kPresentVhtAmpdu);
}
void SnifferWriteRadiotapHe(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapHe>(info, kPresentHe);
}
void SnifferWriteRadiotapHeAmpdu(const SnifferFrameInfo& info) {
    WriteLayout<RadiotapHeAmpdu>(info, kPresentHeAmpdu);
}

void PrintSnifferPcapLog(AdapterContext* adapter, const SnifferFrameInfo* info,
                         uint32_t frameLength, const uint8_t* frame) {
    // Nothing is built for a capture no consumer enabled.
    if (!CaptureOn()) return;
    if (info == nullptr || frame == nullptr) {
        EmitGlobalHeader();
        return;
    }
    // The length is settled before anything is emitted, so a frame of unknown format leaves no
    // record header without its data in the stream.
    const uint32_t radiotap = SnifferRadiotapLength(*info);
    if (radiotap == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "capture: unknown PHY format %u", info->Format);
        return;
    }
    std::array<uint8_t, sizeof(PcapRecordHeader)> record{};
    ByteWriter w(record);
    w.U32(offsetof(PcapRecordHeader, Seconds), WinToPcapTime(adapter, SNIFFER_TIME_SECONDS));
    w.U32(offsetof(PcapRecordHeader, Microseconds),
          WinToPcapTime(adapter, SNIFFER_TIME_MICROSECONDS));
    // The radiotap header counts as captured data: a 100-byte VHT frame from an A-MPDU is recorded
    // as 156. Both lengths are equal because the frame is passed on whole.
    w.U32(offsetof(PcapRecordHeader, CapturedLength), frameLength + radiotap);
    w.U32(offsetof(PcapRecordHeader, OriginalLength), frameLength + radiotap);
    Emit(SNIFFER_MSG_RECORD_HEADER, record.data(), record.size());
    const bool ampdu = info->InAmpdu != 0;
    // The choice has to follow the same format and A-MPDU tests as SnifferRadiotapLength; a layout
    // of another size would shift every record after this one.
    if (info->Format <= SNIFFER_FMT_OFDM) {
        SnifferWriteRadiotapLegacy(*info);
    } else if (IsHtFormat(info->Format)) {
        ampdu ? SnifferWriteRadiotapHtAmpdu(*info) : SnifferWriteRadiotapHt(*info);
    } else if (info->Format == SNIFFER_FMT_VHT) {
        ampdu ? SnifferWriteRadiotapVhtAmpdu(*info) : SnifferWriteRadiotapVht(*info);
    } else {
        ampdu ? SnifferWriteRadiotapHeAmpdu(*info) : SnifferWriteRadiotapHe(*info);
    }
    Emit(SNIFFER_MSG_FRAME, frame, frameLength);
}

// Gives 0 when the clock reports no usable frequency, which also avoids a division by zero.
uint64_t SnifferCounterUs() {
    int64_t frequency = 0;
    const int64_t counter = os::Clock::PerformanceCounter(&frequency);
    if (frequency <= 0 || counter < 0) return 0;
    // Whole seconds and the rest apart: the product of a long-running
    // counter and a million would overflow.
    const uint64_t c = static_cast<uint64_t>(counter);
    const uint64_t f = static_cast<uint64_t>(frequency);
    // At 10 MHz a count of 25,000,000 is 2 whole seconds and 5,000,000 ticks left: 2,000,000 +
    // 500,000 microseconds.
    return c / f * kUsPerSecond + c % f * kUsPerSecond / f;
}

// Adds the counter time elapsed since SnifferCaptureStart to the system time taken there, so a
// clock adjustment during the capture does not make the record times jump.
uint32_t WinToPcapTime(const AdapterContext* adapter, uint32_t which) {
    const uint64_t now = adapter->SnifferWallBaseUs.load(std::memory_order_relaxed) +
                         (SnifferCounterUs() -
                          adapter->SnifferCounterBaseUs.load(std::memory_order_relaxed));
    switch (which) {
        case SNIFFER_TIME_SECONDS:
            // The base counts from 1601, so the difference comes off after the division to
            // seconds. A time 1.25 s past the start of 1970 gives 1 here and 250,000 in the other
            // case, which needs no correction because the difference is whole seconds.
            return static_cast<uint32_t>(now / kUsPerSecond - kEpochDifferenceSeconds);
        case SNIFFER_TIME_MICROSECONDS:
            return static_cast<uint32_t>(now % kUsPerSecond);
        default:
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "capture time: unknown part %u", which);
            return 0;
    }
}

void SnifferCaptureStart(AdapterContext* adapter) {
    // The system time comes in units of 100 ns; dividing by 10 gives the microseconds
    // WinToPcapTime works in.
    adapter->SnifferWallBaseUs.store(static_cast<uint64_t>(os::Clock::SystemTime()) / 10,
                                     std::memory_order_relaxed);
    // Read right after the system time, since both values have to stand for the same moment; any
    // delay between them shifts all record times of the capture.
    adapter->SnifferCounterBaseUs.store(SnifferCounterUs(), std::memory_order_relaxed);
    adapter->SnifferDataCount.store(0, std::memory_order_relaxed);
    adapter->SnifferMgmtCount.store(0, std::memory_order_relaxed);
    adapter->SnifferCtrlCount.store(0, std::memory_order_relaxed);
    // Null record and frame select the global header. It goes out only if a consumer has already
    // enabled the provider by now.
    PrintSnifferPcapLog(adapter, nullptr, 0, nullptr);
}
