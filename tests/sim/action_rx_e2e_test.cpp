// The action frames an access point sends a connected station, end to end
// on both register generations: its neighbour report response reaches the
// OS only as the answer the station waits for; a BSS transition management
// request reaches the OS with its candidate channels kept for roaming; a
// beacon-report request reaches the OS, other measurement requests do not;
// radio measurement and WNM frames of anyone but the AP reach nobody. On a
// 2.4 GHz link the AP's overlapping BSS scan parameters are kept and a
// legacy BSS recorded for the overlapping channels is reported to the AP
// after the OS's scan in a 20/40 BSS coexistence frame (tshark reads it);
// the operating-mode notification the
// driver sends carries the field of its input byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_action_tx.h"
#include "sim/air/ap_action.h"
#include "tests/support/action_station_fixture.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace simtest::action;
using tsharkcheck::Split;

const sim::ApNeighbour kNeighbour40{{0x02, 0x5A, 0, 0, 0, 0x62}, 115, 40};
const sim::ApNeighbour kNeighbour44{{0x02, 0x5A, 0, 0, 0, 0x63}, 115, 44};

class ActionRxE2e : public ActionStationFixture {};

INSTANTIATE_TEST_SUITE_P(, ActionRxE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The neighbour report response is the answer to the OS's request: it
// reaches the OS then and ends the wait; the same response unasked does
// not reach the OS.
TEST_P(ActionRxE2e, NeighbourReportResponseReachesTheOsAsTheAnswerOnly) {
    ap_->Actions().SetConfig({.neighbours = {kNeighbour40, kNeighbour44}});
    std::vector<uint8_t> unasked = {5, 5, 9};
    sim::PutNeighbourReport(unasked, kNeighbour40);
    ap_->Actions().SendAction(sta_, unasked);
    AdvanceUntil([] { return false; }, 20);
    EXPECT_EQ(host_.IndicationCount(kReceived), 0u);

    const uint8_t token = NextToken();
    ASSERT_EQ(Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, {5, 4, token}, 500, 2000, 0xB1),
              STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) != 0; }, 500));
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].body.size(), 3u + 2 * 15);
    EXPECT_EQ(received[0].body[0], 5);
    EXPECT_EQ(received[0].body[1], 5);
    EXPECT_EQ(received[0].body[2], token);
    EXPECT_EQ(received[0].body[3 + 13], 40);  // the first neighbour's channel
    EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
}

// A BSS transition request reaches the OS, and the channels of its
// candidates (5 GHz: band 2) are kept for the roaming scan.
TEST_P(ActionRxE2e, BssTransitionRequestReachesTheOsWithItsCandidateChannels) {
    sim::ApBtmRequest request;
    request.token = 0x21;
    request.candidates = {kNeighbour40, kNeighbour44};
    ap_->Actions().SendBtmRequest(sta_, request);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) != 0; }, 100));
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sender, kBssid);
    EXPECT_EQ(received[0].body[0], 10);
    EXPECT_EQ(received[0].body[1], 7);
    EXPECT_EQ(received[0].body[2], 0x21);
    EXPECT_EQ(adapter_->BtmCandidateChannels[0], 40);
    EXPECT_EQ(adapter_->BtmCandidateChannels[1], 44);
    EXPECT_EQ(adapter_->BtmCandidateChannels[2], 0);
    EXPECT_EQ(adapter_->BtmCandidateBands[0], 2);
    EXPECT_EQ(adapter_->BtmCandidateBands[1], 2);
}

// Measurement requests: a beacon report request reaches the OS, a request
// of another measurement type does not; radio measurement and WNM frames of
// a stranger reach nobody.
TEST_P(ActionRxE2e, BeaconReportRequestsOfTheApOnlyReachTheOs) {
    ap_->Actions().SendBeaconReportRequest(sta_, 0x31, 36);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) != 0; }, 100));
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_EQ(Received()[0].body[0], 5);
    EXPECT_EQ(Received()[0].body[2], 0x31);

    // A channel load request (type 3), and a beacon report request and a
    // BSS transition request from a stranger.
    std::vector<uint8_t> channelLoad = {5, 0, 0x32, 0, 0, 38, 16, 1, 0, 3, 115, 36};
    channelLoad.resize(channelLoad.size() + 11, 0);
    ap_->Actions().SendAction(sta_, channelLoad);
    ap_->Actions().SendAction(sta_, {5, 0, 0x33, 0, 0, 38, 16, 1, 0, 5, 115, 36, 0, 0, 50, 0, 1,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                              &kStranger);
    ap_->Actions().SendAction(sta_, {10, 7, 0x34, 0x01, 0, 0, 100}, &kStranger);
    AdvanceUntil([] { return false; }, 50);
    EXPECT_EQ(Received().size(), 1u);
}

// The operating-mode notification the driver sends: input 0x25 (width 1,
// receive NSS 1, NSS type 1) gives the field 0x91 in a 27-byte frame.
TEST_P(ActionRxE2e, OperatingModeNotificationCarriesTheFieldOfItsInput) {
    EXPECT_EQ(OperatingModeField(0x25), 0x91);
    air_.ClearCapture();
    OperatingModeRequest request{};
    std::memcpy(request.Peer, kBssid.data(), 6);
    request.Input = 0x25;
    ASSERT_TRUE(MlmeEnqueue(adapter_, port_, ACTION_STATE_MACHINE, ACTION_MSG_OPERATING_MODE,
                            sizeof request, 0, &request));
    ASSERT_TRUE(AdvanceUntil([&] { return ap_->Actions().Heard().size() == 1; }, 100));
    const auto heard = ap_->Actions().Heard()[0].frame;
    ASSERT_EQ(heard.size(), 27u);
    EXPECT_EQ(heard[24], 21);
    EXPECT_EQ(heard[25], 2);
    EXPECT_EQ(heard[26], 0x91);
    const auto lines = tsharkcheck::Fields(
        air_, "operating_mode",
        {"wlan.fc.type_subtype", "wlan.fixed.category_code", "wlan.vht.action", "frame.len"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    std::vector<std::string> actions;
    for (const std::string& l : *lines) {
        const auto f = Split(l);
        ASSERT_EQ(f.size(), 5u) << l;
        EXPECT_EQ(f[4], "") << "malformed: " << l;
        if (std::stoi(f[0], nullptr, 0) != 13 || f[1] != "21") continue;
        actions.push_back(f[1] + "/" + f[2]);
    }
    EXPECT_EQ(actions, std::vector<std::string>{"21/2"});
}

// A 2.4 GHz link to an AP that manages 20/40 MHz coexistence and announces
// its overlapping BSS scan parameters (out of range where the driver takes
// its replacements), with the station's coexistence option.
class CoexistenceE2e : public ActionStationFixture {
  protected:
    CoexistenceE2e() { channel_ = sim::MakeChannel(sim::AirBand::Band2G4, 1, 20); }
    void ShapeBss(sim::BssDescription& bss) override {
        // Passive dwell 30, active dwell 15, trigger interval 5 (out of
        // range), passive and active totals 300 and 40, delay factor 200
        // (out of range), activity threshold 40.
        const uint16_t fields[7] = {30, 15, 5, 300, 40, 200, 40};
        bss.extraElements = sim::CoexistenceElements(fields);
        port_->Cfg.HtConfigWord |= 1u << 27;
        sim::BssDescription legacy = Bss({0x02, 0x5A, 0, 0, 0, 0x66}, "oldnet",
                                         sim::ApSecurity::Open);
        legacy.ht = false;
        legacy_ = std::make_unique<sim::AccessPoint>(air_, legacy);
    }
    void SetUp() override {
        ActionStationFixture::SetUp();
        if (HasFatalFailure()) return;
        legacy_->Start();
    }
    void DropAccessPoints() override { legacy_.reset(); }
    // The overlapping-BSS scan parameters once the AP's beacon has set them.
    ObssScanParameters ObssScanOnceSet() {
        ObssScanParameters p{};
        AdvanceUntil(
            [&] {
                return simtest::MlmeIdleRead(adapter_, [&] {
                    p = port_->ObssScan;
                    return p.PassiveDwell == 30;
                });
            },
            500);
        return p;
    }
    std::unique_ptr<sim::AccessPoint> legacy_;
};

INSTANTIATE_TEST_SUITE_P(, CoexistenceE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(CoexistenceE2e, ScanAfterLinkUpReportsTheRecordedLegacyBssToTheAp) {
    // The AP's next beacon brings its parameters (copied while no MLME
    // handler runs: every beacon writes them again).
    const ObssScanParameters p = ObssScanOnceSet();
    EXPECT_EQ(p.PassiveDwell, 30);
    EXPECT_EQ(p.ActiveDwell, 15);
    EXPECT_EQ(p.TriggerScanIntervalSeconds, 900);
    EXPECT_EQ(p.PassiveTotalPerChannel, 300);
    EXPECT_EQ(p.ActiveTotalPerChannel, 40);
    EXPECT_EQ(p.ChannelTransitionDelayFactor, 5);
    EXPECT_EQ(p.ScanActivityThreshold, 40);
    EXPECT_EQ(p.ChannelTransitionDelaySeconds, 4500u);
    ASSERT_NE(port_->PortFlags.load() & PORT_FLAG_COEX_2040, 0u);

    // A legacy BSS on channel 6, as the scans record one (class 0).
    const uint8_t legacyBss[6] = {0x02, 0x5A, 0, 0, 0, 0x67};
    TriEventTableSetEntry(adapter_, port_, &port_->TriEvents, legacyBss, 0, 0, 0, 6);
    air_.ClearCapture();
    ScanToCompletion(0xC1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil([&] { return !ap_->Actions().Heard().empty(); }, 100));
    const auto heard = ap_->Actions().Heard();
    ASSERT_EQ(heard.size(), 1u);
    // Category 4, action 0, the coexistence element (information 0), and
    // the intolerant channel report of class 0 naming channel 6 and then
    // channel 1, where the scan heard the fixture's legacy BSS; the
    // records are then reported.
    ASSERT_GE(heard[0].frame.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(heard[0].frame.begin() + 24, heard[0].frame.end()),
              (std::vector<uint8_t>{4, 0, 72, 1, 0, 73, 3, 0, 6, 1}));
    EXPECT_EQ(port_->TriEvents.Entries[0].Valid, 0);
    const auto lines = tsharkcheck::Fields(
        air_, "coexistence", {"wlan.fc.type_subtype", "wlan.fixed.category_code",
                              "wlan.fixed.publicact", "wlan.20_40_bc"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    std::vector<std::string> actions;
    for (const std::string& l : *lines) {
        const auto f = Split(l);
        ASSERT_EQ(f.size(), 5u) << l;
        EXPECT_EQ(f[4], "") << "malformed: " << l;
        if (std::stoi(f[0], nullptr, 0) != 13 || f[1] != "4") continue;
        actions.push_back(f[1] + "/" + f[2] + "/" + f[3]);
    }
    EXPECT_EQ(actions, std::vector<std::string>{"4/0x00/0x00"});
}

// The same report from what the scan itself hears: legacy (non-HT) BSSs
// on 2.4 GHz channels answer the OS's scan, and the coexistence frame
// after the scan names their channels, with nothing put in the driver's
// records by hand (the country the AP's beacon applied after link up
// keeps the channels' coexistence marks).
TEST_P(CoexistenceE2e, LegacyBssHeardByTheScanIsReportedToTheAp) {
    EXPECT_EQ(ObssScanOnceSet().PassiveDwell, 30);
    sim::BssDescription far = Bss({0x02, 0x5A, 0, 0, 0, 0x68}, "farnet", sim::ApSecurity::Open);
    far.channel = sim::MakeChannel(sim::AirBand::Band2G4, 6, 20);
    far.ht = false;
    auto farAp = std::make_unique<sim::AccessPoint>(air_, far);
    farAp->Start();
    air_.ClearCapture();
    ScanToCompletion(0xC2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil([&] { return !ap_->Actions().Heard().empty(); }, 100));
    const auto heard = ap_->Actions().Heard();
    ASSERT_EQ(heard.size(), 1u);
    // Both legacy BSSs the scan heard, in the order it heard them: the
    // fixture's on the link's channel 1 and this one on channel 6.
    ASSERT_GE(heard[0].frame.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(heard[0].frame.begin() + 24, heard[0].frame.end()),
              (std::vector<uint8_t>{4, 0, 72, 1, 0, 73, 3, 0, 1, 6}));
    farAp.reset();
}

}  // namespace

namespace {

// Malformed or misplaced action frames of every category the machine
// handles, from the AP itself: none reaches the OS, moves the machine or
// makes the driver send anything.
TEST_P(ActionRxE2e, MalformedActionFramesOfEveryCategoryAreDropped) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
    };
    const std::vector<Case> cases = {
        {"spectrum, no action code", {0}},
        {"public, no action code", {4}},
        {"measurement request without element", {5, 0, 1, 0, 0}},
        {"measurement request cut inside its element", {5, 0, 1, 0, 0, 38, 16, 1, 0, 5}},
        {"measurement request of a beacon report, wrong element", {5, 0, 1, 0, 0, 39, 16, 1, 0, 5,
                                                                   115, 36, 0, 0, 50, 0, 1, 0xFF,
                                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"neighbour report response nobody asked", {5, 5, 1}},
        {"BSS transition request cut short", {10, 7, 1, 0x01, 0}},
        {"unprotected WNM cut short", {11, 7}},
        {"WNM notification response cut short", {10, 27}},
        {"WNM of another action", {10, 99, 1, 0, 0, 0, 0}},
        {"VHT action", {21, 2, 0x91}},
        {"S1G", {22, 1}},
        // Categories that share numbers with the machine's own messages:
        // send, time-out, transmitted.
        {"category 14", {14, 0, 1, 2, 3}},
        {"category 15", {15, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"category 16", {16, 0}},
        {"category 17", {17, 0, 1}},
        {"category 19", {19, 0, 1}},
    };
    const size_t sentBefore = radio_->SentCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ap_->Actions().SendAction(sta_, c.body);
        AdvanceUntil([] { return false; }, 5);
        EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
    }
    EXPECT_EQ(host_.IndicationCount(kReceived), 0u);
    EXPECT_EQ(radio_->SentCount(), sentBefore);
    EXPECT_TRUE(ap_->Actions().Heard().empty());
}

// A frame of a category numbered like the machine's "transmitted" or
// "time-out" message does not pass for one: the OS's request whose
// transmit-done is lost still fails only at its own time-out.
TEST_P(ActionRxE2e, CategoryOfAMachineMessageNeverEndsTheOsRequest_DepartureSharesTheOtherBucket) {
    Answering(false);
    slot_->Fw().LoseTxDone(1);
    const uint8_t token = NextToken();
    ASSERT_EQ(Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, GasRequest(token), 300, 1000, 0xD1),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return MachineState() == ACTION_STATE_SENT; }));
    const int64_t sentAt = NowMs();
    ap_->Actions().SendAction(sta_, {17, 0, token});
    ap_->Actions().SendAction(sta_, {16, 0, token});
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kRequestDone) != 0; }, 1000));
    EXPECT_GE(NowMs() - sentAt, 219);
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{kUnsuccessful});
}

}  // namespace
