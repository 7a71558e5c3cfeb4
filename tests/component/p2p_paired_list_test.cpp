// The peers that answered an invitation: the bands their channel lists
// cover, the channel a later invitation to them may propose, and the list's
// ten places.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "driver/Common/p2p/p2pms_action.h"
#include "driver/platform/ndiscommon/adapter.h"

namespace {

TEST(P2pPairedList, BandFlagsDecideTheChannelAnInvitationProposes) {
    struct Case {
        std::vector<uint8_t> channels;
        uint8_t flags;
        uint8_t proposed;
        uint8_t kept;
    };
    const Case cases[] = {
        {{1, 6, 11, 13}, 0x1, 44, 11},  // 2.4 GHz only: 44 becomes 11
        {{1, 6, 11, 13}, 0x1, 6, 6},
        {{36, 40, 149}, 0x2, 6, 36},    // 5 GHz only: 6 becomes 36
        {{6, 36}, 0x3, 44, 44},
        {{}, 0x0, 0, 0},                // channel 0 stays 0
    };
    auto port = std::make_unique<PortContext>();
    const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x01};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.proposed));
        uint8_t list[118] = {};
        std::copy(c.channels.begin(), c.channels.end(), list);
        P2pMsAddToPairedList(port.get(), peer, list);
        const uint8_t index = P2pMsGetEntryIdx(port.get(), peer);
        ASSERT_EQ(index, 0);
        EXPECT_EQ(port->PairedDeviceList.Count, 1);  // one peer, flags recomputed
        EXPECT_EQ(port->PairedDeviceList.Entries[0].BandFlags, c.flags);
        EXPECT_EQ(P2pMsChkUpdateOpChannel(port.get(), index, c.proposed), c.kept);
    }
}

TEST(P2pPairedList, AnEleventhPeerIsNotListed) {
    auto port = std::make_unique<PortContext>();
    uint8_t list[118] = {6};
    for (uint8_t i = 1; i <= 11; ++i) {
        const uint8_t peer[6] = {0x02, 0, 0, 0, 0, i};
        P2pMsAddToPairedList(port.get(), peer, list);
    }
    EXPECT_EQ(port->PairedDeviceList.Count, P2P_PAIRED_DEVICE_MAX);
    const uint8_t eleventh[6] = {0x02, 0, 0, 0, 0, 11};
    EXPECT_EQ(P2pMsGetEntryIdx(port.get(), eleventh), P2P_PAIRED_DEVICE_MAX);
    EXPECT_EQ(P2pMsGetEntryIdx(nullptr, eleventh), P2P_PAIRED_DEVICE_MAX);
}

}  // namespace
