// The pending WDI task: start on the port's work item or inline, completion
// by indication, abort and surprise removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "os/kernel/dispatcher.h"
#include "os/kernel/irql.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "tests/support/wdi_fixture.h"

namespace {

// What the stand-in task handler saw.
struct HandlerProbe {
    std::atomic<int> runs{0};
    std::thread::id thread;
    KIRQL irql = HIGH_LEVEL;
    uint32_t transactionId = 0;
    os::wdi::WdiDot11ResetParameters reset{};
};
// The task handler is a plain function with no test object passed to it, so it reaches the running
// test's probe through this pointer. It is valid from SetUp until the base TearDown has returned.
HandlerProbe* gProbe = nullptr;

// Stands in for the driver's task handlers: it records where and with what it was called and
// returns success without completing the task. The task therefore stays pending until a test
// indicates its completion, aborts it, removes the adapter or lets a reset end it.
NTSTATUS ProbeHandler(AdapterContext* adapter, NDIS_OID_REQUEST*, void* parameters) {
    gProbe->thread = std::this_thread::get_id();
    gProbe->irql = KeGetCurrentIrql();
    // The control block is shared with the thread that sends OIDs, aborts and completions, so both
    // fields are read under its lock to belong to the same task.
    NdisAcquireSpinLock(&adapter->TaskLock);
    gProbe->transactionId = adapter->TaskCb.TransactionId;
    const uint32_t oid = adapter->TaskCb.CurrentTaskOid;
    NdisReleaseSpinLock(&adapter->TaskLock);
    // The type behind the parameters pointer depends on the OID, so the cast is made for the reset
    // alone. The structure is copied by value because the test reads it after the handler has
    // returned.
    if (oid == OID_WDI_TASK_DOT11_RESET && parameters != nullptr) {
        gProbe->reset = *static_cast<os::wdi::WdiDot11ResetParameters*>(parameters);
    }
    // Counted last: the other probe fields are plain, and a test that reads the new value of this
    // atomic also sees what was written before it. Moving it up would let a test read half-filled
    // fields.
    gProbe->runs++;
    return STATUS_SUCCESS;
}

class WdiTask : public WdiFixture {
protected:
    void SetUp() override {
        WdiFixture::SetUp();
        gProbe = &probe_;
        gWdiTaskStandIn = ProbeHandler;
    }
    void TearDown() override {
        // The base goes first, so a handler that still runs during its teardown finds a probe to
        // write to.
        WdiFixture::TearDown();
        gProbe = nullptr;
    }
    HandlerProbe probe_;
};

// Follows one reset through its whole life: the parameters are encoded into the message, decoded
// for the handler on another thread, and the task ends only when its completion is indicated. The
// OID's own success means the task was accepted, not that it is finished.
TEST_F(WdiTask, RunsOnThePortWorkItemAndEndsOnlyWithItsCompletion) {
    os::wdi::WdiDot11ResetParameters reset{};
    reset.Presence = os::wdi::WDI_DOT11_RESET_MAC_PRESENT;
    reset.ResetType = 2;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(mac, mac + 6, reset.ConfiguredMacAddress);
    auto result = host_.SendMessage(OID_WDI_TASK_DOT11_RESET, Header(0x1234),
                                    os::wdi::kWdiMsgTaskDot11Reset, &reset);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.BytesWritten, 16u);
    ASSERT_TRUE(result.Header().has_value());
    EXPECT_EQ(result.Header()->Status, 0u);

    // The handler runs on a work-item thread, so the probe may be read only after the flush.
    os::FlushWorkItems();
    ASSERT_EQ(probe_.runs.load(), 1);
    EXPECT_NE(probe_.thread, std::this_thread::get_id());
    EXPECT_EQ(probe_.irql, PASSIVE_LEVEL);
    EXPECT_EQ(probe_.reset.ResetType, 2);
    EXPECT_EQ(probe_.reset.Presence, os::wdi::WDI_DOT11_RESET_MAC_PRESENT);
    EXPECT_EQ(probe_.reset.ConfiguredMacAddress[5], 0x55);
    // The port's slot for a queued request is empty again once its item has run; a slot still
    // taken would keep the next task off this port.
    EXPECT_EQ(adapter_->PortQueuedOidRequest[0].load(), nullptr);

    // The handler's return does not end the task.
    EXPECT_TRUE(TaskPending());
    EXPECT_FALSE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE));

    // The completion carries the saved TransactionId whatever the sender passes.
    Indicate(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE, 0, 0x9999);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x1234u);
    EXPECT_FALSE(TaskPending());
    // Completion returns the control block to its idle row and frees the task's message; an entry
    // left under this pool tag would be a leaked message.
    EXPECT_EQ(adapter_->TaskCb.RowIndex, WDI_TASK_ROW_NONE);
    EXPECT_EQ(os::PoolOutstanding().count(WDI_TASK_MESSAGE_POOL_TAG), 0u);
}

TEST_F(WdiTask, SecondTaskIsRefusedWhileOneIsPending) {
    ASSERT_EQ(Send(OID_WDI_TASK_SCAN, 1).Status, STATUS_SUCCESS);
    auto second = Send(OID_WDI_TASK_CONNECT, 2);
    EXPECT_EQ(second.Status, STATUS_UNSUCCESSFUL);
    // The refusal shows twice, as the status of the OID and in the header of the reply message.
    EXPECT_EQ(second.Header()->Status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    os::FlushWorkItems();
    EXPECT_EQ(probe_.runs.load(), 1);
    // The refused task must not touch the control block: it still names the scan with transaction
    // 1, not the connect with 2, so the later completion goes out under the right transaction.
    EXPECT_EQ(adapter_->TaskCb.CurrentTaskOid, OID_WDI_TASK_SCAN);
    EXPECT_EQ(adapter_->TaskCb.TransactionId, 1u);
}

TEST_F(WdiTask, DirectOidRunsTheTaskInline) {
    os::wdi::OidOptions direct;
    direct.Direct = true;
    ASSERT_EQ(Send(OID_WDI_TASK_P2P_DISCOVER, 5, direct).Status, STATUS_SUCCESS);
    // No flush: the handler ran before the OID returned, on this thread.
    EXPECT_EQ(probe_.runs.load(), 1);
    EXPECT_EQ(probe_.thread, std::this_thread::get_id());
    EXPECT_EQ(probe_.transactionId, 5u);
    EXPECT_TRUE(TaskPending());
    EXPECT_EQ(adapter_->OidHistory[0].Direct, 1u);
}

// The direct mark belongs to the direct request alone: a plain task that
// reaches the dispatcher after a direct request went through (here, as if
// the direct one had arrived between the plain one's entry and its dispatch)
// still starts on the port's work item, not inline on the OS's thread.
TEST_F(WdiTask, PlainTaskAfterADirectRequestStillRunsOnTheWorkItem) {
    os::wdi::OidOptions direct;
    direct.Direct = true;
    direct.PortNumber = 3;  // no such port: refused, after the mark was taken
    EXPECT_NE(Send(OID_WDI_TASK_P2P_DISCOVER, 4, direct).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->OidHistory[0].Direct, 1u);

    // The plain request is built by hand, a header followed by the generated TLVs, and handed
    // straight to the dispatcher instead of going through the host as the direct one did.
    os::wdi::WdiP2pDiscoverParameters discover{};
    discover.Mode.DiscoverType = 1;
    uint8_t* tlvs = nullptr;
    uint32_t tlvLength = 0;
    ASSERT_EQ(os::wdi::TlvGenerate(os::wdi::kWdiMsgTaskP2pDiscover, &discover, nullptr, &tlvs,
                                   &tlvLength),
              STATUS_SUCCESS);
    // Sized to the header beforehand, because the header is written into existing bytes; the TLVs
    // are then appended behind it.
    std::vector<uint8_t> message(os::wdi::kWdiMessageHeaderSize);
    ASSERT_TRUE(os::wdi::WriteMessageHeader(message, Header(6)));
    message.insert(message.end(), tlvs, tlvs + tlvLength);
    // The TLVs were copied into the message by the insert, so the generator's buffer can go back
    // through its own free function.
    os::wdi::TlvFreeGenerated(tlvs);
    NDIS_OID_REQUEST request{};
    request.Method.Oid = OID_WDI_TASK_P2P_DISCOVER;
    request.Method.InformationBuffer = message.data();
    request.Method.InputBufferLength = static_cast<uint32_t>(message.size());
    // A method request uses one buffer for input and output, so both lengths describe the same
    // message.
    request.Method.OutputBufferLength = static_cast<uint32_t>(message.size());
    ASSERT_EQ(NdisCommonProcessOidRequest(adapter_, &request), STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_EQ(probe_.runs.load(), 1);
    EXPECT_NE(probe_.thread, std::this_thread::get_id());
    EXPECT_EQ(adapter_->TaskCb.Direct, 0);
}

TEST_F(WdiTask, TaskOnAPortWhoseWorkItemHasNotRunIsRefused) {
    // Hold the work-item threads so the port's item stays queued.
    os::HoldWorkItems(true);
    // The task is accepted and aborted while its item is still queued. No task is pending then,
    // yet the port stays occupied: transaction 2 is refused, and transaction 3 is accepted once
    // the item has run.
    ASSERT_EQ(Send(OID_WDI_TASK_OPEN, 1).Status, STATUS_SUCCESS);
    ASSERT_EQ(Abort(OID_WDI_TASK_OPEN, 1).Status, STATUS_SUCCESS);  // completes at once
    EXPECT_FALSE(TaskPending());
    EXPECT_EQ(Send(OID_WDI_TASK_SCAN, 2).Status, STATUS_UNSUCCESSFUL);
    os::HoldWorkItems(false);
    os::FlushWorkItems();
    EXPECT_EQ(Send(OID_WDI_TASK_SCAN, 3).Status, STATUS_SUCCESS);
}

// Two ports, and the work-item threads held until Release().
class WdiTaskTwoPorts : public WdiTask {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp, which brings up the adapter with its ports.
        portsToCreate = 2;
        WdiTask::SetUp();
        os::HoldWorkItems(true);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test before its own Release(), so the hold is lifted here too,
        // before the base teardown; lifting it twice does no harm.
        Release();
        WdiTask::TearDown();
    }
    void Release() { os::HoldWorkItems(false); }
};

// A port work item carries the task it was queued for: a task ended before
// its item ran leaves that item nothing to do, and the next task, on another
// port, runs once on its own item.
TEST_F(WdiTaskTwoPorts, WorkItemOfATaskEndedBeforeItRanRunsNothing) {
    // The scan on port 0 is completed while its item is still held. The second task goes to port 1
    // because port 0 still has that item queued and would refuse it.
    ASSERT_EQ(Send(OID_WDI_TASK_SCAN, 1).Status, STATUS_SUCCESS);
    Indicate(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 0);
    ASSERT_FALSE(TaskPending());
    os::wdi::OidOptions port1;
    port1.PortNumber = 1;
    ASSERT_EQ(Send(OID_WDI_TASK_P2P_DISCOVER, 2, port1).Status, STATUS_SUCCESS);
    Release();
    os::FlushWorkItems();
    EXPECT_EQ(probe_.runs.load(), 1);
    // Both items have run by now, but the single run carries transaction 2, so the scan's stale
    // item neither ran its own ended task nor picked up the new one.
    EXPECT_EQ(probe_.transactionId, 2u);
    EXPECT_TRUE(TaskPending());
}

// Halt waits while a port work item is queued, and until it has run.
TEST_F(WdiTaskTwoPorts, WaitForPortWorkItemsReturnsOnlyOnceNoneIsQueuedOrRunning) {
    ASSERT_EQ(Send(OID_WDI_TASK_SCAN, 1).Status, STATUS_SUCCESS);
    // The wait blocks, so it runs on a thread of its own. The run count is read right after it
    // returns: a result of 1 shows that the handler had run by then, not merely that the item had
    // left the queue.
    auto waiter = std::async(std::launch::async, [this] {
        NdisCommonWaitPortWorkItems(adapter_);
        return probe_.runs.load();
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    Release();
    EXPECT_EQ(waiter.get(), 1);
}

// With no abort handler for the row, the abort itself sends the task's completion, under the
// task's own transaction and with status 0.
TEST_F(WdiTask, AbortOfARowWithoutAbortHandlerCompletesAtOnce) {
    ASSERT_EQ(Send(OID_WDI_TASK_OPEN, 0x42).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    auto result = Abort(OID_WDI_TASK_OPEN, 0x42);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x42u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_FALSE(TaskPending());
}

TEST_F(WdiTask, AbortOfAScanRunsTheScanAbortHandler) {
    // With this setting on, the adapter keeps a list of task transactions: 0x77 is listed while
    // the scan is pending and becomes aborted, rather than vanishing, once the abort arrives.
    adapter_->WdiConfig.AbortTaskImprovement = 1;
    ASSERT_EQ(Send(OID_WDI_TASK_SCAN, 0x77).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 0x77), ABORT_TID_LISTED);
    EXPECT_EQ(Abort(OID_WDI_TASK_SCAN, 0x77).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->ScanAbortMark, 1);
    EXPECT_EQ(adapter_->AbortedScanTransactionId, 0x77u);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 0x77), ABORT_TID_ABORTED);
    // The mask is compared with both bits, since a plain nonzero test would pass with just one of
    // them set.
    EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING),
              AF_SCAN_RUNNING | AF_OS_SCAN_PENDING);
    EXPECT_EQ(adapter_->TaskCb.AbortRequested, 1);
    // The scan road, not the abort, ends the task.
    EXPECT_TRUE(TaskPending());
}

TEST_F(WdiTask, AbortNamingAnotherTaskChangesNothing) {
    ASSERT_EQ(Send(OID_WDI_TASK_CONNECT, 9).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // The transaction matches the pending connect but the OID does not. Such an abort is answered
    // with success and otherwise ignored: no abort request is noted, no scan flag is raised and no
    // completion is sent.
    EXPECT_EQ(Abort(OID_WDI_TASK_SCAN, 9).Status, STATUS_SUCCESS);
    EXPECT_TRUE(TaskPending());
    EXPECT_EQ(adapter_->TaskCb.AbortRequested, 0);
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_SCAN_RUNNING, 0u);
    EXPECT_TRUE(host_.Indications().empty());
}

// Unlike a scan's abort, which leaves the task pending, the abort of a connect brings out the
// completion itself.
TEST_F(WdiTask, AbortOfAConnectResetsTheMachinesAndCompletes) {
    ASSERT_EQ(Send(OID_WDI_TASK_CONNECT, 0x31).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    EXPECT_EQ(Abort(OID_WDI_TASK_CONNECT, 0x31).Status, STATUS_SUCCESS);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x31u);
    EXPECT_FALSE(TaskPending());
}

TEST_F(WdiTask, SurpriseRemovalCompletesThePendingTaskWithItsRowCode) {
    ASSERT_EQ(Send(OID_WDI_TASK_DOT11_RESET, 0x55).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // Taken before the removal, because completing the task gives up the control block; the
    // completion has to carry the same request id.
    auto requestId = adapter_->TaskCb.RequestId;
    host_.SurpriseRemove();
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x55u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(done->RequestId, requestId);
    EXPECT_FALSE(TaskPending());
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_SURPRISE_REMOVED, 0u);
}

TEST_F(WdiTask, ResetDuringAScanEndsTheScanFirst) {
    ASSERT_EQ(Send(OID_WDI_TASK_SCAN, 0x10).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // The stand-in took the scan; an accepted scan owes the OS its completion.
    adapter_->ScanCompletionOwed = 1;
    // A second task is normally refused while one is pending, but a reset ends a running scan
    // first. The scan completes as aborted under its own transaction 0x10, and the reset then
    // takes over the control block.
    ASSERT_EQ(Send(OID_WDI_TASK_DOT11_RESET, 0x11).Status, STATUS_SUCCESS);
    auto scan = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->Header.TransactionId, 0x10u);
    EXPECT_EQ(scan->Header.Status, static_cast<uint32_t>(NDIS_STATUS_REQUEST_ABORTED));
    EXPECT_EQ(adapter_->TaskCb.CurrentTaskOid, OID_WDI_TASK_DOT11_RESET);
}

TEST_F(WdiTask, RefusedScanLeavesNothingOnTheAbortedList) {
    adapter_->WdiConfig.AbortTaskImprovement = 1;
    // The connect occupies the control block, so the scan is refused. The count of 0 below also
    // shows that the connect was not listed, though the setting is on.
    ASSERT_EQ(Send(OID_WDI_TASK_CONNECT, 1).Status, STATUS_SUCCESS);
    EXPECT_EQ(Send(OID_WDI_TASK_SCAN, 2).Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 2), ABORT_TID_NOT_LISTED);
    EXPECT_EQ(adapter_->AbortTaskTidCount, 0u);
}

TEST_F(WdiTask, WaitForIndicationFollowsTheVirtualClock) {
    std::atomic<bool> gotIt{false};
    std::thread waiter([&] {
        gotIt = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, 1000)
                    .has_value();
    });
    // It does not matter whether the waiter is already waiting: an indication that came earlier is
    // still found by a later wait.
    Indicate(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, 1);
    waiter.join();
    EXPECT_TRUE(gotIt);

    std::atomic<bool> finished{false};
    std::thread timesOut([&] {
        // The result was true after the first wait, so false at the end also shows that the first
        // wait consumed the indication instead of leaving it to be found again.
        gotIt = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, 1000)
                    .has_value();
        finished = true;
    });
    // Nothing arrives: only moving the clock past the limit ends the wait.
    while (!finished) {
        // Advanced in a loop because the thread may not have begun its wait at the first step, and
        // the limit runs from the moment the wait begins. Each step of 1001 ms alone exceeds the
        // limit of 1000.
        os::Clock::AdvanceMs(1001);
        std::this_thread::yield();
    }
    timesOut.join();
    EXPECT_FALSE(gotIt);
}

}  // namespace
