// Nested TLV containers and container lists, and the small indication
// messages of ports, radio state and disassociation: golden bytes, round
// trips and refusals that leave nothing allocated.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <vector>

#include "os/kernel/pool.h"
#include "os/wdi/tlv.h"

namespace {

using namespace os::wdi;

// The EXPECT form is needed because gtest's ASSERT macros return without a value, which a function
// returning a vector cannot do. The bytes are copied out before the generated buffer is freed, so
// this helper adds nothing to the pool counts checked later.
std::vector<uint8_t> Generate(const TlvMessage& m, const void* record) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(TlvGenerate(m, record, nullptr, &out, &length), STATUS_SUCCESS);
    std::vector<uint8_t> bytes(out, out + length);
    TlvFreeGenerated(out);
    return bytes;
}

// Little-endian TLV header bytes.
void Tlv(std::vector<uint8_t>& v, uint16_t type, uint16_t length) {
    // Low byte first: a type of 0x0102 goes out as 02 01. The length is written as given, so the
    // caller must append exactly that many value bytes.
    v.push_back(static_cast<uint8_t>(type));
    v.push_back(static_cast<uint8_t>(type >> 8));
    v.push_back(static_cast<uint8_t>(length));
    v.push_back(static_cast<uint8_t>(length >> 8));
}
// Shifting by 8 * i puts the low byte first whatever the host's byte order: 32 becomes 20 00 00
// 00.
void U32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

TEST(WdiTlvMessages, SmallIndicationsMatchTheirGoldenBytes) {
    // The value length 8 is the two-byte port number (3, so 03 00) plus six address bytes, with no
    // padding between them.
    WdiCreatePortComplete port{3, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    const std::vector<uint8_t> portGolden = {WDI_TLV_PORT_ATTRIBUTES, 0, 8, 0, 3, 0,
                                             0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(Generate(kWdiMsgCreatePortComplete, &port), portGolden);

    // Both fields take one byte on the wire, hence a value of length 2.
    WdiRadioStatus radio{0, 1};
    const std::vector<uint8_t> radioGolden = {WDI_TLV_RADIO_STATE, 0, 2, 0, 0, 1};
    EXPECT_EQ(Generate(kWdiMsgRadioStatus, &radio), radioGolden);

    // Length 10 is the six address bytes followed directly by a four-byte word, so 0x0000000D goes
    // out as 0D 00 00 00.
    WdiDisassociation dis{{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 0x0000000D}};
    const std::vector<uint8_t> disGolden = {WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS,
                                            0, 10, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                                            0x0D, 0, 0, 0};
    EXPECT_EQ(Generate(kWdiMsgDisassociation, &dis), disGolden);

    // The create-port request: parameters, then the optional address.
    std::vector<uint8_t> request;
    // Length 8 covers the two words appended next; header and value are written separately here
    // and have to agree.
    Tlv(request, WDI_TLV_CREATE_PORT_PARAMETERS, 8);
    U32(request, 32);
    U32(request, 2);
    Tlv(request, WDI_TLV_CREATE_PORT_MAC_ADDRESS, 6);
    for (uint8_t b : {0x02, 0, 0, 0, 0, 9}) request.push_back(b);
    WdiCreatePortParameters parsed{};
    ASSERT_EQ(TlvParse(kWdiMsgTaskCreatePort, request, nullptr, &parsed, sizeof(parsed)),
              STATUS_SUCCESS);
    EXPECT_EQ(parsed.OpModeMask, 32u);
    EXPECT_EQ(parsed.NdisPortNumber, 2u);
    // The record started zeroed and the stream has no presence field, so this bit can only come
    // from the parser having met the address TLV.
    EXPECT_EQ(parsed.Presence, WDI_CREATE_PORT_MAC_PRESENT);
    EXPECT_EQ(parsed.MacAddress[5], 9);
}

TEST(WdiTlvMessages, FixedCapabilityMembersAreThePackedWireRecords) {
    // The record is inspected as raw memory, so an inserted padding byte or a moved field shifts
    // the offsets below and fails the test. Unset fields stay zero through the value
    // initialisation.
    WdiInterfaceCapabilities ic{};
    ic.MaxMtuSize = 1500;
    ic.BackFillSize = 0x0102;
    ic.PermanentMacAddress[0] = 0xAB;
    ic.MaxTxRate = 600'000'000;
    ic.MaxScanSsidListSize = 0x01020304;
    ic.SupportsMloRoaming = 0x7E;
    const auto* b = reinterpret_cast<const uint8_t*>(&ic);
    EXPECT_EQ(b[0], 0xDC);  // 1500
    EXPECT_EQ(b[1], 0x05);
    EXPECT_EQ(b[8], 0x02);
    EXPECT_EQ(b[10], 0xAB);
    EXPECT_EQ(b[16], 0x00);  // 600,000,000 = 0x23C34600
    EXPECT_EQ(b[17], 0x46);
    EXPECT_EQ(b[18], 0xC3);
    EXPECT_EQ(b[19], 0x23);
    // A four-byte field at an odd offset exists only in a packed record; natural alignment would
    // have moved it to 44.
    EXPECT_EQ(b[41], 0x04);  // field 19 starts at byte 41
    EXPECT_EQ(b[53], 0x7E);  // the last of the 54 bytes

    // An entry takes three bytes, one plus a two-byte rate, so the second begins at byte 3. With
    // alignment padding it would begin at 4 and the comparison would fail. 0x0203 shows the byte
    // order as 03 02.
    WdiDataRateEntry rates[2] = {{6, 108}, {6, 0x0203}};
    const auto* r = reinterpret_cast<const uint8_t*>(rates);
    const uint8_t golden[6] = {6, 108, 0, 6, 3, 2};
    EXPECT_EQ(std::memcmp(r, golden, 6), 0);
}

// A capability record with two bands and one PHY, built on the stack.
struct SmallCaps {
    // The list descriptors in caps and bands point at arrays inside this same object. A copied or
    // moved SmallCaps would still point into the source, so tests use it in place and keep it
    // alive while generating.
    WdiAdapterCapabilities caps{};
    uint32_t phyTypes[2] = {5, 6};
    WdiChannelMapping channels[2] = {{1, 2412}, {14, 2484}};
    uint32_t widths[1] = {20};
    WdiBandInfo bands[2]{};
    WdiPhyInfo phys[1]{};
    uint32_t power[1] = {10};
    WdiDataRateEntry rates[1] = {{6, 2}};
    char firmware[3] = {'Q', 'v', 'o'};

    SmallCaps() {
        // Presence decides which optional containers are generated; filling Bands and Phys without
        // these bits would not announce them.
        caps.Presence = WDI_CAP_BAND_INFO | WDI_CAP_PHY_INFO;
        caps.InterfaceAttributes.InterfaceCapabilities.MaxMtuSize = 1500;
        caps.InterfaceAttributes.FirmwareVersion = {3, firmware};
        caps.StationAttributes.StationCapabilities.ScanSsidListSize = 4;
        for (uint32_t i = 0; i < 2; ++i) {
            bands[i].BandCapabilities = {i + 1, 1};
            bands[i].PhyTypes = {2, phyTypes};
            // Both bands share one channel array but differ in count: band 0 takes both entries,
            // band 1 just the first. That lets the round trip show that counts are kept per band.
            bands[i].Channels = {i == 0 ? 2u : 1u, channels};
            bands[i].ChannelWidths = {1, widths};
        }
        phys[0].PhyCapabilities = {5, 1, 2346, 1, 3};
        phys[0].TxPowerLevels = {1, power};
        phys[0].DataRates = {1, rates};
        caps.Bands = {2, bands};
        caps.Phys = {1, phys};
    }
};

// The record is generated, parsed into a fresh one and generated again. Equal bytes the second
// time cover the members that are not compared one by one.
TEST(WdiTlvContainers, CapabilityRecordRoundTripsWithItsListsAndNesting) {
    SmallCaps in;
    const std::vector<uint8_t> bytes = Generate(kWdiMsgGetAdapterCapabilities, &in.caps);
    // The stream opens with the interface container, whose first member is
    // the 54-byte interface capabilities.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[0], WDI_TLV_INTERFACE_ATTRIBUTES);
    EXPECT_EQ(bytes[4], WDI_TLV_INTERFACE_CAPABILITIES);
    EXPECT_EQ(bytes[6], sizeof(WdiInterfaceCapabilities));
    // 4 + 54 + 4 + 3 is 65, which fits the low length byte, so comparing that single byte is
    // enough.
    EXPECT_EQ(bytes[2], 4 + 54 + 4 + 3);  // container length: both members with headers

    WdiAdapterCapabilities out{};
    ASSERT_EQ(TlvParse(kWdiMsgGetAdapterCapabilities, bytes, nullptr, &out, sizeof(out)),
              STATUS_SUCCESS);
    EXPECT_EQ(out.Presence, WDI_CAP_BAND_INFO | WDI_CAP_PHY_INFO);
    // The unary plus makes a temporary copy, because gtest takes its arguments by reference and a
    // packed field may not be aligned for one.
    EXPECT_EQ(+out.InterfaceAttributes.InterfaceCapabilities.MaxMtuSize, 1500u);
    ASSERT_EQ(out.Bands.Count, 2u);
    const auto* bands = static_cast<const WdiBandInfo*>(out.Bands.Elements);
    EXPECT_EQ(+bands[0].BandCapabilities.BandId, 1u);
    EXPECT_EQ(+bands[1].BandCapabilities.BandId, 2u);
    ASSERT_EQ(bands[0].Channels.Count, 2u);
    EXPECT_EQ(static_cast<const WdiChannelMapping*>(bands[0].Channels.Elements)[1].ChannelCenterFrequency,
              2484u);
    EXPECT_EQ(bands[1].Channels.Count, 1u);
    ASSERT_EQ(out.Phys.Count, 1u);
    EXPECT_EQ(+static_cast<const WdiPhyInfo*>(out.Phys.Elements)[0].PhyCapabilities.MaxFragmentThreshold,
              2346u);
    // The optional containers that were absent stay absent.
    EXPECT_EQ(out.Presence & (WDI_CAP_AP | WDI_CAP_P2P | WDI_CAP_COMMUNICATION), 0u);

    // Generating the decoded record gives the same bytes again.
    EXPECT_EQ(Generate(kWdiMsgGetAdapterCapabilities, &out), bytes);
    // Cleanup has to follow the last use of out, since the decoded lists are the pool memory it
    // releases. The null pointer and the absent pool tag then show that it was given back.
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &out);
    EXPECT_EQ(out.Bands.Elements, nullptr);
    EXPECT_EQ(os::PoolOutstanding().count(os::PoolTag(kTlvPoolTag)), 0u);
}

// Break is a plain function pointer, so a case can be written as a lambda only while it captures
// nothing. It gets the stream by value and may edit it freely.
struct NestedRefusal {
    const char* name;
    // Applied to a valid stream: returns the broken stream.
    std::vector<uint8_t> (*Break)(std::vector<uint8_t> valid);
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const NestedRefusal& c, std::ostream* os) { *os << c.name; }

// Offset of the n-th top-level TLV of a type.
size_t FindTop(const std::vector<uint8_t>& v, uint16_t type, int nth = 0) {
    size_t at = 0;
    while (at + 4 <= v.size()) {
        const uint16_t t = static_cast<uint16_t>(v[at] | v[at + 1] << 8);
        const uint16_t l = static_cast<uint16_t>(v[at + 2] | v[at + 3] << 8);
        // The type test comes first, so nth counts down on matching TLVs alone; nth = 1 therefore
        // finds the second one of that type.
        if (t == type && nth-- == 0) return at;
        // Stepping over the whole value keeps the walk at the top level, so a nested TLV of the
        // same type is not found.
        at += 4 + l;
    }
    // The end offset means not found. The cases below index from the result at once, so the type
    // they ask for has to be in the stream.
    return v.size();
}

const NestedRefusal kNestedRefusals[] = {
    {"InnerLengthOverrunsItsContainer",
     [](std::vector<uint8_t> v) {
         // The band capabilities of the second band claim more than the band holds.
         const size_t band = FindTop(v, WDI_TLV_BAND_INFO, 1);
         // band + 4 skips the band's own header to its first member, and + 2 reaches the low byte
         // of that member's length, which now claims 240 bytes.
         v[band + 4 + 2] = 0xF0;
         return v;
     }},
    {"SecondListElementMissesAMandatoryMember",
     [](std::vector<uint8_t> v) {
         // Renaming the second band's capabilities makes it an unknown TLV.
         const size_t band = FindTop(v, WDI_TLV_BAND_INFO, 1);
         // The lengths stay correct, so the member is skipped as unknown and the refusal comes
         // from the missing mandatory one, not from a bad length.
         v[band + 4] = 0x7F;
         return v;
     }},
    {"InterfaceContainerTwice",
     [](std::vector<uint8_t> v) {
         const size_t first = FindTop(v, WDI_TLV_INTERFACE_ATTRIBUTES);
         const size_t length = 4 + (v[first + 2] | v[first + 3] << 8);
         // The separate copy is needed because inserting a vector's own range into itself is not
         // allowed.
         std::vector<uint8_t> copy(v.begin() + first, v.begin() + first + length);
         v.insert(v.end(), copy.begin(), copy.end());
         return v;
     }},
    {"ChannelListWithAPartialEntry",
     [](std::vector<uint8_t> v) {
         // Shorten the channel list value by one byte inside the first band,
         // keeping every enclosing length consistent.
         const size_t band = FindTop(v, WDI_TLV_BAND_INFO, 0);
         size_t at = band + 4;
         const size_t end = band + 4 + (v[band + 2] | v[band + 3] << 8);
         while (at < end && v[at] != WDI_TLV_CHANNEL_LIST) at += 4 + (v[at + 2] | v[at + 3] << 8);
         // Two eight-byte entries make 16 bytes; 15 is no longer a multiple of eight. One value
         // byte goes, and both the list's and the band's lengths drop by one, so that the partial
         // entry is the sole defect.
         v[at + 2]--;
         v.erase(v.begin() + at + 4);
         v[band + 2]--;
         return v;
     }},
};

class NestedRefusals : public ::testing::TestWithParam<NestedRefusal> {};

TEST_P(NestedRefusals, AreRefusedWithNothingLeftAllocated) {
    SmallCaps in;
    const std::vector<uint8_t> broken = GetParam().Break(Generate(kWdiMsgGetAdapterCapabilities, &in.caps));
    WdiAdapterCapabilities out{};
    // The fill pattern makes the later comparison meaningful: the record can be all zero only if
    // the failing parse cleared it.
    std::memset(&out, 0xA5, sizeof(out));
    EXPECT_EQ(TlvParse(kWdiMsgGetAdapterCapabilities, broken, nullptr, &out, sizeof(out)),
              NDIS_STATUS_INVALID_DATA);
    WdiAdapterCapabilities zero{};
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
    EXPECT_EQ(os::PoolOutstanding().count(os::PoolTag(kTlvPoolTag)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedRefusals, ::testing::ValuesIn(kNestedRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WdiTlvContainers, GenerateRefusesAContainerLongerThanATlvCanSay) {
    // The list itself fits a TLV (65,520 bytes); the band container around it does not.
    std::vector<WdiChannelMapping> many(8190);
    SmallCaps in;
    // 8,190 entries of eight bytes are 65,520, and the list's own header brings that to 65,524.
    // That leaves 11 bytes below the 65,535 limit, while the PHY type list alone needs 12.
    in.bands[0].Channels = {static_cast<uint32_t>(many.size()), many.data()};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(TlvGenerate(kWdiMsgGetAdapterCapabilities, &in.caps, nullptr, &out, &length),
              NDIS_STATUS_INVALID_DATA);
    // A refused generation hands out no buffer, so there is nothing for the caller to free.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 0u);
}

}  // namespace
