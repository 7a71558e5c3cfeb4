// The OS's Wi-Fi Direct group formation frames end to end on both register
// generations: the device port sends the OS's GO negotiation, invitation and
// provision discovery frames to a simulated peer on channel time asked for
// the peer's listen channel, each task completes once (at the peer's
// acknowledgement, or with failure when the peer never acknowledges, the
// time runs out or a device discoverability send cuts in), and the peer's
// frames reach the OS once each, matched to the request only when they
// come from its peer with its dialog token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_mcc.h"
#include "sim/air/p2p_device.h"
#include "sim/firmware/ram.h"
#include "tests/support/p2p_device_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace simtest::p2p;
using tsharkcheck::Split;

class P2pActionE2e : public P2pDeviceWorld {
  protected:
    // The channels the firmware was asked to grant (releases left out).
    std::vector<uint8_t> GrantsAsked() const {
        std::vector<uint8_t> out;
        for (const auto& c : slot_->Fw().Commands()) {
            const auto& p = c.payload;
            if (c.framing == sim::fw::Framing::Legacy && c.id == sim::fw::kLegacyChannelPrivilege &&
                p.size() > 3 && p[2] == 0) {
                out.push_back(p[3]);
            }
            if (c.framing == sim::fw::Framing::Unified && c.id == sim::fw::kUniChannelPrivilege &&
                p.size() > 10 && p[4] == 0 && p[5] == 0) {
                out.push_back(p[10]);
            }
        }
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(, P2pActionE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Acceptance: the GO negotiation request goes out with its attributes in
// order, its acknowledgement completes the task with success, the peer's
// response reaches the OS (a repeat of it is dropped), and the OS's
// confirmation goes out through the send-response task and completes.
TEST_P(P2pActionE2e, GoNegotiationRequestResponseAndConfirmation) {
    slot_->Fw().ClearCommands();
    Send({WDI_P2P_FRAME_GO_NEG_REQUEST, kPeer, 0x31}, 0x100);
    ASSERT_TRUE(AdvanceUntil([&] { return !Received().empty(); }, 1000))
        << "peer heard " << peer_->Heard().size() << ", answered " << peer_->Answers() << ", "
        << air_.CapturedCount() << " frames on the air, firmware networks "
        << slot_->Fw().Tables().networks.size();
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
    // The request went out on channel time asked for the peer's listen
    // channel.
    const auto grants = GrantsAsked();
    EXPECT_NE(std::find(grants.begin(), grants.end(), kSocialChannel), grants.end());
    auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].frameType, WDI_P2P_FRAME_GO_NEG_RESPONSE);
    EXPECT_EQ(received[0].peer, kPeer);
    EXPECT_EQ(received[0].token, 0x31);
    ASSERT_FALSE(received[0].elements.empty());
    EXPECT_EQ(received[0].elements[0], 221);

    const auto heard = peer_->Heard();
    ASSERT_EQ(heard.size(), 1u);
    const auto request = sim::ReadP2pAction(heard[0].frame);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->subtype, sim::kP2pGoNegRequest);
    EXPECT_EQ(sim::P2pAttributeIds(request->attributes),
              (std::vector<uint8_t>{2, 4, 5, 6, 9, 11, 13, 17}));
    // Intent 7 with the tie-breaker bit; time-outs in units of 10 ms.
    EXPECT_EQ(*sim::FindP2pAttribute(request->attributes, 4), std::vector<uint8_t>{15});
    EXPECT_EQ(*sim::FindP2pAttribute(request->attributes, 5), (std::vector<uint8_t>{100, 50}));

    // The peer sends its response again with the same sequence number (it
    // did not hear an acknowledgement): not passed up a second time.
    const auto answer = sim::ReadP2pAction(air_.Captured().back().mpdu);
    ASSERT_TRUE(answer.has_value());
    peer_->Send(own_, sim::kP2pGoNegResponse, 0x31, nullptr, answer->sequence);
    AdvanceUntil([] { return false; }, 50);
    EXPECT_EQ(Received().size(), 1u);

    Send({WDI_P2P_FRAME_GO_NEG_CONFIRM, kPeer, 0x31, 500, 100, 0, true}, 0x101);
    ASSERT_TRUE(AdvanceUntil([&] { return !Statuses(kResponseDone).empty(); }, 1000));
    EXPECT_EQ(Statuses(kResponseDone), std::vector<uint32_t>{0});
    EXPECT_EQ(MachineState(), P2P_NULL_STATE);
    AdvanceUntil([] { return false; }, 1000);
    EXPECT_EQ(Statuses(kRequestDone).size(), 1u);
    EXPECT_EQ(Statuses(kResponseDone).size(), 1u);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sim::P2pAttributeIds(sent[1].attributes), (std::vector<uint8_t>{0, 2, 17, 11, 15}));

    const auto lines = tsharkcheck::Fields(
        air_, "p2p_go_negotiation",
        {"wlan.sa", "wifi_p2p.public_action.subtype", "wifi_p2p.public_action.dialog_token",
         "wifi_p2p.type"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    std::vector<std::string> subtypes;
    for (const std::string& l : *lines) {
        // The attribute types come as one comma-separated run before the
        // malformed mark.
        const auto f = Split(l);
        ASSERT_GE(f.size(), 5u) << l;
        EXPECT_EQ(f.back(), "") << "malformed: " << l;
        if (f[1].empty()) continue;
        subtypes.push_back(f[1]);
        EXPECT_EQ(f[2], "49") << l;
        if (f[1] == "0") {
            EXPECT_EQ(std::vector<std::string>(f.begin() + 3, f.end() - 1),
                      (std::vector<std::string>{"2", "4", "5", "6", "9", "11", "13", "17"}))
                << l;
        }
    }
    EXPECT_EQ(subtypes, (std::vector<std::string>{"0", "1", "1", "2"}));
}

// Invitation and provision discovery, both ways: the device's requests
// complete at their acknowledgement and the answers reach the OS; the
// peer's requests reach the OS and the OS's responses complete, a
// provision discovery response without elements (32 bytes) too.
TEST_P(P2pActionE2e, InvitationAndProvisionDiscoveryBothWays_DepartureBareProvisionResponseCompletes) {
    struct Case {
        uint32_t requestKind;
        uint32_t answerKind;
        std::vector<uint8_t> attributes;
        uint8_t peerRequest;
        uint32_t responseKind;
        uint32_t peerRequestKind;
    };
    const Case cases[] = {
        {WDI_P2P_FRAME_INVITATION_REQUEST, WDI_P2P_FRAME_INVITATION_RESPONSE,
         {5, 18, 17, 11, 15, 13}, sim::kP2pInvitationRequest, WDI_P2P_FRAME_INVITATION_RESPONSE,
         WDI_P2P_FRAME_INVITATION_REQUEST},
        {WDI_P2P_FRAME_PROV_DISC_REQUEST, WDI_P2P_FRAME_PROV_DISC_RESPONSE, {2, 13},
         sim::kP2pProvisionRequest, WDI_P2P_FRAME_PROV_DISC_RESPONSE,
         WDI_P2P_FRAME_PROV_DISC_REQUEST},
    };
    uint8_t token = 0x40;
    uint32_t id = 0x200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestKind);
        host_.ClearIndications();
        air_.ClearCapture();
        Send({c.requestKind, kPeer, ++token}, ++id);
        ASSERT_TRUE(AdvanceUntil([&] { return !Received().empty(); }, 1000)) << Diagnose();
        EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
        ASSERT_EQ(Received().size(), 1u);
        EXPECT_EQ(Received()[0].frameType, c.answerKind);
        EXPECT_EQ(Received()[0].token, token);
        ASSERT_FALSE(Sent().empty());
        EXPECT_EQ(sim::P2pAttributeIds(Sent()[0].attributes), c.attributes);

        host_.ClearIndications();
        peer_->Send(own_, c.peerRequest, ++token);
        ASSERT_TRUE(AdvanceUntil([&] { return !Received().empty(); }, 200));
        EXPECT_EQ(Received()[0].frameType, c.peerRequestKind);
        EXPECT_EQ(Received()[0].peer, kPeer);
        Send({c.responseKind, kPeer, token}, ++id);
        ASSERT_TRUE(AdvanceUntil([&] { return !Statuses(kResponseDone).empty(); }, 1000));
        EXPECT_EQ(Statuses(kResponseDone), std::vector<uint32_t>{0});
    }
    // The provision discovery response carries no element at all.
    const auto captured = air_.Captured();
    ASSERT_FALSE(captured.empty());
    const auto last = sim::ReadP2pAction(captured.back().mpdu);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->subtype, sim::kP2pProvisionResponse);
    EXPECT_EQ(captured.back().mpdu.size(), 32u);
    // The invitation's answerer is remembered with the bands it lists.
    EXPECT_EQ(device_->PairedDeviceList.Count, 1);
    EXPECT_EQ(device_->PairedDeviceList.Entries[0].BandFlags, 1);

    const auto lines = tsharkcheck::Fields(
        air_, "p2p_invitation", {"wlan.sa", "wifi_p2p.public_action.subtype"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    for (const std::string& l : *lines) {
        const auto f = Split(l);
        ASSERT_EQ(f.size(), 3u) << l;
        EXPECT_EQ(f[2], "") << "malformed: " << l;
    }
}

// A peer that never acknowledges: the frame is sent again fifteen times,
// then the task fails, once. A lost transmit report fails the task at its
// send time-out, once; a frame kind the task does not send completes at
// once with success, nothing on the air.
TEST_P(P2pActionE2e, UnacknowledgedLostOrUnsendableFramesFailOnce_DepartureResendExhaustionFails) {
    peer_->SetConfig([] {
        sim::P2pPeerConfig c;
        c.address = kPeer;
        c.channel = sim::MakeChannel(sim::AirBand::Band2G4, kSocialChannel);
        c.answer = false;
        return c;
    }());
    slot_->Fw().FailTxStatus(P2P_PA_TX_ID, 100);
    Send({WDI_P2P_FRAME_GO_NEG_REQUEST, kPeer, 0x51, 5000}, 0x300);
    ASSERT_TRUE(AdvanceUntil([&] { return !Statuses(kRequestDone).empty(); }, 1000));
    AdvanceUntil([] { return false; }, 6000);
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{kUnsuccessful});
    EXPECT_EQ(Sent().size(), 1u + P2P_PA_RESEND_MAX);
    EXPECT_EQ(MachineState(), P2P_NULL_STATE);
    slot_->Fw().FailTxStatus(P2P_PA_TX_ID, 0);

    host_.ClearIndications();
    slot_->Fw().LoseTxDone(1);
    Send({WDI_P2P_FRAME_PROV_DISC_REQUEST, kPeer, 0x52, 300}, 0x301);
    ASSERT_TRUE(AdvanceUntil([&] { return !Statuses(kRequestDone).empty(); }, 1000));
    AdvanceUntil([] { return false; }, 2000);
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{kUnsuccessful});

    host_.ClearIndications();
    air_.ClearCapture();
    P2pSend notARequest(WDI_P2P_FRAME_GO_NEG_RESPONSE, kPeer, 0x53);
    notARequest.requestTask = true;
    Send(notARequest, 0x302);
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
    AdvanceUntil([] { return false; }, 1000);
    EXPECT_EQ(Statuses(kRequestDone).size(), 1u);
    EXPECT_TRUE(Sent().empty());
}

// A device discoverability frame is never the OS's to send through the
// machine: a send of that kind while the OS's request waits for its
// acknowledgement fails that request at once, and nothing completes it a
// second time (its send time-out included).
TEST_P(P2pActionE2e, DeviceDiscoverabilitySendFailsTheWaitingRequestOnce_DepartureFailsAtOnce) {
    peer_->SetConfig([] {
        sim::P2pPeerConfig c;
        c.address = kPeer;
        c.channel = sim::MakeChannel(sim::AirBand::Band2G4, kSocialChannel);
        c.answer = false;
        return c;
    }());
    uint8_t token = 0x70;
    uint32_t id = 0x500;
    for (const uint8_t kind : {P2P_DEV_DISC_REQ, P2P_DEV_DISC_RSP}) {
        SCOPED_TRACE(static_cast<int>(kind));
        host_.ClearIndications();
        slot_->Fw().LoseTxDone(1);
        Send({WDI_P2P_FRAME_PROV_DISC_REQUEST, kPeer, ++token, 3000}, ++id);
        MlmeP2pMsPublicActionFrameSend(adapter_, device_, kind);
        ASSERT_TRUE(AdvanceUntil([&] { return !Statuses(kRequestDone).empty(); }, 1000));
        EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{kUnsuccessful});
        AdvanceUntil([] { return false; }, 4000);
        EXPECT_EQ(Statuses(kRequestDone).size(), 1u);
        EXPECT_EQ(MachineState(), P2P_NULL_STATE);
        EXPECT_EQ(device_->P2pInFlightKind, P2P_KIND_NONE);
    }
}

// Without an acknowledgement, only the request's peer answering with its
// token ends the request; frames of two peers with the same sequence
// number both reach the OS.
TEST_P(P2pActionE2e, OnlyThePeersAnswerWithItsTokenEndsTheRequest_DepartureMatchedOnPeerAndToken) {
    sim::P2pPeerConfig stranger;
    stranger.address = kOtherPeer;
    stranger.channel = channel_;
    other_ = std::make_unique<sim::P2pPeerActions>(air_, stranger);
    other_->Start();
    peer_->SetConfig([] {
        sim::P2pPeerConfig c;
        c.address = kPeer;
        c.channel = sim::MakeChannel(sim::AirBand::Band2G4, kSocialChannel);
        c.tokenOffset = 1;
        return c;
    }());
    slot_->Fw().LoseTxDone(1);
    Send({WDI_P2P_FRAME_GO_NEG_REQUEST, kPeer, 0x61, 5000}, 0x400);
    ASSERT_TRUE(AdvanceUntil([&] { return Received().size() == 1; }, 1000));
    EXPECT_EQ(Received()[0].token, 0x62);
    other_->Send(own_, sim::kP2pGoNegResponse, 0x61, nullptr, 0x123);
    ASSERT_TRUE(AdvanceUntil([&] { return Received().size() == 2; }, 200));
    EXPECT_TRUE(Statuses(kRequestDone).empty());
    EXPECT_EQ(device_->P2pInFlightKind, P2P_GO_NEG_REQ);

    peer_->Send(own_, sim::kP2pGoNegResponse, 0x61, nullptr, 0x123);
    ASSERT_TRUE(AdvanceUntil([&] { return Received().size() == 3; }, 200));
    ASSERT_TRUE(AdvanceUntil([&] { return !Statuses(kRequestDone).empty(); }, 200));
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
    const auto received = Received();
    EXPECT_EQ(received[1].peer, kOtherPeer);
    EXPECT_EQ(received[2].peer, kPeer);
    AdvanceUntil([] { return false; }, 6000);
    EXPECT_EQ(Statuses(kRequestDone).size(), 1u);
}

// With the OS's listen state on, the device listens on its own channel
// (11 here). A provision discovery to a peer listening on 6 takes the
// radio there for the exchange; once the dwell after the acknowledgement
// is over the device asks for its listen channel again and answers a
// searching device's probe request there.
TEST_P(P2pActionE2e, ListeningResumesOnTheListenChannelAfterAProvisionDiscovery) {
    constexpr uint8_t kListen = 11;
    device_->ListenChannel = kListen;
    WdiMessageHeader h{};
    h.PortId = 1;
    h.TransactionId = 0x600;
    OidOptions options;
    options.PortNumber = 1;
    WdiP2pListenStateParameters listen{WDI_P2P_LISTEN_STATE_DISCOVERABLE};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_P2P_LISTEN_STATE, h, kWdiMsgSetP2pListenState, &listen,
                                options)
                  .Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    AdvanceUntil([] { return false; }, 50);
    slot_->Fw().ClearCommands();

    Send({WDI_P2P_FRAME_PROV_DISC_REQUEST, kPeer, 0x61}, 0x601);
    ASSERT_TRUE(AdvanceUntil([&] { return !Received().empty(); }, 1000)) << Diagnose();
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
    EXPECT_EQ(Received()[0].frameType, WDI_P2P_FRAME_PROV_DISC_RESPONSE);
    ASSERT_TRUE(AdvanceUntil([&] {
        const auto g = GrantsAsked();
        return g.size() >= 2 && g.back() == kListen;
    }, 1000)) << "the listen channel was not asked for again";
    const auto grants = GrantsAsked();
    EXPECT_EQ(grants.front(), kSocialChannel) << "the exchange ran on the peer's channel";
    AdvanceUntil([] { return false; }, 50);

    sim::P2pDeviceDescription searcher;
    searcher.deviceAddress = kOtherPeer;
    searcher.name = "phone";
    searcher.channel = sim::MakeChannel(sim::AirBand::Band2G4, kListen);
    sim::P2pDevice phone(air_, searcher, sim::P2pDevice::Role::Search);
    phone.SendProbeRequest();
    EXPECT_TRUE(AdvanceUntil([&] { return !phone.ProbeResponsesHeard().empty(); }, 200))
        << "no answer on the listen channel";
}

// While the radio is shared between links, the OS's provision discovery
// waits for the firmware's presence report on the device port before it is
// built and sent: nothing is on the air while it waits, and it goes at the
// report and completes.
TEST_P(P2pActionE2e, SendWaitsForThePortsChannelWhileTheRadioIsShared) {
    adapter_->MccActive.store(1);
    NdisAcquireSpinLock(&device_->DataLocks[0]);
    device_->BssAbsent = 1;
    NdisReleaseSpinLock(&device_->DataLocks[0]);
    std::thread os([&] { Send({WDI_P2P_FRAME_PROV_DISC_REQUEST, kPeer, 0x71}, 0x701); });
    bool waiting = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiting && std::chrono::steady_clock::now() < end) {
        NdisAcquireSpinLock(&device_->DataLocks[0]);
        waiting = device_->PresenceWaiting == 1;
        NdisReleaseSpinLock(&device_->DataLocks[0]);
        std::this_thread::yield();
    }
    EXPECT_TRUE(Sent().empty()) << "sent before the port's channel came";
    NdisAcquireSpinLock(&device_->DataLocks[0]);
    device_->BssAbsent = 0;
    MultiChannelOnAbsenceLocked(adapter_, device_);
    NdisReleaseSpinLock(&device_->DataLocks[0]);
    os.join();
    adapter_->MccActive.store(0);
    ASSERT_TRUE(waiting) << "the send did not wait for the port's channel";
    ASSERT_TRUE(AdvanceUntil([&] { return !Received().empty(); }, 1000)) << Diagnose();
    EXPECT_EQ(Statuses(kRequestDone), std::vector<uint32_t>{0});
}

}  // namespace
