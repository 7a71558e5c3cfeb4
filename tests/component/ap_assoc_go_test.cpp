// A client associating with a Wi-Fi Direct group: on a group the driver
// runs itself, what the group table, the port's WPS and connection states
// and the adapter's secured-client word keep of a Wi-Fi Direct device or a
// legacy station, with or without its key; the decision hands a group
// owner's client to the owner's own record instead. A client's HE
// capabilities are negotiated into its entry and answered with HE elements.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_sanity.h"
#include "driver/Common/he/he.h"
#include "driver/Common/p2p/p2p_go_assoc.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "tests/support/adapter_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kClient[6] = {0x02, 0x5C, 0x00, 0x00, 0x01, 0x07};
constexpr uint8_t kDevice[6] = {0x02, 0x5C, 0x00, 0x00, 0x02, 0x07};
constexpr uint8_t kOwn[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

// A P2P element of an association request: capability (device 0x27,
// group 0x00) and the device information with the name "peer".
Bytes P2pElement() {
    Bytes attrs = {P2P_ATTR_CAPABILITY, 2, 0, 0x27, 0x00};
    Bytes info(kDevice, kDevice + 6);
    info.insert(info.end(), {0x01, 0x88});                            // config methods
    info.insert(info.end(), {0, 10, 0, 0x50, 0xF2, 0x04, 0, 5});     // primary type
    info.push_back(0);                                                 // no secondary types
    info.insert(info.end(), {0x10, 0x11, 0, 4, 'p', 'e', 'e', 'r'});  // device name
    attrs.insert(attrs.end(), {P2P_ATTR_DEVICE_INFO, static_cast<uint8_t>(info.size()), 0});
    attrs.insert(attrs.end(), info.begin(), info.end());
    Bytes e = {221, static_cast<uint8_t>(4 + attrs.size()), 0x50, 0x6F, 0x9A, 0x09};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}

class ApAssocGoTest : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        ctx_ = adapter_->P2pContext;
        ASSERT_NE(ctx_, nullptr);
        port_ = std::make_unique<PortContext>();
        port_->Adapter = adapter_;
        port_->PortNumber = 2;
        port_->PortType = PORT_TYPE_P2P_DEVICE;
        port_->PortSubState = 3;
        port_->InUse = 1;
        std::memcpy(port_->MacAddress, kOwn, 6);
        adapter_->Ports[2] = port_.get();
        entry_.Port = port_.get();
        entry_.WlanIndex = entry_.TxWlanIndex = 3;
        entry_.AssocState = 1;
        entry_.InUse = 1;
        std::memcpy(entry_.Addr, kClient, 6);
        group_ = P2pGroupOf(adapter_, port_.get());
        ASSERT_NE(group_, nullptr);
    }
    void TearDown() override {
        P2pGroupTabFlush(adapter_);
        adapter_->Ports[2] = nullptr;
        AdapterFixture::TearDown();
    }
    P2pContext* ctx_ = nullptr;
    std::unique_ptr<PortContext> port_;
    MacTableEntry entry_;
    P2pGroupState* group_ = nullptr;
};

TEST_F(ApAssocGoTest, DriverRunGroupSortsItsClientsByKindAndKey) {
    struct Case {
        const char* name;
        bool p2p, rsn, wps, known;
        uint32_t clientState, wpsState, connectState, secured;
        uint32_t tableState;  // of the device (Wi-Fi Direct) or the client's address (legacy)
        uint32_t authMode;
    } cases[] = {
        {"device with key", true, true, false, false, P2PSTATE_CLIENT_ASSOC, 0, P2P_GO_ASSOC_AUTH, 1,
         P2PSTATE_CLIENT_ASSOC, 4},
        {"device without RSN", true, false, false, false, P2PSTATE_CLIENT_WPS, 5, P2P_WPS_REGISTRA,
         0, P2PSTATE_CLIENT_WPS, 4},
        {"device with RSN and WPS", true, true, true, false, P2PSTATE_CLIENT_WPS, 5,
         P2P_WPS_REGISTRA, 0, P2PSTATE_CLIENT_WPS, 4},
        {"known device with key", true, true, false, true, P2PSTATE_CLIENT_ASSOC, 0,
         P2P_GO_ASSOC_AUTH, 1, P2PSTATE_CLIENT_ASSOC, 4},
        {"known device without RSN", true, false, false, true, P2PSTATE_CLIENT_WPS, 5,
         P2P_WPS_REGISTRA, 0, P2PSTATE_CLIENT_WPS, 4},
        {"legacy without RSN", false, false, false, false, P2PSTATE_NONP2P_WPS, 5, P2P_WPS_REGISTRA,
         0, P2PSTATE_NONE, 1},
        {"legacy with WPS", false, true, true, false, P2PSTATE_NONP2P_WPS, 5, P2P_WPS_REGISTRA, 0,
         P2PSTATE_NONE, 1},
        // A legacy station with its key has no place in the group table.
        {"legacy with key", false, true, false, true, P2PSTATE_NONP2P_PSK, 0, P2P_GO_ASSOC_AUTH, 1,
         P2PSTATE_NONE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P2pGroupTabFlush(adapter_);
        if (c.known) {
            ASSERT_LT(P2pGroupTabInsert(adapter_, c.p2p ? kDevice : kClient, P2PSTATE_DISCOVERY,
                                        nullptr, 0),
                      P2P_GROUP_TAB_SIZE);
        }
        ctx_->SecuredClient = 7;
        port_->WpsStateWord = 9;
        port_->P2pConnectState = 0;
        entry_.AuthMode = 4;
        const Bytes p2p = c.p2p ? P2pElement() : Bytes{};
        const Bytes wps = c.wps ? Bytes{221, 4, 0x00, 0x50, 0xF2, 0x04} : Bytes{};
        ApAssocGoBuildAssociation(adapter_, port_.get(), &entry_, c.rsn ? 20 : 0, p2p, wps);
        EXPECT_EQ(group_->ClientState[3], c.clientState);
        EXPECT_EQ(group_->ClientIsP2p[3], c.p2p ? 1 : 0);
        EXPECT_EQ(port_->WpsStateWord, c.wpsState);
        EXPECT_EQ(port_->P2pConnectState, c.connectState);
        EXPECT_EQ(ctx_->SecuredClient, c.secured);
        EXPECT_EQ(entry_.AuthMode, c.authMode);
        const uint8_t i = P2pGroupTabSearch(adapter_, c.p2p ? kDevice : kClient);
        if (c.tableState == P2PSTATE_NONE) {
            EXPECT_EQ(i, P2P_NO_ENTRY);
            continue;
        }
        ASSERT_LT(i, P2P_GROUP_TAB_SIZE);
        const P2pGroupEntry& e = ctx_->GroupTab[i];
        EXPECT_EQ(e.State, c.tableState);
        EXPECT_EQ(e.DevCapability, 0x27);
        EXPECT_NE(e.Flags & 0x04, 0) << "a discoverable device";
        EXPECT_EQ(std::memcmp(e.InterfaceAddr, kClient, 6), 0);
        EXPECT_EQ(e.ConfigMethods, 0x0188);
        ASSERT_EQ(e.DeviceNameLength, 4u);
        EXPECT_EQ(std::memcmp(e.DeviceName, "peer", 4), 0);
    }
}

TEST_F(ApAssocGoTest, ClientWithKeyGoesOnBesideTheStationLinkOnlyWithFewClients) {
    // A legacy client with its key: WPS is idle on the group, so whether
    // its connection may go on depends on the clients and the station link.
    const auto run = [&](uint32_t busy) {
        ctx_->BusyWord = busy;
        group_->ConnectPending = group_->ConcurrentConnection = 7;
        port_->GoStarted.store(0);
        ApAssocGoBuildAssociation(adapter_, port_.get(), &entry_, 20, {}, {});
    };
    run(0);
    EXPECT_EQ(group_->ConcurrentConnection, 1);
    EXPECT_EQ(group_->ConnectPending, 1);
    EXPECT_EQ(port_->GoStarted.load(), 1);
    run(1);
    EXPECT_EQ(group_->ConcurrentConnection, 1);
    EXPECT_EQ(group_->ConnectPending, 0) << "the adapter is busy with Wi-Fi Direct";
    // A client that still runs WPS leaves both as the registrar set them.
    group_->ConnectPending = group_->ConcurrentConnection = 7;
    ApAssocGoBuildAssociation(adapter_, port_.get(), &entry_, 0, {}, {});
    EXPECT_EQ(group_->ConnectPending, 0);
    EXPECT_EQ(group_->ConcurrentConnection, 7);
}

TEST_F(ApAssocGoTest, DecisionHandsGroupClientsToTheRecordOfTheirGroup) {
    ApAssocReqInfo request{};
    request.CapabilityInfo = 0x0401;
    request.RsnId = 48;
    request.RsnLength = 20;
    const Bytes p2p = P2pElement();
    std::memcpy(request.P2pIe, p2p.data(), p2p.size());
    request.P2pLength = static_cast<uint32_t>(p2p.size());
    uint16_t aid = 0;

    // A group the driver runs: its own record, and the negotiation byte
    // is let go.
    port_->P2pGoNegSeen = 1;
    ASSERT_EQ(APBuildAssociation(adapter_, port_.get(), &entry_, request, 108, &aid), 0);
    EXPECT_EQ(aid, 3);
    EXPECT_EQ(group_->ClientState[3], P2PSTATE_CLIENT_ASSOC);
    EXPECT_EQ(port_->P2pConnectState, P2P_GO_ASSOC_AUTH);
    EXPECT_EQ(port_->P2pGoNegSeen, 0);

    // The OS's group owner keeps the client in its own record; the port's
    // connection state is not the driver's to change.
    P2pGroupTabFlush(adapter_);
    group_->ClientState[3] = 0;
    port_->PortType = PORT_TYPE_P2P_GO;
    port_->P2pConnectState = 0;
    port_->P2pGoNegSeen = 1;
    entry_.AssocState = 1;
    ASSERT_EQ(APBuildAssociation(adapter_, port_.get(), &entry_, request, 108, &aid), 0);
    EXPECT_EQ(group_->ClientState[3], P2PSTATE_CLIENT_ASSOC);
    EXPECT_EQ(group_->HasClients, 1);
    EXPECT_EQ(port_->P2pConnectState, 0u);
    EXPECT_EQ(port_->P2pGoNegSeen, 1);

    // Outside a group nothing of either is kept.
    group_->ClientState[3] = 0;
    port_->PortSubState = 2;
    entry_.AssocState = 1;
    ASSERT_EQ(APBuildAssociation(adapter_, port_.get(), &entry_, request, 108, &aid), 0);
    EXPECT_EQ(group_->ClientState[3], 0u);
}

// ---------------------------------------------------------------- HE

TEST_F(ApAssocGoTest, ClientHeIsNegotiatedAndAnswered_DepartureStationTargetKept) {
    adapter_->PciDeviceId = 0x3A42;
    adapter_->Defaults.WfdPhyMode = 2;
    port_->PortType = PORT_TYPE_P2P_GO;
    port_->PhyMode = PHY_11HE;
    port_->Band = BAND_5G;
    port_->Channel = 36;
    ASSERT_EQ(HeInitCtrl(adapter_, port_.get()), STATUS_SUCCESS);
    ASSERT_EQ(port_->HeEnable, 1);
    ASSERT_TRUE(ApClientHeAllowed(adapter_, port_.get()));

    // The station link's record of its own AP.
    TargetBssCaps& station = adapter_->TargetBssCaps;
    station.HePresent = 0;
    std::memset(station.HeMacCap, 0x5A, sizeof station.HeMacCap);
    std::memset(station.HePhyCap, 0x5A, sizeof station.HePhyCap);
    const TargetBssCaps before = station;

    uint8_t client[AP_HE_CAP_RECORD];
    std::memset(client, 0xFF, sizeof client);
    client[0] = 0x01;  // MAC byte 0: +HTC-HE only
    ASSERT_TRUE(ApNegotiateClientHe(adapter_, port_.get(), &entry_, client));
    EXPECT_NE(entry_.Flags & MAC_FLAG_HE, 0u);
    EXPECT_EQ(entry_.HeCaps[0], port_->HeCapBlock[0] & 0x01) << "own AND client";
    for (uint32_t i = 1; i < HE_PHY_CAP_LEN; ++i) {
        EXPECT_EQ(entry_.HeCaps[6 + i], port_->HeCapBlock[6 + i]) << "PHY byte " << i;
    }
    // The negotiation does not leave the client's capabilities in the
    // station's record of its AP.
    EXPECT_EQ(station.HePresent, before.HePresent);
    EXPECT_EQ(std::memcmp(station.HeMacCap, before.HeMacCap, sizeof station.HeMacCap), 0);
    EXPECT_EQ(std::memcmp(station.HePhyCap, before.HePhyCap, sizeof station.HePhyCap), 0);

    // The response to an HE client carries HE capabilities and operation.
    entry_.ReqHePresent = 1;
    uint8_t frame[AP_ASSOC_RSP_MAX];
    const uint32_t n =
        MgntPktConstructAPPeerAssocActionFrame(adapter_, port_.get(), &entry_, 0, 0, frame);
    ASSERT_GT(n, 30u);
    std::vector<uint8_t> ext;
    for (uint32_t at = 30; at + 2 <= n; at += 2u + frame[at + 1]) {
        ASSERT_LE(at + 2u + frame[at + 1], n) << "element past the frame";
        if (frame[at] == 255 && frame[at + 1] != 0) ext.push_back(frame[at + 2]);
    }
    EXPECT_EQ(ext, (std::vector<uint8_t>{35, 36}));
    // Without HE from the client, none.
    entry_.ReqHePresent = 0;
    const uint32_t m =
        MgntPktConstructAPPeerAssocActionFrame(adapter_, port_.get(), &entry_, 0, 0, frame);
    for (uint32_t at = 30; at + 2 <= m; at += 2u + frame[at + 1]) EXPECT_NE(frame[at], 255);
}

}  // namespace
