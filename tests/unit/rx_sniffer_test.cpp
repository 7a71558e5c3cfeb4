// The capture record a monitor-mode frame's descriptor gives, on both
// register generations: golden descriptors with every field the record
// takes set to a value of its own (HE and VHT), the legacy and HT rate
// codes, the PHY modes outside the known formats, the fields a format has
// no use for left at zero, and frames too short for a sequence number.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/hal/common/hal_rx_sniffer.h"

namespace {

constexpr uint32_t kGroups235 = 0x16;  // groups 2, 3 and 5 (bit 0 = group 1)

// A descriptor of one generation with groups 2, 3 and 5 and the frame
// behind them; the base, rate and receive-vector words as given.
struct Descriptor {
    explicit Descriptor(const RxdLayout* l) : layout(l) {}
    const RxdLayout* layout;
    std::vector<uint32_t> base;  // from word 1 on; word 0 is written here
    uint32_t time = 0;
    uint32_t rateWord = 0;
    std::vector<uint32_t> vector;  // receive-vector words from word 0 on
    std::vector<uint8_t> frame;
    std::vector<uint8_t> trailing;  // bytes behind the byte count

    // Lays the words out in the order the parser walks them: base, group 2, group 3, group 5,
    // frame. On the older layout the header lands at 24 + 8 + 8 + 72 = 112, so a 30-byte frame
    // makes a byte count of 142; on the newer one it is 32 + 16 + 16 + 96 = 160 and 190. Neither
    // vector is checked against its area: base must fit behind word 0, and the receive vector must
    // fit group 5 (18 or 24 words), or it runs into the frame.
    std::vector<uint8_t> Bytes() const {
        const RxdLayout& l = *layout;
        const uint32_t headerAt = l.BaseSize + l.GroupSize[1] + l.GroupSize[2] + l.GroupSize[4];
        const uint32_t byteCount = headerAt + static_cast<uint32_t>(frame.size());
        std::vector<uint8_t> b(byteCount, 0);
        const auto put = [&b](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
        put(0, byteCount | 2u << 27);
        for (size_t i = 0; i < base.size(); ++i) put(4 + 4 * i, base[i]);
        // Word 1 is written a second time because the loop stored base[0] without the group flags.
        // The flags sit at bit 11 on the older layout and bit 16 on the newer, so a test leaves
        // those bits of base[0] clear. An empty base still gets its flags here.
        put(4, (base.empty() ? 0 : base[0]) | kGroups235 << l.GroupFlagShift);
        size_t at = l.BaseSize;
        put(at, time);
        at += l.GroupSize[1];
        put(at, rateWord);
        at += l.GroupSize[2];
        for (size_t i = 0; i < vector.size(); ++i) put(at + 4 * i, vector[i]);
        at += l.GroupSize[4];
        std::memcpy(b.data() + at, frame.data(), frame.size());
        // Appended after the byte count was fixed, so these bytes count as received but lie
        // outside the frame.
        b.insert(b.end(), trailing.begin(), trailing.end());
        return b;
    }
};

// A data frame whose sequence-control field says sequence 0x123.
std::vector<uint8_t> Frame30() {
    std::vector<uint8_t> f(30, 0x5A);
    f[0] = 0x08;
    // Bytes 22 and 23 are the little-endian sequence control: 0x1230, whose low four bits are the
    // fragment number, leaving 0x123 as the sequence.
    f[22] = 0x30;
    f[23] = 0x12;
    return f;
}

// Runs the two steps in the order they depend on: the parser locates the groups and the frame in
// the packet, then the record is read through them. The packet points into bytes, so the caller's
// vector must stay unchanged until both are done. False means that either step refused.
bool Parse(const Descriptor& d, std::vector<uint8_t>& bytes, SnifferFrameInfo* info) {
    bytes = d.Bytes();
    RxDmaqPacket packet;
    packet.DmaBuffer = bytes.data();
    packet.DmaBufferSize = static_cast<uint32_t>(bytes.size());
    packet.ReceivedBytes = static_cast<uint32_t>(bytes.size());
    if (!RxdMacHdrParser(*d.layout, &packet)) return false;
    return RxdSnifferFrameInfo(*d.layout, &packet, info);
}

SnifferFrameInfo Record(const Descriptor& d) {
    std::vector<uint8_t> bytes;
    SnifferFrameInfo info;
    // A fatal ASSERT needs a function returning void, so a refused descriptor is reported here and
    // the test goes on to compare whatever the record holds.
    EXPECT_TRUE(Parse(d, bytes, &info));
    return info;
}

void ExpectEqual(const SnifferFrameInfo& got, const SnifferFrameInfo& want) {
// The unary plus promotes byte-sized fields to int, so a mismatch prints as a number and not as a
// character; #f adds the field's name to the message.
#define QVO_FIELD(f) EXPECT_EQ(+got.f, +want.f) << #f
    QVO_FIELD(Format); QVO_FIELD(Time); QVO_FIELD(Fragment); QVO_FIELD(BadFcs);
    QVO_FIELD(InAmpdu); QVO_FIELD(GuardInterval); QVO_FIELD(Band); QVO_FIELD(Channel);
    QVO_FIELD(Signal0); QVO_FIELD(Signal1); QVO_FIELD(AmpduReference); QVO_FIELD(Bandwidth);
    QVO_FIELD(Ldpc); QVO_FIELD(RateOrMcs); QVO_FIELD(BssColorOrStbc);
    QVO_FIELD(BeamChangeOrTxopPs); QVO_FIELD(UplinkOrSgiDisambiguation);
    QVO_FIELD(DcmOrLdpcExtra); QVO_FIELD(StbcOrBeamformed); QVO_FIELD(SpatialReuseOrNss);
    QVO_FIELD(SpatialReuse2OrGroupId); QVO_FIELD(SpatialReuse3OrPartialAid);
    QVO_FIELD(SpatialReuse4); QVO_FIELD(StaId); QVO_FIELD(Beamformed);
    QVO_FIELD(PeDisambiguity); QVO_FIELD(Nsts); QVO_FIELD(Doppler); QVO_FIELD(Txop);
#undef QVO_FIELD
}

// Starts from 18 zero words, which is the older generation's whole group 5 (72 bytes); on the
// newer one the last six words stay zero from Bytes(). An index must be below 18, and a repeated
// index keeps its last value.
std::vector<uint32_t> Vector(std::initializer_list<std::pair<size_t, uint32_t>> words) {
    std::vector<uint32_t> v(18, 0);
    for (const auto& [i, w] : words) v[i] = w;
    return v;
}

TEST(RxSnifferRecord, HeExtendedRangeOnTheOlderGeneration) {
    Descriptor d{&kRxdLayoutVarna2x};
    // Word 1: FCS error (bit 27); word 2: fragment (27), A-MPDU bit 30
    // clear; word 3: channel byte 190 (6 GHz channel 37).
    d.base = {1u << 27, 1u << 27, 190u << 8};
    d.time = 0xCAFEF00D;
    d.rateWord = 0xB | 0x10 | 1u << 7 | 1u << 10 | 1u << 11;  // MCS 11, DCM, 2 streams, BF, LDPC
    // Word 0 carries the PHY mode from bit 4 (9, HE extended range), the bandwidth from bit 8 and
    // the guard interval from bit 13. The single bits set here and in word 12 feed the one-bit
    // flags expected below.
    d.vector = Vector({{0, 0x1 | 9u << 4 | 3u << 8 | 1u << 13 | 1u << 23 | 1u << 31},
                       {5, 0x5A5u << 20},
                       {6, 100 | 240u << 8},
                       {9, 0x00A98700},
                       {12, 0x15 | 0x65u << 6 | 1u << 13 | 1u << 16}});
    d.frame = Frame30();
    SnifferFrameInfo want;
    want.Format = SNIFFER_FMT_HE_EXT_SU;
    want.Time = 0xCAFEF00D;
    want.Fragment = 1;
    want.BadFcs = 1;
    want.InAmpdu = 1;
    // HE counts the guard interval from one: field value 1 is recorded as 2.
    want.GuardInterval = 2;
    want.Band = 3;
    want.Channel = 37;
    want.Signal0 = -60;
    // Signal levels are half the raw value less 110: 100 gives -60, while 240 would give +10 and
    // is held at 0.
    want.Signal1 = 0;
    want.AmpduReference = 0x123;
    want.Bandwidth = 3;
    want.Ldpc = 1;
    want.RateOrMcs = 11;
    want.BssColorOrStbc = 0x15;
    want.BeamChangeOrTxopPs = 1;
    want.UplinkOrSgiDisambiguation = 1;
    // The DCM flag keeps its place in the rate word, so a set bit 4 is recorded as 16 and not as
    // 1.
    want.DcmOrLdpcExtra = 16;
    want.StbcOrBeamformed = 1;
    // The four spatial reuse values are successive nibbles of word 9 from bit 8 up: 0x00A98700
    // gives 7, 8, 9 and 10.
    want.SpatialReuseOrNss = 7;
    want.SpatialReuse2OrGroupId = 8;
    want.SpatialReuse3OrPartialAid = 9;
    want.SpatialReuse4 = 10;
    want.StaId = 0x5A5;
    want.Beamformed = 1;
    want.PeDisambiguity = 1;
    // The stream field at bit 7 of the rate word holds the count less one, so 1 stands for two
    // streams.
    want.Nsts = 2;
    want.Doppler = 1;
    want.Txop = 0x65;
    ExpectEqual(Record(d), want);
}

TEST(RxSnifferRecord, HeMultiUserOnTheNewerGeneration) {
    Descriptor d{&kRxdLayoutVarna3x};
    // A-MPDU bit 30 set: the frame came on its own; channel 36.
    d.base = {0, 1u << 30, 36u << 8};
    d.time = 7;
    d.rateWord = 0x5 | 0x10 | 3u << 7 | 1u << 11 | 1u << 12;  // bit 4 is no DCM here
    // The same HE values sit elsewhere than on the older generation: the bandwidth starts at bit
    // 11 of word 0 and the guard interval at bit 16, the station ID is in word 4 from bit 17, and
    // BSS colour and TXOP are in word 5 from bits 10 and 17 instead of in word 12.
    d.vector = Vector({{0, 11u << 4 | 2u << 9 | 2u << 11 | 3u << 16},
                       {1, 0x2 | 0x4},
                       {4, 0x3C3u << 17 | 1u << 29},
                       {5, 0x1 | 0x2Fu << 10 | 0x7Fu << 17},
                       {6, 0 | 220u << 8},
                       {9, 0x00BCDE00}});
    d.frame = Frame30();
    // Fragment, BadFcs and InAmpdu are not set below: the base words carry no error or fragment
    // bit, and bit 30 of word 2 marks a frame outside an A-MPDU.
    SnifferFrameInfo want;
    want.Format = SNIFFER_FMT_HE_MU;
    want.Time = 7;
    // Field value 3 is expected as 3, although the smaller HE values are recorded as the field
    // plus one.
    want.GuardInterval = 3;
    want.Band = 2;
    want.Channel = 36;
    want.Signal0 = -110;
    want.Signal1 = 0;
    want.AmpduReference = 0x123;
    want.Bandwidth = 2;
    want.Ldpc = 1;
    want.RateOrMcs = 5;
    want.BssColorOrStbc = 0x2F;
    want.BeamChangeOrTxopPs = 1;
    want.UplinkOrSgiDisambiguation = 1;
    want.DcmOrLdpcExtra = 0;
    want.StbcOrBeamformed = 1;
    want.SpatialReuseOrNss = 0xE;
    want.SpatialReuse2OrGroupId = 0xD;
    want.SpatialReuse3OrPartialAid = 0xC;
    want.SpatialReuse4 = 0xB;
    want.StaId = 0x3C3;
    want.Beamformed = 1;
    want.PeDisambiguity = 1;
    want.Nsts = 4;
    want.Doppler = 1;
    want.Txop = 0x7F;
    ExpectEqual(Record(d), want);
}

TEST(RxSnifferRecord, VhtOnBothGenerations) {
    Descriptor older{&kRxdLayoutVarna2x};
    older.base = {0, 0, 149u << 8};
    older.rateWord = 0x9 | 2u << 7 | 1u << 10 | 1u << 11;
    older.vector = Vector({{0, 0x2 | 4u << 4 | 1u << 8 | 1u << 11 | 1u << 13 | 1u << 20 | 1u << 23},
                           {2, 0x2Bu << 22},
                           {5, 0x9Cu << 20},
                           {6, 120 | 120u << 8}});
    older.frame = Frame30();
    SnifferFrameInfo want;
    want.Format = SNIFFER_FMT_VHT;
    want.InAmpdu = 1;
    // Outside HE the field is a short-interval flag and is recorded inverted: set gives 0, clear
    // gives 1.
    want.GuardInterval = 0;
    want.Band = 2;
    want.Channel = 149;
    want.Signal0 = want.Signal1 = -50;
    want.AmpduReference = 0x123;
    want.Bandwidth = 1;
    want.Ldpc = 1;
    want.RateOrMcs = 9;
    want.BssColorOrStbc = 1;
    want.BeamChangeOrTxopPs = 1;
    want.UplinkOrSgiDisambiguation = 1;
    want.DcmOrLdpcExtra = 1;
    want.StbcOrBeamformed = 1;
    // For VHT this field holds the number of streams, again the rate word's field plus one: 2
    // gives 3.
    want.SpatialReuseOrNss = 3;
    want.SpatialReuse2OrGroupId = 0x2B;
    want.SpatialReuse3OrPartialAid = 0x9C;
    {
        SCOPED_TRACE("older");
        ExpectEqual(Record(older), want);
    }

    Descriptor newer{&kRxdLayoutVarna3x};
    newer.base = {0, 0, 100u << 8};
    newer.rateWord = 0x7;
    newer.vector = Vector({{0, 0x1 | 4u << 4 | 3u << 11 | 1u << 14 | 1u << 30},
                           {1, 0x2},
                           {2, 0x11u << 22},
                           {4, 0xE7u << 17},
                           {6, 120 | 120u << 8}});
    newer.frame = Frame30();
    // The older generation's expectations are reused, and just the fields that differ are set
    // again. The four one-bit flags that stay at 1 must now come from bits 0, 14 and 30 of word 0
    // and bit 1 of word 1, so a change to the values above also changes what is asked of this
    // descriptor.
    want.Channel = 100;
    want.GuardInterval = 1;
    want.Bandwidth = 3;
    want.Ldpc = 0;
    want.RateOrMcs = 7;
    want.StbcOrBeamformed = 0;
    want.SpatialReuseOrNss = 1;
    want.SpatialReuse2OrGroupId = 0x11;
    want.SpatialReuse3OrPartialAid = 0xE7;
    {
        SCOPED_TRACE("newer");
        ExpectEqual(Record(newer), want);
    }
}

// Legacy and HT rate codes, modes outside the known formats and the guard
// interval rule each generation applies to them. Every other receive-vector
// word is all ones: no VHT or HE field may come out of them.
struct ModeCase {
    const char* name;
    const RxdLayout* layout;
    uint32_t mode;
    uint32_t gi;
    uint32_t rateWord;
    uint8_t format;
    uint8_t guardInterval;
    // In units of 500 kbit/s for CCK and OFDM (11 Mbit/s is 22, 54 Mbit/s is 108), but the MCS
    // index for HT and HE.
    uint8_t rate;
};

class RxSnifferMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RxSnifferMode, FormatRateAndGuardInterval) {
    const ModeCase& c = GetParam();
    Descriptor d{c.layout};
    d.base = {0, 1u << 30, 6u << 8};
    d.rateWord = c.rateWord;
    const uint32_t giShift = c.layout->Generation == 3 ? 16 : 13;
    // Sized from the layout so that the ones fill group 5 to its end, 18 or 24 words, without
    // spilling into the frame.
    d.vector.assign(c.layout->GroupSize[4] / 4, 0xFFFFFFFFu);
    d.vector[0] = c.mode << 4 | c.gi << giShift;
    d.frame = Frame30();
    const SnifferFrameInfo r = Record(d);
    EXPECT_EQ(r.Format, c.format);
    EXPECT_EQ(r.GuardInterval, c.guardInterval);
    EXPECT_EQ(r.RateOrMcs, c.rate);
    EXPECT_EQ(r.Band, 1);
    // Formats from VHT up do take these fields from the receive vector, so the zero check applies
    // to legacy, HT and the modes that fall back to CCK. The HT MCS 79 row also sets bit 7 of the
    // rate word, which must show up neither in the rate nor as a stream count.
    if (r.Format >= SNIFFER_FMT_VHT) return;
    for (uint8_t v : {r.BssColorOrStbc, r.BeamChangeOrTxopPs, r.UplinkOrSgiDisambiguation,
                      r.DcmOrLdpcExtra, r.StbcOrBeamformed, r.SpatialReuseOrNss,
                      r.SpatialReuse2OrGroupId, r.SpatialReuse3OrPartialAid, r.SpatialReuse4,
                      r.Beamformed, r.PeDisambiguity, r.Nsts, r.Doppler, r.Txop}) {
        EXPECT_EQ(v, 0);
    }
    // Checked apart from the loop because a station ID can be wider than the loop's uint8_t, which
    // would cut off its upper bits.
    EXPECT_EQ(r.StaId, 0);
}

// The empty prefix leaves the case name alone behind the test name. Names come from the first
// column, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , RxSnifferMode,
    ::testing::Values(
        ModeCase{"Cck2M", &kRxdLayoutVarna2x, 0, 0, 0x1, 0, 1, 4},
        ModeCase{"Cck11MShortGiField", &kRxdLayoutVarna3x, 0, 1, 0x3, 0, 0, 22},
        ModeCase{"CckUnknownCodeIs1M", &kRxdLayoutVarna2x, 0, 0, 0x5, 0, 1, 2},
        ModeCase{"Ofdm54M", &kRxdLayoutVarna3x, 1, 0, 0xC, 1, 1, 108},
        ModeCase{"Ofdm9M", &kRxdLayoutVarna2x, 1, 0, 0xF, 1, 1, 18},
        ModeCase{"OfdmUnknownCodeIs6M", &kRxdLayoutVarna2x, 1, 0, 0x3, 1, 1, 12},
        ModeCase{"HtMixedMcs79", &kRxdLayoutVarna2x, 2, 1, 0x4F | 1u << 7, 2, 0, 79},
        ModeCase{"HtGreenfield", &kRxdLayoutVarna3x, 3, 0, 0x7, 3, 1, 7},
        ModeCase{"HeSuGi08", &kRxdLayoutVarna3x, 8, 0, 0x3, 5, 1, 3},
        ModeCase{"HeTriggerGi32", &kRxdLayoutVarna2x, 10, 2, 0x3, 7, 3, 3},
        // Modes past HE multi-user come out as CCK; the newer generation
        // still reads their guard interval the HE way, except for mode 12.
        ModeCase{"Mode13Newer", &kRxdLayoutVarna3x, 13, 1, 0x0, 0, 2, 2},
        ModeCase{"Mode12Newer", &kRxdLayoutVarna3x, 12, 1, 0x0, 0, 0, 2},
        ModeCase{"Mode13Older", &kRxdLayoutVarna2x, 13, 1, 0x0, 0, 0, 2},
        ModeCase{"Mode5", &kRxdLayoutVarna2x, 5, 0, 0x0, 0, 1, 2}),
    [](const auto& info) { return info.param.name; });

// A frame shorter than the 24 bytes up to its sequence-control field (an
// ACK) gets reference 0: the bytes behind it are not the frame's.
TEST(RxSnifferRecord, ShortFrameHasNoSequenceNumberToReadPastItsEnd) {
    for (const RxdLayout* layout : {&kRxdLayoutVarna2x, &kRxdLayoutVarna3x}) {
        SCOPED_TRACE(layout->Generation);
        Descriptor d{layout};
        d.base = {0, 0, 6u << 8};
        d.vector = Vector({{0, 2u << 4}});
        d.frame = {0xD4, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        // With the 10-byte ACK these 16 bytes reach offset 25, covering offsets 22 and 23 where
        // the sequence control would be. Reading it regardless of the frame length would give
        // 0xFFF instead of 0.
        d.trailing.assign(16, 0xFF);
        EXPECT_EQ(Record(d).AmpduReference, 0);
        // The boundary case: at 23 bytes the first sequence-control byte belongs to the frame and
        // the second does not, so the reference must still be 0.
        d.frame.resize(23, 0xFF);
        EXPECT_EQ(Record(d).AmpduReference, 0);
        d.frame = Frame30();
        EXPECT_EQ(Record(d).AmpduReference, 0x123);
    }
}

TEST(RxSnifferRecord, NoRecordWithoutTimeRateOrReceiveVectorGroup) {
    for (const RxdLayout* layout : {&kRxdLayoutVarna2x, &kRxdLayoutVarna3x}) {
        for (uint32_t missing : {0x2u, 0x4u, 0x10u}) {
            SCOPED_TRACE(testing::Message() << layout->Generation << " without " << missing);
            Descriptor d{layout};
            d.frame = Frame30();
            std::vector<uint8_t> bytes = d.Bytes();
            // Clear the group's flag and drop its bytes.
            uint32_t w1;
            std::memcpy(&w1, bytes.data() + 4, 4);
            // The flag and the bytes have to go together: with one of them left, the parser would
            // place the later groups and the header wrongly.
            w1 &= ~(missing << layout->GroupFlagShift);
            std::memcpy(bytes.data() + 4, &w1, 4);
            // Groups 2, 3 and 5 follow the base in that order.
            const uint32_t g = missing == 0x2 ? 1 : missing == 0x4 ? 2 : 4;
            // Adds up the groups in front of the missing one. On the older layout group 5 starts
            // at 24 + 8 + 8 = 40, and erasing its 72 bytes takes the buffer from 142 to 70.
            uint32_t at = layout->BaseSize;
            if (g >= 2) at += layout->GroupSize[1];
            if (g >= 4) at += layout->GroupSize[2];
            bytes.erase(bytes.begin() + at, bytes.begin() + at + layout->GroupSize[g]);
            // The byte count must shrink with the buffer, because the parser refuses a count
            // larger than the bytes received and the test would then stop before reaching the
            // record.
            uint32_t w0 = static_cast<uint32_t>(bytes.size()) | 2u << 27;
            std::memcpy(bytes.data(), &w0, 4);
            RxDmaqPacket packet;
            packet.DmaBuffer = bytes.data();
            packet.DmaBufferSize = static_cast<uint32_t>(bytes.size());
            packet.ReceivedBytes = static_cast<uint32_t>(bytes.size());
            ASSERT_TRUE(RxdMacHdrParser(*layout, &packet));
            // Shows that the shortened descriptor is still well formed, so the refusal below comes
            // from the absent group and not from a failed parse.
            ASSERT_EQ(packet.FrameLength, 30u);
            SnifferFrameInfo info;
            // A marker value: a refused record must leave the caller's Time as it was.
            info.Time = 0x77;
            EXPECT_FALSE(RxdSnifferFrameInfo(*layout, &packet, &info));
            EXPECT_EQ(info.Time, 0x77u);
        }
    }
}

}  // namespace
