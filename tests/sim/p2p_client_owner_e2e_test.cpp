// A Wi-Fi Direct client port under a simulated group owner, over the WDI
// host and the simulated air: the OS resets the port, scans and connects
// it to the owner's group; the owner then announces a channel switch in its
// beacons and moves, and the client follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_cmd_gate.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_types.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/owner_absence_plan.h"
#include "tests/support/station_air_world.h"

namespace {

using namespace os::wdi;

constexpr uint16_t kClientPort = 2;
constexpr char kGroupSsid[] = "DIRECT-ow-group";
constexpr sim::Mac kOwner = {0x02, 0x5D, 0x00, 0x00, 0x00, 0x71};

using simtest::AirNowUs;

// The owner's P2P element: its Group Capability attribute.
std::vector<uint8_t> OwnerP2pElement() {
    return {221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x09};
}

class P2pClientOwner : public simtest::StationAirWorld<uint16_t> {
  protected:
    // A client follows its owner's switches only with the automatic band
    // choice on (no fixed group channel).
    void ConfigureAdapter(os::ConfigStore& config) override {
        config.Set(u"AutoWfdBandEnable", os::ConfigValue::Int(1));
        config.Set(u"WfdGOOperatingChannel", os::ConfigValue::Int(0));
    }
    void SetUp() override {
        StationAirWorld::SetUp();
        if (HasFatalFailure()) return;
        CreateOsPortInMode(kClientPort, 16, 0x41, &client_);
        if (HasFatalFailure()) return;
        ASSERT_EQ(client_->PortType, PORT_TYPE_P2P_CLIENT);
    }
    void StartOwner() {
        sim::BssDescription bss = Bss(kOwner, kGroupSsid, sim::ApSecurity::Open);
        bss.extraElements = OwnerP2pElement();
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        ap_->Start();
    }
    WdiMessageHeader PortHeader(uint32_t id) const {
        WdiMessageHeader h{};
        h.PortId = kClientPort;
        h.TransactionId = id;
        return h;
    }
    OidOptions PortOptions() const {
        OidOptions o;
        o.PortNumber = kClientPort;
        return o;
    }
    void ResetClient() {
        WdiDot11ResetParameters reset{};
        host_.ClearIndications();
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DOT11_RESET, PortHeader(0x88), kWdiMsgTaskDot11Reset,
                                    &reset, PortOptions())
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE) != 0;
        }, 2'000));
    }
    void Scan() {
        host_.ClearIndications();
        ScanToCompletion(0xC1);
    }
    uint32_t ConnectClient() {
        simtest::ConnectRequest request;
        request.ssid = kGroupSsid;
        request.auth = 1;
        request.unicast = 0;
        request.multicast = 0;
        host_.ClearIndications();
        EXPECT_EQ(host_.SendMessage(OID_WDI_TASK_CONNECT, PortHeader(0x90), kWdiMsgTaskConnect,
                                    request.Build(), PortOptions())
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        AdvanceUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
        }, 10'000, 5);
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
        return done.has_value() ? done->Header.Status : 0xFFFFFFFF;
    }
    // The owner up, and the client port reset, scanned and joined to it.
    void JoinOwner() {
        StartOwner();
        ResetClient();
        if (HasFatalFailure()) return;
        Scan();
        if (HasFatalFailure()) return;
        ASSERT_EQ(ConnectClient(), STATUS_SUCCESS) << Diagnose();
    }
    PortContext* client_ = nullptr;
};

// The OS's connect task on a client port: the join's peer entry for the
// owner keeps the port's role, so link up finds it and the link comes up
// (inserted with a client port's own role, it was never found again and
// every client link went down at link up).
TEST_P(P2pClientOwner, ClientLinksUpWithItsOwnersEntry_DepartureJoinKeepsThePortsRole) {
    JoinOwner();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(MlmeCntlPortConnected(client_));
    const uint8_t wcid = P2pGetClientWcid(adapter_, client_);
    ASSERT_NE(wcid, P2P_NO_CLIENT_WCID);
    const MacTableEntry* owner = MlmeSyncMacTabMatchedWlanIdx(client_, wcid);
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(std::equal(kOwner.begin(), kOwner.end(), owner->Addr));
}

// The owner announces a move from 36 to 44 for three beacons and moves;
// the client, which reads its owner's beacons in its client state, moves
// 300 ms after the last announcing beacon it heard, tells the OS of the
// new group channel and keeps its link (it hears its owner on 44 past the
// beacon-loss time).
TEST_P(P2pClientOwner, ClientFollowsItsOwner300MsAfterTheLastAnnouncement) {
    JoinOwner();
    if (HasFatalFailure()) return;
    // The client's link up alone makes the owner's beacons the client's to
    // follow.
    ASSERT_NE(adapter_->P2pContext->RoleFlags & P2P_ROLE_CLIENT_LINK_UP, 0u);
    host_.ClearIndications();
    const size_t from = air_.CapturedCount();
    ap_->AnnounceChannelSwitch(44, 3);
    // The Wi-Fi Direct command thread moves the client: read between its
    // handlers.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            P2pCmdGateHeld gate;
            return client_->Channel == 44;
        },
        2'000, 1));
    const uint64_t movedUs = AirNowUs();
    uint64_t lastAnnouncementUs = 0;
    std::vector<uint8_t> counts;
    const auto captured = air_.Captured();
    for (size_t i = from; i < captured.size(); ++i) {
        const auto& m = captured[i].mpdu;
        if (m.size() < 36 || m[0] != 0x80 || !std::equal(kOwner.begin(), kOwner.end(), m.begin() + 16)) {
            continue;
        }
        for (size_t at = 36; at + 2 <= m.size() && at + 2 + m[at + 1] <= m.size(); at += 2 + m[at + 1]) {
            if (m[at] == 37 && m[at + 1] == 3) {
                counts.push_back(m[at + 4]);
                lastAnnouncementUs = captured[i].timeUs;
            }
        }
    }
    EXPECT_EQ(counts, (std::vector<uint8_t>{3, 2, 1}));
    ASSERT_NE(lastAnnouncementUs, 0u);
    EXPECT_GE(movedUs - lastAnnouncementUs, 300'000u);
    EXPECT_LE(movedUs - lastAnnouncementUs, 320'000u);
    EXPECT_GE(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL), 1u);
    // Past the beacon-loss time on the new channel: still linked.
    AdvanceUntil([] { return false; }, 2'500, 5);
    EXPECT_TRUE(MlmeCntlPortConnected(client_));
    EXPECT_EQ(client_->Channel, 44);
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_TX_HOLD, 0u);
}

// The owner announces a notice of absence (40 ms in every beacon interval,
// clear of its beacons): the client stores the schedule, and the frames
// the OS hands it meanwhile wait through each absence and reach the owner
// once it is back, each once, in order, none while it is away.
TEST_P(P2pClientOwner, FramesWaitThroughTheOwnersAbsencesAndArriveInOrder) {
    JoinOwner();
    if (HasFatalFailure()) return;
    const uint64_t lastBeacon = simtest::LastBeaconUs(air_, kOwner);
    ASSERT_NE(lastBeacon, 0u);
    const sim::OwnerAbsence noa = simtest::AbsenceClearOfBeacons(6, lastBeacon);
    ap_->AnnounceNoticeOfAbsence(noa);
    const P2pGroupState* g = P2pGroupOf(adapter_, client_);
    // The owner's beacons update the schedule on the MLME thread: it is
    // copied while no handler runs.
    P2pNoaSchedule stored{};
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return simtest::MlmeIdleRead(adapter_, [&] {
                stored = g->Noa;
                return g->NoaValid != 0 && stored.Index == 6;
            });
        },
        500, 5))
        << "the client stored no schedule";
    EXPECT_EQ(stored.DurationUs, 40'000u);
    EXPECT_EQ(stored.IntervalUs, 102'400u);
    EXPECT_EQ(stored.StartTime, static_cast<uint32_t>(noa.startUs));

    sim::Mac own{};
    std::copy_n(client_->MacAddress, 6, own.begin());
    constexpr sim::Mac kServer = {0x02, 0x5D, 0x00, 0x00, 0x00, 0x99};
    constexpr uint32_t kFrames = 40;
    const size_t capturedFrom = air_.CapturedCount();
    const uint64_t missedBefore = ap_->FramesMissedWhileAbsent();
    std::vector<NET_BUFFER_LIST*> frames;
    uint32_t handedWhileAway = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        if (ap_->AbsentAt(AirNowUs())) ++handedWhileAway;
        frames.push_back(tx_->BuildFrame(
            simtest::StationMsdu(kOwner, own, kServer, simtest::kEtherTypeTest,
                                 simtest::TestPayload(300 + i, 200)),
            0));
        tx_->Queue(kClientPort, frames.back());
        tx_->Notify(kClientPort);
        AdvanceUntil([] { return false; }, 7, 1);
    }
    auto completed = [&] {
        tx_->Notify(kClientPort);
        return std::all_of(frames.begin(), frames.end(),
                           [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
    };
    ASSERT_TRUE(AdvanceUntil(
        [&] { return ap_->OpenDataHeard().size() >= kFrames && completed(); }, 1'000, 5))
        << ap_->OpenDataHeard().size() << " of " << kFrames << ", held by the firmware "
        << slot_->Fw().OwnerAbsences().FramesHeld() << ", missed by the owner "
        << ap_->FramesMissedWhileAbsent() - missedBefore << ", completed "
        << std::count_if(frames.begin(), frames.end(),
                         [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
    AdvanceUntil([] { return false; }, 100, 5);
    EXPECT_GT(handedWhileAway, 0u) << "no frame met an absence: the test shows nothing";
    EXPECT_EQ(ap_->FramesMissedWhileAbsent(), missedBefore) << "a frame went to the absent owner";
    const auto heard = ap_->OpenDataHeard();
    ASSERT_EQ(heard.size(), kFrames) << "each frame once";
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(heard[i], simtest::TestPayload(300 + i, 200)) << "frame " << i;
    }
    const auto captured = air_.Captured();
    for (size_t i = capturedFrom; i < captured.size(); ++i) {
        const auto& m = captured[i].mpdu;
        if (m.size() >= 24 && (m[0] & 0x0C) == 0x08 &&
            std::equal(kOwner.begin(), kOwner.end(), m.begin() + 4)) {
            EXPECT_FALSE(ap_->AbsentAt(captured[i].timeUs)) << "at " << captured[i].timeUs;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, P2pClientOwner, ::testing::Values(uint16_t{0x3A42}, uint16_t{0x3A45}),
                         [](const auto& info) {
                             return std::string(info.param == 0x3A42 ? "Heron" : "Newer");
                         });

}  // namespace
