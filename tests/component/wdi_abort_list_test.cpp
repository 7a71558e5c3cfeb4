// The list of scan tasks whose TransactionIds an abort can name.
#include <gtest/gtest.h>

#include "os/kernel/verifier.h"
#include "tests/support/wdi_fixture.h"

namespace {

// The list is kept only while AbortTaskImprovement is set, so it is switched on here for the whole
// fixture; a test that wants it off writes 0 back before its first enqueue.
class WdiAbortList : public WdiFixture {
protected:
    void SetUp() override {
        WdiFixture::SetUp();
        adapter_->WdiConfig.AbortTaskImprovement = 1;
    }
    // setIsAbortedTID takes no id of its own, so the id has to be in AbortedScanTransactionId
    // before the call.
    void MarkAborted(uint32_t transactionId) {
        adapter_->AbortedScanTransactionId = transactionId;
        setIsAbortedTID(adapter_);
    }
};

TEST_F(WdiAbortList, SwitchedOffKeepsNothing) {
    adapter_->WdiConfig.AbortTaskImprovement = 0;
    enqueueAbortTaskTID(adapter_, 5);
    EXPECT_EQ(adapter_->AbortTaskTidCount, 0u);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 5), ABORT_TID_NOT_LISTED);
    EXPECT_EQ(os::PoolOutstanding().count(ABORT_TASK_TID_POOL_TAG), 0u);
}

// The list goes 5, 6, 5. Aborting 5 leaves 6 merely listed, and one dequeue of 5 takes the count
// from 3 to 1.
TEST_F(WdiAbortList, SameIdTwiceMarksTheFirstAndRemovesBoth) {
    enqueueAbortTaskTID(adapter_, 5);
    enqueueAbortTaskTID(adapter_, 6);
    enqueueAbortTaskTID(adapter_, 5);
    EXPECT_EQ(adapter_->AbortTaskTidCount, 3u);
    MarkAborted(5);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 5), ABORT_TID_ABORTED);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 6), ABORT_TID_LISTED);
    dequeueAbortTaskTID(adapter_, 5);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 5), ABORT_TID_NOT_LISTED);
    EXPECT_EQ(adapter_->AbortTaskTidCount, 1u);
    ClearAbortTaskTidList(adapter_);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 6), ABORT_TID_NOT_LISTED);
    EXPECT_EQ(os::PoolOutstanding().count(ABORT_TASK_TID_POOL_TAG), 0u);
}

TEST_F(WdiAbortList, IsBoundedAndDropsTheOldestFirst) {
    for (uint32_t id = 1; id <= ABORT_TASK_TID_LIST_MAX + 5; ++id) enqueueAbortTaskTID(adapter_, id);
    EXPECT_EQ(adapter_->AbortTaskTidCount, ABORT_TASK_TID_LIST_MAX);
    // One pool block per kept entry shows that the entries pushed out were freed, not just
    // unlinked.
    EXPECT_EQ(os::PoolOutstanding().at(ABORT_TASK_TID_POOL_TAG).blocks, ABORT_TASK_TID_LIST_MAX);
    // Five ids too many push out 1 to 5, which makes 6 the oldest id left.
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 5), ABORT_TID_NOT_LISTED);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 6), ABORT_TID_LISTED);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, ABORT_TASK_TID_LIST_MAX + 5), ABORT_TID_LISTED);
}

TEST_F(WdiAbortList, ABrokenLinkIsCaughtAtOnce) {
    enqueueAbortTaskTID(adapter_, 1);
    enqueueAbortTaskTID(adapter_, 2);
    AbortTaskTidEntry* first = adapter_->AbortTaskTidHead.Flink;
    AbortTaskTidEntry* saved = first->Blink;
    // An intact entry satisfies Blink->Flink == entry. Pointing Blink at the entry itself breaks
    // that, because its Flink leads to the entry for id 2.
    first->Blink = first;  // overwritten back link
    {
        os::VerifierCapture capture;
        dequeueAbortTaskTID(adapter_, 1);
        EXPECT_TRUE(capture.Contains("corrupt"));
    }
    // The link is repaired before the list is walked again. Id 1 is still listed, so the refused
    // dequeue removed nothing.
    first->Blink = saved;
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 1), ABORT_TID_LISTED);
}

TEST_F(WdiAbortList, HaltEmptiesTheList) {
    enqueueAbortTaskTID(adapter_, 1);
    host_.CloseAdapter();
    opened_ = false;
    EXPECT_EQ(adapter_->AbortTaskTidCount, 0u);
    EXPECT_EQ(os::PoolOutstanding().count(ABORT_TASK_TID_POOL_TAG), 0u);
}

}  // namespace
