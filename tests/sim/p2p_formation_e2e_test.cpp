// Group formation the driver runs itself, end to end over the simulated
// air: a Wi-Fi Direct peer negotiates, invites and provisions with the
// a client port (not the OS's device port) and the driver
// answers with the statuses, intents and tie-breakers of its decisions,
// takes answers only from the peer its request went to with its token,
// starts the group owner it won (WPS registrar, beacon on the air) or the
// autonomous one, ends the session leaving no group behind, answers
// presence requests with its notice of absence and GAS service-discovery
// requests with the initial response.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_gas.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/zqcmd_scan.h"
#include "sim/air/p2p_peer_sd.h"
#include "tests/support/p2p_formation_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace simtest::p2p;
using tsharkcheck::Split;

class P2pFormationE2e : public simtest::p2p::P2pFormationWorld {};

// The decisions behind the answers, over the edge cases the air cannot
// reach (a device port that stopped discovering takes no frame at all).
TEST(P2pFormationDecisions, StatusTieBreakerAndProvisionMethod) {
    struct Status {
        P2pGoNegoRequestFacts facts;
        uint8_t status;
    };
    const auto facts = [](uint32_t cs, uint16_t pass, uint8_t own, uint8_t peer, bool channels,
                          bool device) {
        P2pGoNegoRequestFacts f;
        f.ConnectState = cs;
        f.DevPassId = pass;
        f.OwnIntent = own;
        f.PeerIntent = peer;
        f.ChannelsUsable = channels;
        f.DevicePortDiscovering = device;
        return f;
    };
    const Status statuses[] = {
        {facts(13, 4, 7, 3, true, true), 0},
        {facts(13, 4, 7, 3, true, false), 11},
        {facts(13, 4, 16, 15, true, true), 9},   // an autonomous owner counts as 15
        {facts(30, 4, 15, 15, true, true), 9},   // both 15 wins over "in a group"
        {facts(30, 4, 7, 3, false, true), 7},
        {facts(13, 0xFFFF, 7, 3, true, false), 11},
    };
    for (const Status& s : statuses) EXPECT_EQ(P2pGoNegoRequestStatus(s.facts), s.status);
    EXPECT_EQ(P2pGoNegoResponseTieBreaker(7, 7 << 1 | 1), 0);
    EXPECT_EQ(P2pGoNegoResponseTieBreaker(7, 7 << 1), 1);
    EXPECT_EQ(P2pGoNegoResponseTieBreaker(7, 8 << 1), 0);
    EXPECT_EQ(P2pGoNegoResponseTieBreaker(16, 15 << 1), 1);

    struct Provision {
        bool owner;
        uint16_t pass, requested;
        bool accepted;
        uint16_t method;
    };
    const Provision provisions[] = {
        {true, 4, 0x0080, true, 0x0080},   {true, 5, 0x0008, true, 0x0008},
        {true, 1, 0x0100, true, 0x0100},   {true, 0, 0x0004, true, 0x0004},
        {true, 4, 0x0100, false, 0x0100},  {true, 1, 0x0080, false, 0x0080},
        {true, 1, 0x0004, true, 0x0004},   {false, 4, 0x018C, true, 0x018C},
        {false, 4, 0x0002, false, 0},      {true, 4, 0x0002, false, 0},
    };
    for (const Provision& p : provisions) {
        const auto d = P2pProvisionRequestDecision(p.owner, p.pass, p.requested);
        EXPECT_EQ(d.Accepted, p.accepted) << p.requested;
        EXPECT_EQ(d.Method, p.method) << p.requested;
    }
}

INSTANTIATE_TEST_SUITE_P(, P2pFormationE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Acceptance 1: the response to a peer's GO negotiation request carries the
// status, intent and tie-breaker of the decision, and the role the decision
// gave the port.
TEST_P(P2pFormationE2e, GoNegotiationRequestAnswers) {
    struct Case {
        const char* what;
        uint8_t ownIntent, peerIntent, peerTie;
        uint16_t passId;
        uint32_t connectState;
        std::vector<uint8_t> peerChannels;
        bool deviceDiscovering;
        uint8_t status, intentByte;
        uint32_t connectAfter;
    };
    const std::vector<Case> cases = {
        {"peer's higher intent", 7, 15, 0, 4, 13, {1, 6, 11}, true, 0, 14, 17},
        {"both intents 15", 15, 15, 0, 4, 13, {1, 6, 11}, true, 9, 31, 13},
        {"equal, peer's tie-breaker 1", 7, 7, 1, 4, 13, {1, 6, 11}, true, 0, 14, 17},
        {"equal, peer's tie-breaker 0", 7, 7, 0, 4, 13, {1, 6, 11}, true, 0, 15, 16},
        {"own higher intent", 9, 2, 1, 4, 13, {1, 6, 11}, true, 0, 18, 16},
        {"no password", 7, 3, 0, 0xFFFF, 13, {1, 6, 11}, true, 1, 14, 13},
        {"already in a group", 7, 3, 0, 4, 30, {1, 6, 11}, true, 4, 14, 30},
        {"no common channel", 7, 3, 0, 4, 13, {200}, true, 7, 14, 13},
    };
    uint8_t token = 0x50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetPort(c.ownIntent);
        WithMlme([&] {
            port_->P2pDevPassId = c.passId;
            port_->P2pConnectState = c.connectState;
            device_->P2pDiscoveryState = c.deviceDiscovering ? 1 : 0;
        });
        auto config = PeerConfig(c.peerIntent, c.peerTie, false);
        config.channels = c.peerChannels;
        peer_->SetConfig(config);
        peer_->Send(own0_, sim::kP2pGoNegRequest, ++token);
        const auto rsp = Answer(sim::kP2pGoNegResponse, token);
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(rsp->a1, kPeer);
        EXPECT_EQ(rsp->a3, own0_);
        EXPECT_EQ(Attr1(*rsp, P2P_ATTR_STATUS), c.status);
        EXPECT_EQ(Attr1(*rsp, P2P_ATTR_GO_INTENT), c.intentByte);
        EXPECT_EQ(port_->P2pConnectState, c.connectAfter);
        // The response's attributes in their order; the owner names its group.
        std::vector<uint8_t> ids = {0, 2, 4, 5, 17, 6, 9, 11, 13};
        if (c.connectAfter == P2P_ANY_IN_FORMATION_AS_GO) ids.push_back(15);
        EXPECT_EQ(sim::P2pAttributeIds(rsp->attributes), ids);
    }
    WithMlme([&] { device_->P2pDiscoveryState = 1; });
}

// Acceptance 1 and 2: the peer's confirmation starts the formation; the
// winner here is this device, whose group owner starts as WPS registrar
// with its beacon on the air; the session's end leaves no group.
TEST_P(P2pFormationE2e, ConfirmationStartsOwnerAndSessionEndLeavesNothing) {
    ResetPort(12);
    peer_->SetConfig(PeerConfig(3, 0, true));
    peer_->Send(own0_, sim::kP2pGoNegRequest, 0x61);
    ASSERT_TRUE(AdvanceUntil([&] { return GroupBeacons() >= 2; }, 2000))
        << "heard " << peer_->Heard().size() << ", connect state " << port_->P2pConnectState;
    const auto rsp = FromPort(sim::kP2pGoNegResponse);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(Attr1(rsp[0], P2P_ATTR_STATUS), 0);
    const auto heard = peer_->Heard();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(port_->P2pConnectState, P2P_ANY_IN_FORMATION_AS_GO);
    EXPECT_EQ(port_->P2pFormationKind, 2);
    EXPECT_EQ(port_->WpsRunningKind, 2u);  // registrar
    EXPECT_EQ(port_->WpsProgress, 4u);     // push button walking
    EXPECT_EQ(group_->GoStarted.load(), 1);
    EXPECT_EQ(group_->PortSubState, P2P_PORT_SUBSTATE_GO);
    const std::string ssid(reinterpret_cast<const char*>(group_->GoSsid), group_->GoSsidLength);
    EXPECT_EQ(ssid.rfind("DIRECT-", 0), 0u) << ssid;
    const uint8_t entry = P2pGroupTabSearch(adapter_, kPeer.data());
    ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
    EXPECT_EQ(adapter_->P2pContext->GroupTab[entry].State, P2PSTATE_GOT_GO_COMFIRM);
    EXPECT_EQ(adapter_->P2pContext->GroupTab[entry].Role, 2);

    const auto lines = tsharkcheck::Fields(
        air_, "p2p_formation",
        {"wifi_p2p.public_action.subtype", "wifi_p2p.status", "wifi_p2p.go_intent",
         "wifi_p2p.go_intent_tie_breaker"});
    if (lines.has_value()) {
        bool response = false;
        for (const std::string& l : *lines) {
            const auto f = Split(l);
            ASSERT_GE(f.size(), 5u) << l;
            EXPECT_EQ(f.back(), "") << "malformed: " << l;
            if (f[0] == "1") {
                response = true;
                EXPECT_EQ(f[1], "0") << l;
                EXPECT_EQ(f[2], "12") << l;
            }
        }
        EXPECT_TRUE(response);
    }

    WithMlme([&] { P2pEndGroupSession(adapter_, port_); });
    Settle();
    air_.ClearCapture();
    AdvanceUntil([] { return false; }, 500);
    EXPECT_EQ(GroupBeacons(), 0u);
    EXPECT_EQ(group_->GoStarted.load(), 0);
    EXPECT_EQ(port_->P2pConnectState, P2P_CONNECT_IDLE);
    EXPECT_EQ(port_->P2pDevPassId, P2P_DEV_PASS_ID_NONE);
    EXPECT_EQ(port_->WpsRunningKind, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port_->GroupSsid), port_->GroupSsidLength),
              "DIRECT-");
    for (const auto& e : adapter_->P2pContext->GroupTab) EXPECT_LE(e.State, 4u);
}

// Acceptance 4: the answer to the port's own GO negotiation request is taken
// only from the peer it went to, with its token; the others change nothing.
TEST_P(P2pFormationE2e, ResponseTakenOnlyFromAddressedPeerWithItsToken) {
    ResetPort(3);
    auto config = PeerConfig(9, 0, true);
    config.tokenOffset = 1;  // answers with a token the request did not carry
    peer_->SetConfig(config);
    uint8_t entry = P2P_NO_ENTRY;
    WithMlme([&] {
        entry = P2pGroupTabInsert(adapter_, kPeer.data(), P2PSTATE_CONNECT_COMMAND, nullptr, 0);
        ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
        EXPECT_TRUE(P2pSendGoNegRequest(adapter_, port_, kPeer.data(), entry));
    });
    ASSERT_TRUE(AdvanceUntil([&] { return peer_->Answers() >= 1; }, 500));
    AdvanceUntil([] { return false; }, 50);
    const auto request = FromPort(sim::kP2pGoNegRequest);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].token, 1);
    EXPECT_TRUE(FromPort(sim::kP2pGoNegConfirm).empty());
    EXPECT_EQ(adapter_->P2pContext->GroupTab[entry].State, P2PSTATE_SENT_GO_NEG_REQ);

    // The right token from another device.
    sim::P2pPeerConfig otherConfig = PeerConfig(9, 0, false);
    otherConfig.address = kOtherPeer;
    other_ = std::make_unique<sim::P2pPeerActions>(air_, otherConfig);
    other_->Start();
    other_->Send(own0_, sim::kP2pGoNegResponse, 1);
    AdvanceUntil([] { return false; }, 50);
    EXPECT_TRUE(FromPort(sim::kP2pGoNegConfirm).empty());
    EXPECT_EQ(port_->P2pConnectState, P2P_ANY_IN_FORMATION_AS_CLIENT);

    // The addressed peer with the request's token: confirmed.
    peer_->SetConfig(PeerConfig(9, 0, false));
    peer_->Send(own0_, sim::kP2pGoNegResponse, 1);
    const auto confirm = Answer(sim::kP2pGoNegConfirm, 1);
    ASSERT_TRUE(confirm.has_value());
    EXPECT_EQ(confirm->a1, kPeer);
    EXPECT_EQ(Attr1(*confirm, P2P_ATTR_STATUS), 0);
    EXPECT_EQ(adapter_->P2pContext->GroupTab[entry].Role, 1);  // the peer owns the group
    // A repeat of the response is not awaited any more.
    peer_->Send(own0_, sim::kP2pGoNegResponse, 1);
    AdvanceUntil([] { return false; }, 50);
    EXPECT_EQ(FromPort(sim::kP2pGoNegConfirm).size(), 1u);
}

// Acceptance 2: invitation and provision discovery requests are answered
// with the statuses and methods of the decision.
TEST_P(P2pFormationE2e, InvitationAndProvisionDiscoveryAnswers) {
    struct Invite {
        const char* what;
        sim::Mac bssid;
        std::string ssid;
        std::vector<uint8_t> channels;
        uint8_t status;
        uint8_t flags = 0;
    };
    const sim::Mac goBssid = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x31};
    const std::vector<Invite> invites = {
        {"join a group", goBssid, "DIRECT-zz", {1, 6, 11}, 0},
        {"group BSSID all zero", {}, "DIRECT-zz", {1, 6, 11}, 4},
        {"no common channel", goBssid, "DIRECT-zz", {200}, 7},
        {"no SSID", goBssid, "", {1, 6, 11}, 4},
        // No persistent group is ever stored: the inviter is not the
        // profile's peer.
        {"re-invoke a persistent group", goBssid, "DIRECT-zz", {1, 6, 11}, 4, 1},
        {"re-invoke, no common channel", goBssid, "DIRECT-zz", {200}, 7, 1},
    };
    uint8_t token = 0x70;
    for (const Invite& c : invites) {
        SCOPED_TRACE(c.what);
        ResetPort(7);
        auto config = PeerConfig(7, 0, false);
        config.groupBssid = c.bssid;
        config.groupSsid = c.ssid;
        config.channels = c.channels;
        config.invitationFlags = c.flags;
        peer_->SetConfig(config);
        peer_->Send(own0_, sim::kP2pInvitationRequest, ++token);
        const auto rsp = Answer(sim::kP2pInvitationResponse, token);
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(Attr1(*rsp, P2P_ATTR_STATUS), c.status);
    }

    struct Provision {
        uint16_t method;
        uint16_t answered;  // 0: refused, the WSC element without a method
    };
    const Provision provisions[] = {{0x0080, 0x0080}, {0x0100, 0x0100}, {0x0008, 0x0008},
                                    {0x0002, 0}, {0x4000, 0}};
    for (const Provision& c : provisions) {
        SCOPED_TRACE(c.method);
        ResetPort(7);
        auto config = PeerConfig(7, 0, false);
        config.provisionMethod = c.method;
        peer_->SetConfig(config);
        peer_->Send(own0_, sim::kP2pProvisionRequest, ++token);
        std::optional<std::vector<uint8_t>> frame;
        AdvanceUntil([&] {
            for (const auto& f : air_.Captured()) {
                const auto v = sim::ReadP2pAction(f.mpdu);
                if (v.has_value() && v->a2 == own0_ && v->subtype == sim::kP2pProvisionResponse &&
                    v->token == token) {
                    frame = f.mpdu;
                }
            }
            return frame.has_value();
        }, 200);
        ASSERT_TRUE(frame.has_value());
        // Header, fixed part, then the WSC element alone.
        ASSERT_GE(frame->size(), 32u + 6u);
        const std::vector<uint8_t> wsc(frame->begin() + 32, frame->end());
        EXPECT_EQ(wsc[0], 221);
        if (c.answered == 0) {
            EXPECT_EQ(wsc[1], 4);
            EXPECT_EQ(wsc.size(), 6u);
        } else {
            ASSERT_GE(wsc.size(), 17u);
            EXPECT_EQ(wsc[11] << 8 | wsc[12], 0x1008);  // config methods attribute
            EXPECT_EQ(wsc[15] << 8 | wsc[16], c.answered);
            EXPECT_EQ(port_->P2pProvisionMethod, c.answered);
        }
    }
}

// Acceptance 2: intent 16 starts an autonomous group owner on the group
// port (beacon on the air, listen-only discovery).
TEST_P(P2pFormationE2e, AutonomousOwnerStarts) {
    ResetPort(7);
    WithMlme([&] { P2pStartAutoGo(adapter_, port_); });
    ASSERT_TRUE(AdvanceUntil([&] { return GroupBeacons() >= 2; }, 2000));
    EXPECT_EQ(port_->GoIntent, P2P_GO_INTENT_AUTONOMOUS);
    EXPECT_EQ(port_->P2pDiscoveryState, 1u);
    EXPECT_EQ(port_->DiscoveryTickCounter, 150u);
    EXPECT_EQ(port_->P2pFormationMark, 2);
    EXPECT_EQ(group_->PortSubState, P2P_PORT_SUBSTATE_GO);
    EXPECT_EQ(port_->WpsRunningKind, 2u);
}

// Acceptance 3 and 4: a presence request to the group owner is answered
// with status 0 and its notice of absence; one shorter than its fixed
// fields is dropped.
TEST_P(P2pFormationE2e, PresenceRequestAnsweredWithNoticeOfAbsence) {
    ResetPort(7);
    WithMlme([&] { P2pStartAutoGo(adapter_, port_); });
    ASSERT_TRUE(AdvanceUntil([&] { return GroupBeacons() >= 1; }, 2000));
    // The peer is a client of the group: associated, as only an associated
    // station's presence request is taken.
    WithMlme([&] {
        MacTableEntry* e = MacTableInsertEntry(adapter_, group_, kPeer.data(), 1);
        ASSERT_NE(e, nullptr);
        e->AssocState = 2;
    });
    struct Case {
        uint8_t count;
        size_t cut;  // bytes taken off the end
        int status;  // -1: no answer
    };
    const Case cases[] = {{1, 0, 0}, {2, 0, 0}, {0, 0, 4}, {3, 0, 4}, {1, 1, -1}};
    uint8_t token = 0x20;
    uint16_t sequence = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << int{c.count} << " cut " << c.cut);
        air_.ClearCapture();
        auto frame = sim::PresenceRequest(groupAddr_, kPeer, ++token, c.count, 20000, 102400, 0,
                                          ++sequence);
        frame.resize(frame.size() - c.cut);
        peer_->SendFrame(frame);
        std::optional<sim::P2pVendorActionView> rsp;
        AdvanceUntil([&] {
            for (const auto& f : air_.Captured()) {
                const auto v = sim::ReadP2pVendorAction(f.mpdu);
                if (v.has_value() && v->a2 == groupAddr_ && v->subtype == 2) rsp = v;
            }
            return rsp.has_value();
        }, c.status < 0 ? 50 : 300);
        if (c.status < 0) {
            EXPECT_FALSE(rsp.has_value());
            continue;
        }
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(rsp->a1, kPeer);
        EXPECT_EQ(rsp->token, token);
        ASSERT_GE(rsp->attributes.size(), 4u);
        EXPECT_EQ(rsp->attributes[0], P2P_ATTR_STATUS);
        EXPECT_EQ(rsp->attributes[3], c.status);
        if (c.status == 0) {
            // Notice of absence: id 12, length 2, index = the request's token.
            ASSERT_EQ(rsp->attributes.size(), 9u);
            EXPECT_EQ(rsp->attributes[4], P2P_ATTR_NOA);
            EXPECT_EQ(rsp->attributes[5], 2);
            EXPECT_EQ(rsp->attributes[7], token);
        } else {
            EXPECT_EQ(rsp->attributes.size(), 4u);
        }
    }
}

// Acceptance 3 and 4: a GAS service-discovery initial request gets the
// initial response with the request's token and transaction id (tshark
// reads the GAS and service-discovery fields); requests that are short or
// not vendor specific are not answered. The response is 52 bytes, not 51:
// its service TLV carries the status byte, without which tshark finds it
// malformed.
TEST_P(P2pFormationE2e, GasInitialRequestAnswered_DepartureResponseCarriesServiceStatus) {
    ResetPort(7);
    struct Case {
        const char* what;
        size_t cut;
        uint8_t infoIdLow;
        bool answered;
    };
    const Case cases[] = {
        {"service discovery", 0, 0xDD, true},
        {"short by one", 1, 0xDD, false},
        {"not vendor specific", 0, 0x01, false},
    };
    uint8_t token = 0x40;
    uint16_t sequence = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        air_.ClearCapture();
        auto frame = sim::GasInitialRequest(own0_, kPeer, ++token, 0x33, ++sequence);
        frame[33] = c.infoIdLow;
        frame.resize(frame.size() - c.cut);
        peer_->SendFrame(frame);
        std::optional<sim::GasView> rsp;
        AdvanceUntil([&] {
            for (const auto& f : air_.Captured()) {
                const auto v = sim::ReadGas(f.mpdu);
                if (v.has_value() && v->a2 == own0_ && v->action == 11) rsp = v;
            }
            return rsp.has_value();
        }, c.answered ? 300 : 50);
        if (!c.answered) {
            EXPECT_FALSE(rsp.has_value());
            continue;
        }
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(rsp->a1, kPeer);
        EXPECT_EQ(rsp->a3, own0_);
        EXPECT_EQ(rsp->token, token);
        EXPECT_EQ(rsp->length, 52u);
        EXPECT_EQ(rsp->status, 0);
        EXPECT_EQ(rsp->comebackDelay, 0);
        EXPECT_EQ(rsp->transactionId, 0x33);
        const auto lines = tsharkcheck::Fields(
            air_, "p2p_gas",
            {"wlan.fixed.action_code", "wlan.fixed.dialog_token", "wlan.fixed.status_code",
             "wlan.fixed.gas_comeback_delay", "wifi_p2p.anqp.service_update_indicator",
             "wifi_p2p.anqp.service_transaction_id"});
        if (!lines.has_value()) continue;
        bool seen = false;
        char hexToken[8];
        std::snprintf(hexToken, sizeof hexToken, "0x%02x", token);
        for (const std::string& l : *lines) {
            const auto f = Split(l);
            ASSERT_GE(f.size(), 7u) << l;
            EXPECT_EQ(f.back(), "") << "malformed: " << l;
            EXPECT_EQ(f[1], hexToken) << l;
            EXPECT_EQ(f[4], "1") << l;   // service update indicator
            EXPECT_EQ(f[5], "51") << l;  // transaction id 0x33
            if (f[2].empty()) continue;  // the request
            seen = true;                 // the response: status and delay 0
            EXPECT_EQ(f[2], "0x0000") << l;
            EXPECT_EQ(f[3], "0") << l;
        }
        EXPECT_TRUE(seen);
    }
}

}  // namespace
