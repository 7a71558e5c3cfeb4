// Group formation the driver runs itself against peers that are sloppy or
// hostile, over the simulated air: answers that cannot lead to a group end
// the attempt with the status that says why, a peer that falls silent
// leaves no port waiting for ever, a second device cannot take over a
// negotiation under way, a group BSSID must be an individual address, and
// service-discovery answers nobody asked for leave the peer table alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_gas.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_vendor_action.h"
#include "sim/air/p2p_peer_sd.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/p2p_formation_world.h"

namespace {

using namespace simtest::p2p;

class P2pFormationHostileE2e : public P2pFormationWorld {
  protected:
    // The port's own GO negotiation request to kPeer, from a fresh entry.
    uint8_t SendRequest(const sim::Mac& to) {
        uint8_t entry = P2P_NO_ENTRY;
        WithMlme([&] {
            entry = P2pGroupTabInsert(adapter_, to.data(), P2PSTATE_CONNECT_COMMAND, nullptr, 0);
            ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
            EXPECT_TRUE(P2pSendGoNegRequest(adapter_, port_, to.data(), entry));
        });
        return entry;
    }
    const P2pGroupEntry& Entry(uint8_t index) const { return adapter_->P2pContext->GroupTab[index]; }
    // Moves the clock past the answer wait without anything on the air.
    void PastAnswerWait() { AdvanceUntil([] { return false; }, P2P_ANSWER_WAIT_MS + 200, 10); }
};

// A request without a valid intent decides no role: status 4, whatever
// else holds.
TEST(P2pFormationHostileDecisions, RequestWithoutValidIntentIsInvalid) {
    for (const uint8_t intent : {uint8_t{16}, uint8_t{127}, P2P_INTENT_MISSING}) {
        P2pGoNegoRequestFacts f;
        f.ConnectState = P2P_CONNECT_IDLE;
        f.DevPassId = 4;
        f.OwnIntent = 15;
        f.PeerIntent = intent;
        EXPECT_EQ(P2pGoNegoRequestStatus(f), P2P_STATUS_INVALID_PARAMS) << int{intent};
    }
}

INSTANTIATE_TEST_SUITE_P(, P2pFormationHostileE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// A peer's "yes" that no group can follow: the confirmation carries the
// reason, the peer's entry and the port go back to idle, nothing starts.
TEST_P(P2pFormationHostileE2e, ResponseThatCannotSucceedIsConfirmedWithItsFailureStatus) {
    struct Case {
        const char* what;
        uint8_t ownIntent, peerIntent;
        std::vector<uint8_t> peerChannels;
        std::vector<uint8_t> omit;
        uint8_t status;
    };
    const std::vector<Case> cases = {
        {"both intents 15", 15, 15, {1, 6, 11}, {}, P2P_STATUS_BOTH_INTENT_15},
        {"intent above 15", 3, 20, {1, 6, 11}, {}, P2P_STATUS_INVALID_PARAMS},
        {"no intent", 3, 9, {1, 6, 11}, {P2P_ATTR_GO_INTENT}, P2P_STATUS_INVALID_PARAMS},
        {"no channel in common", 3, 9, {200}, {}, P2P_STATUS_NO_COMMON_CHANNEL},
        {"owner without its channel", 3, 9, {1, 6, 11}, {P2P_ATTR_OP_CHANNEL},
         P2P_STATUS_INVALID_PARAMS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetPort(c.ownIntent);
        air_.ClearCapture();
        auto config = PeerConfig(c.peerIntent, 0, true);
        config.channels = c.peerChannels;
        config.omit = c.omit;
        peer_->SetConfig(config);
        const uint8_t entry = SendRequest(kPeer);
        const auto confirm = Answer(sim::kP2pGoNegConfirm, 1);
        ASSERT_TRUE(confirm.has_value());
        EXPECT_EQ(Attr1(*confirm, P2P_ATTR_STATUS), c.status);
        EXPECT_EQ(port_->P2pConnectState, P2P_CONNECT_IDLE);
        EXPECT_EQ(port_->P2pAwaitSubtype, P2P_NO_AWAITED_SUBTYPE);
        EXPECT_EQ(port_->P2pFormationKind, 0);
        EXPECT_EQ(Entry(entry).State, P2PSTATE_DISCOVERY);
    }
}

// The owner's confirmation without its Operating Channel names no group to
// join: refused, and the port keeps the channel it had.
TEST_P(P2pFormationHostileE2e, ConfirmationWithoutOperatingChannelIsRefused) {
    ResetPort(3);
    auto config = PeerConfig(12, 0, true);  // the peer is to own the group
    config.omit = {P2P_ATTR_OP_CHANNEL};
    peer_->SetConfig(config);
    peer_->Send(own0_, sim::kP2pGoNegRequest, 0x31);
    const auto rsp = Answer(sim::kP2pGoNegResponse, 0x31);
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(Attr1(*rsp, P2P_ATTR_STATUS), P2P_STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return peer_->Answers() >= 1; }, 200));
    AdvanceUntil([] { return false; }, 50);
    EXPECT_EQ(port_->GroupOperatingChannel, kSocialChannel);
    EXPECT_EQ(port_->P2pConnectState, P2P_CONNECT_IDLE);
    EXPECT_EQ(port_->P2pFormationKind, 0);
    const uint8_t entry = P2pGroupTabSearch(adapter_, kPeer.data());
    ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
    EXPECT_EQ(Entry(entry).State, P2PSTATE_DISCOVERY);
}

// A peer that falls silent: every wait for its answer ends after the wait
// time, freeing its entry and the port.
TEST_P(P2pFormationHostileE2e, EveryAnswerWaitEndsWhenThePeerFallsSilent) {
    struct Case {
        const char* what;
        uint8_t awaited;
        uint32_t entryAfter;
    };
    const Case cases[] = {
        {"confirmation", sim::kP2pGoNegConfirm, P2PSTATE_DISCOVERY},
        {"negotiation response", sim::kP2pGoNegResponse, P2PSTATE_DISCOVERY},
        {"invitation response", sim::kP2pInvitationResponse, P2PSTATE_DISCOVERY},
        {"provision discovery response", sim::kP2pProvisionResponse, P2PSTATE_DISCOVERY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetPort(7);
        peer_->SetConfig(PeerConfig(3, 0, false));
        uint8_t entry = P2P_NO_ENTRY;
        switch (c.awaited) {
            case sim::kP2pGoNegConfirm:
                peer_->Send(own0_, sim::kP2pGoNegRequest, 0x41);
                ASSERT_TRUE(Answer(sim::kP2pGoNegResponse, 0x41).has_value());
                entry = P2pGroupTabSearch(adapter_, kPeer.data());
                ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
                EXPECT_EQ(Entry(entry).State, P2PSTATE_WAIT_GO_COMFIRM);
                break;
            case sim::kP2pGoNegResponse:
                entry = SendRequest(kPeer);
                break;
            case sim::kP2pInvitationResponse:
                WithMlme([&] {
                    entry = P2pGroupTabInsert(adapter_, kPeer.data(), P2PSTATE_SENT_INVITE_REQ,
                                              nullptr, 0);
                    port_->P2pConnectState = P2P_INVITE;
                    P2PMakeInviteReq(adapter_, port_, 2, 0, kPeer.data(), nullptr);
                });
                break;
            default:
                WithMlme([&] {
                    entry = P2pGroupTabInsert(adapter_, kPeer.data(), P2PSTATE_SENT_PROVISION_REQ,
                                              nullptr, 0);
                    P2PSendProvisionReq(adapter_, WPS_CONFIG_PUSHBUTTON, 0x42, kPeer.data(),
                                        nullptr, port_);
                });
                break;
        }
        ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
        // The wait is the MLME thread's: read while no handler runs.
        auto waiting = [&] {
            return simtest::MlmeIdleRead(
                adapter_, [&] { return port_->P2pAwaitSubtype != P2P_NO_AWAITED_SUBTYPE; });
        };
        auto ended = [&] {
            return simtest::MlmeIdleRead(
                adapter_, [&] { return port_->P2pAwaitSubtype == P2P_NO_AWAITED_SUBTYPE; });
        };
        EXPECT_TRUE(simtest::WaitFor(waiting));
        AdvanceUntil([] { return false; }, P2P_ANSWER_WAIT_MS - 100, 10);
        EXPECT_TRUE(simtest::WaitFor(waiting)) << "ended before its time";
        AdvanceUntil(ended, 300, 10);
        EXPECT_TRUE(simtest::WaitFor(ended));
        EXPECT_EQ(Entry(entry).State, c.entryAfter);
        EXPECT_EQ(port_->P2pConnectState, P2P_CONNECT_IDLE);
    }
}

// A lost response: a request to another device is refused (not reported as
// sent) while the first waits, and goes on the air once the wait ended.
TEST_P(P2pFormationHostileE2e, LostResponseRefusesLaterRequestUntilItsWaitEnds) {
    ResetPort(7);
    peer_->SetConfig(PeerConfig(3, 0, false));
    SendRequest(kPeer);
    uint8_t other = P2P_NO_ENTRY;
    WithMlme([&] {
        other = P2pGroupTabInsert(adapter_, kOtherPeer.data(), P2PSTATE_CONNECT_COMMAND, nullptr, 0);
        ASSERT_LT(other, P2P_GROUP_TAB_SIZE);
        EXPECT_FALSE(P2pSendGoNegRequest(adapter_, port_, kOtherPeer.data(), other));
    });
    AdvanceUntil([] { return false; }, 50);
    for (const auto& v : FromPort(sim::kP2pGoNegRequest)) EXPECT_NE(v.a1, kOtherPeer);

    PastAnswerWait();
    air_.ClearCapture();
    WithMlme([&] { EXPECT_TRUE(P2pSendGoNegRequest(adapter_, port_, kOtherPeer.data(), other)); });
    ASSERT_TRUE(AdvanceUntil([&] { return !FromPort(sim::kP2pGoNegRequest).empty(); }, 200));
    EXPECT_EQ(FromPort(sim::kP2pGoNegRequest)[0].a1, kOtherPeer);
}

// A second device's request in the middle of a negotiation hears "not now"
// (status 1), gets no entry, and the first peer's confirmation still
// starts the group.
TEST_P(P2pFormationHostileE2e, SecondRequestMidNegotiationGetsStatusOneAndChangesNothing) {
    ResetPort(12);
    peer_->SetConfig(PeerConfig(3, 0, false));
    peer_->Send(own0_, sim::kP2pGoNegRequest, 0x51);
    ASSERT_TRUE(Answer(sim::kP2pGoNegResponse, 0x51).has_value());
    const uint8_t entry = P2pGroupTabSearch(adapter_, kPeer.data());
    ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);

    sim::P2pPeerConfig otherConfig = PeerConfig(14, 0, false);
    otherConfig.address = kOtherPeer;
    other_ = std::make_unique<sim::P2pPeerActions>(air_, otherConfig);
    other_->Start();
    other_->Send(own0_, sim::kP2pGoNegRequest, 0x52);
    const auto busy = Answer(sim::kP2pGoNegResponse, 0x52);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->a1, kOtherPeer);
    EXPECT_EQ(Attr1(*busy, P2P_ATTR_STATUS), P2P_STATUS_INFO_UNAVAILABLE);
    EXPECT_EQ(P2pGroupTabSearch(adapter_, kOtherPeer.data()), P2P_NO_ENTRY);
    // The MLME thread's records, read while no handler runs.
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] {
        EXPECT_EQ(port_->P2pAwaitSubtype, P2P_PA_GO_NEG_CONFIRM);
        EXPECT_EQ(port_->P2pAwaitToken, 0x51);
        EXPECT_EQ(Entry(entry).State, P2PSTATE_WAIT_GO_COMFIRM);
        return true;
    }));

    peer_->Send(own0_, sim::kP2pGoNegConfirm, 0x51);
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return simtest::MlmeIdleRead(
                adapter_, [&] { return Entry(entry).State == P2PSTATE_GOT_GO_COMFIRM; });
        },
        200));
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] {
        EXPECT_EQ(port_->P2pConnectState, P2P_ANY_IN_FORMATION_AS_GO);
        EXPECT_EQ(port_->P2pFormationKind, 2);
        return true;
    }));
}

// An invitation to join a group names the group by an individual BSSID and
// the channel it runs on; anything else is refused with status 4 and
// stores nothing.
TEST_P(P2pFormationHostileE2e, InvitationNeedsIndividualGroupBssidAndItsChannel) {
    struct Case {
        const char* what;
        sim::Mac bssid;
        std::vector<uint8_t> omit;
        uint8_t status;
    };
    const sim::Mac goBssid = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x31};
    const std::vector<Case> cases = {
        {"broadcast BSSID", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, P2P_STATUS_INVALID_PARAMS},
        {"group BSSID", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {}, P2P_STATUS_INVALID_PARAMS},
        {"no operating channel", goBssid, {P2P_ATTR_OP_CHANNEL}, P2P_STATUS_INVALID_PARAMS},
        {"individual BSSID", goBssid, {}, P2P_STATUS_SUCCESS},
    };
    uint8_t token = 0x60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetPort(7);
        WithMlme([&] { std::memset(port_->P2pGroupBssid, 0, 6); });
        auto config = PeerConfig(7, 0, false);
        config.groupBssid = c.bssid;
        config.groupSsid = "DIRECT-zz";
        config.omit = c.omit;
        peer_->SetConfig(config);
        peer_->Send(own0_, sim::kP2pInvitationRequest, ++token);
        const auto rsp = Answer(sim::kP2pInvitationResponse, token);
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(Attr1(*rsp, P2P_ATTR_STATUS), c.status);
        const sim::Mac stored = {port_->P2pGroupBssid[0], port_->P2pGroupBssid[1],
                                 port_->P2pGroupBssid[2], port_->P2pGroupBssid[3],
                                 port_->P2pGroupBssid[4], port_->P2pGroupBssid[5]};
        EXPECT_EQ(stored, c.status == P2P_STATUS_SUCCESS ? c.bssid : sim::Mac{});
    }
}

// Service-discovery answers nobody asked for, from forty made-up senders,
// leave the peer table empty: a real peer's request is still answered.
// The answer to the port's own request (its peer, its token) is taken.
TEST_P(P2pFormationHostileE2e, UnaskedServiceDiscoveryAnswersLeaveThePeerTableAlone) {
    ResetPort(7);
    uint16_t sequence = 300;
    for (uint8_t i = 0; i < 40; ++i) {
        const sim::Mac stranger = {0x02, 0x66, 0x00, 0x00, 0x01, i};
        peer_->SendFrame(sim::GasInitialResponse(own0_, stranger, i, 0, 250, 1, ++sequence));
        peer_->SendFrame(sim::GasComeback(own0_, stranger, 12, i, 0, ++sequence));
    }
    AdvanceUntil([] { return false; }, 100);
    EXPECT_EQ(adapter_->P2pContext->GroupTabCount, 0);
    peer_->SetConfig(PeerConfig(3, 0, false));
    peer_->Send(own0_, sim::kP2pGoNegRequest, 0x71);
    const auto rsp = Answer(sim::kP2pGoNegResponse, 0x71);
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(Attr1(*rsp, P2P_ATTR_STATUS), P2P_STATUS_SUCCESS);

    // The port asks kPeer; only kPeer's answer with the request's token
    // moves its entry to the comeback.
    ResetPort(7);
    uint8_t entry = P2P_NO_ENTRY;
    WithMlme([&] {
        entry = P2pGroupTabInsert(adapter_, kPeer.data(), P2PSTATE_DISCOVERY, nullptr, 0);
        port_->P2pGasDialogToken = 0x2A;
        ASSERT_TRUE(P2pActionPost(adapter_, port_, P2P_ACTION_MSG_SEND_GAS_INITIAL_REQ, entry,
                                  kPeer.data()));
    });
    ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
    AdvanceUntil([] { return false; }, 50);
    struct GasAnswer {
        sim::Mac from;
        uint8_t token;
        uint32_t stateAfter;
    };
    const GasAnswer answers[] = {
        {kOtherPeer, 0x2A, P2PSTATE_DISCOVERY},
        {kPeer, 0x2B, P2PSTATE_DISCOVERY},
        {kPeer, 0x2A, 13},  // the service comeback
    };
    // Handed to the service-discovery reader as the receive path would.
    auto element = std::make_unique<MlmeQueueElement>();
    for (const GasAnswer& a : answers) {
        auto frame = sim::GasInitialResponse(own0_, a.from, a.token, 0, 250, 1, ++sequence);
        // The reader takes no initial response shorter than one with its
        // query response, comeback or not.
        frame.resize(std::max<size_t>(frame.size(), GAS_INITIAL_RSP_MIN));
        ASSERT_LE(frame.size(), sizeof element->Body);
        element->PortIndex = port_->PortNumber;
        element->BodyLength = static_cast<uint32_t>(frame.size());
        std::memcpy(element->Body, frame.data(), frame.size());
        WithMlme([&] { P2pSdReceive(adapter_, element.get()); });
        EXPECT_EQ(Entry(entry).State, a.stateAfter) << int{a.token};
    }
}

}  // namespace
