// The OS's action frames on a shared radio: a station connected to a WPA2
// access point on channel 36 beside a group owner on 149, the firmware
// alternating the radio between them. A request the OS sends while the
// radio serves the owner waits in the driver (no thread blocks on it) until
// the firmware reports the station's channel back, and goes out there: the
// AP hears it, answers, and the task completes with success. When the radio
// stays away longer than the wait (500 ms), the frame goes out all the same
// and, unacknowledged, fails the task once after its send time-out. An
// abort while the frame waits ends the task once and nothing goes on the air.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/Common/p2p/p2p_action.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "os/crypto/eapol_key.h"
#include "os/wdi/softap.h"
#include "sim/air/ap_action.h"
#include "sim/firmware/firmware_mcc.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"

namespace {

using namespace os::wdi;

constexpr char kSsid[] = "mccact";
constexpr char kPassphrase[] = "frames wait for their channel";
constexpr sim::Mac kApBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x32};
constexpr uint8_t kGoChannel = 149;
constexpr uint16_t kStaFrequency = 5180;
constexpr NDIS_STATUS kRequestDone = NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE;
constexpr NDIS_STATUS kReceived = NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED;
constexpr uint32_t kUnsuccessful = 0xC0000001;

int64_t NowMs() {
    return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / os::Clock::kTicksPerMs;
}

std::vector<uint8_t> GasRequest(uint8_t token) {
    return {4, 10, token, 108, 2, 0x7F, 0x00, 6, 0, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01};
}

class MccActionE2e : public simtest::SoftApWorld<uint16_t> {
  protected:
    void SetUp() override {
        SoftApWorld::SetUp();
        if (HasFatalFailure()) return;
        ap_ = MakeWpa2Ap(Bss(kApBssid, kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
        ASSERT_FALSE(HasFailure());
        MakeSupplicant(kSsid, kPassphrase);
        ApStartSettings s;
        s.ssid = "qvo-direct";
        s.beaconPeriodTu = 100;
        s.channel = kGoChannel;
        s.band = 2;
        ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
        ConnectRetryingOnce(kSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(AdvanceUntil(
            [&] { return adapter_->MccActive.load() != 0 && slot_->Fw().Mcc().Running(); },
            2'000));
        host_.ClearIndications();
    }

    uint8_t StationAbsent() {
        NdisAcquireSpinLock(&port_->DataLocks[0]);
        const uint8_t absent = port_->BssAbsent;
        NdisReleaseSpinLock(&port_->DataLocks[0]);
        return absent;
    }
    // Runs the clock until the radio has just left the station's channel.
    void UntilRadioAway() {
        ASSERT_TRUE(AdvanceUntil([&] { return StationAbsent() == 0; }, 500));
        ASSERT_TRUE(AdvanceUntil([&] { return StationAbsent() != 0; }, 500));
        Settle();
    }
    // The OS's request task to the AP on the station's channel; returns
    // once its work item ran (nothing in it waits for the radio).
    void SendRequest(uint8_t token, uint32_t sendTimeoutMs, uint32_t id) {
        body_ = GasRequest(token);
        WdiSendActionFrame frame{};
        frame.Parameters.ChannelNumber = 36;
        frame.Parameters.BandId = 2;
        std::memcpy(frame.Parameters.Destination, kApBssid.data(), 6);
        frame.Parameters.SendTimeoutMs = sendTimeoutMs;
        frame.Parameters.PostAckDwellTimeMs = 300;
        frame.Body = {static_cast<uint32_t>(body_.size()), body_.data()};
        WdiMessageHeader h{};
        h.TransactionId = id;
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, h,
                                    kWdiMsgTaskSendRequestActionFrame, &frame)
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        Settle();
    }
    std::vector<uint32_t> Completions() const {
        std::vector<uint32_t> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code == kRequestDone) out.push_back(i.Header.Status);
        }
        return out;
    }
    // The station's action frames on the air since `from`.
    std::vector<sim::AirFrame> StationActions(size_t from) const {
        std::vector<sim::AirFrame> out;
        for (const auto& f : air_.CapturedSince(from)) {
            if (f.mpdu.size() > 24 && f.mpdu[0] == 0xD0 &&
                std::equal(sta_.begin(), sta_.end(), f.mpdu.begin() + 10)) {
                out.push_back(f);
            }
        }
        return out;
    }

    std::vector<uint8_t> body_;
};

// The frame waits while the radio is away, and goes out on the station's
// channel right after the firmware reports it back; the AP hears it, its
// transmit-done completes the task with success and the AP's answer ends
// the wait for it.
TEST_P(MccActionE2e, RequestWaitsForTheStationsChannelAndGoesOutThere) {
    UntilRadioAway();
    if (HasFatalFailure()) return;
    const size_t from = air_.CapturedCount();
    const int64_t sentAt = NowMs();
    SendRequest(NdisWdiGenerateActionDialogToken(port_), 1000, 0x51);
    if (HasFatalFailure()) return;
    EXPECT_EQ(port_->ActionMachine.CurrState.load(), ACTION_STATE_SENT);
    EXPECT_NE(port_->ActionPresenceFrame.load(), nullptr) << "the frame waits in the port";
    EXPECT_TRUE(StationActions(from).empty());

    ASSERT_TRUE(AdvanceUntil([&] { return StationAbsent() == 0; }, 500));
    const int64_t backAt = NowMs();
    ASSERT_TRUE(AdvanceUntil([&] { return !Completions().empty(); }, 200));
    EXPECT_EQ(Completions(), std::vector<uint32_t>{0});
    const auto sent = StationActions(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel.centerMhz, kStaFrequency);
    EXPECT_GE(static_cast<int64_t>(sent[0].timeUs / 1000), backAt - 1);
    EXPECT_GT(backAt, sentAt);
    const auto heard = ap_->Actions().Heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(heard[0].frame.begin() + 24, heard[0].frame.end()), body_);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) != 0; }, 100));
    Settle();
    EXPECT_EQ(port_->ActionMachine.CurrState.load(), ACTION_STATE_IDLE);
    EXPECT_EQ(port_->ActionPresenceFrame.load(), nullptr);
    AdvanceUntil([] { return false; }, 1'500, 5);
    EXPECT_EQ(Completions().size(), 1u);
}

// The radio stays on the owner's channel for a second: the frame waits
// 500 ms, then goes out all the same (where the AP cannot acknowledge it:
// no transmit-done), and the send time-out fails the task, once.
TEST_P(MccActionE2e, NoChannelWithinTheWaitSendsAnywayAndFailsOnceAtTheTimeOut) {
    UntilRadioAway();
    if (HasFatalFailure()) return;
    slot_->Fw().Mcc().TakeText("MccP2pGoQuotaTimeInUs 1000000");
    ASSERT_TRUE(AdvanceUntil([&] { return StationAbsent() == 0; }, 500));
    ASSERT_TRUE(AdvanceUntil([&] { return StationAbsent() != 0; }, 500));
    Settle();
    slot_->Fw().LoseTxDone(1);
    const size_t from = air_.CapturedCount();
    const int64_t start = NowMs();
    SendRequest(NdisWdiGenerateActionDialogToken(port_), 300, 0x52);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil([&] { return !StationActions(from).empty(); }, 600));
    EXPECT_NEAR(NowMs() - start, ACTION_CHANNEL_WAIT_MS, 2);
    EXPECT_NE(StationAbsent(), 0) << "the radio is still away";
    EXPECT_TRUE(Completions().empty());
    ASSERT_TRUE(AdvanceUntil([&] { return !Completions().empty(); }, 400));
    // The OS's 300 ms less the 80 ms kept for the answer.
    EXPECT_NEAR(NowMs() - start, ACTION_CHANNEL_WAIT_MS + 220, 3);
    EXPECT_EQ(Completions(), std::vector<uint32_t>{kUnsuccessful});
    AdvanceUntil([] { return false; }, 1'500, 5);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_EQ(port_->ActionMachine.CurrState.load(), ACTION_STATE_IDLE);
    EXPECT_TRUE(ap_->Actions().Heard().empty());
}

// The OS aborts the task while its frame waits: one completion (the
// abort's), the frame never reaches the air, not even once the radio is
// back, and the machine is free for the next frame.
TEST_P(MccActionE2e, AbortWhileTheFrameWaitsCompletesOnceAndSendsNothing) {
    UntilRadioAway();
    if (HasFatalFailure()) return;
    const size_t from = air_.CapturedCount();
    SendRequest(NdisWdiGenerateActionDialogToken(port_), 1000, 0x53);
    if (HasFatalFailure()) return;
    ASSERT_NE(port_->ActionPresenceFrame.load(), nullptr);
    WdiCancelParameters cancel{OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 0x53, 0, {}};
    WdiMessageHeader h{};
    h.TransactionId = 0x54;
    host_.SendMessage(OID_WDI_ABORT_TASK, h, kWdiMsgAbortTask, &cancel);
    os::FlushWorkItems();
    Settle();
    EXPECT_EQ(port_->ActionPresenceFrame.load(), nullptr);
    ASSERT_TRUE(AdvanceUntil([&] { return !Completions().empty(); }, 100));
    ASSERT_TRUE(AdvanceUntil([&] { return StationAbsent() == 0; }, 500));
    AdvanceUntil([] { return false; }, 1'500, 5);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_TRUE(StationActions(from).empty());
    EXPECT_TRUE(ap_->Actions().Heard().empty());
    EXPECT_EQ(port_->ActionMachine.CurrState.load(), ACTION_STATE_IDLE);

    // The next request goes out on the station's channel as usual.
    host_.ClearIndications();
    SendRequest(NdisWdiGenerateActionDialogToken(port_), 1000, 0x55);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil([&] { return !Completions().empty(); }, 1'000));
    EXPECT_EQ(Completions(), std::vector<uint32_t>{0});
    EXPECT_EQ(ap_->Actions().Heard().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Chips, MccActionE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
