// The connected-beacon action and the channel-switch routines on a bare
// connected port: what a beacon of the connected BSS changes, the switch
// threshold, the width follow-up of a 20/40 MHz link, the EDCA rule and
// the channel-switch routines' edge cases. Firmware commands are counted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmesync_csa.h"
#include "driver/Common/mlme/mlmesync_peerbeacon.h"
#include "os/kernel/clock.h"
#include "tests/support/connected_port_world.h"

namespace {

using connectedworld::Beacon;
using connectedworld::kBssid;
using connectedworld::kChannel;
using connectedworld::kSsid;

class ConnectedBeacon : public ::testing::Test {
  protected:
    void SetUp() override {
        w_ = std::make_unique<connectedworld::World>();
        ASSERT_NE(w_->ap, nullptr);
    }
    // Runs one frame through the action; the firmware commands it sent.
    uint32_t Hear(const std::vector<uint8_t>& frame) {
        const uint32_t before = connectedworld::CommandCount().load();
        connectedworld::World::Fill(&element_, frame);
        MlmeSyncPeerBeacon(w_->adapter.get(), &element_);
        return connectedworld::CommandCount().load() - before;
    }
    PortContext& Port() { return *w_->port; }

    std::unique_ptr<connectedworld::World> w_;
    MlmeQueueElement element_;
};

struct SwitchCase {
    const char* name;
    std::vector<uint8_t> element;
    uint8_t expectedChannel;
};

class SwitchThreshold : public ConnectedBeacon,
                        public ::testing::WithParamInterface<SwitchCase> {};

// A switch is followed once fewer than four beacons are left; further off,
// or to the channel the BSS is on, the port stays.
TEST_P(SwitchThreshold, FollowsOnlyBelowTheThreshold) {
    EXPECT_EQ(Hear(Beacon(kBssid, kSsid, kChannel, 0, GetParam().element)),
              GetParam().expectedChannel != kChannel ? 1u : 0u);
    EXPECT_EQ(Port().Channel, GetParam().expectedChannel);
    EXPECT_EQ(w_->adapter->ConnectAttempt.CandidateTab.Entries[0].Channel,
              GetParam().expectedChannel);
    EXPECT_EQ(Port().CsaBeaconLossGrace,
              GetParam().expectedChannel != kChannel ? CSA_BEACON_LOSS_GRACE : 0);
}

INSTANTIATE_TEST_SUITE_P(
    , SwitchThreshold,
    ::testing::Values(SwitchCase{"CountFourWaits", {37, 3, 1, 44, 4}, kChannel},
                      SwitchCase{"CountThreeFollows", {37, 3, 1, 44, 3}, 44},
                      SwitchCase{"CountZeroFollows", {37, 3, 0, 44, 0}, 44},
                      SwitchCase{"SameChannelIgnored", {37, 3, 1, kChannel, 1}, kChannel},
                      SwitchCase{"ExtendedCountOneFollows", {60, 4, 1, 115, 48, 1}, 48},
                      SwitchCase{"ExtendedCountFourWaits", {60, 4, 1, 115, 48, 4}, kChannel},
                      SwitchCase{"NoChannelIgnored", {37, 3, 1, 0, 1}, kChannel}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedBeacon, PlainSwitchWithoutWidePartIsTwentyMhzCentredOnTheChannel) {
    w_->adapter->Registry.Config_11AX = 2039;
    w_->adapter->ChipInfo.MaxBandwidth = 2;
    MlmeProcessCSA(w_->adapter.get(), &Port(), 0, w_->ap, CsaAnnouncement{1, 44, 1}, 0, 255);
    EXPECT_EQ(Port().Channel, 44);
    EXPECT_EQ(Port().PortCentralChannel, 44);
    EXPECT_EQ(w_->ap->VhtChannelWidth, 0);
    EXPECT_EQ(w_->ap->VhtCentreSeg0, 44);
}

TEST_F(ConnectedBeacon, ExtendedSwitchTakesItsWidthFromTheOperatingClass) {
    w_->adapter->Registry.Config_11AX = 2039;
    w_->adapter->ChipInfo.MaxBandwidth = 2;  // 80 MHz at most
    Port().Channel = 149;
    const uint8_t ext[4] = {1, 128, 36, 1};
    MlmeProcessCSA(w_->adapter.get(), &Port(), 0, w_->ap, CsaAnnouncement{},
                   PackExtChannelSwitch(ext), 255);
    EXPECT_EQ(Port().Channel, 36);
    EXPECT_EQ(w_->ap->VhtChannelWidth, 1);
    EXPECT_EQ(Port().PortCentralChannel, 42);
    EXPECT_EQ(w_->ap->VhtCentreSeg0, 42);
}

TEST_F(ConnectedBeacon, OperatingClassBandwidthTable) {
    const struct {
        uint8_t cls, bw;
    } table[] = {{81, 0}, {83, 1}, {84, 1}, {115, 0}, {116, 1}, {127, 1}, {128, 2}, {129, 3},
                 {130, 6}, {131, 0}, {132, 1}, {133, 2}, {134, 3}, {135, 6}, {136, 0}, {137, 7}};
    for (const auto& c : table) EXPECT_EQ(MlmeOpClassBandwidth(c.cls), c.bw) << int{c.cls};
}

// The rebuild and the test-mode disconnect stay out of the way unless their
// settings ask for them.
TEST_F(ConnectedBeacon, RebuildAndTestDisconnectNeedTheirSettings) {
    const uint32_t before = connectedworld::CommandCount().load();
    Port().Cfg.IEEE80211H = 1;
    MlmeResetBssTableBaseCSA(w_->adapter.get(), &Port(), 0, 44, 44);
    Port().Cfg.IEEE80211H = 0;
    MlmeResetBssTableBaseCSA(w_->adapter.get(), &Port(), 0, kChannel, 44);
    EXPECT_EQ(Port().Channel, kChannel);
    EXPECT_TRUE(MlmeCntlPortConnected(&Port()));
    w_->adapter->Registry.HwedTestModeEn = 0;
    EXPECT_FALSE(MlmeTriggerDisconnectByCSA(w_->adapter.get(), &Port(), kChannel, 44));
    EXPECT_TRUE(MlmeCntlPortConnected(&Port()));
    EXPECT_EQ(connectedworld::CommandCount().load(), before);
}

// A 40 MHz link follows an AP that drops to 20 MHz at once, and goes back to
// 40 MHz only when both sides can.
TEST_F(ConnectedBeacon, TwentyFortyLinkFollowsTheApWidth) {
    Port().OperatingBw = 1;
    Port().PortCentralChannel = 38;
    Hear(Beacon(kBssid, kSsid, kChannel, 0x00));
    EXPECT_EQ(Port().OperatingBw, 0);
    EXPECT_EQ(Port().PortCentralChannel, kChannel);

    Hear(Beacon(kBssid, kSsid, kChannel, 0x05));
    EXPECT_EQ(Port().OperatingBw, 0) << "the port is not 40 MHz capable";
    Port().HtCapBody[0] = 0x02;
    Hear(Beacon(kBssid, kSsid, kChannel, 0x05));
    EXPECT_EQ(Port().OperatingBw, 1);
    EXPECT_EQ(Port().PortCentralChannel, 38);
    EXPECT_EQ(Port().LinkExtChannel, 1);
}

// A change of the AP's HT width re-sends the BSS information once; the same
// beacon again sends nothing.
TEST_F(ConnectedBeacon, WidthChangeResendsTheBssInformationOnce) {
    EXPECT_EQ(Hear(Beacon(kBssid, kSsid, kChannel, 0x00)), 0u);
    EXPECT_EQ(Hear(Beacon(kBssid, kSsid, kChannel, 0x05)), 1u);
    EXPECT_EQ(connectedworld::LastCommandId().load(), FW_CMD_ID_BSS_INFO);
    EXPECT_EQ(w_->adapter->TargetBssCaps.ApHtOperation[1] & 0x07, 0x05);
    EXPECT_EQ(Hear(Beacon(kBssid, kSsid, kChannel, 0x05)), 0u);
}

// EDCA is applied again only for a new parameter-set count.
TEST_F(ConnectedBeacon, OnlyANewEdcaSetCountReappliesEdca) {
    std::vector<uint8_t> wmm = {221, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x01, 0x00, 0x07,
                                0xA4, 0x00, 0x00, 0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00,
                                0x62, 0x32, 0x2F, 0x00};
    Hear(Beacon(kBssid, kSsid, kChannel, 0, wmm));  // same count 1, other AIFSN
    EXPECT_EQ(Port().Edca.ParamSetCount, 1);
    EXPECT_NE(Port().Edca.Aifsn[0], 7);
    wmm[8] = 0x02;
    Hear(Beacon(kBssid, kSsid, kChannel, 0, wmm));
    EXPECT_EQ(Port().Edca.ParamSetCount, 2);
}

// Beacons of other BSSs: one of this network that is not a candidate goes
// into the scan table; a foreign one is only counted; neither changes the
// link. A hidden AP is still the connected BSS by its BSSID.
TEST_F(ConnectedBeacon, OtherBssBeaconsAreFiledOrCountedAndHiddenApIsKnownByBssid) {
    Port().BeaconCountEnable = 1;
    const uint8_t sibling[6] = {0x02, 0x5A, 0, 0, 0, 0x45};
    const uint8_t stranger[6] = {0x02, 0x5A, 0, 0, 0, 0x46};
    const std::vector<uint8_t> moveNow = {37, 3, 1, 48, 1};
    EXPECT_EQ(Hear(Beacon(sibling, kSsid, kChannel, 0x05, moveNow)), 0u);
    EXPECT_EQ(Hear(Beacon(stranger, "elsewhere", kChannel, 0x05, moveNow)), 0u);
    EXPECT_EQ(Port().Channel, kChannel);
    EXPECT_GE(BssTableSearchByBssidOnly(&w_->adapter->ScanTab, sibling), 0);
    EXPECT_LT(BssTableSearchByBssidOnly(&w_->adapter->ScanTab, stranger), 0);
    EXPECT_EQ(Port().ForeignBeaconCount, 1u);

    w_->adapter->ConnectAttempt.CandidateTab.Entries[0].LastSeenTime = 0;
    Hear(Beacon(kBssid, "", kChannel));
    EXPECT_NE(w_->adapter->ConnectAttempt.CandidateTab.Entries[0].LastSeenTime, 0u);
}

}  // namespace

namespace {

// With 802.11h on, a switch rebuilds on the new channel: only this port's
// queued MLME messages go (another port's stay, in order), the scan table is
// emptied, and the settle time is a sleep on the clock, not a stall.
TEST_F(ConnectedBeacon, RebuildEmptiesOnlyThisPortsMessagesAndSleeps) {
    AdapterContext* adapter = w_->adapter.get();
    PortContext other;
    other.Adapter = adapter;
    other.PortNumber = 1;
    other.PortType = PORT_TYPE_STATION;
    adapter->Ports[1] = &other;
    const uint8_t body[4] = {1, 2, 3, 4};
    ASSERT_TRUE(MlmeEnqueue(adapter, &Port(), SYNC_STATE_MACHINE, 9, sizeof body, 0, body));
    ASSERT_TRUE(MlmeEnqueue(adapter, &other, SYNC_STATE_MACHINE, 7, sizeof body, 0, body));
    ASSERT_TRUE(MlmeEnqueue(adapter, &Port(), SYNC_STATE_MACHINE, 9, sizeof body, 0, body));
    ASSERT_TRUE(MlmeEnqueue(adapter, &other, SYNC_STATE_MACHINE, 8, sizeof body, 0, body));
    const int64_t before = os::Clock::SystemTime();
    Port().Cfg.IEEE80211H = 1;
    MlmeResetBssTableBaseCSA(adapter, &Port(), 0, kChannel, 44);
    EXPECT_GE(os::Clock::SystemTime() - before, 1'000'000 * 10);
    std::vector<uint32_t> left;
    MlmeQueueElement* e = nullptr;
    while (adapter->Mlme.Count != 0 && MlmeDequeue(adapter, &adapter->Mlme, &e)) {
        if (e->PortIndex == 0) continue;  // what link down posted for this port
        left.push_back(e->MsgId);
    }
    EXPECT_EQ(left, (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(adapter->ScanTab.Count, 0u);
    adapter->Ports[1] = nullptr;
}

}  // namespace
