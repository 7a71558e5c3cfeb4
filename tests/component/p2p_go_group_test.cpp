// The group owner's channel and HT/VHT choice on an adapter whose channel
// list a country gave: only channels of the list without radar detection,
// a station link followed when it is on such a channel, the peer's channel
// list, the channel-switch decision; and the elements of the owner's
// beacon and of its notice of absence.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_go_beacon.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_types.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Two channel plans are enough for these tests: Us has 149-165 and stops at 11 in the lower band,
// while Jp reaches 13 there and has nothing above 140.
enum class Country { Us, Jp };

// The adapter keeps raw pointers to port contexts that this fixture owns. The owner sits in slot 1
// from the start, while the station enters slot 0 only through ConnectStation, so a test that
// skips that call places no station link there.
class P2pGoGroup : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        // A fatal assertion here makes gtest skip the test body, so the tests use the P2P context
        // without checking it again.
        ASSERT_NE(adapter_->P2pContext, nullptr);
        go_->PortNumber = 1;
        go_->PortType = PORT_TYPE_P2P_GO;
        go_->InUse = 1;
        go_->Adapter = adapter_;
        go_->Cfg.HtCapable = 1;
        go_->Cfg.VhtCapable = 1;
        station_->PortNumber = 0;
        station_->Adapter = adapter_;
        adapter_->Ports[1] = go_.get();
        adapter_->Defaults.AutoWfdBandEnable = 1;
        adapter_->Defaults.AutoWfdGOOpChannel = 157;
        adapter_->Defaults.P2P_GO_Band = 2;
        adapter_->Defaults.P2PECSAEnable = 1;
        adapter_->AbCleanChannel = 0;
        // The US list is the default; a test for the other country calls SetCountry again, which
        // replaces the list.
        SetCountry(Country::Us);
    }
    void TearDown() override {
        // The slots are cleared before the base teardown runs, so that it finds no pointer to
        // contexts that belong to this fixture's unique_ptrs.
        adapter_->Ports[0] = nullptr;
        adapter_->Ports[1] = nullptr;
        AdapterFixture::TearDown();
    }
    // The United States have 149-165; this country's list stops at 140.
    void SetCountry(Country c) {
        // Filling restarts at index 0 and the count is stored last. Us gives 11 + 8 + 12 + 5 = 36
        // entries and Jp 13 + 8 + 11 = 32, so after a change from Us to Jp the last four old
        // entries remain in the array but lie beyond ChannelListNum.
        uint32_t n = 0;
        for (uint8_t ch = 1; ch <= (c == Country::Jp ? 13 : 11); ++ch) {
            adapter_->ChannelList[n++] = {ch, BAND_24G};
        }
        for (uint8_t ch = 36; ch <= 64; ch += 4) adapter_->ChannelList[n++] = {ch, BAND_5G};
        for (uint8_t ch = 100; ch <= (c == Country::Jp ? 140 : 144); ch += 4) {
            adapter_->ChannelList[n++] = {ch, BAND_5G};
        }
        if (c == Country::Us) {
            for (uint8_t ch = 149; ch <= 165; ch += 4) adapter_->ChannelList[n++] = {ch, BAND_5G};
        }
        adapter_->ChannelListNum = static_cast<uint8_t>(n);
    }
    void ConnectStation(uint8_t channel) {
        // Channel and centre are set equal, as for a 20 MHz link, and the band follows from the
        // number: 44 gives 5 GHz, 6 gives 2.4 GHz.
        adapter_->Ports[0] = station_.get();
        station_->Channel = channel;
        station_->PortCentralChannel = channel;
        station_->Band = channel > 14 ? BAND_5G : BAND_24G;
        station_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    }
    std::unique_ptr<PortContext> go_ = std::make_unique<PortContext>();
    std::unique_ptr<PortContext> station_ = std::make_unique<PortContext>();
};

struct ChannelCase {
    const char* name;
    Country country;
    uint8_t asked;    // the channel the OS or a negotiation gave (0 none)
    uint8_t station;  // a connected station link's channel (0 none)
    uint8_t clean;    // the last scan's cleanest 5 GHz channel
    // The expected result, which must also pass P2pGoChannelUsable. An asked radar channel such as
    // 52 gives 36, not the configured 157, whereas a station on radar channel 100 leaves the
    // choice at 157. Station channel 13 is in the Jp list and still is not followed, so being
    // listed is not sufficient.
    uint8_t want;
};

class P2pGoChannelChoice : public P2pGoGroup, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(P2pGoChannelChoice, OnlyUsableChannelsOfTheCountry) {
    const ChannelCase& c = GetParam();
    SetCountry(c.country);
    if (c.station != 0) ConnectStation(c.station);
    adapter_->AbCleanChannel = c.clean;
    go_->Channel = c.asked;
    const uint8_t ch = P2pGoChooseChannel(adapter_, go_.get(), 0);
    EXPECT_EQ(ch, c.want);
    EXPECT_TRUE(P2pGoChannelUsable(adapter_, ch));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, P2pGoChannelChoice,
    ::testing::Values(
        ChannelCase{"NothingAskedTakesAutoChannel", Country::Us, 0, 0, 0, 157},
        ChannelCase{"NothingAskedTakesCleanChannel", Country::Us, 0, 0, 44, 44},
        // The departures: a country without 149-165 never gets 157, and a
        // radar channel is never the group's.
        ChannelCase{"CountryWithoutUpperBand_Departure", Country::Jp, 0, 0, 0, 36},
        ChannelCase{"AskedUpperChannelNotInCountry_Departure", Country::Jp, 153, 0, 0, 36},
        ChannelCase{"AskedRadarChannel_Departure", Country::Us, 52, 0, 0, 36},
        ChannelCase{"AskedChannelKept", Country::Us, 6, 0, 0, 6},
        ChannelCase{"StationChannelFollowed", Country::Us, 0, 44, 0, 44},
        ChannelCase{"StationOnRadarChannelNotFollowed", Country::Us, 0, 100, 0, 157},
        ChannelCase{"Station24Followed", Country::Jp, 0, 6, 0, 6},
        ChannelCase{"StationOnChannel13NotFollowed", Country::Jp, 0, 13, 0, 36}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(P2pGoGroup, PeerChannelListMovesTheGroupWithinItsBandAndUsableChannels) {
    go_->GroupOperatingChannel = 36;
    // Peer lists are zero-terminated, so each array needs its final 0.
    const uint8_t listed[] = {36, 149, 0};
    P2pCheckAndUpdateGroupChannel(adapter_, go_.get(), listed);
    EXPECT_EQ(go_->GroupOperatingChannel, 36);  // listed: stays
    // Channels 1 and 6 are in the other band and 52 needs radar detection, which leaves 149 and
    // 153 as targets.
    const uint8_t upper[] = {1, 6, 52, 149, 153, 0};
    // Either target is accepted, so the test repeats the call. The group must go back to 44 each
    // time, because after a move its channel would be in the list and it would simply stay.
    for (int i = 0; i < 8; ++i) {
        go_->GroupOperatingChannel = 44;
        P2pCheckAndUpdateGroupChannel(adapter_, go_.get(), upper);
        const uint8_t g = go_->GroupOperatingChannel;
        EXPECT_TRUE(g == 149 || g == 153) << int(g);
    }
    const uint8_t none[] = {1, 6, 52, 0};  // no usable 5 GHz channel: stays
    go_->GroupOperatingChannel = 44;
    P2pCheckAndUpdateGroupChannel(adapter_, go_.get(), none);
    EXPECT_EQ(go_->GroupOperatingChannel, 44);

    const uint8_t foreign[] = {170, 180, 0};
    EXPECT_FALSE(P2pPeerChannelListUsable(adapter_, foreign));
    // An empty list counts as usable, unlike a list with entries of which none is in the country's
    // list.
    const uint8_t empty[] = {0};
    EXPECT_TRUE(P2pPeerChannelListUsable(adapter_, empty));
    EXPECT_TRUE(P2pPeerChannelListUsable(adapter_, upper));
}

TEST_F(P2pGoGroup, ChannelSwitchOnlyToAnotherUsableChannelOfARunningOwner) {
    go_->Channel = 36;
    EXPECT_FALSE(P2pCheckECSARequired(adapter_, 149)) << "owner not running";
    go_->GoStartState = GO_START_STARTED;
    P2pGroupState* g = P2pGroupOf(adapter_, go_.get());
    ASSERT_NE(g, nullptr);
    // Setting the flag beforehand shows both effects: a refused switch leaves it at 1, an accepted
    // one clears it to 0.
    g->EcsaDone = 1;
    EXPECT_FALSE(P2pCheckECSARequired(adapter_, 100));  // radar
    EXPECT_FALSE(P2pCheckECSARequired(adapter_, 36));   // the group's own
    EXPECT_EQ(g->EcsaDone, 1);
    EXPECT_TRUE(P2pCheckECSARequired(adapter_, 149));
    EXPECT_EQ(g->EcsaDone, 0);
    SetCountry(Country::Jp);
    EXPECT_FALSE(P2pCheckECSARequired(adapter_, 149));  // not in this country
    // Channel 44 is usable in this country and is not the group's own 36, so only the disabled
    // setting can explain this refusal.
    adapter_->Defaults.P2PECSAEnable = 0;
    EXPECT_FALSE(P2pCheckECSARequired(adapter_, 44));
}

struct WidthCase {
    const char* name;
    uint8_t channel;
    uint32_t goBand;
    // The centre follows from primary and width: 44 and 48 share the 40 MHz pair centred on 46,
    // and 36 at 80 MHz is centred on 42. The low two bits of htOp tell where the secondary channel
    // lies, 1 above and 3 below, hence 0x05 for 44 and 0x07 for 48. Channels 165 and 6 stay at 20
    // MHz although goBand is 2.
    uint8_t bw, centre, htMode, htOp, vhtWidth;
};

class P2pGoWidth : public P2pGoGroup, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(P2pGoWidth, OwnConfigurationGivesWidthAndHtVhtFields) {
    const WidthCase& c = GetParam();
    adapter_->Defaults.P2P_GO_Band = c.goBand;
    go_->Channel = c.channel;
    P2pSetDefaultGOHt(adapter_, go_.get(), 0);
    const P2pGoHtSettings& ht = P2pGroupOf(adapter_, go_.get())->Ht;
    EXPECT_EQ(go_->Channel, c.channel);
    EXPECT_EQ(go_->OperatingBw, c.bw);
    EXPECT_EQ(go_->PortCentralChannel, c.centre);
    EXPECT_EQ(ht.HtMode, c.htMode);
    EXPECT_EQ(ht.HtOpByte1, c.htOp);
    EXPECT_EQ(ht.HtOpPrimary, c.channel);
    EXPECT_EQ(ht.VhtOpWidth, c.vhtWidth);
    // VHT depends on the band, not the width, so channel 44 at 20 MHz has it too.
    EXPECT_EQ(ht.VhtInBeacon, c.channel > 14 ? 1 : 0);
    // All bits of the mask must be set; the other capability bits are not checked.
    EXPECT_EQ(ht.HtCapInfo & 0x09EC, 0x09EC);
    EXPECT_EQ((ht.AmpduParams >> 2) & 7, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, P2pGoWidth,
    ::testing::Values(WidthCase{"Ch44At40", 44, 1, 1, 46, 2, 0x05, 0},
                      WidthCase{"Ch48At40Below", 48, 1, 1, 46, 2, 0x07, 0},
                      WidthCase{"Ch36At80", 36, 2, 2, 42, 2, 0x05, 1},
                      WidthCase{"Ch44At20", 44, 0, 0, 44, 1, 0x00, 0},
                      WidthCase{"Ch165Stays20", 165, 2, 0, 165, 1, 0x00, 0},
                      WidthCase{"Ch6Stays20", 6, 2, 0, 6, 1, 0x00, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The element ids of a beacon body (after the 36 bytes of header and
// fixed fields), vendor elements as 221.
std::vector<uint8_t> Ids(const uint8_t* frame, uint32_t length) {
    std::vector<uint8_t> ids;
    // Each element is an id, a length and that many bytes. The first test ensures the length byte
    // lies inside the frame before the second reads it; an element running past the end stops the
    // walk and is not listed.
    for (uint32_t at = 36; at + 2 <= length && at + 2 + frame[at + 1] <= length;
         at += 2 + frame[at + 1]) {
        ids.push_back(frame[at]);
    }
    return ids;
}

TEST_F(P2pGoGroup, BeaconCarriesWmmP2pAndTheAnnouncedSwitch) {
    go_->Channel = 36;
    go_->Band = BAND_5G;
    go_->BeaconInterval = 100;
    go_->P2pDevCapability = 0x25;
    go_->P2pGroupCapability = 0x08;
    // This fills the group's Ht settings, VhtInBeacon among them, before the beacon is built.
    P2pSetDefaultGOHt(adapter_, go_.get(), 0);
    std::vector<uint8_t> out(1024);
    uint32_t length = 0;
    uint16_t tim = 0;
    ASSERT_TRUE(P2pMakeBssBeacon(adapter_, go_.get(), out, &length, &tim));
    std::vector<uint8_t> ids = Ids(out.data(), length);
    for (uint8_t id : {0, 1, 3, 5, 45, 61, 127, 191, 192, 221}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << int(id);
    }
    // Element 37 announces a channel switch and must be absent until one is pending.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 37), ids.end());
    // The last element is the P2P element: capability and device ID.
    const uint8_t* p2p = out.data() + length - 20;
    // The length 18 is 4 bytes of OUI and type, 5 of capability and 9 of device ID, which with the
    // 2-byte header makes the 20 stepped back above. Group capability 0x08 appears as 0x09 because
    // the owner bit is added. The comparison ends before the six address bytes.
    const uint8_t head[] = {221, 18, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x09, 3, 6, 0};
    EXPECT_EQ(std::memcmp(p2p, head, sizeof head), 0);

    P2pGroupState* g = P2pGroupOf(adapter_, go_.get());
    g->SwitchPending = 1;
    g->SwitchChannel = 149;
    g->SwitchCount = 3;
    ASSERT_TRUE(P2pMakeBssBeacon(adapter_, go_.get(), out, &length, &tim));
    // The buffer is reused, so the ids are read again up to the new length.
    ids = Ids(out.data(), length);
    for (uint8_t id : {37, 60, 194, 196}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << int(id);
    }
}

TEST_F(P2pGoGroup, NoticeOfAbsenceElementOfScheduleOrOppPs) {
    P2pGroupState* g = P2pGroupOf(adapter_, go_.get());
    std::vector<uint8_t> out(64);
    EXPECT_EQ(P2pMakeNoAIE(adapter_, go_.get(), out), 0u);
    g->Noa = {7, 0, 255, 30'000, 102'400, 0x01020304};
    g->NoaActive = 1;
    ASSERT_EQ(P2pMakeNoAIE(adapter_, go_.get(), out), 24u);
    // Numbers are little-endian: 30000 is 0x7530, sent as 30 75 00 00, and 102400 is 0x19000. The
    // attribute's 15 bytes are index, CTWindow byte and one 13-byte descriptor, so the total is 2
    // + 4 + 3 + 15 = 24.
    const uint8_t want[24] = {221, 22, 0x50, 0x6F, 0x9A, 0x09, 12, 15, 0, 7, 0, 255,
                              0x30, 0x75, 0, 0, 0x00, 0x90, 0x01, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(out.data(), want, 24), 0);
    g->NoaActive = 0;
    // Without a schedule the descriptor drops out, leaving 24 - 13 = 11 bytes, the last being 0x80
    // | 30 = 0x9E.
    g->Noa.CtWindowOppPs = 0x80 | 30;
    ASSERT_EQ(P2pMakeNoAIE(adapter_, go_.get(), out), 11u);
    EXPECT_EQ(out[10], 0x9E);
    // One byte too few for the 11-byte element yields 0, not a shortened element.
    EXPECT_EQ(P2pMakeNoAIE(adapter_, go_.get(), std::span<uint8_t>(out.data(), 10)), 0u);
}

}  // namespace
