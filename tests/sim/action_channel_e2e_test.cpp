// Action frames and the channel, end to end on both register generations.
// A station that is not connected sends the OS's request to an access point
// on another channel: the port holds the frame, asks the firmware for that
// channel, and the grant sends it there; the AP's answer reaches the OS and
// the channel time goes back when the exchange ends. When the channel time
// runs out before a grant, the frame never goes out and the task fails once.
// A connected station follows the operating mode its AP announces: fewer
// streams or a narrower width reach the firmware's BSS information, while
// announcements it cannot follow change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_action_rx.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "sim/air/ap_action.h"
#include "sim/firmware/cmd_fields.h"
#include "tests/support/action_station_fixture.h"

namespace {

using namespace simtest::action;

// The firmware commands of a kind ("channel request", "BSS information"...)
// in the log from position `from`.
std::vector<sim::fw::CommandFields> OfKind(const sim::fw::Firmware& fw, const std::string& kind,
                                           size_t from = 0) {
    std::vector<sim::fw::CommandFields> out;
    const auto log = fw.Commands();
    for (size_t i = from; i < log.size(); ++i) {
        const sim::fw::Command c{log[i].framing,  log[i].id,     log[i].extendedId,
                                 log[i].setQuery, log[i].option, log[i].sequence,
                                 log[i].payload};
        const auto f = sim::fw::DecodeCommandFields(c);
        if (f.has_value() && f->kind == kind) out.push_back(*f);
    }
    return out;
}

// ---------------------------------------------------------------- off channel

constexpr sim::Mac kFarAp = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x66};
constexpr uint8_t kFarChannel = 6;  // 2.4 GHz; the station's radio starts on 36

class OffChannelAction : public simtest::StationAirWorld<uint16_t> {
  protected:
    void SetUp() override {
        StationAirWorld::SetUp();
        if (HasFatalFailure()) return;
        sim::BssDescription bss;
        bss.bssid = kFarAp;
        bss.ssid = "faraway";
        bss.channel = sim::MakeChannel(sim::AirBand::Band2G4, kFarChannel, 20);
        bss.ht = true;
        bss.security = sim::ApSecurity::Open;
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        ap_->Start();
        host_.ClearIndications();
    }
    int64_t NowMs() const {
        return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / os::Clock::kTicksPerMs;
    }
    uint8_t NextToken() { return NdisWdiGenerateActionDialogToken(port_); }
    // The OS's request task to the far AP on its channel; `flush` waits for
    // the task's work item (which waits for the channel grant).
    void SendRequest(uint8_t token, uint32_t sendTimeoutMs, uint32_t dwellMs, uint32_t id,
                     bool flush) {
        body_ = {4, 10, token, 108, 2, 0x7F, 0x00, 6, 0, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01};
        frame_ = {};
        frame_.Parameters.ChannelNumber = kFarChannel;
        frame_.Parameters.BandId = 1;  // 2.4 GHz
        std::memcpy(frame_.Parameters.Destination, kFarAp.data(), 6);
        frame_.Parameters.SendTimeoutMs = sendTimeoutMs;
        frame_.Parameters.PostAckDwellTimeMs = dwellMs;
        frame_.Body = {static_cast<uint32_t>(body_.size()), body_.data()};
        WdiMessageHeader h{};
        h.TransactionId = id;
        host_.SendMessage(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, h,
                          kWdiMsgTaskSendRequestActionFrame, &frame_);
        if (flush) os::FlushWorkItems();
    }
    std::vector<uint32_t> Completions() const {
        std::vector<uint32_t> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code == kRequestDone) out.push_back(i.Header.Status);
        }
        return out;
    }
    std::vector<sim::Mac> Senders() const {
        std::vector<sim::Mac> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code != kReceived) continue;
            WdiActionFrameReceived r{};
            if (TlvParse(kWdiMsgActionFrameReceived, i.Payload, nullptr, &r, sizeof r) !=
                STATUS_SUCCESS) {
                ADD_FAILURE() << "received action frame does not parse";
                continue;
            }
            sim::Mac m{};
            std::memcpy(m.data(), r.SenderAddress, 6);
            TlvCleanup(kWdiMsgActionFrameReceived, &r);
            out.push_back(m);
        }
        return out;
    }
    uint32_t MachineState() {
        Settle();
        return port_->ActionMachine.CurrState.load();
    }

    std::vector<uint8_t> body_;
    WdiSendActionFrame frame_{};
};

INSTANTIATE_TEST_SUITE_P(, OffChannelAction, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Acceptance: the frame goes out on the AP's channel once the firmware
// granted it (the channel request names it, for off-channel time); its
// transmit-done completes the task with success, the AP's answer reaches
// the OS and ends the wait, and the channel time is given back then.
TEST_P(OffChannelAction, GrantSendsTheHeldFrameOnTheRequestedChannel) {
    slot_->Fw().ClearCommands();
    const uint8_t token = NextToken();
    SendRequest(token, 500, 300, 0x61, true);
    const auto requests = OfKind(slot_->Fw(), "channel request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].values.at("primary"), kFarChannel);
    EXPECT_EQ(requests[0].values.at("request type"), 2u);
    ASSERT_TRUE(AdvanceUntil([&] { return !Completions().empty(); }, 1000));
    EXPECT_EQ(Completions(), std::vector<uint32_t>{0});
    ASSERT_TRUE(AdvanceUntil([&] { return !Senders().empty(); }, 500));
    EXPECT_EQ(Senders(), std::vector<sim::Mac>{kFarAp});
    const auto heard = ap_->Actions().Heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(heard[0].frame.begin() + 24, heard[0].frame.end()), body_);
    EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
    EXPECT_EQ(OfKind(slot_->Fw(), "channel release").size(), 1u);
    EXPECT_EQ(adapter_->ChPrivilegeHeld.load(), 0);
    EXPECT_EQ(port_->ActionStoredFrame.load(), nullptr);

    // The channel time's own end later changes nothing.
    AdvanceUntil([] { return false; }, 2000, 5);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_EQ(ap_->Actions().Heard().size(), 1u);
}

// No grant within the channel time asked for (send time-out + dwell +
// 200 ms): the held frame is dropped and the task fails once; the grant
// that comes after sends nothing. (While the task's work item waits for the
// late grant the clock is moved on its own: the driver is not idle then.)
TEST_P(OffChannelAction, ChannelTimeEndingWithoutAGrantFailsTheTaskOnce) {
    constexpr int64_t kLateMs = 3000;
    // The channel request: legacy 0x1C, unified 0x27 on the newer chip.
    slot_->Fw().SetFault(GetParam() == 0x3A45 ? 0x27 : 0x1C, sim::fw::Fault::Late, kLateMs);
    const size_t before = OfKind(slot_->Fw(), "channel request").size();
    SendRequest(NextToken(), 400, 100, 0x62, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The driver arms its channel-time timer before it sends the request.
    while (OfKind(slot_->Fw(), "channel request").size() == before &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(OfKind(slot_->Fw(), "channel request").size(), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(port_->ActionStoredFrame.load(), nullptr);
    const int64_t start = NowMs();
    for (int64_t t = 0; t < 2000 && Completions().empty(); ++t) os::Clock::AdvanceMs(1);
    EXPECT_EQ(Completions(), std::vector<uint32_t>{kUnsuccessful});
    EXPECT_EQ(NowMs() - start, 700);
    EXPECT_EQ(port_->ActionStoredFrame.load(), nullptr);
    EXPECT_EQ(port_->ActionFrameInFlight.load(), 0);

    // The late grant arrives: nothing goes out, nothing completes again.
    for (int64_t t = 0; t < kLateMs; t += 5) os::Clock::AdvanceMs(5);
    os::FlushWorkItems();
    AdvanceUntil([] { return false; }, 1000, 5);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_TRUE(ap_->Actions().Heard().empty());
    EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
}

// ---------------------------------------------------------------- operating mode

class OperatingModeE2e : public ActionStationFixture {};

INSTANTIATE_TEST_SUITE_P(, OperatingModeE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The AP's announcement of its operating mode (as its beacon carries it):
// one the station cannot follow (unknown peer, beam-forming streams, 160
// MHz, more streams than the chip sends) changes nothing and sends
// nothing; one stream and 20 MHz narrow the peer and the BSS information
// the firmware gets again carries one stream.
TEST_P(OperatingModeE2e, TheApsOperatingModeReachesTheBssInformation) {
    MacTableEntry* ap = MlmeSyncMacTabMatchedBssid(port_, kBssid.data());
    ASSERT_NE(ap, nullptr);
    Settle();
    ap->HtMcs[1] = 0xFF;
    ap->VhtChannelWidth = 0x09;
    const uint8_t chipStreams = ChipTxStreams(adapter_);
    ASSERT_GE(chipStreams, 1);
    struct Ignored {
        uint8_t wlan, width, nss, type;
    };
    const uint8_t other = static_cast<uint8_t>(ap->WlanIndex + 1);
    size_t from = slot_->Fw().Commands().size();
    for (const Ignored& c : {Ignored{other, 0, 0, 0}, Ignored{ap->WlanIndex, 0, 0, 1},
                             Ignored{ap->WlanIndex, 3, 0, 0},
                             Ignored{ap->WlanIndex, 1, chipStreams, 0}}) {
        SCOPED_TRACE(testing::Message() << +c.wlan << "/" << +c.width << "/" << +c.nss);
        PeerVHTOperatingModeNotificationAction(adapter_, c.wlan, c.width, c.nss, c.type);
        EXPECT_EQ(ap->HtMcs[1], 0xFF);
        EXPECT_EQ(ap->VhtChannelWidth, 0x09);
    }
    Settle();
    EXPECT_TRUE(OfKind(slot_->Fw(), "BSS information", from).empty());

    PeerVHTOperatingModeNotificationAction(adapter_, ap->WlanIndex, 0, 0, 0);
    EXPECT_EQ(ap->OpModeWidth, 0);
    EXPECT_EQ(ap->VhtChannelWidth, 0x08);
    EXPECT_EQ(ap->HtMcs[1], 0);
    EXPECT_EQ(adapter_->TxStreamCount, 1);
    EXPECT_EQ(adapter_->RxStreamCount, 1);
    EXPECT_EQ(port_->BssInfoNss, 1);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return OfKind(slot_->Fw(), "BSS information", from).size() == 1; }, 100));
}

}  // namespace
