// A port's frame-list parking: a pool of free records and a queue of parked
// lists. Lists come back oldest first (a head insert jumps the queue), the
// pool runs dry after its last record, and every record goes back to it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/n6txrx_types.h"

namespace {

TEST(NblParking, QueueKeepsOrderHeadInsertsJumpAndThePoolComesBackWhole) {
    auto port = std::make_unique<PortContext>();
    ASSERT_EQ(NBLsParkingInit(port.get()), STATUS_SUCCESS);
    EXPECT_EQ(NBLsParkingPoolStat(port.get()), TX_PARK_RECORD_COUNT);
    EXPECT_EQ(NBLsParkingQueueStat(port.get()), 0u);
    EXPECT_EQ(NBLsParkingQueueDequeue(port.get()), nullptr);

    NET_BUFFER_LIST lists[3]{};
    const bool atHead[3] = {false, false, true};
    for (int i = 0; i < 3; ++i) {
        NblParkingEntry* r = NBLsParkingPoolGet(port.get());
        ASSERT_NE(r, nullptr);
        r->List = &lists[i];
        NBLsParkingQueueEnqueue(port.get(), r, atHead[i]);
    }
    EXPECT_EQ(NBLsParkingPoolStat(port.get()), TX_PARK_RECORD_COUNT - 3);
    EXPECT_EQ(NBLsParkingQueueStat(port.get()), 3u);

    const NET_BUFFER_LIST* expected[3] = {&lists[2], &lists[0], &lists[1]};
    for (const NET_BUFFER_LIST* want : expected) {
        NblParkingEntry* r = NBLsParkingQueueDequeue(port.get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->List, want);
        NBLsParkingPoolPut(port.get(), r);
    }
    EXPECT_EQ(NBLsParkingQueueDequeue(port.get()), nullptr);
    EXPECT_EQ(NBLsParkingPoolStat(port.get()), TX_PARK_RECORD_COUNT);

    std::vector<NblParkingEntry*> taken;
    while (NblParkingEntry* r = NBLsParkingPoolGet(port.get())) taken.push_back(r);
    EXPECT_EQ(taken.size(), TX_PARK_RECORD_COUNT);
    for (NblParkingEntry* r : taken) NBLsParkingPoolPut(port.get(), r);
    EXPECT_EQ(NBLsParkingPoolStat(port.get()), TX_PARK_RECORD_COUNT);
    NBLsParkingFree(port.get());
    EXPECT_EQ(NBLsParkingPoolGet(port.get()), nullptr);
}

}  // namespace
