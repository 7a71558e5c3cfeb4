// A station connected to a simulated open QoS access point, with the OS's
// side of action frames: the next dialog token, the send-request and
// send-response tasks, and the action frames the OS received. A suite can
// shape the AP (ShapeBss) and pick the channel (channel_) before SetUp.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tests/support/station_air_world.h"

namespace simtest::action {

using namespace os::wdi;
using simtest::WaitFor;

constexpr char kSsid[] = "actlab";
constexpr sim::Mac kBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x61};
// SetUp() starts an access point for kBssid only, so a frame sent to this address does not go to
// the fixture's own access point.
constexpr sim::Mac kStranger = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x77};
constexpr NDIS_STATUS kRequestDone = NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE;
constexpr NDIS_STATUS kResponseDone =
    NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE;
constexpr NDIS_STATUS kReceived = NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED;
constexpr uint32_t kUnsuccessful = 0xC0000001;

// Holds its own copies of the address and the body, so an entry stays valid after the indications
// it came from are cleared.
struct ReceivedAction {
    sim::Mac sender{};
    std::vector<uint8_t> body;
};

class ActionStationFixture : public simtest::StationAirWorld<uint16_t> {
  protected:
    void SetUp() override {
        StationAirWorld::SetUp();
        // A fatal assertion in the base SetUp() only returns from that function, so without this
        // check the code below would run on a half-built world.
        if (HasFatalFailure()) return;
        sim::BssDescription bss = Bss(kBssid, kSsid, sim::ApSecurity::Open);
        bss.edcaSetCount = 1;  // a QoS BSS
        // Called after the defaults are set and before the access point is built, so an override
        // can change any of them, including the QoS setting above.
        ShapeBss(bss);
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        ap_->Start();
        simtest::ConnectRequest request;
        request.ssid = kSsid;
        request.auth = 1;
        request.unicast = 0;
        request.multicast = 0;
        // A first failed connect is tolerated without a message; only a second failure, under a
        // different id, ends the set-up.
        if (RunConnectTask(request, 0x77) != STATUS_SUCCESS) {
            ASSERT_EQ(RunConnectTask(request, 0x79), STATUS_SUCCESS) << Diagnose();
        }
        // Drops what connecting produced, so that Statuses() and Received() start empty for the
        // test body.
        host_.ClearIndications();
    }
    virtual void ShapeBss(sim::BssDescription&) {}

    int64_t NowMs() const {
        return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / os::Clock::kTicksPerMs;
    }
    // Returns 0 when the reply is too short to hold a header. The other checks are non-fatal, so a
    // caller still gets a value after they fail.
    uint8_t NextToken() {
        WdiMessageHeader header{};
        OidOptions options;
        options.OutputLength = 64;
        const OidResult r =
            host_.SendOid(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, header, {}, options);
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        // Keeps the length subtraction below from going under zero.
        if (r.BytesWritten < kWdiMessageHeaderSize) return 0;
        WdiNextDialogToken t{};
        const auto tlvs = std::span<const uint8_t>(r.Buffer).subspan(
            kWdiMessageHeaderSize, r.BytesWritten - kWdiMessageHeaderSize);
        EXPECT_EQ(TlvParse(kWdiMsgNextDialogToken, tlvs, nullptr, &t, sizeof t), STATUS_SUCCESS);
        return t.Token;
    }
    // The OS's task with the frame body (category on) to the AP.
    uint32_t Send(uint32_t oid, std::vector<uint8_t> body, uint32_t sendTimeoutMs,
                  uint32_t dwellMs, uint32_t transactionId, const sim::Mac& to = kBssid) {
        WdiSendActionFrame frame{};
        frame.Parameters.ChannelNumber = channel_.number;
        // Band2G4 gives 1 and every other band gives 2.
        frame.Parameters.BandId = channel_.band == sim::AirBand::Band2G4 ? 1 : 2;
        std::memcpy(frame.Parameters.Destination, to.data(), 6);
        frame.Parameters.SendTimeoutMs = sendTimeoutMs;
        frame.Parameters.PostAckDwellTimeMs = dwellMs;
        // Points into body without copying. The by-value parameter keeps those bytes alive until
        // Send() returns.
        frame.Body = {static_cast<uint32_t>(body.size()), body.data()};
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        // Any oid other than the send-request one gets the response layout, so pass only the two
        // send tasks.
        const TlvMessage& m = oid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME
                                  ? kWdiMsgTaskSendRequestActionFrame
                                  : kWdiMsgTaskSendResponseActionFrame;
        const uint32_t status = host_.SendMessage(oid, h, m, &frame).Status;
        // Runs queued work before returning. The returned status is that of the task message; the
        // outcome of the frame is read through Statuses() with kRequestDone or kResponseDone.
        os::FlushWorkItems();
        return status;
    }
    static std::vector<uint8_t> GasRequest(uint8_t token) {
        // The advertisement protocol element (ANQP) and an ANQP query list
        // asking for the capability list.
        return {4, 10, token, 108, 2, 0x7F, 0x00, 6, 0, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01};
    }
    static std::vector<uint8_t> GasResponse(uint8_t token) {
        return {4, 11, token, 0, 0, 0, 0, 108, 2, 0x7F, 0x00, 0x00, 0x00};
    }
    // Gives one entry per matching indication, in the order the host recorded them, so the size
    // also tells how often the code was indicated. It is empty if there was none.
    std::vector<uint32_t> Statuses(NDIS_STATUS code) const {
        std::vector<uint32_t> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code == code) out.push_back(i.Header.Status);
        }
        return out;
    }
    std::vector<ReceivedAction> Received() const {
        std::vector<ReceivedAction> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code != kReceived) continue;
            WdiActionFrameReceived r{};
            if (TlvParse(kWdiMsgActionFrameReceived, i.Payload, nullptr, &r, sizeof r) !=
                STATUS_SUCCESS) {
                // A fatal assertion cannot be used in a function that returns a value, so the
                // failure is recorded and the remaining frames are still collected.
                ADD_FAILURE() << "received action frame does not parse";
                continue;
            }
            ReceivedAction a;
            std::memcpy(a.sender.data(), r.SenderAddress, 6);
            const auto* b = static_cast<const uint8_t*>(r.Body.Elements);
            // Copied before TlvCleanup() so that the result does not depend on what the parsed
            // structure refers to.
            a.body.assign(b, b + r.Body.Count);
            TlvCleanup(kWdiMsgActionFrameReceived, &r);
            out.push_back(std::move(a));
        }
        return out;
    }
    // Whether the AP answers requests, and the offset it adds to their
    // dialog token.
    void Answering(bool answer, uint8_t tokenOffset = 0) {
        // Starts from a default config on each call, so nothing carries over: Answering(true)
        // after Answering(true, 1) sets the offset back to 0. With an offset of 1, a request with
        // token 5 is answered with token 6.
        sim::ApActionConfig config;
        config.answer = answer;
        config.tokenOffset = tokenOffset;
        ap_->Actions().SetConfig(config);
    }
    // Settles first, so the state is read after pending work rather than in the middle of it.
    uint32_t MachineState() {
        Settle();
        return port_->ActionMachine.CurrState.load();
    }
};

}  // namespace simtest::action
