// A Wi-Fi Direct client port's join of its group owner and the group
// owner's rate check: the owner's channel beside a connected station link,
// the owner's beacon that holds or lets the join go on, what an access
// point's beacon says of Wi-Fi Direct beside it, the owner's entry
// index on client ports only, and the rates a group owner's set must have.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_frames.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/wdi/wdimain.h"
#include "tests/support/adapter_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOwner[6] = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x31};

class P2pClientJoin : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        ASSERT_NE(adapter_->P2pContext, nullptr);
        port0_ = CreatePort0();
        client_->PortNumber = 2;
        client_->PortType = PORT_TYPE_P2P_CLIENT;
        client_->InUse = 1;
        client_->Adapter = adapter_;
        SetNdisVersion(0x6001E);
    }
    void TearDown() override {
        gNdisVersion = savedVersion_;
        AdapterFixture::TearDown();
    }
    void SetNdisVersion(uint32_t v) {
        if (adapter_->SettingsBlock != nullptr) adapter_->SettingsBlock->NdisVersion = v;
        gNdisVersion = v;
    }
    // A beacon of the owner: header, fixed fields, SSID, rates, and a P2P
    // element with the group capability given.
    Bytes Beacon(uint8_t groupCapability) const {
        Bytes f = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        f.insert(f.end(), kOwner, kOwner + 6);
        f.insert(f.end(), kOwner, kOwner + 6);
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), 8, 0);                       // timestamp
        f.insert(f.end(), {0x64, 0x00, 0x11, 0x04});   // interval, capability
        f.insert(f.end(), {0, 9, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'z', 'z'});
        f.insert(f.end(), {1, 4, 0x8C, 0x12, 0x98, 0x24});
        f.insert(f.end(), {221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, groupCapability});
        return f;
    }
    bool Join(const Bytes& frame, bool goAhead) {
        return P2pMlmeSyncPeerBeaconAtJoinAction(adapter_, client_.get(), frame, kOwner, true,
                                                 goAhead);
    }

    PortContext* port0_ = nullptr;
    std::unique_ptr<PortContext> client_ = std::make_unique<PortContext>();
    uint32_t savedVersion_ = gNdisVersion;
};

// Beside a connected, idle station link the client joins only on the
// station's channel, unless the station may change its channel; a join on
// the station's channel while it may change locks it.
TEST_F(P2pClientJoin, OwnersChannelBesideTheStationLink) {
    struct Case {
        const char* what;
        bool connected;
        uint32_t control;
        uint8_t change;
        uint8_t clientChannel;
        bool answer;
        uint8_t changeAfter, lock;
    };
    const Case cases[] = {
        {"no station link", false, CntlStateIdle, 0, 11, true, 0, 0},
        {"station busy", true, 5, 0, 11, true, 0, 0},
        {"other channel", true, CntlStateIdle, 0, 11, false, 0, 0},
        {"same channel", true, CntlStateIdle, 0, 6, true, 0, 0},
        {"other channel, may change", true, CntlStateIdle, 2, 11, true, 2, 0},
        {"same channel, may change", true, CntlStateIdle, 2, 6, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        port0_->PortFlags.store(c.connected ? PORT_FLAG_CONNECTED : 0);
        port0_->CntlMachine.CurrState = c.control;
        port0_->PortCentralChannel = 6;
        port0_->P2pLinkChannelChange = c.change;
        client_->Channel = c.clientChannel;
        client_->P2pChannelLock = 0;
        EXPECT_EQ(P2pJoinChannelCheck(adapter_, client_.get()), c.answer);
        EXPECT_EQ(port0_->P2pLinkChannelChange, c.changeAfter);
        EXPECT_EQ(client_->P2pChannelLock, c.lock);
    }
    port0_->PortFlags.store(0);
}

// The owner's beacon lets the join of a client that asked to hear of it go
// on only when its WPS element was read and, when the client waits for the
// owner's formation, the owner (beacon or discovery entry) is forming.
TEST_F(P2pClientJoin, OwnersBeaconHoldsOrLetsTheJoinGoOn) {
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, kOwner, 6);
    struct Case {
        const char* what;
        uint8_t indicate, wait, capability;
        bool discoForming, goAhead, answer;
    };
    const Case cases[] = {
        {"nothing asked", 0, 0, 0, false, false, true},
        {"indicated, WPS read", 1, 0, 0, false, true, true},
        {"indicated, no WPS", 1, 0, 0, false, false, false},
        {"waits, owner not forming", 1, 1, 0, false, true, false},
        {"waits, beacon forming", 1, 1, 0x40, false, true, true},
        {"waits, discovery entry forming", 1, 1, 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P2pDiscoTabFlush(adapter_);
        if (c.discoForming) {
            const uint8_t i = P2pDiscoTabInsert(adapter_, kOwner, kOwner, nullptr, 0);
            ASSERT_LT(i, P2P_DISCO_TAB_SIZE);
            adapter_->P2pContext->DiscoTab[i].Valid = 1;
            std::memcpy(adapter_->P2pContext->DiscoTab[i].InterfaceAddr, kOwner, 6);
            adapter_->P2pContext->DiscoTab[i].GroupCapability = 0x40;
        }
        client_->P2pJoinIndicateConnection = c.indicate;
        client_->P2pJoinWaitFormation = c.wait;
        EXPECT_EQ(Join(Beacon(c.capability), c.goAhead), c.answer);
        EXPECT_EQ(client_->P2pJoinResult, c.answer ? 1 : 0);
    }
    P2pDiscoTabFlush(adapter_);

    // Whatever the client asked for: a short body, another BSS, a port that
    // is no client and an older OS never hold the join.
    client_->P2pJoinIndicateConnection = 1;
    Bytes shortFrame = Beacon(0);
    shortFrame.resize(24 + 36);
    EXPECT_TRUE(Join(shortFrame, false));
    adapter_->ConnectAttempt.TargetBssid[5] ^= 1;
    EXPECT_TRUE(Join(Beacon(0), false));
    adapter_->ConnectAttempt.TargetBssid[5] ^= 1;
    client_->PortType = PORT_TYPE_P2P_GO;
    EXPECT_TRUE(Join(Beacon(0), false));
    client_->PortType = PORT_TYPE_P2P_CLIENT;
    SetNdisVersion(0x6001D);
    EXPECT_TRUE(Join(Beacon(0), false));
}

// The join's beacon of an access point keeps what it says of Wi-Fi Direct
// beside it: a Manageability attribute gives its BSSID and bitmap (none
// seen: 0xFF), every P2P attribute is counted, its country kept. Where the
// access point manages Wi-Fi Direct without cross connection, the station's
// association request to it offers none.
TEST_F(P2pClientJoin, AccessPointsManageabilityKeptAtTheJoin) {
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, kOwner, 6);
    const auto apBeacon = [&](std::optional<uint8_t> manageability) {
        Bytes f = Beacon(0);
        f.resize(f.size() - 11);  // an access point: no owner's P2P element
        f.insert(f.end(), {7, 6, 'U', 'S', 0x20, 1, 11, 30});
        Bytes p2p = {221, 0, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x00, 0x00};
        if (manageability.has_value()) p2p.insert(p2p.end(), {10, 1, 0, *manageability});
        p2p[1] = static_cast<uint8_t>(p2p.size() - 2);
        f.insert(f.end(), p2p.begin(), p2p.end());
        return f;
    };
    const auto join = [&](const Bytes& frame) {
        return P2pMlmeSyncPeerBeaconAtJoinAction(adapter_, port0_, frame, kOwner, true, false);
    };
    const P2pGroupState* g = P2pGroupOf(adapter_, port0_);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(join(apBeacon(0x01)));
    EXPECT_EQ(g->Manageability, 0x01);
    EXPECT_EQ(Bytes(g->ManagedBssid, g->ManagedBssid + 6), Bytes(kOwner, kOwner + 6));
    EXPECT_EQ(g->ManagedAttributeCount, 2);
    EXPECT_EQ(Bytes(g->ManagedCountry, g->ManagedCountry + 6), Bytes({'U', 'S', 0x20, 1, 11, 30}));

    // The association request's capability to that access point.
    std::memcpy(port0_->CurrentBssid, kOwner, 6);
    port0_->P2pGroupCapability = 0x10;
    port0_->P2pDevCapability = 0x01;
    const auto assocCapability = [&] {
        uint8_t out[64] = {};
        uint32_t n = 0;
        P2pMakeP2pIE(adapter_, port0_, 0, P2P_IE_SUBTYPE_ASSOC_REQ, out, &n);
        EXPECT_GE(n, 11u);
        return Bytes(out + 9, out + 11);
    };
    EXPECT_EQ(assocCapability(), Bytes({0x01, 0x10}));  // an OS that does not ask
    SetNdisVersion(0x60014);
    EXPECT_EQ(assocCapability(), Bytes({0x09, 0x00}));
    EXPECT_TRUE(join(apBeacon(0x03)));  // cross connection permitted
    EXPECT_EQ(assocCapability(), Bytes({0x09, 0x10}));

    // Without the attribute the bitmap says none seen, the BSSID stays; a
    // body shorter than the fixed fields and one element changes nothing.
    EXPECT_TRUE(join(apBeacon(std::nullopt)));
    EXPECT_EQ(g->Manageability, 0xFF);
    EXPECT_EQ(g->ManagedAttributeCount, 1);
    EXPECT_EQ(Bytes(g->ManagedBssid, g->ManagedBssid + 6), Bytes(kOwner, kOwner + 6));
    EXPECT_EQ(assocCapability(), Bytes({0x09, 0x10}));
    Bytes shortFrame = apBeacon(0x01);
    shortFrame.resize(24 + 36);
    EXPECT_TRUE(join(shortFrame));
    EXPECT_EQ(g->Manageability, 0xFF);
}

TEST_F(P2pClientJoin, OwnerEntryIndexOnClientPortsOnly) {
    EXPECT_EQ(P2pGetClientWcid(adapter_, client_.get()), P2P_NO_CLIENT_WCID);  // no entry yet
    client_->PortType = PORT_TYPE_P2P_GO;
    EXPECT_EQ(P2pGetClientWcid(adapter_, client_.get()), P2P_NO_CLIENT_WCID);
    EXPECT_EQ(P2pGetClientWcid(adapter_, port0_), P2P_NO_CLIENT_WCID);
    EXPECT_EQ(P2pGetClientWcid(adapter_, nullptr), P2P_NO_CLIENT_WCID);
}

// At link up a client port that is linking takes the link's SSID, BSSID
// and capability; a port that is no client or not linking keeps its own.
TEST_F(P2pClientJoin, LinkSettingsTakenAtLinkUp) {
    ConnectAttempt& a = adapter_->ConnectAttempt;
    std::memcpy(a.DesiredSsid, "DIRECT-zz", 9);
    a.DesiredSsidLen = 9;
    std::memcpy(a.TargetBssid, kOwner, 6);
    a.CapabilityInfo = 0x0411;
    struct Case {
        const char* what;
        uint32_t type, connection;
        bool taken;
    };
    const Case cases[] = {{"not linking", PORT_TYPE_P2P_CLIENT, 0, false},
                          {"group owner port", PORT_TYPE_P2P_GO, 2, false},
                          {"client linking", PORT_TYPE_P2P_CLIENT, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client_->PortType = c.type;
        client_->ConnectionState = c.connection;
        client_->CurrSsidLen = 0;
        client_->LinkCapability = 0;
        P2pCopySettingsWhenLinkup(adapter_, client_.get());
        EXPECT_EQ(client_->CurrSsidLen, c.taken ? 9 : 0);
        EXPECT_EQ(client_->LinkCapability, c.taken ? 0x0411 : 0);
        if (c.taken) {
            EXPECT_EQ(std::memcmp(client_->CurrSsid, "DIRECT-zz", 9), 0);
            EXPECT_EQ(std::memcmp(client_->CurrentBssid, kOwner, 6), 0);
        }
    }
}

// At least two of the listed rates (the basic bit masked) make the set.
TEST(P2pGoRateSet, TwoListedRatesMakeTheSet) {
    struct Case {
        Bytes rates;
        bool set;
    };
    const Case cases[] = {
        {{0x82, 0x84, 0x8B}, true},
        {{0x82}, false},
        {{0x82, 0x83}, false},
        {{0x0C, 0x6C}, true},
        {{}, false},
    };
    auto port = std::make_unique<PortContext>();
    for (const Case& c : cases) {
        port->RateSets.SupRateLen = static_cast<uint8_t>(c.rates.size());
        std::copy(c.rates.begin(), c.rates.end(), port->RateSets.SupRate);
        P2pCheckGoRateSet(nullptr, port.get());
        EXPECT_EQ((port->P2pRateSetFlags & P2P_RATE_SET_FLAG) != 0, c.set) << c.rates.size();
        EXPECT_EQ(port->P2pRateValid, c.set ? 1 : 0);
    }
}

}  // namespace
