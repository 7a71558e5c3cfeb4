// Wire formats of the transmit path: the transmit-done report as the driver
// parses it (and as the simulated device writes it), the pointer block
// behind the descriptor, and both generations' transmit descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/hal/chips/txd_common.h"
#include "driver/hal/chips/zqvarna2x_txd.h"
#include "driver/hal/chips/zqvarna3x_txd.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_xmit.h"
#include "sim/device/radio_tx.h"

namespace {

std::vector<uint8_t> Report(uint32_t version, std::vector<uint32_t> words, int byteCountDelta = 0) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    put(static_cast<uint32_t>(8 + 4 * words.size() + byteCountDelta) | 6u << 27);
    put(version << 16);
    for (uint32_t w : words) put(w);
    return out;
}

std::vector<uint16_t> Ids(std::span<const uint8_t> bytes, bool* ok = nullptr) {
    std::vector<uint16_t> ids;
    MsduReportWalk walk;
    const bool parsed =
        ParseMsduReport(bytes, 958, &walk, [&](uint32_t, uint16_t id) { ids.push_back(id); });
    if (ok != nullptr) *ok = parsed;
    return ids;
}

// The header words and entries are read where the device writes them,
// little-endian; nothing past the bytes given is read.
TEST(MsduReportView, ReadsHeaderWordsAndEntriesWhereTheDeviceWritesThem) {
    const uint8_t bytes[] = {0x10, 0x00, 0x00, 0x30,  // DW0: 16 bytes, packet type 6
                             0x00, 0x00, 0x05, 0x00,  // DW1: version 5
                             0x34, 0x12, 0x78, 0x56,  // entry 0
                             0xBC, 0x9A, 0xF0, 0xDE};  // entry 1
    const MsduReport report(bytes);
    ASSERT_TRUE(report.HasHeader());
    EXPECT_EQ(report.Dw0(), 0x30000010u);
    EXPECT_EQ(report.Dw1(), 0x00050000u);
    EXPECT_EQ(report.ByteCount(), 16u);
    EXPECT_EQ(report.PacketType(), 6u);
    EXPECT_EQ(report.Version(), 5u);
    EXPECT_EQ(report.EntryCount(), 2u);
    EXPECT_EQ(report.Word(0), 0x56781234u);
    EXPECT_EQ(report.Word(1), 0xDEF09ABCu);
    EXPECT_EQ(report.Id16(0), 0x1234u);
    EXPECT_EQ(report.Id16(3), 0xDEF0u);
    EXPECT_EQ(report.Word(2), 0u);
    EXPECT_EQ(report.Id16(4), 0u);

    const MsduReport cut(std::span<const uint8_t>(bytes, 6));
    EXPECT_FALSE(cut.HasHeader());
    EXPECT_EQ(cut.Dw1(), 0u);
}

struct ReportCase {
    const char* name;
    uint32_t version;
    std::vector<uint32_t> words;
    std::vector<uint16_t> ids;
};

class MsduReportParse : public ::testing::TestWithParam<ReportCase> {};

TEST_P(MsduReportParse, YieldsTheIdsOfItsVersion) {
    const ReportCase& c = GetParam();
    bool ok = false;
    EXPECT_EQ(Ids(Report(c.version, c.words), &ok), c.ids);
    EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(
    , MsduReportParse,
    ::testing::Values(
        ReportCase{"V0OneIdPerEntry", 0, {0x00020001, 0x7FFF0003}, {1, 2}},
        ReportCase{"V1LowHalfOfEachWord", 1, {0xABCD0009, 0x00007FFF}, {9}},
        ReportCase{"V3IdInBits16To30", 3, {0x00050000}, {5}},
        ReportCase{"V3WordWithBit31CarriesNone", 3, {0x80050000}, {}},
        ReportCase{"V5TwoIdsPerWord", 5, {0x00018001}, {1, 3}},
        ReportCase{"V5StatusWordCarriesNone", 5, {0x40000000}, {}},
        ReportCase{"V5PeerWordCarriesNone", 5, {0x80123456}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Byte counts that do not fit what was received, and unknown versions,
// yield nothing.
TEST(MsduReportParseRefusal, ByteCountsAndVersionsOutsideTheFormat) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> below8 = Report(3, {});
    below8[0] = 4;
    const Case cases[] = {
        {"ShorterThanHeader", {0x0C, 0, 0, 0x30}},
        {"CountBelowEight", below8},
        {"CountPastReceived", Report(3, {0x00010000}, 64)},
        {"UnknownVersion", Report(2, {0x00010000})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = true;
        EXPECT_TRUE(Ids(c.bytes, &ok).empty());
        EXPECT_FALSE(ok);
    }
}

// What the device writes for each version reads back as the same ids.
TEST(MsduReportRoundTrip, DeviceReportsParseBackInEveryVersion) {
    const std::vector<uint16_t> ids = {0, 1, 77, 4095, 16375};
    for (uint32_t version : {0u, 1u, 3u, 5u}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(Ids(sim::BuildMsduReport(version, ids)), ids);
    }
}

// The pointer block behind the descriptor, byte for byte: header behind
// the 64-byte head, the frame body in three scatter-gather pieces.
TEST(AppendTxDLayout, ThreePiecesGoldenBytes) {
    std::vector<uint8_t> buffer(96, 0);
    alignas(8) uint8_t sg[8 + 3 * 16] = {};
    auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(sg);
    list->NumberOfElements = 3;
    list->Elements[0] = {0x50000000, 102, 0};
    list->Elements[1] = {0x50002000, 700, 0};
    list->Elements[2] = {0x50004000, 300, 0};
    TxDmaqPacket packet;
    packet.MsduId = 0x123;
    packet.DmaBuffer = buffer.data();
    packet.DmaBufferBus = 0x40001000;
    packet.DmaByteCount = 92;
    packet.FrameOffset = 2;
    packet.SgList = list;
    ASSERT_TRUE(N6PciUpdateAppendTxD(nullptr, &packet));
    const uint8_t expected[32] = {
        0x23, 0x81, 0, 0, 0, 0, 0, 0,              // id | valid, reserved
        0x40, 0x10, 0x00, 0x40, 28, 0, 76, 0,      // buf0 = bus + 64, len0 28, len1 102-2-24
        0x1A, 0x00, 0x00, 0x50, 0x00, 0x20, 0x00, 0x50,  // buf1 = SG0 + 2 + 24, buf2
        0xBC, 0x02, 0x2C, 0x81, 0x00, 0x40, 0x00, 0x50,  // len2 700, len3 300 | last, buf3
    };
    EXPECT_EQ(0, std::memcmp(buffer.data() + 32, expected, 32));

    // One piece: it is the last; the first element must hold the header.
    list->NumberOfElements = 1;
    ASSERT_TRUE(N6PciUpdateAppendTxD(nullptr, &packet));
    EXPECT_EQ(buffer[46] | buffer[47] << 8, 0x8000 | 76);
    list->Elements[0].Length = 20;
    EXPECT_FALSE(N6PciUpdateAppendTxD(nullptr, &packet));
    list->NumberOfElements = 4;
    EXPECT_FALSE(N6PciUpdateAppendTxD(nullptr, &packet));
}

// ---- descriptors ----

class TxDescriptor : public ::testing::Test {
protected:
    void SetUp() override {
        adapter_->TxPathContext = &tx_;
        adapter_->Registry.PingEnhance = 1;
    }
    TxInfo DataInfo() {
        TxInfo info{};
        info.FrameType = 2;
        info.FrameLength = 1504;
        info.HeaderLength = 26;
        info.HeaderPad = 2;
        info.Queue = 0;
        info.WlanIndex = 3;
        info.Tid = 5;
        info.Acknowledge = 1;
        return info;
    }
    static uint32_t Bits(uint32_t w, uint32_t shift, uint32_t width) {
        return (w >> shift) & ((1u << width) - 1);
    }
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    TxPathContext tx_;
    TxDv1 d{};
};

TEST_F(TxDescriptor, OlderGenerationQosDataFrame) {
    adapter_->PciDeviceId = 0x3A41;
    TxInfo info = DataInfo();
    info.GroupAddressed = 1;
    info.Acknowledge = 0;
    AsicVarna2xXmitWriteTxD(adapter_.get(), &d, &info);
    EXPECT_EQ(Bits(d.Dw[0], 0, 16), 1536u);
    EXPECT_EQ(Bits(d.Dw[1], 11, 5), 13u);  // 26-byte header in 2-byte units
    EXPECT_EQ(Bits(d.Dw[1], 16, 2), 2u);
    EXPECT_EQ(Bits(d.Dw[1], 18, 1), 1u);
    EXPECT_EQ(Bits(d.Dw[1], 20, 3), 5u);
    EXPECT_EQ(Bits(d.Dw[1], 0, 10), 3u);
    EXPECT_EQ(Bits(d.Dw[1], 31, 1), 1u);
    // A data frame always counts as acknowledged, even group addressed.
    EXPECT_EQ(Bits(d.Dw[3], 0, 1), 0u);
    EXPECT_EQ(info.Acknowledge, 1);
    EXPECT_EQ(Bits(d.Dw[3], 11, 5), 30u);
    EXPECT_EQ(Bits(d.Dw[5], 10, 1), 1u);  // no session on the TID
}

TEST_F(TxDescriptor, NewerGenerationGroupDataFrame) {
    adapter_->PciDeviceId = 0x3A45;
    TxInfo info = DataInfo();
    info.GroupAddressed = 1;
    AsicVarna3xXmitWriteTxD(adapter_.get(), &d, &info);
    EXPECT_EQ(Bits(d.Dw[1], 16, 5), 13u);
    EXPECT_EQ(Bits(d.Dw[1], 21, 4), 5u);
    EXPECT_EQ(Bits(d.Dw[3], 0, 1), 1u);
    EXPECT_EQ(Bits(d.Dw[3], 4, 1), 1u);
    EXPECT_EQ(Bits(d.Dw[6], 2, 1), 0u);
    EXPECT_EQ(Bits(d.Dw[2], 10, 2), 1u);  // header padding
}

// Tokens and counts: table over both generations.
TEST_F(TxDescriptor, TokensAndCountFieldsByFrameKind) {
    struct Case {
        const char* name;
        uint16_t type, subtype;
        uint8_t queue, token;
        uint32_t dw5, count;
    };
    const Case cases[] = {
        {"BeaconWithTokenNoStatus", 0, 8, 7, 9, 0, 7},
        {"ProbeResponseNoStatus", 0, 5, 1, 9, 0, 30},
        {"AuthenticationWithToken", 0, 11, 1, 5, 0x605, 30},
        {"ActionWithToken", 0, 13, 1, 5, 0x605, 30},
    };
    for (bool newer : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (newer ? " newer" : " older"));
            TxInfo info{};
            info.FrameType = c.type;
            info.FrameSubtype = c.subtype;
            info.Queue = c.queue;
            info.PacketId = c.token;
            info.HeaderLength = 24;
            info.ManagementMark = 1;
            if (newer) {
                AsicVarna3xXmitWriteTxD(adapter_.get(), &d, &info);
            } else {
                AsicVarna2xXmitWriteTxD(adapter_.get(), &d, &info);
            }
            EXPECT_EQ(d.Dw[5] & 0x6FF, c.dw5);
            EXPECT_EQ(Bits(d.Dw[3], 11, 5), c.count);
        }
    }
}

TEST_F(TxDescriptor, OlderGenerationBasicRateForEapolAndFixedRate) {
    TxInfo info = DataInfo();
    info.Eapol = 1;
    AsicVarna2xXmitWriteTxD(adapter_.get(), &d, &info);
    EXPECT_EQ(Bits(d.Dw[2], 30, 2), 2u);
    EXPECT_EQ(Bits(d.Dw[6], 16, 10), 0x04Bu);
    EXPECT_EQ(Bits(d.Dw[3], 28, 1), 0u);  // data frames clear it again

    // Port 0's fixed rate in OFDM: MCS 9 is past the table, 6 Mbit/s.
    auto owner = std::make_unique<PortContext>();
    PortContext& port = *owner;
    adapter_->Ports[0] = &port;
    port.FixedRateOn = 1;
    WRITE_PHY_CFG_MODE(adapter_.get(), &port.FixedRateWord, 1);
    WRITE_PHY_CFG_MCS(adapter_.get(), &port.FixedRateWord, 9);
    TxInfo plain = DataInfo();
    AsicVarna2xXmitWriteTxD(adapter_.get(), &d, &plain);
    EXPECT_EQ(Bits(d.Dw[6], 16, 6), 0x0Bu);
    EXPECT_EQ(Bits(d.Dw[6], 22, 4), 1u);
    WRITE_PHY_CFG_MCS(adapter_.get(), &port.FixedRateWord, 3);
    AsicVarna2xXmitWriteTxD(adapter_.get(), &d, &plain);
    EXPECT_EQ(Bits(d.Dw[6], 16, 6), 0x0Eu);
    adapter_->Ports[0] = nullptr;
}

// The generic layout, for a chip without its own writer.
TEST_F(TxDescriptor, GenericWriterHeaderLengthAndStatus) {
    TxInfo data = DataInfo();
    XmitWriteTxDv1(adapter_.get(), &d, &data);
    EXPECT_EQ(Bits(d.Dw[1], 8, 5), 13u);
    EXPECT_EQ(Bits(d.Dw[0], 0, 16), 1536u);
    TxInfo action{};
    action.FrameType = 0;
    action.FrameSubtype = 13;
    action.HeaderLength = 24;
    action.PacketId = 5;
    XmitWriteTxDv1(adapter_.get(), &d, &action);
    EXPECT_EQ(Bits(d.Dw[1], 8, 5), 24u);
    EXPECT_EQ(d.Dw[5], 0x605u);
}

}  // namespace

namespace {

// The key a station's data frame goes under, by what the port's key slots
// hold: the pairwise key for individually addressed frames and EAPOL, the
// default key for group destinations, nothing (unprotected) where the slot
// chosen holds no key.
struct KeyChoiceCase {
    const char* name;
    bool pairwise;    // slot 0 holds the CCMP pairwise key
    bool group;       // slot 1 holds the CCMP group key (the default key id)
    bool eapol;
    bool groupDestination;
    uint8_t keyIndex;
    uint8_t fwCipher;
};

class XmitKeyChoice : public ::testing::TestWithParam<KeyChoiceCase> {};

TEST_P(XmitKeyChoice, FollowsTheInstalledKeys) {
    const KeyChoiceCase& c = GetParam();
    auto owner = std::make_unique<PortContext>();
    PortContext& port = *owner;
    auto install = [&](uint8_t index) {
        GroupKeySlot& slot = port.GroupKeys[index];
        slot.Cipher = CIPHER_ID_CCMP;
        slot.KeyLength = 16;
        slot.Valid = 1;
    };
    if (c.pairwise) install(0);
    if (c.group) install(1);
    port.DefaultKeyId = 1;
    const XmitProtection p = XmitChooseKey(&port, c.eapol, c.groupDestination);
    EXPECT_EQ(p.KeyIndex, c.keyIndex);
    EXPECT_EQ(p.FwCipher, c.fwCipher);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, XmitKeyChoice,
    ::testing::Values(KeyChoiceCase{"NoKeys", false, false, false, false, 0xFF, 0},
                      KeyChoiceCase{"EapolBeforeThePairwiseKey", false, true, true, false, 0xFF, 0},
                      KeyChoiceCase{"EapolUnderThePairwiseKey", true, true, true, false, 0, 4},
                      KeyChoiceCase{"UnicastUnderThePairwiseKey", true, true, false, false, 0, 4},
                      KeyChoiceCase{"GroupUnderTheDefaultKey", true, true, false, true, 1, 4},
                      KeyChoiceCase{"GroupWithoutADefaultKey", true, false, false, true, 0xFF, 0},
                      KeyChoiceCase{"UnicastWithTheGroupKeyOnly", false, true, false, false, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A data frame to the AP: 802.11 header, LLC/SNAP with the ethertype, and
// `payload` behind it.
std::vector<uint8_t> SnapFrame(uint16_t etherType, std::vector<uint8_t> payload) {
    std::vector<uint8_t> f = {0x08, 0x01};
    f.resize(24, 0);
    for (uint8_t b : {uint8_t{0xAA}, uint8_t{0xAA}, uint8_t{0x03}, uint8_t{0}, uint8_t{0}, uint8_t{0},
                      static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType)}) {
        f.push_back(b);
    }
    for (uint8_t b : payload) f.push_back(b);
    return f;
}

// An IPv4 header with `versionIhl` and `protocol`, then the first four
// bytes of the transport header: source and destination port.
std::vector<uint8_t> Ipv4(uint8_t versionIhl, uint8_t protocol, uint16_t src, uint16_t dst) {
    std::vector<uint8_t> ip(20, 0);
    ip[0] = versionIhl;
    ip[9] = protocol;
    ip.push_back(static_cast<uint8_t>(src >> 8));
    ip.push_back(static_cast<uint8_t>(src));
    ip.push_back(static_cast<uint8_t>(dst >> 8));
    ip.push_back(static_cast<uint8_t>(dst));
    ip.resize(ip.size() + 8, 0);
    return ip;
}

struct DhcpCase {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t expected;
};

class TxDhcpDetection : public ::testing::TestWithParam<DhcpCase> {};

// DHCP is told by an IPv4 header of 20 bytes carrying UDP before its ports
// are looked at: a TCP segment or a longer IP header whose bytes at the
// port offsets read 67 and 68 is not DHCP, and a frame that ends before the
// ports is not either.
TEST_P(TxDhcpDetection, ChecksIpv4HeaderLengthAndUdpBeforeThePorts) {
    std::vector<uint8_t> bytes = GetParam().frame;
    TxDmaqPacket packet{};
    packet.Header = bytes.data();
    packet.MappedLength = static_cast<uint32_t>(bytes.size());
    packet.FrameLength = static_cast<uint32_t>(bytes.size());
    uint16_t etherType = 0;
    uint8_t groupKey = 0;
    uint8_t ipv6Control = 0;
    EXPECT_EQ(XmitCheckDHCPFrame(&packet, &etherType, &groupKey, &ipv6Control), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TxDhcpDetection,
    ::testing::Values(
        DhcpCase{"ClientToServer", SnapFrame(0x0800, Ipv4(0x45, 17, 68, 67)), 1},
        DhcpCase{"ServerToClient", SnapFrame(0x0800, Ipv4(0x45, 17, 67, 68)), 1},
        DhcpCase{"Arp", SnapFrame(0x0806, std::vector<uint8_t>(28, 0)), 1},
        DhcpCase{"Tcp", SnapFrame(0x0800, Ipv4(0x45, 6, 68, 67)), 0},
        DhcpCase{"LongerIpHeader", SnapFrame(0x0800, Ipv4(0x46, 17, 68, 67)), 0},
        DhcpCase{"Ipv6Version", SnapFrame(0x0800, Ipv4(0x65, 17, 68, 67)), 0},
        DhcpCase{"OtherPorts", SnapFrame(0x0800, Ipv4(0x45, 17, 68, 53)), 0},
        DhcpCase{"EndsBeforeThePorts",
                 [] {
                     auto f = SnapFrame(0x0800, Ipv4(0x45, 17, 68, 67));
                     f.resize(24 + 8 + 21);
                     return f;
                 }(),
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Only TIDs 0 to 7 have transmit block-ack sessions: a higher TID, up to
// the largest a byte holds, has none and shifts nothing out of range.
TEST(TxBlockAck, ATidAboveSevenHasNoSession) {
    auto peer = std::make_unique<MacTableEntry>();
    peer->TxBaOriBitmap = 0xFF;
    for (int tid = 0; tid < 8; ++tid) {
        EXPECT_TRUE(TxBaEstablished(peer.get(), static_cast<uint8_t>(tid))) << tid;
    }
    for (int tid = 8; tid < 256; ++tid) {
        EXPECT_FALSE(TxBaEstablished(peer.get(), static_cast<uint8_t>(tid))) << tid;
    }
    EXPECT_FALSE(TxBaEstablished(nullptr, 0));
}

}  // namespace

// Kestrel's command head: 48 bytes once the RAM firmware takes unified
// commands, the legacy 64 while the boot ROM reads them.
TEST_F(TxDescriptor, NewerGenerationCommandHeaderFollowsTheRunningFirmware) {
    adapter_->FwRunningFlag.store(0);
    EXPECT_EQ(AsicVarna3xCmdHeaderLength(adapter_.get()), 64u);
    adapter_->FwRunningFlag.store(1);
    EXPECT_EQ(AsicVarna3xCmdHeaderLength(adapter_.get()), 48u);
    EXPECT_EQ(AsicVarna2xCmdHeaderLength(), 64u);
}
