// The receive descriptor as the driver reads it on both generations: where
// the groups and the header are, which lengths make a buffer unusable, the
// channel coding and the signal conversion, and the fields of descriptors
// the simulated chip builds from its own layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/hal/common/hal_rx.h"
#include "sim/device/radio_rx.h"
#include "tests/support/air_sender.h"

namespace {

struct ParseCase {
    const char* name;
    const RxdLayout* layout;
    uint32_t groupFlags;  // bit 0 group 1 .. bit 4 group 5
    uint32_t offsetUnits;
    uint32_t frameBytes;
    uint32_t byteCountDelta;  // added to the honest byte count
    size_t bufferSize;        // 0: exactly the byte count
    bool ok;
    uint32_t headerAt;
};

std::vector<uint8_t> Descriptor(const ParseCase& c, uint32_t* byteCount) {
    const RxdLayout& l = *c.layout;
    uint32_t groups = 0;
    for (uint32_t g = 0; g < 5; ++g) groups += (c.groupFlags >> g & 1) ? l.GroupSize[g] : 0;
    *byteCount = l.BaseSize + groups + 2 * c.offsetUnits + c.frameBytes + c.byteCountDelta;
    std::vector<uint8_t> b(c.bufferSize != 0 ? c.bufferSize : *byteCount, 0xEE);
    const uint32_t w0 = (*byteCount & 0xFFFF) | 2u << 27;
    const uint32_t w1 = 7u | c.groupFlags << l.GroupFlagShift;
    const uint32_t w2 = c.offsetUnits << l.HdrOffsetShift;
    std::memcpy(b.data(), &w0, 4);
    std::memcpy(b.data() + 4, &w1, 4);
    std::memcpy(b.data() + 8, &w2, 4);
    return b;
}

class RxdParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RxdParse, FindsTheHeaderOrRefusesTheBuffer) {
    const ParseCase& c = GetParam();
    uint32_t byteCount = 0;
    std::vector<uint8_t> buffer = Descriptor(c, &byteCount);
    RxDmaqPacket packet;
    packet.DmaBuffer = buffer.data();
    packet.DmaBufferSize = static_cast<uint32_t>(buffer.size());
    packet.ReceivedBytes = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(RxdMacHdrParser(*c.layout, &packet), c.ok);
    if (!c.ok) {
        EXPECT_EQ(packet.Header, nullptr);
        EXPECT_EQ(packet.FrameLength, 0u);
        return;
    }
    EXPECT_EQ(packet.Header - buffer.data(), static_cast<ptrdiff_t>(c.headerAt));
    EXPECT_EQ(packet.FrameLength, c.frameBytes);
    EXPECT_EQ(packet.RxDescriptor, buffer.data());
    EXPECT_EQ(packet.RxDescriptorGroup[RXD_GROUP_2] != nullptr, (c.groupFlags & 0x2) != 0);
}

const ParseCase kParseCases[] = {
    {"OlderGroups4135", &kRxdLayoutVarna2x, 0x1D, 0, 100, 0, 0, true, 24 + 16 + 16 + 8 + 72},
    {"NewerGroups4135", &kRxdLayoutVarna3x, 0x1D, 0, 100, 0, 0, true, 32 + 16 + 16 + 16 + 96},
    {"OlderLargestOffset", &kRxdLayoutVarna2x, 0x06, 3, 40, 0, 0, true, 24 + 8 + 8 + 6},
    {"NewerLargestOffset", &kRxdLayoutVarna3x, 0x06, 7, 40, 0, 0, true, 32 + 16 + 16 + 14},
    {"ByteCountPast4096", &kRxdLayoutVarna3x, 0x06, 0, 4100, 0, 0, false, 0},
    {"ByteCountPastTheBytesReceived", &kRxdLayoutVarna2x, 0x06, 0, 100, 50, 120, false, 0},
    {"ByteCountBelowTheGroups", &kRxdLayoutVarna2x, 0x1F, 0, 0, 0, 0, true, 24 + 120},
    {"GroupsPastTheByteCount", &kRxdLayoutVarna3x, 0x1F, 0, 0, static_cast<uint32_t>(-20), 512,
     false, 0},
    {"OffsetPastTheByteCount", &kRxdLayoutVarna3x, 0x06, 7, 0, static_cast<uint32_t>(-4), 512,
     false, 0},
    {"NoRoomForTheBase", &kRxdLayoutVarna3x, 0, 0, 0, 0, 20, false, 0},
};
INSTANTIATE_TEST_SUITE_P(, RxdParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parser keeps the fields it read with the packet; they must never be
// served for a descriptor other than the one parsed, for another layout, or
// after a parse that failed.
TEST(RxdFieldsKept, ServedOnlyForTheDescriptorTheyWereReadFrom) {
    const ParseCase c{"", &kRxdLayoutVarna3x, 0x06, 0, 60, 0, 0, true, 0};
    uint32_t byteCount = 0;
    std::vector<uint8_t> buffer = Descriptor(c, &byteCount);
    RxDmaqPacket packet;
    packet.DmaBuffer = buffer.data();
    packet.DmaBufferSize = packet.ReceivedBytes = static_cast<uint32_t>(buffer.size());
    ASSERT_TRUE(RxdMacHdrParser(kRxdLayoutVarna3x, &packet));
    EXPECT_EQ(RxdFieldsOf(kRxdLayoutVarna3x, &packet).WlanIndex, 7);

    std::vector<uint8_t> other = buffer;
    other[4] = 9;
    packet.RxDescriptor = other.data();
    EXPECT_EQ(RxdFieldsOf(kRxdLayoutVarna3x, &packet).WlanIndex, 9);
    packet.RxDescriptor = buffer.data();
    buffer[4] = 11;  // the kept fields stay those the parser read
    EXPECT_EQ(RxdFieldsOf(kRxdLayoutVarna3x, &packet).WlanIndex, 7);
    // The older layout reads its group flags from bits 11-15, clear here:
    // read afresh, not the newer layout's kept 0x06.
    EXPECT_EQ(RxdFieldsOf(kRxdLayoutVarna2x, &packet).GroupFlags, 0);

    // A parse that fails leaves nothing kept.
    packet.ReceivedBytes = 8;
    ASSERT_FALSE(RxdMacHdrParser(kRxdLayoutVarna3x, &packet));
    packet.RxDescriptor = buffer.data();
    EXPECT_EQ(RxdFieldsOf(kRxdLayoutVarna3x, &packet).WlanIndex, 11);
    packet.RxDescriptor = nullptr;
    EXPECT_EQ(RxdFieldsOf(kRxdLayoutVarna3x, &packet).WlanIndex, RXD_NO_WLAN_INDEX);
}

TEST(RxdCoding, ChannelBytesAndSignalLevels) {
    struct Channel {
        uint8_t byte, band, channel;
    };
    for (const Channel& c : {Channel{181, 3, 1}, Channel{239, 3, 233}, Channel{14, 1, 14},
                             Channel{15, 2, 15}, Channel{36, 2, 36}, Channel{180, 2, 180}}) {
        uint8_t band = 0, channel = 0;
        RxdDecodeChannel(c.byte, &band, &channel);
        EXPECT_EQ(band, c.band) << int(c.byte);
        EXPECT_EQ(channel, c.channel) << int(c.byte);
    }
    EXPECT_EQ(RxdRcpiToRssi(255), 0);
    EXPECT_EQ(RxdRcpiToRssi(221), 0);
    EXPECT_EQ(RxdRcpiToRssi(100), -60);
    EXPECT_EQ(RxdRcpiToRssi(0), -110);
}

// Golden descriptors, one per generation, written word by word: every field
// the receive path reads comes out of its own bits.
TEST(RxdFields, GoldenWordsOfBothGenerations) {
    const uint32_t older[6] = {0x1000009C | 2u << 27, 0x00003005u | 2u << 21 | 5u << 16,
                               0x0800A003u | 5u << 16, 0x00032400u, 0x00000003u, 0};
    const uint32_t newer[8] = {0x1000009C | 2u << 27, 0x00060005u | 2u << 21,
                               0x0800E083u | 5u << 16, 0x01092400u, 0x0000002Bu, 0, 0, 0};
    struct Golden {
        const char* name;
        const RxdLayout* layout;
        const uint32_t* words;
        size_t count;
        uint8_t tid;
        bool toStation;
    };
    for (const Golden& g : {Golden{"Older", &kRxdLayoutVarna2x, older, 6, 5, false},
                            Golden{"Newer", &kRxdLayoutVarna3x, newer, 8, 5, true}}) {
        SCOPED_TRACE(g.name);
        std::vector<uint8_t> b(4 * g.count);
        std::memcpy(b.data(), g.words, b.size());
        RxdFields f;
        ASSERT_TRUE(RxdReadFields(*g.layout, b, &f));
        EXPECT_EQ(f.ByteCount, 0x9Cu);
        EXPECT_EQ(f.PacketType, 2);
        EXPECT_EQ(f.WlanIndex, 5);
        EXPECT_EQ(f.GroupFlags, 0x6);
        EXPECT_EQ(f.KeyIndex, 2);
        EXPECT_EQ(f.CipherMode, 5);
        EXPECT_EQ(f.BssField, 3);
        EXPECT_TRUE(f.HeaderTranslated);
        EXPECT_EQ(f.Tid, g.tid);
        EXPECT_TRUE(f.Fragment);
        EXPECT_EQ(f.Channel, 0x24);
        EXPECT_EQ(f.AddressType, g.layout->Generation == 2 ? 3 : 1);
        EXPECT_EQ(f.ToStation, g.toStation);
        EXPECT_EQ(f.AmsduPart, 3);
        EXPECT_EQ(f.NloMatch, g.layout->Generation == 3);
    }
}

// What the simulated chip builds from its own layout reads back as what was
// heard: header, WLAN index, address type, TID, channel, packet number.
TEST(RxdFields, DescriptorsOfTheSimulatedChipReadBack) {
    const airtest::Mac sta = {0x02, 0, 0, 0, 0, 1};
    const airtest::Mac ap = {0x02, 0xAA, 0, 0, 0, 1};
    for (const auto& [generation, layout] :
         {std::pair{sim::Generation::Older, &kRxdLayoutVarna2x},
          std::pair{sim::Generation::Newer, &kRxdLayoutVarna3x}}) {
        SCOPED_TRACE(layout->Generation);
        sim::RadioRx radio(generation);
        radio.SetOwnAddress(sta);
        radio.SetPeer(ap, 9);
        radio.SetOwnBss({ap});
        radio.SetOptions({false, 4, true, false});
        airtest::DataSpec s;
        s.da = sta;
        s.bssid = ap;
        s.sa = ap;
        s.qos = true;
        s.tid = 6;
        s.isProtected = true;
        s.payload = {0x01, 0x00, 0x00, 0x20, 0x34, 0x12, 0x78, 0x56, 1, 2, 3};  // CCMP header
        sim::AirChannel ch{sim::AirBand::Band6G, 37, 6135, 80};
        std::vector<uint8_t> mpdu = airtest::DataFrame(s);
        // The CCMP header sits right behind the QoS field.
        std::vector<uint8_t> ccmp = {0x01, 0x00, 0x00, 0x20, 0x34, 0x12, 0x78, 0x56};
        std::copy(ccmp.begin(), ccmp.end(), mpdu.begin() + 26);
        std::vector<uint8_t> buffer = radio.Build(airtest::OnAir(mpdu, -60, ch));
        RxDmaqPacket packet;
        packet.DmaBuffer = buffer.data();
        packet.DmaBufferSize = 4096;
        packet.ReceivedBytes = static_cast<uint32_t>(buffer.size());
        ASSERT_TRUE(RxdMacHdrParser(*layout, &packet));
        // Decrypted: the CCMP header is gone, its packet number is in group 1.
        ASSERT_EQ(packet.FrameLength, mpdu.size() - ccmp.size());
        EXPECT_EQ(0, std::memcmp(packet.Header, mpdu.data(), 26));
        EXPECT_EQ(0, std::memcmp(packet.Header + 26, mpdu.data() + 26 + ccmp.size(),
                                 mpdu.size() - 26 - ccmp.size()));
        RxdFields f;
        ASSERT_TRUE(RxdReadFields(*layout, buffer, &f));
        EXPECT_EQ(f.WlanIndex, 9);
        EXPECT_EQ(f.AddressType, RXD_ADDR_UNICAST);
        EXPECT_EQ(f.BssField, 0);
        EXPECT_EQ(f.Tid, 6);
        uint8_t band = 0, channel = 0;
        RxdDecodeChannel(f.Channel, &band, &channel);
        EXPECT_EQ(band, 3);
        EXPECT_EQ(channel, 37);
        EXPECT_EQ(RxdPacketNumber(&packet), 0x567812340001ull);
        ASSERT_NE(packet.RxDescriptorGroup[RXD_GROUP_3], nullptr);
        EXPECT_EQ(RxdRcpiToRssi(packet.RxDescriptorGroup[RXD_GROUP_3][4]), -60);
        EXPECT_NE(packet.RxDescriptorGroup[RXD_GROUP_5], nullptr);
    }
}

}  // namespace
