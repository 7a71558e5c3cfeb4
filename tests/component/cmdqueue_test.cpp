// Internal commands posted from any context and run on the adapter's threads.
#include <gtest/gtest.h>

#include "tests/support/chip_name.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/trace.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Records what the control-thread handler saw; can hold the thread at a gate.
struct HandlerLog {
    // The handler, the waiting test and the gate share one mutex and one condition variable. The
    // handler appends one entry to the four vectors per command, so the same index in them
    // describes the same command.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint32_t> ids;
    std::vector<std::string> payloads;
    std::vector<int> irqls;
    std::vector<os::ThreadObject*> threads;
    // Part of the handler's wait condition. The tests close the gate before their first post, so
    // the first command is certain to stop there and later ones pile up behind it.
    bool gateClosed = false;
    bool insideGate = false;

    // The handler is a plain function without a context argument, so it finds the log of the
    // running test through this pointer. It must be set before a command can reach the handler.
    static HandlerLog* current;

    // Records first and blocks afterwards. Once WaitForCount(1) returns with the gate closed, the
    // test knows that the first command has left the queue and holds its thread. The wait gives up
    // the mutex, so the test can still read the log or open the gate.
    static NTSTATUS Handler(PortContext*, uint32_t id, uint8_t* payload, uint32_t length) {
        HandlerLog& log = *current;
        std::unique_lock lock(log.mutex);
        log.ids.push_back(id);
        // The explicit length copies the bytes as they are, so a payload needs no terminator and
        // its buffer may be reused after the handler returns.
        log.payloads.emplace_back(reinterpret_cast<char*>(payload), length);
        log.irqls.push_back(KeGetCurrentIrql());
        log.threads.push_back(os::CurrentThread());
        log.insideGate = true;
        // Tests waiting for a count and handlers waiting at the gate use the same condition
        // variable, so waking a single waiter could pick the wrong one.
        log.cv.notify_all();
        log.cv.wait(lock, [&] { return !log.gateClosed; });
        log.insideGate = false;
        return STATUS_SUCCESS;
    }

    // Returns false after ten seconds, so a lost command fails the test rather than hanging it. A
    // reached count means that the handler was entered n times, not that the last one has returned
    // or that its buffer is back in the pool.
    bool WaitForCount(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ids.size() >= n; });
    }
    void OpenGate() {
        std::lock_guard lock(mutex);
        gateClosed = false;
        cv.notify_all();
    }
};
HandlerLog* HandlerLog::current = nullptr;

class InternalCommands : public AdapterFixture {
protected:
    // Installs the log before any thread exists. The threads are left to the tests, because some
    // of them examine the pools with no consumer running.
    void SetUp() override {
        AdapterFixture::SetUp();
        HandlerLog::current = &log_;
        gControlThreadHandler = HandlerLog::Handler;
        BuildPools();
        CreatePort0();
    }
    // A failed ASSERT can leave a test while the handler still waits at the gate, so the gate is
    // opened before the base teardown. The log pointer is cleared last because the handler
    // dereferences it without a check.
    void TearDown() override {
        log_.OpenGate();
        AdapterFixture::TearDown();
        gControlThreadHandler = NdisCommonControlDispatch;
        HandlerLog::current = nullptr;
    }

    uint32_t FreeInternal() { return adapter_->InternalCmdPool.FreeCount; }

    HandlerLog log_;
};

// Stands in for a driver timer callback that posts from DISPATCH_LEVEL. The payload array lives on
// this stack frame while the handler runs later on another thread, so the test's payload check
// also covers the copy made by the post.
void PostTick(void*, PortContext* port, PlatformTimer*, void*) {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    const char payload[] = "tick";
    // The array has five bytes with its terminator. Posting four makes the handler's copy compare
    // equal to "tick".
    EXPECT_EQ(ZQEnqueueInternalCmd(port->Adapter, port, 0x10000200, payload, 4), STATUS_SUCCESS);
}

}  // namespace

TEST_F(InternalCommands, TimerCallbackPostRunsOnControlThreadAtPassiveLevel) {
    StartThreads();
    PlatformTimer timer;
    PlatformCreateTimer(port0_, &timer, PostTick, 0, "MlmePeriodicExecTimer");
    PlatformArmTimer(port0_, &timer, 100);
    // The test moves the clock itself by exactly the armed 100 ms, so the timer falls due without
    // a real delay.
    os::Clock::AdvanceMs(100);
    ASSERT_TRUE(log_.WaitForCount(1));
    {
        // The control thread may still be inside the handler, so the vectors are read under the
        // handler's mutex.
        std::lock_guard lock(log_.mutex);
        EXPECT_EQ(log_.ids[0], 0x10000200u);
        EXPECT_EQ(log_.payloads[0], "tick");
        EXPECT_EQ(log_.irqls[0], PASSIVE_LEVEL);
        // Comparing thread objects shows that the command was carried over to the control thread
        // and did not run in the timer's context.
        EXPECT_EQ(log_.threads[0], adapter_->ControlCmdThread.ThreadObject);
    }
    EXPECT_STREQ(adapter_->ControlCmdThread.Name, "PlatformControlCmdThread");
    EXPECT_EQ(os::ThreadPriority(adapter_->ControlCmdThread.ThreadObject), 16);
    PlatformReleaseTimer(&timer);
}

TEST_F(InternalCommands, RunInFifoOrderAndBufferGoesBack) {
    StartThreads();
    // With the first command held at the gate, the next five have to wait in the queue together,
    // which makes their order observable.
    log_.gateClosed = true;
    ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000001, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(log_.WaitForCount(1));
    for (uint32_t id = 0x10000002; id <= 0x10000006; ++id) {
        ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, id, nullptr, 0), STATUS_SUCCESS);
    }
    log_.OpenGate();
    ASSERT_TRUE(log_.WaitForCount(6));
    // The sixth count is reached while the last handler call is still running. Stopping the
    // threads first lets its buffer return and allows the log to be read without the mutex.
    StopThreads();
    std::vector<uint32_t> expected = {0x10000001, 0x10000002, 0x10000003,
                                      0x10000004, 0x10000005, 0x10000006};
    EXPECT_EQ(log_.ids, expected);
    EXPECT_EQ(FreeInternal(), INTERNAL_CMD_POOL_SIZE);
}

TEST_F(InternalCommands, RefusalsChangeNothing) {
    StartThreads();
    log_.gateClosed = true;
    ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000001, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(log_.WaitForCount(1));  // the thread holds one buffer at the gate

    // One byte more than the limit, so the refused length of 1281 still lies inside the array.
    std::vector<uint8_t> big(INTERNAL_CMD_PAYLOAD_SIZE + 1, 0x5A);
    uint32_t freeBefore = FreeInternal();
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000002, big.data(), 1281),
              STATUS_UNSUCCESSFUL);
    // An oversized payload must not cost a buffer. The next post, with 1280 bytes, fits exactly
    // and is accepted.
    EXPECT_EQ(FreeInternal(), freeBefore);
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000002, big.data(), 1280),
              STATUS_SUCCESS);

    // Fill the pool: 32 buffers in all, one at the gate and the rest queued.
    while (FreeInternal() > 0) {
        // The loop ends because each accepted post takes a buffer, and none comes back while the
        // thread stands at the gate.
        ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000003, nullptr, 0), STATUS_SUCCESS);
    }
    // The buffer at the gate has left the queue but not returned to the pool, so 32 buffers give a
    // queue count of 31.
    uint32_t queued = adapter_->ControlQueue.Count;
    EXPECT_EQ(queued, INTERNAL_CMD_POOL_SIZE - 1);
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000004, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->ControlQueue.Count, queued);

    // No port, an id no thread serves.
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, nullptr, 0x10000005, nullptr, 0),
              STATUS_UNSUCCESSFUL);
    log_.OpenGate();
    // One command at the gate, one with 1280 bytes and 30 from the fill loop make 32 handler
    // calls.
    ASSERT_TRUE(log_.WaitForCount(1 + 1 + INTERNAL_CMD_POOL_SIZE - 2));
    // Posted once the backlog has run, so an empty pool is not the reason for the refusal. The id
    // has neither 0x10000000 nor 0x20000000 set, and this gets a status of its own.
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x00000042, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    StopThreads();
    EXPECT_EQ(FreeInternal(), INTERNAL_CMD_POOL_SIZE);
    // Index 0 is the command that stood at the gate, so index 1 is the full-size one. The refused
    // 1281-byte post left no entry.
    EXPECT_EQ(log_.payloads[1], std::string(1280, 0x5A));

    // After the halt byte nothing is accepted.
    EXPECT_EQ(adapter_->HaltByte.load(), 1);
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000006, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FreeInternal(), INTERNAL_CMD_POOL_SIZE);
}

TEST_F(InternalCommands, RoutingByIdAndEnqueueRoutine) {
    StartThreads();
    // Both bits: the control thread wins.
    ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x30000010, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(log_.WaitForCount(1));
    // The Wi-Fi Direct bit alone: its own thread, seen by what the command
    // does (it restarts the background-scan pacing count).
    adapter_->OneSecondCounter.store(7);
    ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x20000005, nullptr, 0), STATUS_SUCCESS);
    // This command does not go through the logging handler, so there is no condition variable to
    // wait on. The starting value 7 makes the reset to 0 visible, and the bounded loop ends even
    // if the command does not run.
    for (int i = 0; i < 1000000 && adapter_->OneSecondCounter.load() != 0; ++i) {
        std::this_thread::yield();
    }
    EXPECT_EQ(adapter_->OneSecondCounter.load(), 0u);
    ASSERT_EQ(ZQEnqueueCsiCmd(adapter_, port0_, 0x90000001, nullptr, 0), STATUS_SUCCESS);
    // The CSI and ICS commands have threads of their own, so without a wait between the posts the
    // order in the log would be left to chance.
    ASSERT_TRUE(log_.WaitForCount(2));
    ASSERT_EQ(ZQEnqueueIcsCmd(adapter_, port0_, 0x80000002, "ab", 2), STATUS_SUCCESS);
    ASSERT_TRUE(log_.WaitForCount(3));
    // The ICS routine checks the id as well: it took 0x80000002 above but refuses 0x10000002.
    EXPECT_EQ(ZQEnqueueIcsCmd(adapter_, port0_, 0x10000002, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZQEnqueueIntHandlerCmd(adapter_, port0_, 0x10000600, nullptr, 0), STATUS_SUCCESS);
    StopThreads();
    // 0x20000005 and 0x10000600 were accepted too, but they are handled elsewhere and so do not
    // appear in the log.
    std::vector<uint32_t> expected = {0x30000010, 0x90000001, 0x80000002};
    EXPECT_EQ(log_.ids, expected);
    EXPECT_EQ(adapter_->IcsCmdPool.FreeCount, ICS_CMD_POOL_SIZE);
    EXPECT_EQ(adapter_->CsiCmdPool.FreeCount, CSI_CMD_POOL_SIZE);
    EXPECT_EQ(adapter_->IntHandlerCmdPool.FreeCount, INT_HANDLER_CMD_POOL_SIZE);
    EXPECT_EQ(adapter_->InternalCmdPool.FreeCount, INTERNAL_CMD_POOL_SIZE);
}

TEST_F(InternalCommands, GetRefusesOnceHaltingButQueuedItemsStillGoBack) {
    StartThreads();
    log_.gateClosed = true;
    ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000001, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(log_.WaitForCount(1));
    for (uint32_t id = 0x10000002; id <= 0x10000005; ++id) {
        ASSERT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, id, nullptr, 0), STATUS_SUCCESS);
    }
    // The flag alone must stop new posts; the halt byte is set later, by StopThreads.
    SetAdapterFlagLocked(adapter_, AF_HALTING, "test");
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000009, nullptr, 0), STATUS_UNSUCCESSFUL);

    // Stopping has to wait for the control thread, which is held at the gate, so it runs on a
    // helper thread while this one opens the gate. Opening it after the halt byte is seen keeps
    // the control thread from running the four queued commands.
    std::thread stopper([&] { StopThreads(); });
    while (adapter_->HaltByte.load() == 0) std::this_thread::yield();
    log_.OpenGate();
    stopper.join();
    EXPECT_EQ(log_.ids.size(), 1u);  // queued items went back without running
    EXPECT_EQ(FreeInternal(), INTERNAL_CMD_POOL_SIZE);
    EXPECT_EQ(adapter_->ControlQueue.Count, 0u);
}

TEST_F(InternalCommands, MessagePoolAndSequenceTokens) {
    std::vector<CmdMsg*> taken;
    while (CmdMsg* m = ZqGetMsgCmdBuffer(adapter_)) {
        EXPECT_EQ(m->Capacity, MSG_CMD_BUFFER_SIZE);
        // Marks the buffer so that the check further down can tell a cleared buffer from one
        // handed out with old contents.
        m->Buffer[0] = 0xAB;
        taken.push_back(m);
    }
    EXPECT_EQ(taken.size(), MSG_CMD_POOL_SIZE);
    for (CmdMsg* m : taken) ZqReturnMsgCmdBuffer(adapter_, m);
    CmdMsg* again = ZqGetMsgCmdBuffer(adapter_);
    // The pool was emptied completely and refilled in the order of taken, so the first buffer
    // returned is the first one out.
    EXPECT_EQ(again, taken[0]);  // FIFO free list
    EXPECT_EQ(again->Buffer[0], 0);
    ZqReturnMsgCmdBuffer(adapter_, again);

    // Passing false reads the token without advancing it, so the next call with true still gives 1
    // and the one after it gives 2.
    EXPECT_EQ(NextSeqToken(adapter_, SEQ_TOKEN_FW_CMD, false), 1);
    EXPECT_EQ(NextSeqToken(adapter_, SEQ_TOKEN_FW_CMD, true), 1);
    EXPECT_EQ(NextSeqToken(adapter_, SEQ_TOKEN_FW_CMD, true), 2);
    adapter_->SeqTokens[SEQ_TOKEN_PACKET] = 99;
    EXPECT_EQ(NextSeqToken(adapter_, SEQ_TOKEN_PACKET, false), 99);
    // The packet token goes from 99 back to 1, not on to 100.
    EXPECT_EQ(NextSeqToken(adapter_, SEQ_TOKEN_PACKET, true), 1);
}

TEST_F(InternalCommands, PoolBuildFailureLeavesASmallerPool) {
    // SetUp has already built the pools, so they are freed first and built again with the
    // allocation fault in place.
    FreePools();
    os::FailTag(os::PoolTag("04ZQ"));
    BuildPools();
    os::ClearPoolFaults();
    EXPECT_EQ(adapter_->InternalCmdPool.FreeCount, 0u);
    // No halt flag is set and the port is valid, so the refusal comes from the empty pool.
    EXPECT_EQ(ZQEnqueueInternalCmd(adapter_, port0_, 0x10000001, nullptr, 0), STATUS_UNSUCCESSFUL);
}

// Creation and stop order of the adapter's threads, per chip family.
class ThreadSet : public AdapterFixture, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ThreadSet, StartAndStopInOrder) {
    BuildPools();
    CreatePort0();
    // The set of threads depends on the chip id, so it has to be in place before StartThreads.
    adapter_->PciDeviceId = GetParam();
    const bool kestrel = GetParam() == 0x3A45 || GetParam() == 0x3A55;
    os::TraceCapture trace;
    StartThreads();
    StopThreads();
    EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
    std::vector<std::string> prepared, joined;
    for (const auto& line : trace.Lines()) {
        // The prefix "prepare thread " has 15 characters and "joined thread " has 14, so substr
        // leaves the bare thread name.
        if (line.rfind("prepare thread ", 0) == 0) prepared.push_back(line.substr(15));
        if (line.rfind("joined thread ", 0) == 0) joined.push_back(line.substr(14));
    }
    std::vector<std::string> expectPrepared = {"PlatformFWCmdThread", "PlatformIntHandlerThread"};
    if (kestrel) expectPrepared.push_back("PlatformFWIdxLogThread");
    for (const char* n : {"PlatformControlCmdThread", "IcsCmdThread", "CsiCmdThread",
                          "P2PCmdThread", "MlmeThread", "RxThread0", "RxThread1", "RxThread2"}) {
        expectPrepared.push_back(n);
    }
    // The stop order is not the start order: the control thread is joined before the interrupt
    // handler thread, and MlmeThread before the ICS, CSI and P2P threads.
    std::vector<std::string> expectJoined = {"PlatformFWCmdThread", "PlatformControlCmdThread",
                                             "PlatformIntHandlerThread"};
    if (kestrel) expectJoined.push_back("PlatformFWIdxLogThread");
    for (const char* n : {"MlmeThread", "IcsCmdThread", "CsiCmdThread", "P2PCmdThread",
                          "RxThread0", "RxThread1", "RxThread2"}) {
        expectJoined.push_back(n);
    }
    EXPECT_EQ(prepared, expectPrepared);
    EXPECT_EQ(joined, expectJoined);
    EXPECT_EQ(adapter_->FwIdxLogThread.PrepareCount, kestrel ? 1 : 0);
}

// Two ids without the index log thread and two with it, so both expected lists are exercised.
INSTANTIATE_TEST_SUITE_P(Chips, ThreadSet, ::testing::Values(0x3A41, 0x3A44, 0x3A45, 0x3A55),
                         [](const auto& info) { return ChipIdName(info.param); });

TEST_F(AdapterFixture, FailedLaunchFailsCreateAndHaltStopsTheRest) {
    BuildPools();
    os::InjectThreadCreateFailure(4);  // the fourth launch: IcsCmdThread on this chip
    EXPECT_EQ(NdisCommonCreateAllThreads(adapter_), STATUS_UNSUCCESSFUL);
    os::InjectThreadCreateFailure(0);
    // Preparing comes before launching, so the failed record stays prepared without a thread
    // object. CsiCmdThread, next in order, was not touched, which shows that creation ends at the
    // first failure.
    EXPECT_EQ(adapter_->IcsCmdThread.State.load(), THREAD_STATE_PREPARED);
    EXPECT_EQ(adapter_->IcsCmdThread.ThreadObject, nullptr);
    EXPECT_EQ(adapter_->CsiCmdThread.State.load(), THREAD_STATE_NONE);
    // Stopping has to cope with three running threads, one prepared record and the untouched rest.
    StopThreads();
    EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
}

TEST_F(AdapterFixture, ThreadRecordLifecycle) {
    ThreadRecord record;
    // Static because the body must be a lambda without captures to serve as a plain function
    // pointer. It is reset below since it outlives a single run of the test.
    static std::atomic<int> runs{0};
    runs = 0;
    auto body = [](void*) { runs.fetch_add(1); };
    PlatformPrepareThread(adapter_, adapter_, &record, body, "Once");
    EXPECT_EQ(record.State.load(), THREAD_STATE_PREPARED);
    // A second prepare without a join is refused.
    PlatformPrepareThread(adapter_, adapter_, &record, body, "Twice");
    EXPECT_STREQ(record.Name, "Once");
    EXPECT_EQ(record.PrepareCount, 1);
    // Signal-stop on a prepared, never-run record only marks it.
    PlatformSignalThreadStop(adapter_, &record);
    EXPECT_EQ(record.State.load(), THREAD_STATE_STOP_SIGNALLED);
    // There is no thread to wait for here; the join returns the record to its unused state, which
    // lets the next prepare succeed.
    PlatformJoinThread(adapter_, &record);
    EXPECT_EQ(record.State.load(), THREAD_STATE_NONE);

    // Launched while halting: the body never runs, stop and join still work.
    PlatformPrepareThread(adapter_, adapter_, &record, body, "Halting");
    // The count is 2 after three prepare calls, as the refused one was not counted.
    EXPECT_EQ(record.PrepareCount, 2);
    SetAdapterFlagLocked(adapter_, AF_HALTING, "test");
    ASSERT_EQ(PlatformLaunchThread(adapter_, &record), STATUS_SUCCESS);
    PlatformSignalThreadStop(adapter_, &record);
    PlatformJoinThread(adapter_, &record);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(PlatformLaunchThread(adapter_, &record), STATUS_UNSUCCESSFUL);  // not prepared
}
