// The driver's own Wi-Fi Direct manager, end to end over the simulated air:
// from a peer's group entry it provisions, negotiates and starts the client
// side of the group; it invites a peer to the group it owns; it asks a
// group owner to make one of its clients discoverable; it joins a group it
// was invited to; the owner it starts announces WPA2 with CCMP and runs the
// access point's EDCA; and a client let go takes its group entry with it
// unless it is still in WPS.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/p2p_formation_world.h"

namespace {

using namespace simtest::p2p;

constexpr uint8_t kDevDiscRequest = 5;

class P2pGroupManagerE2e : public P2pFormationWorld {
  protected:
    // The peer's entry as discovery left it.
    uint8_t Entry(uint32_t state, uint16_t methods = WPS_CONFIG_DEFAULT, uint8_t devCap = 0x25) {
        uint8_t index = P2P_NO_ENTRY;
        WithMlme([&] {
            index = P2pGroupTabInsert(adapter_, kPeer.data(), state, nullptr, 0);
            ASSERT_LT(index, P2P_GROUP_TAB_SIZE);
            P2pGroupEntry& e = adapter_->P2pContext->GroupTab[index];
            e.ConfigMethods = methods;
            e.DevCapability = devCap;
        });
        return index;
    }
    const P2pGroupEntry& At(uint8_t index) const { return adapter_->P2pContext->GroupTab[index]; }
    // Frames of the subtype from an address.
    std::vector<sim::P2pActionView> From(const sim::Mac& a2, uint8_t subtype) const {
        std::vector<sim::P2pActionView> out;
        for (const auto& f : air_.Captured()) {
            auto v = sim::ReadP2pAction(f.mpdu);
            if (v.has_value() && v->a2 == a2 && v->subtype == subtype) out.push_back(*v);
        }
        return out;
    }
    void StartOwner() {
        WithMlme([&] { P2pStartAutoGo(adapter_, port_); });
        ASSERT_TRUE(AdvanceUntil([&] { return GroupBeacons() >= 1; }, 2000));
        // The first beacon leaves while the control thread still commits the
        // start (the rest of the BSS's commands): what the test does next on
        // the MLME's behalf comes after it, as the OS's next task would.
        Settle();
    }
    // The elements of the group owner's last beacon, by id (first of each).
    std::optional<std::vector<uint8_t>> BeaconElement(uint8_t id) const {
        std::optional<std::vector<uint8_t>> found;
        for (const auto& f : air_.Captured()) {
            const auto& m = f.mpdu;
            if (m.size() < 36 || m[0] != 0x80 ||
                !std::equal(groupAddr_.begin(), groupAddr_.end(), m.begin() + 16)) {
                continue;
            }
            for (size_t at = 36; at + 2 <= m.size() && at + 2 + m[at + 1] <= m.size();
                 at += 2 + m[at + 1]) {
                if (m[at] == id) {
                    found = std::vector<uint8_t>(m.begin() + static_cast<long>(at + 2),
                                                 m.begin() + static_cast<long>(at + 2 + m[at + 1]));
                    break;
                }
            }
        }
        return found;
    }
};

INSTANTIATE_TEST_SUITE_P(, P2pGroupManagerE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// A provision command: the request carries the method the port's password
// fits and the entry's next token; the peer's push-button answer makes the
// port negotiate, the peer's higher intent makes it the client, and the
// client side of the formation starts (enrollee, waiting for WPS). The
// push-button answer fits the push-button password of the negotiation
// response, which the pairs of methods and passwords leave out.
TEST_P(P2pGroupManagerE2e, ProvisionedPeerNegotiatedToClientFormation_DeparturePushButtonFits) {
    ResetPort(3);
    peer_->SetConfig(PeerConfig(9, 0, true));
    const uint8_t entry = Entry(P2PSTATE_PROVISION_COMMAND);
    uint8_t token = 0;
    WithMlme([&] {
        adapter_->P2pContext->GroupTab[entry].DialogToken = 255;
        EXPECT_TRUE(P2pProcessGroupEntry(adapter_, port_, 0, entry));
        token = At(entry).DialogToken;
    });
    EXPECT_EQ(token, 1);  // 255 wraps past 0
    // The confirmation is queued before the formation starts: it reaches
    // the air a moment after the state changes.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return simtest::MlmeIdleRead(adapter_, [&] {
                return port_->P2pConnectState == P2P_DO_GO_NEG_DONE_CLIENT &&
                       !From(own0_, sim::kP2pGoNegConfirm).empty();
            });
        },
        2000))
        << "connect state " << port_->P2pConnectState << ", entry state " << At(entry).State;
    const auto pd = From(own0_, sim::kP2pProvisionRequest);
    ASSERT_EQ(pd.size(), 1u);
    EXPECT_EQ(pd[0].a1, kPeer);
    EXPECT_EQ(pd[0].token, 1);
    const auto req = From(own0_, sim::kP2pGoNegRequest);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].a1, kPeer);
    EXPECT_EQ(Attr1(req[0], P2P_ATTR_GO_INTENT) >> 1, 3);
    const auto confirm = From(own0_, sim::kP2pGoNegConfirm);
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(Attr1(confirm[0], P2P_ATTR_STATUS), 0);
    EXPECT_EQ(At(entry).Role, 1);  // the peer owns the group
    EXPECT_EQ(At(entry).State, P2PSTATE_GO_WPS);
    EXPECT_EQ(port_->P2pFormationKind, 1);
    EXPECT_EQ(port_->P2pDevPassId, kPassIdPushButton);
    EXPECT_EQ(port_->WpsSession.Kind, 2);  // the client's WPS session
    EXPECT_EQ(group_->GoStarted.load(), 0);
}

// The provision request's method from the port's password (below version
// 0x20) or its own method (at 0x20), over what the peer offers.
TEST(P2pGroupManagerDecisions, ProvisionMethod) {
    struct Case {
        uint8_t version;
        uint16_t passId, own, peer, method;
    };
    const Case cases[] = {
        {0, P2P_DEV_PASS_ID_NONE, 0, 0x0188, 0x0008},  // display first
        {0, P2P_DEV_PASS_ID_NONE, 0, 0x0184, 0x0004},  // then label
        {0, P2P_DEV_PASS_ID_NONE, 0, 0x0180, 0x0100},  // push button and keypad: keypad
        {0, P2P_DEV_PASS_ID_NONE, 0, 0x0080, 0},
        {0, 1, 0, 0x0188, 0x0008}, {0, 1, 0, 0x0180, 0},
        {0, 4, 0, 0x0188, 0x0080}, {0, 4, 0, 0x0108, 0},
        {0, 5, 0, 0x0188, 0x0100}, {0, 5, 0, 0x0088, 0},
        {0, 0, 0, 0x0188, 0},
        {0x20, 4, 0x0008, 0, 0x0100}, {0x20, 4, 0x0080, 0, 0x0080},
        {0x20, 4, 0x0100, 0, 0x0008}, {0x20, 4, 0x0004, 0x0188, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P2pProvisionMethodFor(c.version, c.passId, c.own, c.peer), c.method)
            << "version " << int{c.version} << " id " << c.passId << " own " << c.own << " peer "
            << c.peer;
    }
}

// A peer found while the port owns a group is invited to it (when it can
// take invitations); its answer is taken from it by the group port.
TEST_P(P2pGroupManagerE2e, PeerInvitedToTheOwnersGroup) {
    ResetPort(7);
    StartOwner();
    struct Case {
        const char* what;
        uint8_t devCap;
        bool invited;
    };
    const Case cases[] = {{"no invitation procedure", 0x05, false}, {"invitable", 0x25, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        air_.ClearCapture();
        peer_->SetConfig(PeerConfig(7, 0, true));
        const uint8_t entry = Entry(P2PSTATE_DISCOVERY, WPS_CONFIG_DEFAULT, c.devCap);
        WithMlme([&] {
            port_->P2pConnectState = P2P_CONNECT_IDLE;
            EXPECT_TRUE(P2pProcessGroupEntry(adapter_, port_, 0, entry));
        });
        EXPECT_EQ(At(entry).State, P2PSTATE_INVITE_COMMAND);
        if (!c.invited) {
            AdvanceUntil([] { return false; }, 50);
            EXPECT_TRUE(From(groupAddr_, sim::kP2pInvitationRequest).empty());
            EXPECT_EQ(port_->P2pConnectState, P2P_CONNECT_IDLE);
            continue;
        }
        EXPECT_EQ(port_->P2pConnectState, P2P_INVITE);
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                return simtest::MlmeIdleRead(
                    adapter_, [&] { return At(entry).State == P2PSTATE_GOT_GO_COMFIRM; });
            },
            1000))
            << "entry state " << At(entry).State;
        const auto req = From(groupAddr_, sim::kP2pInvitationRequest);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].a1, kPeer);
        EXPECT_EQ(Attr1(req[0], P2P_ATTR_INVITATION_FLAGS), 0);
        const auto bssid = sim::FindP2pAttribute(req[0].attributes, P2P_ATTR_GROUP_BSSID);
        ASSERT_TRUE(bssid.has_value());
        EXPECT_TRUE(std::equal(groupAddr_.begin(), groupAddr_.end(), bssid->begin()));
        const auto group = sim::FindP2pAttribute(req[0].attributes, P2P_ATTR_GROUP_ID);
        ASSERT_TRUE(group.has_value());
        ASSERT_GT(group->size(), 6u);
        EXPECT_EQ(std::string(group->begin() + 6, group->end()).rfind("DIRECT-", 0), 0u);
    }
}

// A client of a group owner is reached through the owner: the client's
// entry waits, the owner is asked with a device discoverability request
// naming the client.
TEST_P(P2pGroupManagerE2e, ClientReachedThroughItsOwner) {
    ResetPort(7);
    const sim::Mac owner = kOtherPeer;
    uint8_t go = P2P_NO_ENTRY;
    uint8_t client = P2P_NO_ENTRY;
    WithMlme([&] {
        port_->P2pConnectState = P2P_CONNECT_IDLE;
        adapter_->Ports[0]->P2pConnectState = P2P_CONNECT_IDLE;
        go = P2pGroupTabInsert(adapter_, owner.data(), P2PSTATE_DISCOVERY_GO, nullptr, 0);
        client = P2pGroupTabInsert(adapter_, kPeer.data(), P2PSTATE_DISCOVERY_CLIENT, nullptr, 0);
        ASSERT_LT(go, P2P_GROUP_TAB_SIZE);
        ASSERT_LT(client, P2P_GROUP_TAB_SIZE);
        adapter_->P2pContext->GroupTab[client].OwningGoEntry = go;
        EXPECT_TRUE(P2pProcessGroupEntry(adapter_, port_, 0, client));
    });
    EXPECT_EQ(At(client).State, P2PSTATE_CLIENT_DISCO_COMMAND);
    EXPECT_EQ(At(go).State, P2PSTATE_GO_DISCO_COMMAND);
    WithMlme([&] { P2pConnectToEntry(adapter_, port_, 1, go); });
    std::optional<sim::P2pActionView> req;
    AdvanceUntil([&] {
        const auto r = From(own0_, kDevDiscRequest);
        if (!r.empty()) req = r[0];
        return req.has_value();
    }, 500);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->a1, owner);
    const auto id = sim::FindP2pAttribute(req->attributes, P2P_ATTR_DEVICE_ID);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 6u);
    EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), id->begin()));
    EXPECT_EQ(port_->P2pAwaitSubtype, P2P_PA_DEV_DISC_RSP);

    // Without a client asked for, no request.
    air_.ClearCapture();
    WithMlme([&] {
        adapter_->P2pContext->GroupTab[client].State = P2PSTATE_DISCOVERY_CLIENT;
        EXPECT_FALSE(P2pSendGoDiscoRequest(adapter_, port_, owner.data(), go));
    });
}

// Invited to a group whose owner is provisioned for push button (at
// version 0x20): the port joins it as a client at once; without the
// invitation it only takes the group's SSID.
TEST_P(P2pGroupManagerE2e, InvitedGroupJoinedAsClient) {
    struct Case {
        const char* what;
        uint8_t flags;
        uint16_t methods;
        bool joins;
    };
    const Case cases[] = {{"invited, push button", P2P_ENTRY_INVITED, WPS_CONFIG_PUSHBUTTON, true},
                          {"not invited", 0, WPS_CONFIG_PUSHBUTTON, false},
                          {"invited, keypad", P2P_ENTRY_INVITED, WPS_CONFIG_KEYPAD, false}};
    const sim::Mac bssid = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x31};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetPort(7);
        uint8_t entry = P2P_NO_ENTRY;
        WithMlme([&] {
            port_->P2pVersion = P2P_VERSION_NEW;
            port_->WifiDirectControl &= ~0x4u;
            entry = P2pGroupTabInsert(adapter_, kPeer.data(), P2PSTATE_DISCOVERY_GO,
                                      reinterpret_cast<const uint8_t*>("DIRECT-zz"), 9);
            ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
            P2pGroupEntry& e = adapter_->P2pContext->GroupTab[entry];
            e.Flags = c.flags;
            e.ConfigMethods = c.methods;
            e.OpChannel = 11;
            std::memcpy(e.InterfaceAddr, bssid.data(), 6);
            EXPECT_TRUE(P2pProcessGroupEntry(adapter_, port_, 0, entry));
            port_->P2pVersion = 0;
        });
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(port_->GroupSsid), port_->GroupSsidLength),
                  "DIRECT-zz");
        if (!c.joins) {
            EXPECT_EQ(port_->P2pConnectState, P2P_CONNECT_IDLE);
            EXPECT_EQ(At(entry).State, P2PSTATE_DISCOVERY_GO);
            continue;
        }
        EXPECT_EQ(port_->P2pConnectState, P2P_DO_GO_NEG_DONE_CLIENT);
        EXPECT_EQ(At(entry).State, P2PSTATE_GO_WPS);
        EXPECT_NE(At(entry).Flags & P2P_ENTRY_LOCKED, 0);
        EXPECT_EQ(port_->P2pFixedChannel, 11);
        EXPECT_EQ(port_->WpsChannel, 11);
        EXPECT_TRUE(std::equal(bssid.begin(), bssid.end(), port_->GoAddrCopy));
        EXPECT_TRUE(std::equal(bssid.begin(), bssid.end(), group_->CurrentBssid));
        WithMlme([&] { P2pEndGroupSession(adapter_, port_); });
    }
}

// The owner a driver-run formation starts announces WPA2 with CCMP, runs
// the access point's EDCA and counts as a group forming until its session
// ends.
TEST_P(P2pGroupManagerE2e, OwnerStartsWithWpa2AndAccessPointEdca) {
    ResetPort(7);
    StartOwner();
    EXPECT_EQ(group_->Cipher.AuthAlgorithm, 7u);
    EXPECT_EQ(group_->Cipher.UnicastCipher, 4u);
    const auto rsn = BeaconElement(48);
    ASSERT_TRUE(rsn.has_value());
    ASSERT_GE(rsn->size(), 14u);
    const std::vector<uint8_t> ccmp = {0x00, 0x0F, 0xAC, 0x04};
    EXPECT_TRUE(std::equal(ccmp.begin(), ccmp.end(), rsn->begin() + 2));  // group cipher
    const EdcaParm& edca = group_->Edca;
    EXPECT_EQ(std::vector<uint8_t>(edca.Aifsn, edca.Aifsn + 4), (std::vector<uint8_t>{3, 7, 1, 1}));
    EXPECT_EQ(std::vector<uint8_t>(edca.Cwmin, edca.Cwmin + 4), (std::vector<uint8_t>{4, 4, 3, 2}));
    EXPECT_EQ(std::vector<uint8_t>(edca.Cwmax, edca.Cwmax + 4), (std::vector<uint8_t>{6, 10, 4, 3}));
    EXPECT_EQ(std::vector<uint16_t>(edca.Txop, edca.Txop + 4), (std::vector<uint16_t>{0, 0, 94, 47}));
    EXPECT_EQ(group_->ConnectionState, 2u);
    EXPECT_EQ(group_->ListenChannel, kSocialChannel);
    const std::string ssid(reinterpret_cast<const char*>(group_->GoSsid), group_->GoSsidLength);
    EXPECT_EQ(ssid.rfind("DIRECT-", 0), 0u) << ssid;
    // Not autonomous any more: the session's end takes the owner down.
    WithMlme([&] {
        port_->GoIntent = group_->GoIntent = 7;
        P2pEndGroupSession(adapter_, port_);
    });
    Settle();
    EXPECT_EQ(group_->GoStarted.load(), 0);
    EXPECT_NE(group_->ConnectionState, 2u);
}

// A client let go by the owner takes its group entry with it; one that is
// still in WPS keeps it.
TEST_P(P2pGroupManagerE2e, ClientLetGoTakesItsEntryUnlessInWps) {
    ResetPort(7);
    StartOwner();
    struct Case {
        const char* what;
        bool record;
        uint32_t state;
        bool kept;
    };
    const Case cases[] = {{"no peer record", false, 0, false},
                          {"associated", true, 32, false},
                          {"legacy station", true, 35, false},
                          {"in WPS", true, P2PSTATE_CLIENT_WPS, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t entry = Entry(P2PSTATE_CLIENT_WPS);
        WithMlme([&] {
            std::memcpy(adapter_->P2pContext->GroupTab[entry].InterfaceAddr, kPeer.data(), 6);
            MacTableEntry* peer = nullptr;
            if (c.record) {
                peer = MacTableInsertEntry(adapter_, group_, kPeer.data(), 1);
                ASSERT_NE(peer, nullptr);
                P2pGroupOf(adapter_, group_)->ClientState[peer->WlanIndex % P2P_GROUP_CLIENT_SLOTS] =
                    c.state;
            }
            GoRemoveP2pClient(adapter_, group_, peer, kPeer.data());
            if (peer != nullptr) {
                MacTableDeleteAndResetEntry(adapter_, group_, peer->WlanIndex, kPeer.data(), 0);
            }
        });
        EXPECT_EQ(P2pGroupTabSearch(adapter_, kPeer.data()) < P2P_GROUP_TAB_SIZE, c.kept);
        WithMlme([&] { P2pGroupTabFlush(adapter_); });
    }
}

}  // namespace
