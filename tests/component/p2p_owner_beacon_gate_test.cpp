// The connected-beacon action hands a beacon to the Wi-Fi Direct client's
// handling of its owner (notice of absence, channel switch) when the port's
// Wi-Fi Direct state says it is a client or the adapter's role flags hold a
// client link, and the port's sub-state is 1 or 3; otherwise the owner's
// elements change nothing of the group's state.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/Common/mlme/mlmesync_peerbeacon.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_types.h"
#include "tests/support/connected_port_world.h"

namespace {

using connectedworld::Beacon;
using connectedworld::kBssid;
using connectedworld::kChannel;
using connectedworld::kSsid;

// A P2P element: Group Capability and a NoA attribute (index 4, 30 ms of
// every 102.4 ms from 5 ms on).
std::vector<uint8_t> OwnerP2p() {
    return {221, 27,   0x50, 0x6F, 0x9A, 0x09, 2,    2,    0,    0x25, 0x09, 12, 15, 0, 4, 0,
            255, 0x30, 0x75, 0,    0,    0x00, 0x90, 0x01, 0x00, 0x88, 0x13, 0,  0};
}

class OwnerBeaconGate : public ::testing::Test {
  protected:
    void SetUp() override {
        w_ = std::make_unique<connectedworld::World>();
        w_->adapter->P2pContext = ctx_.get();
        w_->port->PortType = PORT_TYPE_P2P_CLIENT;
    }
    void TearDown() override { w_->adapter->P2pContext = nullptr; }
    void Hear(const std::vector<uint8_t>& frame) {
        connectedworld::World::Fill(&element_, frame);
        MlmeSyncPeerBeacon(w_->adapter.get(), &element_);
    }
    std::unique_ptr<P2pContext> ctx_ = std::make_unique<P2pContext>();
    std::unique_ptr<connectedworld::World> w_;
    MlmeQueueElement element_;
};

TEST_F(OwnerBeaconGate, OwnersElementsReadOnlyOnAClientLink) {
    struct Case {
        const char* what;
        uint32_t p2pState;
        uint32_t roleFlags;
        uint32_t subState;
        bool read;
    };
    const Case cases[] = {
        {"client state", 29, 0, 1, true},
        {"client link in the role flags", 0, P2P_ROLE_CLIENT_LINK_UP, 1, true},
        {"group sub-state", 0, P2P_ROLE_CLIENT_LINK_UP, 3, true},
        {"neither", 0, P2P_ROLE_GO_RUNNING, 1, false},
        {"other sub-state", 29, P2P_ROLE_CLIENT_LINK_UP, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P2pGroupState* g = P2pGroupOf(w_->adapter.get(), w_->port.get());
        ASSERT_NE(g, nullptr);
        g->NoaValid = 0;
        g->NoaActive = 0;
        g->Noa = P2pNoaSchedule{};
        w_->Reset();
        w_->port->P2pState = c.p2pState;
        w_->port->PortSubState = c.subState;
        ctx_->RoleFlags = c.roleFlags;
        Hear(Beacon(kBssid, kSsid, kChannel, 0, OwnerP2p()));
        EXPECT_EQ(g->NoaValid != 0, c.read);
        if (c.read) {
            EXPECT_EQ(g->Noa.Index, 4);
            EXPECT_EQ(g->Noa.DurationUs, 30'000u);
            EXPECT_EQ(g->Noa.IntervalUs, 102'400u);
        }
    }
}

}  // namespace
