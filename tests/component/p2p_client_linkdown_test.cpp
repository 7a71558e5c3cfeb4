// The Wi-Fi Direct part of a client's link down: the owner counts as
// present again and its power-save schedules end, the lost owner leaves the
// group and discovery tables (or, asked to, stays in the group table back
// in discovery), the client side's role bits go unless the other client
// role port still links, and a listen phase the OS asked for resumes on the
// listen channel. Nothing happens without an enabled device port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

constexpr uint8_t kOwnerInterface[6] = {0x02, 0x44, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kOwnerDevice[6] = {0x02, 0x44, 0x00, 0x00, 0x00, 0x02};
constexpr uint8_t kListenChannel = 6;

class P2pClientLinkDown : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        ASSERT_NE(adapter_->P2pContext, nullptr);
        ctx_ = adapter_->P2pContext;
        device_->Adapter = client_->Adapter = other_->Adapter = adapter_;
        device_->PortNumber = 1;
        device_->PortType = PORT_TYPE_P2P_DEVICE;
        device_->InUse = 1;
        device_->P2pDiscoveryState = P2P_IDLE;
        device_->WfdListenChannel = kListenChannel;
        client_->PortNumber = 2;
        client_->PortType = PORT_TYPE_P2P_CLIENT;
        client_->InUse = 1;
        client_->Channel = 149;
        std::memcpy(client_->PrevBssid, kOwnerInterface, 6);
        other_->PortNumber = 3;
        other_->PortType = PORT_TYPE_P2P_CLIENT;
        adapter_->Ports[1] = device_.get();
        adapter_->Ports[2] = client_.get();
        adapter_->P2pClientPorts[0] = other_.get();
        adapter_->P2pClientPorts[1] = client_.get();
        ctx_->DevicePort = device_.get();
        MemAllocateSpinLockCounted(&client_->DataLocks[0]);
        KeInitializeEvent(&client_->SendThread.WorkEvent, os::EventType::Synchronization, false);

        // The owner as the formation left it, in both tables.
        ASSERT_NE(P2pGroupTabInsert(adapter_, kOwnerDevice, 29, nullptr, 0), P2P_NO_ENTRY);
        const uint8_t g = P2pGroupTabSearch(adapter_, kOwnerDevice);
        std::memcpy(ctx_->GroupTab[g].InterfaceAddr, kOwnerInterface, 6);
        ctx_->GroupTab[g].Role = 1;
        ASSERT_NE(P2pDiscoTabInsert(adapter_, kOwnerDevice, kOwnerInterface, nullptr, 0),
                  P2P_NO_ENTRY);
        ctx_->RoleFlags = 0x2 | P2P_ROLE_CLIENT_LINK_UP;

        // The owner was absent and announced a schedule and a switch.
        client_->BssAbsent = 1;
        client_->PresenceWaiting = 1;
        client_->AbsenceWaiting = 1;
        client_->Absent.store(1);
        group_ = P2pGroupOf(adapter_, client_.get());
        group_->NoaActive = 1;
        group_->OppPsActive = 1;
        group_->Absent.store(1);
        group_->ClientSwitchPending.store(1);
        group_->ClientSwitchChannel = 44;
    }
    void TearDown() override {
        MemFreeSpinLockCounted(&client_->DataLocks[0]);
        ctx_->DevicePort = nullptr;
        adapter_->P2pClientPorts[0] = adapter_->P2pClientPorts[1] = nullptr;
        adapter_->Ports[1] = adapter_->Ports[2] = nullptr;
        AdapterFixture::TearDown();
    }
    uint8_t GroupEntry() { return P2pGroupTabSearch(adapter_, kOwnerInterface); }
    bool Discovered() {
        return P2pDiscoTabSearch(adapter_, kOwnerDevice, nullptr, nullptr) != P2P_NO_ENTRY;
    }
    // The channel requests sent: the channel of each.
    std::vector<uint8_t> ChannelRequests() const {
        std::vector<uint8_t> out;
        for (const auto& c : fw_.Commands) {
            if (c.CommandId == FW_CMD_ID_CH_PRIVILEGE && c.Payload.size() >= 12 &&
                c.Payload[2] == CH_PRIVILEGE_REQUEST) {
                out.push_back(c.Payload[3]);
            }
        }
        return out;
    }

    P2pContext* ctx_ = nullptr;
    P2pGroupState* group_ = nullptr;
    std::unique_ptr<PortContext> device_ = std::make_unique<PortContext>();
    std::unique_ptr<PortContext> client_ = std::make_unique<PortContext>();
    std::unique_ptr<PortContext> other_ = std::make_unique<PortContext>();
    FwCommandRecorder fw_;
};

TEST_F(P2pClientLinkDown, OwnerIsPresentAgainAndItsSchedulesAndSwitchEnd) {
    P2pMsMlmeCntLinkDown(adapter_, client_.get(), 0);
    EXPECT_EQ(client_->BssAbsent, 0);
    EXPECT_EQ(client_->PresenceWaiting, 0);
    EXPECT_EQ(client_->AbsenceWaiting, 0);
    EXPECT_EQ(client_->Absent.load(), 0);
    EXPECT_EQ(group_->NoaActive, 0);
    EXPECT_EQ(group_->OppPsActive, 0);
    EXPECT_EQ(group_->Absent.load(), 0);
    EXPECT_EQ(group_->ClientSwitchPending.load(), 0);
    EXPECT_EQ(group_->ClientSwitchChannel, 0);
    // No link or group needs the radio: the port is back on the listen channel.
    EXPECT_EQ(client_->Channel, kListenChannel);
    EXPECT_EQ(device_->ListenChannel, kListenChannel);
}

// The lost owner leaves both tables; with flag 1 its group entry stays, back
// in discovery. The client side's bits go unless the other client role port
// still links.
struct LostOwnerCase {
    const char* name;
    uint8_t flag;
    uint8_t otherState;  // the other role port's connection state
    bool entryKept;
    uint32_t roleFlagsAfter;
};

class P2pClientLinkDownOwner : public P2pClientLinkDown,
                               public ::testing::WithParamInterface<LostOwnerCase> {};

TEST_P(P2pClientLinkDownOwner, LostOwnerLeavesTheTablesUnlessKeptForDiscovery) {
    const LostOwnerCase& c = GetParam();
    other_->ConnectionState = c.otherState;
    P2pMsMlmeCntLinkDown(adapter_, client_.get(), c.flag);
    const uint8_t g = GroupEntry();
    if (c.entryKept) {
        ASSERT_NE(g, P2P_NO_ENTRY);
        EXPECT_EQ(ctx_->GroupTab[g].State, P2PSTATE_DISCOVERY);
        EXPECT_EQ(ctx_->GroupTab[g].Role, 2);
    } else {
        EXPECT_EQ(g, P2P_NO_ENTRY);
        EXPECT_FALSE(Discovered());
    }
    EXPECT_EQ(ctx_->RoleFlags.load(), c.roleFlagsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    , P2pClientLinkDownOwner,
    ::testing::Values(LostOwnerCase{"Lost", 0, 0, false, 0},
                      LostOwnerCase{"KeptForDiscovery", 1, 0, true, 0},
                      LostOwnerCase{"OtherRolePortLinked", 0, 2, false,
                                    0x2 | P2P_ROLE_CLIENT_LINK_UP}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an enabled device port a client's link down leaves the Wi-Fi
// Direct state alone.
TEST_F(P2pClientLinkDown, NothingChangesWithoutAnEnabledDevicePort) {
    device_->P2pListenWanted = 1;
    device_->P2pDiscoveryState = P2P_DISABLE;
    P2pMsMlmeCntLinkDown(adapter_, client_.get(), 0);
    EXPECT_TRUE(ChannelRequests().empty());
    EXPECT_EQ(client_->BssAbsent, 1);
    EXPECT_EQ(group_->NoaActive, 1);
    EXPECT_NE(GroupEntry(), P2P_NO_ENTRY);
    EXPECT_EQ(ctx_->RoleFlags.load(), 0x2 | P2P_ROLE_CLIENT_LINK_UP);
}

}  // namespace
