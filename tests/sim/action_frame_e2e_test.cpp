// The OS's action frames end to end on both register generations: a station
// connected to a simulated open access point asks for a dialog token, sends
// a GAS initial request through the send-request task, and the firmware's
// transmit-done with that token completes the task with success; the AP's
// answer reaches the OS as a received action frame and ends the wait. A
// transmit-done the firmware loses fails the task after its time-out, once;
// an answer from another peer or with another token does not end the wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_action.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tests/support/action_station_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace simtest::action;
using tsharkcheck::Split;

class ActionFrameE2e : public ActionStationFixture {};

INSTANTIATE_TEST_SUITE_P(, ActionFrameE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Acceptance: the request on the air (tshark reads category and action),
// its transmit-done with the dialog token completing the task with success,
// the AP's answer to the OS as a received action frame ending the wait; a
// response frame completes at its transmit-done and waits for nothing.
TEST_P(ActionFrameE2e, RequestCompletesAtItsTransmitDoneAndTheAnswerReachesTheOs) {
    air_.ClearCapture();
    const uint8_t token = NextToken();
    ASSERT_NE(token, 0);
    ASSERT_EQ(Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, GasRequest(token), 500, 2000, 0x81),
              STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kRequestDone) != 0; }, 1000));
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) != 0; }, 500));
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sender, kBssid);
    EXPECT_EQ(received[0].body, GasResponse(token));
    EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);

    // A response: success at its transmit-done, straight back to idle.
    const uint8_t second = NextToken();
    ASSERT_EQ(Send(OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, GasResponse(second), 500, 2000, 0x82),
              STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kResponseDone) != 0; }, 1000));
    EXPECT_EQ(Statuses(kResponseDone), std::vector<uint32_t>{0});
    EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
    AdvanceUntil([] { return false; }, 3000);
    EXPECT_EQ(Statuses(kRequestDone).size(), 1u);
    EXPECT_EQ(Statuses(kResponseDone).size(), 1u);

    const auto lines = tsharkcheck::Fields(
        air_, "action_request", {"wlan.fc.type_subtype", "wlan.sa", "wlan.fixed.category_code",
                                 "wlan.fixed.publicact"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    std::vector<std::string> actions;
    for (const std::string& l : *lines) {
        const auto f = Split(l);
        ASSERT_EQ(f.size(), 5u) << l;
        EXPECT_EQ(f[4], "") << "malformed: " << l;
        if (std::stoi(f[0], nullptr, 0) != 13 || f[2] != "4") continue;
        actions.push_back(f[2] + "/" + f[3]);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"4/0x0a", "4/0x0b", "4/0x0b"}));
}

// Certification mode: the station's measurement report goes out with
// dialog token 1 whatever the OS wrote (what the test tools expect); out of
// it, the OS's token stands, and other frames are never touched.
TEST_P(ActionFrameE2e, CertificationModeSetsTheMeasurementReportToken) {
    // Category 5, action 1, token 7, a measurement report element
    // (token 1, mode 0, type 5) with a few report bytes.
    const std::vector<uint8_t> report = {5, 1, 7, 39, 6, 1, 0, 5, 0x51, 0x0C, 0x00};
    struct Case {
        uint32_t sigma;
        std::vector<uint8_t> body;
        uint8_t token;
    };
    const Case cases[] = {{1, report, 1}, {0, report, 7}, {1, GasResponse(9), 9}};
    uint32_t id = 0xB0;
    for (const Case& c : cases) {
        SCOPED_TRACE(id);
        adapter_->Registry.SigmaEn = c.sigma;
        host_.ClearIndications();
        const size_t before = ap_->Actions().Heard().size();
        ASSERT_EQ(Send(OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, c.body, 500, 0, ++id),
                  STATUS_SUCCESS);
        ASSERT_TRUE(AdvanceUntil([&] { return ap_->Actions().Heard().size() > before; }, 1000));
        const auto heard = ap_->Actions().Heard();
        ASSERT_GE(heard.back().frame.size(), 27u);
        EXPECT_EQ(heard.back().frame[24], c.body[0]);
        EXPECT_EQ(heard.back().frame[26], c.token);
        ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kResponseDone) != 0; }, 1000));
    }
    adapter_->Registry.SigmaEn = 0;
}

// No transmit-done (the firmware loses it): the task fails once its send
// time-out (the OS's, less 80 ms above 80 ms) has passed on the virtual
// clock, exactly once.
TEST_P(ActionFrameE2e, LostTransmitDoneFailsTheTaskAfterItsTimeOutOnce) {
    Answering(false);
    struct Case {
        uint32_t osTimeoutMs;
        uint32_t storedMs;
    };
    uint32_t id = 0x90;
    for (const Case& c : {Case{80, 80}, Case{81, 1}, Case{300, 220}}) {
        SCOPED_TRACE(c.osTimeoutMs);
        host_.ClearIndications();
        slot_->Fw().LoseTxDone(1);
        const uint64_t lostBefore = slot_->Fw().TxDoneLost();
        const uint8_t token = NextToken();
        ASSERT_EQ(Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, GasRequest(token), c.osTimeoutMs,
                       1000, ++id),
                  STATUS_SUCCESS);
        EXPECT_EQ(port_->ActionSendTimeoutMs, c.storedMs);
        ASSERT_TRUE(WaitFor([&] { return MachineState() == ACTION_STATE_SENT; }));
        const int64_t sentAt = NowMs();
        ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kRequestDone) != 0; }, 2000));
        EXPECT_GE(NowMs() - sentAt, static_cast<int64_t>(c.storedMs) - 1);
        EXPECT_LE(NowMs() - sentAt, static_cast<int64_t>(c.storedMs) + 2);
        EXPECT_EQ(slot_->Fw().TxDoneLost(), lostBefore + 1);
        AdvanceUntil([] { return false; }, 2000);
        EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{kUnsuccessful});
        EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
    }
    // The frames were on the air all the same.
    EXPECT_EQ(ap_->Actions().Heard().size(), 3u);
}

// An answer with another dialog token, and one with the right token from
// another peer, reach the OS but do not end the wait; the AP's own answer
// with the request's token does. The task's one completion is the success
// of its transmit-done.
TEST_P(ActionFrameE2e, AnswerFromAnotherPeerOrWithAnotherTokenDoesNotEndTheWait) {
    Answering(true, 1);
    const uint8_t token = NextToken();
    ASSERT_EQ(Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, GasRequest(token), 500, 5000, 0xA1),
              STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return host_.IndicationCount(kReceived) != 0 &&
                   host_.IndicationCount(kRequestDone) != 0;
        },
        1000));
    EXPECT_EQ(MachineState(), ACTION_STATE_WAIT_RESPONSE);

    ap_->Actions().SendAction(sta_, GasResponse(token), &kStranger);
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) == 2; }, 100));
    EXPECT_EQ(MachineState(), ACTION_STATE_WAIT_RESPONSE);

    ap_->Actions().SendAction(sta_, GasResponse(token));
    ASSERT_TRUE(AdvanceUntil([&] { return host_.IndicationCount(kReceived) == 3; }, 100));
    EXPECT_EQ(MachineState(), ACTION_STATE_IDLE);
    const auto received = Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].body[2], static_cast<uint8_t>(token + 1));
    EXPECT_EQ(received[1].sender, kStranger);
    EXPECT_EQ(received[2].sender, kBssid);
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
}

}  // namespace
