// The OS's Wi-Fi Direct listen-state property on the device port: what each
// state leaves in the port record (the scan task reads whether the device
// listens) and what goes to the firmware to start or stop the listen phase.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/wdi/ndiswdi_p2p_types.h"
#include "os/wdi/tlv_p2p.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

using namespace os::wdi;

constexpr uint8_t kFilterCmd = 0x0A;
constexpr uint8_t kChPrivilegeCmd = 0x1C;
constexpr uint8_t kListenChannel = 6;

class P2pListenState : public WdiAdapterFixture {
protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        WdiCreatePortParameters p{};
        p.OpModeMask = 8;  // the Wi-Fi Direct device
        p.NdisPortNumber = 1;
        Task(OID_WDI_TASK_CREATE_PORT, 0x10, &kWdiMsgTaskCreatePort, &p);
        ASSERT_TRUE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE));
        WdiChangeOperationModeParameters mode{8};
        Task(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0x11, &kWdiMsgTaskChangeOperationMode, &mode, 1);
        ASSERT_TRUE(
            host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE));
        device_ = adapter_->Ports[1];
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(device_->PortType, PORT_TYPE_P2P_DEVICE);
        device_->ListenChannel = kListenChannel;
    }

    NDIS_STATUS Set(uint32_t state) {
        {
            std::lock_guard lock(commandsLock);
            commands.clear();
        }
        WdiP2pListenStateParameters p{state};
        OidOptions options;
        options.PortNumber = 1;
        return host_
            .SendMessage(OID_WDI_SET_P2P_LISTEN_STATE, Header(0x20, 1), kWdiMsgSetP2pListenState,
                         &p, options)
            .Status;
    }
    std::vector<SentCommand> Sent(uint8_t id) {
        std::lock_guard lock(commandsLock);
        std::vector<SentCommand> out;
        for (const auto& c : commands) {
            if (c.CommandId == id) out.push_back(c);
        }
        return out;
    }

    PortContext* device_ = nullptr;
};

TEST_F(P2pListenState, EachStateSetsThePortAndStartsOrStopsTheListenPhase) {
    struct Case {
        uint32_t state;
        uint8_t wanted;
        uint32_t discovery;
        bool counterCleared;
        bool requestsChannel;
    };
    const Case cases[] = {
        {8, 1, P2P_ENABLE_LISTEN_ONLY, false, true},
        {24, 1, P2P_ENABLE_LISTEN_ONLY, false, true},
        {16, 1, P2P_ENABLE_LISTEN_ONLY, true, true},
        {0, 0, P2P_IDLE, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        device_->P2pListenCounter = 5;
        ASSERT_EQ(Set(c.state), STATUS_SUCCESS);
        EXPECT_EQ(device_->P2pListenWanted, c.wanted);
        EXPECT_EQ(device_->P2pDiscoveryState, c.discovery);
        EXPECT_EQ(device_->P2pLastDiscoveryState, c.discovery);
        EXPECT_EQ(device_->WdiListenState, c.state);
        EXPECT_EQ(device_->P2pListenCounter, c.counterCleared ? 0u : 5u);
        // The receive filter is set either way; a start asks for the listen
        // channel, a stop with no grant held asks for nothing.
        EXPECT_EQ(Sent(kFilterCmd).size(), 1u);
        const auto grants = Sent(kChPrivilegeCmd);
        if (c.requestsChannel) {
            ASSERT_EQ(grants.size(), 1u);
            ASSERT_GE(grants[0].Payload.size(), 4u);
            EXPECT_EQ(grants[0].Payload[2], CH_PRIVILEGE_REQUEST);
            EXPECT_EQ(grants[0].Payload[3], kListenChannel);
        } else {
            EXPECT_TRUE(grants.empty());
        }
    }
}

// A value outside the four states is refused to the OS and changes
// nothing, rather than being answered with success while the device does
// not listen.
TEST_F(P2pListenState, AnUnknownStateIsRefusedToTheOsAndChangesNothing) {
    ASSERT_EQ(Set(8), STATUS_SUCCESS);
    device_->P2pListenCounter = 3;
    for (uint32_t bad : {12u, 1u, 32u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Set(bad), NDIS_STATUS_INVALID_DATA);
        EXPECT_EQ(device_->P2pListenWanted, 1);
        EXPECT_EQ(device_->WdiListenState, 8u);
        EXPECT_EQ(device_->P2pDiscoveryState, P2P_ENABLE_LISTEN_ONLY);
        EXPECT_EQ(device_->P2pListenCounter, 3u);
        EXPECT_TRUE(Sent(kFilterCmd).empty());
        EXPECT_TRUE(Sent(kChPrivilegeCmd).empty());
    }
}

}  // namespace
