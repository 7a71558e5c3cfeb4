// What the OS learns from OID_WDI_GET_ADAPTER_CAPABILITIES after open: the
// reply decoded by the host's TLV library against the chip's profile and
// the country's channel plan.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/wdi/wdicap.h"
#include "os/wdi/tlv_format.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

using namespace os::wdi;

// Elements is untyped, so T must be the type the list was decoded into. A null pointer gives an
// empty vector whatever Count says. The copy is shallow: lists nested in the elements still point
// into the decoded record.
template <typename T>
std::vector<T> ListOf(const TlvArray& a) {
    const T* items = static_cast<const T*>(a.Elements);
    return items == nullptr ? std::vector<T>{} : std::vector<T>(items, items + a.Count);
}

std::vector<uint32_t> PhyTypes(const WdiAdapterCapabilities& caps) {
    std::vector<uint32_t> out;
    // The unary plus hands push_back a plain value instead of a reference to the field inside the
    // record.
    for (const auto& p : ListOf<WdiPhyInfo>(caps.Phys)) out.push_back(+p.PhyCapabilities.PhyType);
    return out;
}

class Capabilities : public WdiAdapterFixture {
protected:
    // The lists in caps_ are released before the base fixture is torn down. A test that never
    // queried gets here with a zeroed record, so cleanup has to cope with that too.
    void TearDown() override {
        TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps_);
        WdiAdapterFixture::TearDown();
    }
    // The previous reply is released before it is overwritten, so a test may query repeatedly
    // without leaking the decoded lists.
    NDIS_STATUS Query() {
        TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps_);
        return QueryAdapterCapabilities(host_, &caps_);
    }
    WdiAdapterCapabilities caps_{};
};

// One chip, firmware and country combination with the lists expected for it. The vectors are
// compared whole, so the order of the entries matters as well as their presence.
struct ProfileCase {
    const char* name;
    AdapterProfile profile;
    std::vector<uint32_t> phys;
    std::vector<uint32_t> bands;
    std::vector<uint32_t> band1Phys;
    uint32_t band1Channels;  // the plan's 2.4 GHz channels
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

// Fields not set here keep the profile's defaults. The country must have at least two characters,
// since the first two are read without a check. The NDIS version has the major number in the high
// half and the minor in the low half: 0x00060057 is 6.87 and 0x00060055 is 6.85.
AdapterProfile Make(uint16_t id, uint8_t singleBand, uint8_t six, const char* country,
                    uint32_t ndis = 0x00060057) {
    AdapterProfile p;
    p.DeviceId = id;
    p.SingleBand = singleBand;
    p.FwCap6Ghz = six;
    p.Country[0] = country[0];
    p.Country[1] = country[1];
    p.NdisVersion = ndis;
    return p;
}

// PHY type 4 belongs to the bands above 2.4 GHz: it is missing from the band 1 lists and from the
// chip that reports 2.4 GHz alone. Band 3 does not follow from the 6 GHz flag by itself: Egret
// sets the flag but has no PHY type 10 and stops at band 2, while Heron has type 10 but a cleared
// flag. Japan and the world plan include channel 14, hence 14 channels instead of 13.
const ProfileCase kProfiles[] = {
    {"Osprey6eInTheUs", Make(0x3A51, 0, 1, "US"), {5, 4, 6, 7, 8, 10}, {1, 2, 3},
     {5, 6, 7, 8, 10}, 13},
    {"OspreyReporting24Only", Make(0x3A51, 1, 1, "US"), {5, 6, 7, 8, 10}, {1},
     {5, 6, 7, 8, 10}, 13},
    {"HeronWithout6gCapability", Make(0x3A42, 0, 0, "GB"), {5, 4, 6, 7, 8, 10}, {1, 2},
     {5, 6, 7, 8, 10}, 13},
    {"EgretHasNoHe", Make(0x3A46, 0, 1, "JP"), {5, 4, 6, 7, 8}, {1, 2}, {5, 6, 7, 8}, 14},
    // An older OS still sees 6 GHz while ChannelMode is 0.
    {"WrenOnNdis685", Make(0x3A43, 0, 1, "KR", 0x00060055), {5, 4, 6, 7, 8, 10}, {1, 2, 3},
     {5, 6, 7, 8, 10}, 13},
    {"WorldPlan", Make(0x3A41, 0, 1, "ZZ"), {5, 4, 6, 7, 8, 10}, {1, 2, 3}, {5, 6, 7, 8, 10},
     14},
};

class CapabilityProfiles : public Capabilities,
                           public ::testing::WithParamInterface<ProfileCase> {};

// Runs once per row of kProfiles. The PHY, band and 2.4 GHz expectations come from the row; the 5
// and 6 GHz channel lists are the same for the rows that have those bands, so their numbers are
// fixed in the test.
TEST_P(CapabilityProfiles, PhyAndBandListsFollowTheChipAndThePlan) {
    const ProfileCase& c = GetParam();
    ASSERT_EQ(Open(c.profile), STATUS_SUCCESS);
    ASSERT_EQ(Query(), STATUS_SUCCESS);
    EXPECT_EQ(PhyTypes(caps_), c.phys);
    std::vector<uint32_t> bandIds;
    for (const auto& b : ListOf<WdiBandInfo>(caps_.Bands)) bandIds.push_back(+b.BandCapabilities.BandId);
    EXPECT_EQ(bandIds, c.bands);

    const auto bands = ListOf<WdiBandInfo>(caps_.Bands);
    // The checks below index bands[0], so an empty list has to end the test here.
    ASSERT_FALSE(bands.empty());
    EXPECT_EQ(ListOf<uint32_t>(bands[0].PhyTypes), c.band1Phys);
    // 2.4 GHz: the plan's channels in list order, 2407 + 5n MHz, 14 at 2484.
    const auto ch24 = ListOf<WdiChannelMapping>(bands[0].Channels);
    ASSERT_EQ(ch24.size(), c.band1Channels);
    // The plan has no gaps at 2.4 GHz, so the channel at index i is i + 1. Channel 1 gives 2407 +
    // 5 = 2412 MHz and channel 13 gives 2472; channel 14 lies off the 5 MHz grid and needs its own
    // case.
    for (size_t i = 0; i < ch24.size(); ++i) {
        EXPECT_EQ(ch24[i].ChannelNumber, i + 1);
        EXPECT_EQ(ch24[i].ChannelCenterFrequency,
                  ch24[i].ChannelNumber == 14 ? 2484u : 2407 + 5 * ch24[i].ChannelNumber);
    }
    for (const auto& b : bands) {
        EXPECT_EQ(ListOf<uint32_t>(b.ChannelWidths), (std::vector<uint32_t>{10, 20, 40, 80}));
        EXPECT_EQ(b.BandCapabilities.BandState, 1);
        const auto channels = ListOf<WdiChannelMapping>(b.Channels);
        // At 5 GHz the centre is 5000 + 5n MHz: channel 32 gives 5160 and channel 177 gives 5885.
        // The size is asserted first because front() and back() need a list that is not empty.
        if (+b.BandCapabilities.BandId == 2) {
            ASSERT_EQ(channels.size(), 42u);
            EXPECT_EQ(channels.front().ChannelNumber, 32u);
            EXPECT_EQ(channels.front().ChannelCenterFrequency, 5160u);
            EXPECT_EQ(channels.back().ChannelNumber, 177u);
            EXPECT_EQ(channels.back().ChannelCenterFrequency, 5885u);
        }
        // At 6 GHz the centre is 5950 + 5n MHz and the 20 MHz channels are four numbers apart. The
        // 59th is therefore 1 + 58 * 4 = 233, at 5950 + 1165 = 7115 MHz.
        if (+b.BandCapabilities.BandId == 3) {
            EXPECT_EQ(ListOf<uint32_t>(b.PhyTypes), (std::vector<uint32_t>{4, 10}));
            ASSERT_EQ(channels.size(), 59u);
            EXPECT_EQ(channels[0].ChannelCenterFrequency, 5955u);
            EXPECT_EQ(channels[58].ChannelNumber, 233u);
            EXPECT_EQ(channels[58].ChannelCenterFrequency, 7115u);
        }
    }
    // Rates: four CCK rates for 802.11b, eight OFDM for 802.11a, all twelve
    // otherwise, every one flagged 6; four power levels each.
    for (const auto& p : ListOf<WdiPhyInfo>(caps_.Phys)) {
        const auto rates = ListOf<WdiDataRateEntry>(p.DataRates);
        const uint32_t type = +p.PhyCapabilities.PhyType;
        EXPECT_EQ(rates.size(), type == 5 ? 4u : type == 4 ? 8u : 12u) << type;
        // Rates are in units of 500 kbit/s. The 802.11b list runs from 2 (1 Mbit/s) to 22 (11
        // Mbit/s) and the 802.11a list from 12 (6 Mbit/s) to 108 (54 Mbit/s). The combined list
        // starts with the CCK rates and ends with the OFDM ones, so it spans 2 to 108.
        EXPECT_EQ(+rates.front().RateValue, type == 4 ? 12 : 2);
        EXPECT_EQ(+rates.back().RateValue, type == 5 ? 22 : 108);
        for (const auto& r : rates) EXPECT_EQ(r.Flags, 6);
        EXPECT_EQ(ListOf<uint32_t>(p.TxPowerLevels), (std::vector<uint32_t>{10, 20, 30, 50}));
        EXPECT_EQ(+p.PhyCapabilities.MaxFragmentThreshold, 2346u);
    }
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Chips, CapabilityProfiles, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Capabilities, AttributesCarryTheAdapterIdentityAndTheSettings) {
    AdapterProfile profile;
    // The low hex digit is the transmit count and the high one the receive count. Using different
    // values shows up a swap of the two, which 0x11 or 0x22 would hide.
    profile.StreamConfig = 0x12;  // two transmit paths, one receive path
    ASSERT_EQ(Open(profile), STATUS_SUCCESS);
    ASSERT_EQ(Query(), STATUS_SUCCESS);

    // The whole mask is compared, so an attribute that is present unexpectedly fails the test just
    // like a missing one.
    EXPECT_EQ(caps_.Presence, WDI_CAP_COMMUNICATION | WDI_CAP_AP | WDI_CAP_VIRTUALIZATION |
                                  WDI_CAP_P2P | WDI_CAP_DATAPATH | WDI_CAP_BAND_INFO |
                                  WDI_CAP_PHY_INFO | WDI_CAP_PM);
    const WdiInterfaceCapabilities& ic = caps_.InterfaceAttributes.InterfaceCapabilities;
    EXPECT_EQ(+ic.MaxMtuSize, 1500u);
    EXPECT_EQ(+ic.MaxMulticastListSize, 32u);
    EXPECT_EQ(std::memcmp(ic.PermanentMacAddress, profile.PermanentAddress, 6), 0);
    EXPECT_EQ(+ic.MaxTxRate, 600'000'000u);
    EXPECT_EQ(ic.NumTxStreams, 2);
    EXPECT_EQ(ic.NumRxStreams, 1);
    EXPECT_EQ(ic.SupportsActionFramesOnLowPower, 1);  // bit 2 of 0x83F
    EXPECT_EQ(ic.SupportsFastTransition, 1);
    EXPECT_EQ(ic.HardwareRadioOffMask[0], 3);
    const auto firmware = ListOf<char>(caps_.InterfaceAttributes.FirmwareVersion);
    // The version is a field of 15 characters, longer than its text. Building the string from the
    // bare pointer stops at the first zero byte, so the padding after the text plays no part in
    // the comparison.
    ASSERT_EQ(firmware.size(), 15u);
    EXPECT_EQ(std::string(firmware.data()), "Qvowl6");

    const WdiStationAttributes& sta = caps_.StationAttributes;
    EXPECT_EQ(+sta.StationCapabilities.PrivacyExemptionListSize, 32u);
    EXPECT_EQ(sta.StationCapabilities.HostFipsModeImplemented, 1);
    EXPECT_EQ(sta.StationCapabilities.MfpCapable, 1);
    EXPECT_EQ(+sta.StationCapabilities.MaxNetworkOffloadListSize, 10u);
    const auto unicast = ListOf<WdiAlgorithmPair>(sta.UnicastAlgorithms);
    // The size is asserted before entries 3 and 19 are read; 19 is the last valid index of the 20
    // pairs.
    ASSERT_EQ(unicast.size(), 20u);
    EXPECT_EQ(unicast[3].CipherAlgorithm, 0x101u);
    EXPECT_EQ(unicast[19].AuthAlgorithm, 8u);
    EXPECT_EQ(unicast[19].CipherAlgorithm, 9u);
    EXPECT_EQ(ListOf<WdiAlgorithmPair>(sta.MulticastDataAlgorithms).size(), 28u);
    const auto mgmt = ListOf<WdiAlgorithmPair>(sta.MulticastMgmtAlgorithms);
    ASSERT_EQ(mgmt.size(), 4u);
    EXPECT_EQ(mgmt[3].CipherAlgorithm, 0x0Cu);

    EXPECT_EQ(caps_.CommunicationAttributes.CommunicationCapabilities, 2048u);
    EXPECT_EQ(+caps_.ApAttributes.ApCapabilities.AssociationTableSize, 64u);
    EXPECT_EQ(ListOf<WdiAlgorithmPair>(caps_.ApAttributes.UnicastAlgorithms).size(), 3u);
    EXPECT_EQ(caps_.VirtualizationAttributes.VirtualizationCapabilities.NumStaPorts, 3);
    const WdiP2pCapabilities& p2p = caps_.P2pAttributes.P2pCapabilities;
    EXPECT_EQ(p2p.GroupOwnerTimeToLive, 8);
    EXPECT_EQ(+p2p.MaxSecondaryAdapterTypeListSize, 2048u);
    uint8_t device[6];
    // The expected addresses come from the driver's own derivation, so what is tested is the index
    // used for each role: 2 for the device address and 3 for the first interface address.
    Ndis6CommonGetNewMacAddress(adapter_, 3, 2, device);
    EXPECT_EQ(std::memcmp(p2p.DeviceAddress, device, 6), 0);
    const auto interfaces = ListOf<WdiMacAddress>(caps_.P2pAttributes.InterfaceAddresses);
    ASSERT_EQ(interfaces.size(), 3u);
    uint8_t third[6];
    Ndis6CommonGetNewMacAddress(adapter_, 3, 3, third);
    EXPECT_EQ(std::memcmp(interfaces[0].Address, third, 6), 0);
    const WdiDatapathCapabilities& dp = caps_.DatapathAttributes.DatapathCapabilities;
    EXPECT_EQ(dp.MaxNumTxQueues, 0x20);
    EXPECT_EQ(+dp.MaxNumPeers, 64);
    EXPECT_EQ(+dp.TxHeadroomBytes, 4804u);

    const std::string text = FormatAdapterCapabilities(caps_);
    EXPECT_NE(text.find("address 00:0c:43:12:34:56"), std::string::npos) << text;
    EXPECT_NE(text.find("band 3: phys 4 10, 59 channels"), std::string::npos) << text;
    // The text pairs channel and centre frequency. The leading blank anchors the number, so a
    // longer channel number that ends in the same digits cannot match.
    EXPECT_NE(text.find(" 13/2472"), std::string::npos) << text;
    EXPECT_EQ(text.find(" 14/2484"), text.npos);  // US: 1-13, no 14
}

TEST_F(Capabilities, SettingsBitsDecideTheOptionalAttributes) {
    // The capabilities are built during open, so settings must be changed before Open to have an
    // effect. Clearing bits 4 and 0 turns 0x83F into 0x82E; the remaining bits stay set, so the
    // missing attributes can be put down to these two.
    adapter_->Registry.Hlk_feature_optional = 0x83F & ~0x10u & ~0x1u;
    adapter_->Registry.NLOEnable = 0;
    adapter_->Registry.FastTransition = 0;
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ASSERT_EQ(Query(), STATUS_SUCCESS);
    EXPECT_EQ(caps_.Presence & (WDI_CAP_AP | WDI_CAP_VIRTUALIZATION | WDI_CAP_P2P), 0u);
    // The attributes that do not depend on the cleared bits must still be reported.
    EXPECT_EQ(caps_.Presence & (WDI_CAP_COMMUNICATION | WDI_CAP_DATAPATH),
              WDI_CAP_COMMUNICATION | WDI_CAP_DATAPATH);
    EXPECT_EQ(caps_.StationAttributes.StationCapabilities.HostFipsModeImplemented, 0);
    EXPECT_EQ(+caps_.StationAttributes.StationCapabilities.MaxNetworkOffloadListSize, 0u);
    EXPECT_EQ(caps_.InterfaceAttributes.InterfaceCapabilities.SupportsFastTransition, 0);
}

// The first request measures the full reply, the second offers one byte less, and the third shows
// that the refused request did not damage or use up the adapter's record.
TEST_F(Capabilities, ShortBufferGetsTheNeededLengthAndTheRecordStays) {
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    OidOptions big;
    big.OutputLength = 16 * 1024;
    const OidResult full = host_.SendOid(OID_WDI_GET_ADAPTER_CAPABILITIES, Header(1), {}, big);
    ASSERT_EQ(full.Status, STATUS_SUCCESS);
    // The reply must go beyond its 16 header bytes, or the comparison of the bodies below would
    // compare nothing.
    ASSERT_GT(full.BytesWritten, 16u);

    OidOptions small;
    small.OutputLength = full.BytesWritten - 1;
    const OidResult shortReply =
        host_.SendOid(OID_WDI_GET_ADAPTER_CAPABILITIES, Header(2), {}, small);
    EXPECT_EQ(shortReply.Status, STATUS_BUFFER_OVERFLOW);
    // The needed length is the exact size of the full reply, so a caller can retry with just that
    // much.
    EXPECT_EQ(shortReply.BytesNeeded, full.BytesWritten);

    const OidResult again = host_.SendOid(OID_WDI_GET_ADAPTER_CAPABILITIES, Header(3), {}, big);
    ASSERT_EQ(again.Status, STATUS_SUCCESS);
    ASSERT_EQ(again.BytesWritten, full.BytesWritten);
    // The comparison starts after the 16 header bytes, because the two requests were sent with
    // different headers, 1 and 3. From there on the replies must be identical.
    EXPECT_TRUE(std::equal(full.Buffer.begin() + 16, full.Buffer.begin() + full.BytesWritten,
                           again.Buffer.begin() + 16));
    // The reply stream went back to the library's pool each time.
    EXPECT_EQ(os::PoolOutstanding().count(os::PoolTag(kTlvPoolTag)), 0u);
}

TEST_F(Capabilities, FailedOpenBuildsNothingAndFreesNothing) {
    // The failure has to be planted before Open. No capability memory may then be outstanding, and
    // the built flag must stay 0 so that nothing is taken for a finished record.
    bringUpStatus = STATUS_DEVICE_REMOVED;
    EXPECT_EQ(Open(), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(adapter_->CapabilitiesBuilt, 0);
    EXPECT_EQ(os::PoolOutstanding().count(WDI_CAP_POOL_TAG), 0u);
    // A query of an adapter that never opened gets no capabilities.
    OidOptions big;
    big.OutputLength = 4096;
    EXPECT_NE(host_.SendOid(OID_WDI_GET_ADAPTER_CAPABILITIES, Header(1), {}, big).Status,
              STATUS_SUCCESS);
}

TEST_F(Capabilities, ChannelListTextShowsTheMarks) {
    AdapterProfile profile;
    profile.Country[0] = 'Z';
    profile.Country[1] = 'Z';
    ASSERT_EQ(Open(profile), STATUS_SUCCESS);
    const std::string text = WdiFormatChannelList(adapter_);
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // starts-with check.
    EXPECT_EQ(text.rfind("channel list (39):", 0), 0u) << text;
    EXPECT_NE(text.find(" 14/2.4GHz/passive"), std::string::npos);
    EXPECT_NE(text.find(" 52/5GHz/radar"), std::string::npos);
}


TEST_F(Capabilities, ListWithoutMemoryIsLeftEmptyAndTheRestStays) {
    // No capability list can be allocated: the lists are empty, the fixed
    // members and the static lists are all there.
    os::FailTag(WDI_CAP_POOL_TAG);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    // The fault covers the open alone. Memory is available again for the query, so the empty lists
    // must come from the record built at open and not from a failure while replying.
    os::ClearPoolFaults();
    ASSERT_EQ(Query(), STATUS_SUCCESS);
    EXPECT_EQ(caps_.Phys.Count, 0u);
    EXPECT_EQ(caps_.Bands.Count, 0u);
    // The algorithm pairs survive because they do not need memory from the failing pool tag.
    EXPECT_EQ(ListOf<WdiAlgorithmPair>(caps_.StationAttributes.UnicastAlgorithms).size(), 20u);
    EXPECT_EQ(+caps_.InterfaceAttributes.InterfaceCapabilities.MaxMtuSize, 1500u);
}

}  // namespace
