// The join, end to end on a simulated chip of both register generations (on
// Kestrel in the unified format only): a candidate handed to the
// synchronisation machine asks the firmware for its channel, the grant
// tunes the radio there, the control thread sends the join's probe
// requests on the air (3 ms apart on the virtual clock), and the target's
// answer, or its silence, ends the join.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_join.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/radio_tx.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

using sim::AirBand;

constexpr char kSsid[] = "join-net";
const sim::Mac kApBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

using simtest::WaitFor;

// A join request action that keeps the MLME thread until the test lets it go,
// so that the channel grant and the join's waits run before the thread gets
// to the grant it was sent.
std::atomic<bool> gHoldMlme{false};
std::atomic<bool> gMlmeHeld{false};
void JoinReqThenHold(AdapterContext* adapter, MlmeQueueElement* element) {
    MlmeSyncJoinReqAction(adapter, element);
    gMlmeHeld.store(true);
    while (gHoldMlme.load()) std::this_thread::yield();
    gMlmeHeld.store(false);
}

class JoinE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        slot_->Fw().AttachAir(&air_);
        radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_,
                                                sim::MakeChannel(AirBand::Band2G4, 1));
        slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
    }
    void BeforeClose() override {
        if (slot_ == nullptr) return;
        slot_->Fw().SetManagementSink(nullptr);
        slot_->Fw().AttachAir(nullptr);
        air_.Detach(&slot_->Dev());
        ap_.reset();
    }
    void AfterClose() override { radio_.reset(); }

    sim::AccessPoint& AddAp(sim::AirChannel channel) {
        sim::BssDescription bss;
        bss.bssid = kApBssid;
        bss.ssid = kSsid;
        bss.channel = channel;
        bss.ht = true;
        bss.vht = channel.band == AirBand::Band5G;
        bss.he = true;
        bss.beaconIntervalTu = 1000;  // the join hears answers, not beacons
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        return *ap_;
    }

    // The candidate table holds the access point as the scan found it.
    void Join(const sim::AirChannel& channel) {
        ASSERT_TRUE(WaitFor([this] { return MlmeQueueIsEmpty(&adapter_->Mlme); }));
        BssEntry& c = adapter_->ConnectAttempt.CandidateTab.Entries[0];
        c = BssEntry{};
        std::memcpy(c.Bssid, kApBssid.data(), 6);
        c.Band = channel.band == AirBand::Band2G4 ? BAND_24G : BAND_5G;
        c.Channel = channel.number;
        c.CentreChannel = channel.number;
        c.BssType = 1;
        c.SsidLen = sizeof kSsid - 1;
        std::memcpy(c.Ssid, kSsid, c.SsidLen);
        adapter_->ConnectAttempt.CandidateTab.Count = 1;
        port_->DesiredSsidLength = c.SsidLen;
        std::memcpy(port_->DesiredSsid, kSsid, c.SsidLen);
        // The AP's peer entry, as the port's creation makes it.
        if (MlmeSyncMacTabMatchedRoleType(port_, MAC_ROLE_DEFAULT1) == nullptr) {
            MlmeSyncInitMacTab(adapter_, port_, 1);
        }
        ASSERT_NE(MlmeSyncMacTabMatchedRoleType(port_, MAC_ROLE_DEFAULT1), nullptr);
        adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
        const uint32_t index = 0;
        ASSERT_TRUE(MlmeEnqueue(adapter_, port_, SYNC_STATE_MACHINE, SyncMsgJoinReq,
                                sizeof index, 0, &index));
        // The grant tunes the radio to the target and puts the machine in
        // its join state; the first probe request goes out at once.
        ASSERT_TRUE(WaitFor([&] { return air_.ChannelOf(&slot_->Dev()) == channel; }));
        ASSERT_TRUE(WaitFor([&] { return radio_->SentCount() >= 1; }));
    }

    // After the control thread's last wait (it clears the scan-running bit)
    // the clock moves on so that the beacon time-out, armed to expire at
    // once, fires.
    void WaitsOver() {
        ASSERT_TRUE(WaitFor([&] {
            return (adapter_->AdapterFlags.load() & AF_SCAN_RUNNING) == 0 &&
                   (port_->BeaconTimer.Pending.load() == 1 || JoinOver());
        }));
        FireTimeOut();
    }
    // The time-out is armed to expire at once, but its arm can land just
    // after a step of the clock (its pending mark is set first): the clock
    // moves on, a millisecond at a time, until it has fired.
    void FireTimeOut() {
        ASSERT_TRUE(WaitFor([&] {
            if (JoinOver()) return true;
            if (port_->BeaconTimer.Pending.load() == 1) os::Clock::AdvanceMs(1);
            return false;
        })) << Diagnose();
    }
    // The join is over: the control thread's waits ended, the beacon
    // time-out fired and the MLME handled it.
    bool JoinOver() const {
        return (adapter_->AdapterFlags.load() & AF_SCAN_RUNNING) == 0 &&
               port_->BeaconTimer.Pending.load() == 0 && MlmeQueueIsEmpty(&adapter_->Mlme) &&
               adapter_->Mlme.HandlerRunning.load() == 0 &&
               port_->SyncMachine.CurrState == SyncStateIdle;
    }

    std::string Diagnose() const {
        return "flags " + std::to_string(adapter_->AdapterFlags.load()) + ", time-out pending " +
               std::to_string(port_->BeaconTimer.Pending.load()) + ", queue empty " +
               std::to_string(MlmeQueueIsEmpty(&adapter_->Mlme)) + ", handler running " +
               std::to_string(adapter_->Mlme.HandlerRunning.load()) + ", sync state " +
               std::to_string(port_->SyncMachine.CurrState) + ", join wait " +
               std::to_string(port_->JoinWait.load()) + ", sent " +
               std::to_string(radio_->SentCount());
    }

    // Probe requests of the device on the air: their air times in µs.
    std::vector<uint64_t> ProbeTimes() const {
        std::vector<uint64_t> times;
        for (const sim::AirFrame& f : air_.Captured()) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (!m.has_value() || m->subtype != sim::kSubtypeProbeReq) continue;
            if (std::memcmp(m->a2.data(), port_->MacAddress, 6) != 0) continue;
            times.push_back(f.timeUs);
        }
        return times;
    }

    // The body of the access point's first probe response on the air.
    std::vector<uint8_t> ApAnswerBody() const {
        for (const sim::AirFrame& f : air_.Captured()) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (m.has_value() && m->subtype == sim::kSubtypeProbeRsp && m->a2 == kApBssid) {
                return {m->body.begin(), m->body.end()};
            }
        }
        return {};
    }

    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
    sim::Air air_;
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<sim::AccessPoint> ap_;
};

INSTANTIATE_TEST_SUITE_P(, JoinE2e, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(JoinE2e, SilentTargetGetsThreeProbesThenTheJoinTimesOut) {
    const sim::AirChannel channel = sim::MakeChannel(AirBand::Band2G4, 6);
    AddAp(channel).IgnoreProbes(true);
    Join(channel);
    WaitsOver();
    ASSERT_TRUE(WaitFor([&] { return JoinOver() && radio_->SentCount() == 3; })) << Diagnose();

    // Three probe requests 3 ms apart, each naming the target and its SSID
    // on its channel; the access point heard them all without answering.
    const std::vector<uint64_t> times = ProbeTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1] - times[0], 3000u);
    EXPECT_EQ(times[2] - times[1], 3000u);
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->subtype != sim::kSubtypeProbeReq) continue;
        EXPECT_EQ(m->a1, kApBssid);
        EXPECT_EQ(m->a3, kApBssid);
        const auto ssid = sim::FindElement(m->body, sim::kEidSsid);
        ASSERT_TRUE(ssid.has_value());
        EXPECT_EQ(std::string(ssid->begin(), ssid->end()), kSsid);
        EXPECT_EQ(f.channel, channel);
    }
    EXPECT_EQ(ap_->ProbeResponsesSent(), 0u);
    // About 100 ms of waiting after the last one, then the beacon time-out.
    const uint64_t nowUs =
        static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
    EXPECT_GE(nowUs - times[2], 100'000u);
    EXPECT_EQ(port_->JoinWait.load(), 0);
    EXPECT_EQ(port_->PortFlags.load() & PORT_FLAG_IBSS_JOINED, 0u);
    EXPECT_EQ(adapter_->LastJoinBeaconLength, 0u);
}

TEST_P(JoinE2e, AnsweringTargetEndsTheJoinWithItsCapabilities) {
    const sim::AirChannel channel = sim::MakeChannel(AirBand::Band5G, 36);
    AddAp(channel);
    Join(channel);
    ASSERT_TRUE(WaitFor([&] {
        return (port_->PortFlags.load() & PORT_FLAG_IBSS_JOINED) != 0 &&
               port_->SyncMachine.CurrState == SyncStateIdle;
    }));
    EXPECT_EQ(port_->JoinWait.load(), 0);
    // The answer stops the probing and the waits: never more than three.
    EXPECT_GE(ProbeTimes().size(), 1u);
    EXPECT_LE(ProbeTimes().size(), 3u);
    EXPECT_GE(ap_->ProbeResponsesSent(), 1u);
    EXPECT_GT(adapter_->LastJoinBeaconLength, 12u);

    // What the attempt holds is what the access point said, element by element.
    const std::vector<uint8_t> body = ApAnswerBody();
    ASSERT_GT(body.size(), 12u);
    const std::span<const uint8_t> elements(body.data() + 12, body.size() - 12);
    const ConnectAttempt& a = adapter_->ConnectAttempt;
    EXPECT_EQ(std::memcmp(a.TargetBssid, kApBssid.data(), 6), 0);
    EXPECT_EQ(a.TargetChannel, 36);
    EXPECT_EQ(port_->Channel, 36);
    const auto rates = sim::FindElement(elements, sim::kEidRates);
    ASSERT_TRUE(rates.has_value());
    ASSERT_EQ(a.SupRateLen, rates->size());
    EXPECT_EQ(std::memcmp(a.SupRate, rates->data(), rates->size()), 0);
    const auto htCap = sim::FindElement(elements, sim::kEidHtCap);
    ASSERT_TRUE(htCap.has_value());
    EXPECT_EQ(a.HtCapLen, 26);
    EXPECT_EQ(std::memcmp(a.HtCapabilities, htCap->data(), 26), 0);
    const auto htOp = sim::FindElement(elements, sim::kEidHtOp);
    ASSERT_TRUE(htOp.has_value());
    EXPECT_EQ(std::memcmp(a.HtOperation, htOp->data(), htOp->size()), 0);
    const auto vhtCap = sim::FindElement(elements, sim::kEidVhtCap);
    const auto vhtOp = sim::FindElement(elements, sim::kEidVhtOp);
    ASSERT_TRUE(vhtCap.has_value() && vhtOp.has_value());
    EXPECT_EQ(std::memcmp(a.VhtCapabilities, vhtCap->data(), 12), 0);
    EXPECT_EQ(std::memcmp(a.VhtOperation, vhtOp->data(), 5), 0);
    const auto heOp = sim::FindElement(elements, sim::kEidExtension, sim::kExtHeOp);
    ASSERT_TRUE(heOp.has_value());
    ASSERT_GE(heOp->size(), 6u);
    EXPECT_EQ(a.HePresent, 1);
    EXPECT_EQ(std::memcmp(a.HeOperation, heOp->data(), 6), 0);
    // The AP's peer entry took the modes over.
    MacTableEntry* ap = nullptr;
    for (MacTableEntry* e = port_->MacTabHead; e != nullptr; e = e->Next) {
        if (e->RoleType == MAC_ROLE_DEFAULT1) ap = e;
    }
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->ModeFlags & (MAC_MODE_HT | MAC_MODE_VHT | MAC_MODE_HE | MAC_MODE_OFDM_5G),
              MAC_MODE_HT | MAC_MODE_VHT | MAC_MODE_HE | MAC_MODE_OFDM_5G);
    EXPECT_EQ(ap->InitialRateCode, 0x4B);
}

TEST_P(JoinE2e, VanishedTargetNeverAnswers) {
    const sim::AirChannel channel = sim::MakeChannel(AirBand::Band2G4, 11);
    sim::AccessPoint& ap = AddAp(channel);
    ap.Start();
    const uint64_t beacons = ap.BeaconsSent();
    ap.Vanish();
    Join(channel);
    WaitsOver();
    ASSERT_TRUE(WaitFor([&] { return JoinOver() && radio_->SentCount() == 3; }));
    EXPECT_EQ(ProbeTimes().size(), 3u);
    EXPECT_EQ(ap.ProbeResponsesSent(), 0u);
    EXPECT_EQ(ap.BeaconsSent(), beacons);
    EXPECT_EQ(port_->PortFlags.load() & PORT_FLAG_IBSS_JOINED, 0u);
}

// The MLME thread is busy while the grant arrives, the probes go out and the
// waits end: the time-out armed at their end still ends the join once the
// thread handles the grant.
TEST_P(JoinE2e, JoinTimesOutWhenTheGrantIsHandledAfterTheWaits) {
    const sim::AirChannel channel = sim::MakeChannel(AirBand::Band2G4, 6);
    AddAp(channel).IgnoreProbes(true);
    gHoldMlme.store(true);
    StateTableSetAction(&port_->SyncMachine, SyncStateIdle, SyncMsgJoinReq, JoinReqThenHold);
    Join(channel);
    const bool over = WaitFor([&] {
        // The time-out is armed, or has fired on a clock another thread moved.
        return (adapter_->AdapterFlags.load() & AF_SCAN_RUNNING) == 0 &&
               (port_->BeaconTimer.Pending.load() == 1 || port_->JoinWait.load() == 0);
    });
    // The grant can even be over before the thread got to its hold.
    EXPECT_TRUE(WaitFor([] { return gMlmeHeld.load(); }));
    gHoldMlme.store(false);
    StateTableSetAction(&port_->SyncMachine, SyncStateIdle, SyncMsgJoinReq,
                        MlmeSyncJoinReqAction);
    ASSERT_TRUE(over);
    ASSERT_TRUE(WaitFor([&] {
        return port_->SyncMachine.CurrState == SyncStateJoin || JoinOver();
    }));
    FireTimeOut();
    // The last probe can still be on its way through the ring to the air.
    EXPECT_TRUE(WaitFor([&] { return radio_->SentCount() >= 3u; }));
    EXPECT_EQ(radio_->SentCount(), 3u);
    EXPECT_EQ(port_->JoinWait.load(), 0);
}

}  // namespace
