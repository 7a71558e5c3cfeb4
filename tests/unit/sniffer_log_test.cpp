// The monitor-mode capture log: the pcap global header and record header,
// the radiotap layouts byte for byte, the channel field per band and PHY
// format, the HE field's format-dependent words, the capture's time base,
// and the rule that messages go out only to a session that enabled the
// capture provider's flag at information level.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/platform/ndiscommon/ndiscommon_sniffer.h"
#include "os/kernel/clock.h"
#include "os/kernel/trace.h"
#include "tests/support/hex.h"

namespace {

// Runs a frame record through the logger and gives back what a trace session receives. The
// consumer is constructed with the capture provider's flag and level, so most tests need no set-up
// of their own. gtest builds a new fixture for each test, so no messages or counts carry over
// through it.
class SnifferLog : public ::testing::Test {
protected:
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    os::TraceBinaryConsumer consumer_{SNIFFER_TRACE_PROVIDER, SNIFFER_TRACE_FLAG,
                                      SNIFFER_TRACE_LEVEL};

    // The messages of one frame: record header, radiotap header, frame.
    std::vector<os::TraceBinaryConsumer::Message> Frame(const SnifferFrameInfo& info,
                                                        const std::vector<uint8_t>& bytes) {
        consumer_.Clear();
        PrintSnifferPcapLog(adapter_.get(), &info, static_cast<uint32_t>(bytes.size()),
                            bytes.data());
        return consumer_.Messages();
    }
    std::vector<uint8_t> Radiotap(const SnifferFrameInfo& info) {
        // The frame's content does not matter, as just the middle message is wanted. With other
        // than three messages the result is empty, so a comparison fails instead of an index
        // running past the end.
        const auto m = Frame(info, {0x80, 0x00});
        return m.size() == 3 ? m[1].bytes : std::vector<uint8_t>{};
    }
};

TEST_F(SnifferLog, CaptureStartEmitsTheGlobalHeaderAlone) {
    SnifferCaptureStart(adapter_.get());
    const auto m = consumer_.Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, SNIFFER_MSG_GLOBAL_HEADER);
    // The fields are little-endian: the magic number A1B2C3D4 for microsecond stamps, version 2.4,
    // three zero words, and link type 7F, 127, which tells a reader that each packet starts with a
    // radiotap header.
    EXPECT_EQ(m[0].bytes, Hex("D4C3B2A1 0200 0400 00000000 00000000 00000000 7F000000"));
    // Without a record or without the frame: the global header again.
    SnifferFrameInfo info;
    const uint8_t frame[2] = {};
    PrintSnifferPcapLog(adapter_.get(), nullptr, 2, frame);
    PrintSnifferPcapLog(adapter_.get(), &info, 2, nullptr);
    ASSERT_EQ(consumer_.Count(), 3u);
    EXPECT_EQ(consumer_.Messages()[2].bytes, m[0].bytes);
}

TEST_F(SnifferLog, NothingGoesOutUnlessTheProviderHasFlagZeroAtInformationLevel) {
    SnifferFrameInfo info;
    info.Band = 1;
    info.Channel = 1;
    const std::vector<uint8_t> frame(30, 0x88);
    struct Session {
        uint32_t flags;
        uint32_t level;
        size_t messages;
    };
    // The flags are a mask and the level a threshold, and both must admit the message. Level 3
    // falls short of information, 4, even with flag 1 set; flags 2 and 0 lack bit zero, so level 5
    // does not help them. A session that passes gets the three messages of a frame.
    for (const Session s : {Session{0x1, 3, 0}, Session{0x2, 5, 0}, Session{0, 5, 0},
                            Session{0x1, 4, 3}, Session{0xFF, 5, 3}}) {
        SCOPED_TRACE(testing::Message() << "flags " << s.flags << " level " << s.level);
        consumer_.Enable(s.flags, s.level);
        EXPECT_EQ(Frame(info, frame).size(), s.messages);
        consumer_.Clear();
        SnifferCaptureStart(adapter_.get());
        EXPECT_EQ(consumer_.Count(), s.messages == 0 ? 0u : 1u);
    }
}

TEST_F(SnifferLog, RecordHeaderCountsRadiotapAndFrameAndTheFrameFollowsAsIs) {
    SnifferFrameInfo he;
    he.Format = SNIFFER_FMT_HE_SU;
    he.Band = 2;
    he.Channel = 36;
    std::vector<uint8_t> frame(100);
    // Neighbouring bytes differ, so a shifted copy shows, which a constant fill would hide.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
    const auto m = Frame(he, frame);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].id, SNIFFER_MSG_RECORD_HEADER);
    ASSERT_EQ(m[0].bytes.size(), 16u);
    // The first 8 bytes are the time and are left out here. Captured and original length are
    // equal, since nothing is cut: 48 bytes of radiotap and 100 of frame make 148, 0x94.
    EXPECT_EQ(std::vector<uint8_t>(m[0].bytes.begin() + 8, m[0].bytes.end()),
              Hex("94000000 94000000"));  // 148 twice
    EXPECT_EQ(m[1].id, SNIFFER_MSG_RADIOTAP);
    EXPECT_EQ(m[1].bytes.size(), 48u);
    EXPECT_EQ(m[2].id, SNIFFER_MSG_FRAME);
    EXPECT_EQ(m[2].bytes, frame);
}

TEST_F(SnifferLog, UnknownFormatsEmitNothingAtAll) {
    for (uint8_t format : {uint8_t{9}, uint8_t{10}, uint8_t{255}}) {
        SnifferFrameInfo info;
        info.Format = format;
        // Not even the record header may go out: a reader would take whatever followed it as the
        // packet it announces.
        EXPECT_TRUE(Frame(info, {0x08, 0x00}).empty()) << int{format};
    }
}

// Golden radiotap headers: every field of the record set to a value of its
// own, and the layout written out byte by byte.
TEST_F(SnifferLog, LegacyLayoutBytes) {
    SnifferFrameInfo info;
    info.Format = SNIFFER_FMT_OFDM;
    info.Time = 0x11223344;
    info.BadFcs = 1;
    // A 0 sets the short guard interval flag, 0x80, in the HT and VHT tests below. The 1 here
    // leaves it clear, so the flags byte is just the 0x40 of BadFcs.
    info.GuardInterval = 1;
    info.Band = 1;
    info.Channel = 6;
    info.Signal0 = -40;
    info.Signal1 = -45;
    info.RateOrMcs = 108;
    info.AmpduReference = 0x123;  // not part of this layout
    // The length 0x23 is 35: 16 bytes up to the end of the three presence words, 8 of time, flags,
    // rate, 4 of channel, one signal, then signal and index for each of two antennas. The single
    // signal is the stronger one, D8 for -40 here; in the HE test it comes from Signal1.
    EXPECT_EQ(Radiotap(info), Hex("0000 2300 2F0000A0 200800A0 20080000 4433221100000000"
                                  "40 6C 8509 C000 D8 D800 D301"));
}

TEST_F(SnifferLog, HtLayoutBytes) {
    SnifferFrameInfo info;
    info.Format = SNIFFER_FMT_HT_GREENFIELD;
    info.Time = 1;
    info.GuardInterval = 0;
    info.Band = 1;
    info.Channel = 11;
    info.Signal0 = -30;
    info.Signal1 = -31;
    info.Bandwidth = 1;
    info.Ldpc = 1;
    info.RateOrMcs = 15;
    // Byte 25, the rate in the legacy layout, is zero here and keeps the channel at byte 26. In
    // 1F1D0F the middle byte adds bandwidth 1, short guard interval 4, greenfield 8 and LDPC 16 to
    // 1D, and 0F is MCS 15. The ten zeros fill the header to its stated 48 bytes, 0x30.
    EXPECT_EQ(Radiotap(info), Hex("0000 3000 2B0008A0 200800A0 20080000 0100000000000000"
                                  "80 00 9E09 C000 E2 1F1D0F E200E101" +
                                  Zeros(10)));
}

TEST_F(SnifferLog, VhtAmpduLayoutBytes) {
    SnifferFrameInfo info;
    info.Format = SNIFFER_FMT_VHT;
    info.InAmpdu = 1;
    info.Time = 0xAABBCCDD;
    info.GuardInterval = 0;
    info.Band = 2;
    info.Channel = 149;
    info.Signal0 = -70;
    info.Signal1 = -80;
    info.AmpduReference = 0x0ABC;
    info.Bandwidth = 3;
    info.Ldpc = 1;
    info.RateOrMcs = 8;
    info.BssColorOrStbc = 1;
    info.BeamChangeOrTxopPs = 1;
    info.UplinkOrSgiDisambiguation = 1;
    info.DcmOrLdpcExtra = 1;
    info.StbcOrBeamformed = 1;
    info.SpatialReuseOrNss = 2;
    info.SpatialReuse2OrGroupId = 0x3F;
    info.SpatialReuse3OrPartialAid = 0xA5;
    // The A-MPDU field takes bytes 32 to 39, so the VHT part starts at 40. Its flags 3F are six
    // single bits: 4 comes from guard interval 0, the others from five of the fields set to 1.
    // Bandwidth 3 is written as 0B, and 82 holds MCS 8 in the high half and 2 streams in the low.
    EXPECT_EQ(Radiotap(info), Hex("0000 3800 2B0030A0 200800A0 20080000 DDCCBBAA00000000"
                                  "80 00 7116 4001 BA 00 BC0A0000 0000 00 00"
                                  "FF01 3F 0B 82000000 01 3F A500 BA00B001"));
}

TEST_F(SnifferLog, HeLayoutBytes) {
    SnifferFrameInfo info;
    info.Format = SNIFFER_FMT_HE_SU;
    info.Time = 0x01020304;
    info.Fragment = 1;
    info.GuardInterval = 2;
    info.Band = 2;
    info.Channel = 36;
    info.Signal0 = -60;
    info.Signal1 = -55;
    info.Bandwidth = 2;
    info.Ldpc = 1;
    info.RateOrMcs = 9;
    info.BssColorOrStbc = 0x2A;
    info.BeamChangeOrTxopPs = 1;
    info.UplinkOrSgiDisambiguation = 1;
    info.DcmOrLdpcExtra = 16;
    info.StbcOrBeamformed = 1;
    info.SpatialReuseOrNss = 5;
    info.Beamformed = 1;
    info.PeDisambiguity = 1;
    info.Nsts = 2;
    info.Doppler = 1;
    info.Txop = 0x55;
    // The third HE word reads B9EA: colour 2A with 40 for beam change and 80 for uplink gives EA,
    // and MCS 9 with 10 for DCM, 20 for LDPC and 80 for STBC gives B9. In the fifth, C012, the
    // lowest digit is the bandwidth and the next the guard interval, written as 1 for a field of
    // 2.
    EXPECT_EQ(Radiotap(info), Hex("0000 3000 2B0080A0 200800A0 20080000 0403020100000000"
                                  "08 00 3C14 4001 C9 00"
                                  "FCC6 7200 EAB9 0500 12C0 1255 C400C901"));
    // In an A-MPDU the reference goes first, the HE words follow it.
    info.InAmpdu = 1;
    info.AmpduReference = 0x0FFF;
    EXPECT_EQ(Radiotap(info), Hex("0000 3800 2B0090A0 200800A0 20080000 0403020100000000"
                                  "08 00 3C14 4001 C9 00 FF0F0000 00000000"
                                  "FCC6 7200 EAB9 0500 12C0 1255 C400C901"));
}

// The HE words that depend on the PPDU format: data1's format and known
// bits, data4's spatial reuse values or station id.
struct HeFormatCase {
    const char* name;
    uint8_t format;
    uint16_t data1;
    // Trigger-based packs all four reuse values, one to a hex digit, as 4321. Multi-user keeps the
    // first and puts the station id above it: 7FF shifted left by 4, plus 1, is 7FF1. The other
    // two formats hold the first value alone.
    uint16_t data4;
};

class SnifferHeFormat : public SnifferLog, public ::testing::WithParamInterface<HeFormatCase> {};

TEST_P(SnifferHeFormat, FormatAndSpatialReuseWords) {
    const HeFormatCase& c = GetParam();
    SnifferFrameInfo info;
    info.Format = c.format;
    info.Band = 3;
    info.Channel = 5;
    info.SpatialReuseOrNss = 0x1;
    info.SpatialReuse2OrGroupId = 0x2;
    info.SpatialReuse3OrPartialAid = 0x3;
    info.SpatialReuse4 = 0x4;
    info.StaId = 0x7FF;
    const auto rt = Radiotap(info);
    // This is the length without an A-MPDU field, where the HE words start at byte 32; the fixed
    // offsets below rely on it.
    ASSERT_EQ(rt.size(), 48u);
    EXPECT_EQ(rt[32] | rt[33] << 8, c.data1);
    EXPECT_EQ(rt[38] | rt[39] << 8, c.data4);
    // 3.2 us guard interval for a field outside 1 and 2.
    EXPECT_EQ((rt[40] | rt[41] << 8) & 0x30, 0x20);
}

INSTANTIATE_TEST_SUITE_P(, SnifferHeFormat,
                         ::testing::Values(HeFormatCase{"SingleUser", 5, 0xC6FC, 0x0001},
                                           HeFormatCase{"ExtendedRange", 6, 0xC6FD, 0x0001},
                                           HeFormatCase{"TriggerBased", 7, 0xFEFF, 0x4321},
                                           HeFormatCase{"MultiUser", 8, 0xCEFE, 0x7FF1}),
                         [](const auto& info) { return info.param.name; });

// Frequency and channel flags by band, channel and PHY format.
struct ChannelCase {
    const char* name;
    uint8_t format;
    uint8_t band;
    uint8_t channel;
    uint16_t frequency;
    uint16_t flags;
};

class SnifferChannel : public SnifferLog, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(SnifferChannel, FrequencyAndFlags) {
    const ChannelCase& c = GetParam();
    SnifferFrameInfo info;
    info.Format = c.format;
    info.Band = c.band;
    info.Channel = c.channel;
    uint16_t frequency = 0;
    uint16_t flags = 0;
    SnifferChannelField(info, &frequency, &flags);
    EXPECT_EQ(frequency, c.frequency);
    EXPECT_EQ(flags, c.flags);
    // The field as written, at bytes 26-29 of every layout.
    const auto rt = Radiotap(info);
    ASSERT_GE(rt.size(), 30u);
    EXPECT_EQ(rt[26] | rt[27] << 8, c.frequency);
    EXPECT_EQ(rt[28] | rt[29] << 8, c.flags);
}

// Frequencies climb 5 MHz a channel: from 2407 in band 1, so 6 gives 2437; from 5000 in band 2, so
// 36 gives 5180; from 5950 in band 3, so 233 gives 7115. The flags join 0x20 for format 0, or 0x40
// for the other formats here, with the band's bit, 0x80 or 0x100. Band 3 adds none, so Cck6G is
// plain 0x20.
INSTANTIATE_TEST_SUITE_P(
    , SnifferChannel,
    ::testing::Values(ChannelCase{"Cck2G4Ch6", 0, 1, 6, 2437, 0x00A0},
                      ChannelCase{"Ofdm2G4Ch1", 1, 1, 1, 2412, 0x00C0},
                      ChannelCase{"Ht2G4Ch14", 2, 1, 14, 2477, 0x00C0},
                      ChannelCase{"Ofdm5GCh36", 1, 2, 36, 5180, 0x0140},
                      ChannelCase{"Vht5GCh165", 4, 2, 165, 5825, 0x0140},
                      ChannelCase{"He6GCh1", 5, 3, 1, 5955, 0x0040},
                      ChannelCase{"He6GCh233", 8, 3, 233, 7115, 0x0040},
                      ChannelCase{"Cck6G", 0, 3, 1, 5955, 0x0020}),
    [](const auto& info) { return info.param.name; });

TEST_F(SnifferLog, TimeStampsCountFromTheCaptureStartOnTheSystemClock) {
    SnifferCaptureStart(adapter_.get());
    os::Clock::Advance(12'500'000);  // 1.25 s
    const int64_t now = os::Clock::SystemTime();
    // System time counts units of 100 ns from 1601, so a tenth of it is microseconds; the
    // 11,644,473,600 seconds taken off below lead to 1970, where pcap time begins. The values
    // match to the microsecond only while the clock stands still between this reading and the
    // calls.
    const uint64_t us = static_cast<uint64_t>(now) / 10;
    EXPECT_EQ(WinToPcapTime(adapter_.get(), SNIFFER_TIME_SECONDS),
              static_cast<uint32_t>(us / 1'000'000 - 11'644'473'600ULL));
    EXPECT_EQ(WinToPcapTime(adapter_.get(), SNIFFER_TIME_MICROSECONDS), us % 1'000'000);
    EXPECT_EQ(WinToPcapTime(adapter_.get(), 2), 0u);
    // The record header carries the same two values.
    SnifferFrameInfo info;
    const auto m = Frame(info, {0xD4, 0x00, 0x00, 0x00});
    ASSERT_EQ(m.size(), 3u);
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(m[0].bytes[at] | m[0].bytes[at + 1] << 8 |
                                     m[0].bytes[at + 2] << 16 | m[0].bytes[at + 3] << 24);
    };
    EXPECT_EQ(u32(0), WinToPcapTime(adapter_.get(), SNIFFER_TIME_SECONDS));
    EXPECT_EQ(u32(4), us % 1'000'000);
    // A capture start clears the counts of frames by type.
    adapter_->SnifferDataCount = 4;
    adapter_->SnifferCtrlCount = 2;
    // The counts were set to 4 and 2 first, since zeros would pass without any clearing.
    SnifferCaptureStart(adapter_.get());
    EXPECT_EQ(adapter_->SnifferDataCount.load() + adapter_->SnifferCtrlCount.load(), 0u);
}

}  // namespace
