// The MLME engine on the stand-in OS: the ring's limits, the handler's
// dispatch to the machines, the per-port flush of the channel-switch path,
// the work-buffer pool, the MLME timers of a port, and a halt that waits for
// a running action.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "os/kernel/timer.h"
#include "tests/support/adapter_fixture.h"

namespace {

struct Seen {
    uint32_t port;
    uint32_t machine;
    uint32_t msg;
    std::vector<uint8_t> body;
};
std::vector<Seen> gSeen;

void Record(AdapterContext*, MlmeQueueElement* e) {
    gSeen.push_back({e->PortIndex, e->MachineId, e->MsgId,
                     std::vector<uint8_t>(e->Body, e->Body + e->BodyLength)});
}

class MlmeEngine : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        gSeen.clear();
        CreatePort0();
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (threadsStarted_) StopThreads();
        for (PortContext*& port : extra_) {
            MlmePortFreeTimer(adapter_, port);
            port->~PortContext();
            FreeMemoryWithMetaData(port, sizeof(PortContext));
        }
        for (PortContext*& slot : adapter_->Ports) {
            if (slot != port0_) slot = nullptr;
        }
        if (!halted_) MlmeHalt(adapter_, port0_);
        EXPECT_EQ(os::ArmedTimerCount(), 0u);
        AdapterFixture::TearDown();
    }

    PortContext* AddPort(uint32_t number, bool machines = true) {
        void* mem = nullptr;
        EXPECT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        auto* port = new (mem) PortContext{};
        port->Adapter = adapter_;
        port->PortNumber = number;
        port->PortType = PORT_TYPE_STATION;
        port->InUse = 1;
        adapter_->Ports[number] = port;
        extra_.push_back(port);
        if (machines) MlmePortMachinesInit(adapter_, port);
        return port;
    }

    bool Post(PortContext* port, uint32_t machine, uint32_t msg, uint8_t tag = 0) {
        return MlmeEnqueue(adapter_, port, machine, msg, 1, 0, &tag);
    }

    std::vector<PortContext*> extra_;
    bool halted_ = false;
};

const uint8_t kBeacon[36] = {0x80, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                             0,    0,    0, 0, 1,    0x02, 0,    0,    0,    0,    1};

}  // namespace

TEST_F(MlmeEngine, RingLimitsKeepThreeSlotsForInternalMessages) {
    std::vector<uint8_t> body(MAX_MLME_MSG_LEN + 1, 0x5A);
    EXPECT_TRUE(
        MlmeEnqueue(adapter_, port0_, SYNC_STATE_MACHINE, 0, MAX_MLME_MSG_LEN, 0, body.data()));
    EXPECT_FALSE(
        MlmeEnqueue(adapter_, port0_, SYNC_STATE_MACHINE, 0, MAX_MLME_MSG_LEN + 1, 0, body.data()));
    for (uint32_t i = 1; i < MLME_QUEUE_SIZE - MLME_RECV_RESERVED_SLOTS; ++i) {
        ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 0));
    }
    // 197 queued: a received frame is refused and still wakes the thread.
    KeResetEvent(&adapter_->MlmeThread.WorkEvent);
    EXPECT_FALSE(
        MlmeEnqueueForRecv(adapter_, port0_, 0xFF, -40, -41, -42, sizeof(kBeacon), kBeacon));
    EXPECT_TRUE(KeReadStateEvent(&adapter_->MlmeThread.WorkEvent));
    for (uint32_t i = 0; i < MLME_RECV_RESERVED_SLOTS; ++i) {
        EXPECT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 0));
    }
    KeResetEvent(&adapter_->MlmeThread.WorkEvent);
    EXPECT_FALSE(Post(port0_, SYNC_STATE_MACHINE, 0));
    EXPECT_FALSE(KeReadStateEvent(&adapter_->MlmeThread.WorkEvent));  // refusal does not wake
    EXPECT_EQ(adapter_->Mlme.Count, MLME_QUEUE_SIZE);
}

TEST_F(MlmeEngine, ASlotStillInUseRefusesBothPosts) {
    // Take one message out and leave it in use, as a running action does,
    // then wrap the ring round to it.
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 0));
    MlmeQueueElement* inUse = nullptr;
    ASSERT_TRUE(MlmeDequeue(adapter_, &adapter_->Mlme, &inUse));
    for (uint32_t i = 1; i < MLME_QUEUE_SIZE; ++i) ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 0));
    EXPECT_EQ(adapter_->Mlme.Count, MLME_QUEUE_SIZE - 1);
    EXPECT_FALSE(Post(port0_, SYNC_STATE_MACHINE, 0));
    EXPECT_FALSE(MlmeEnqueueForRecv(adapter_, port0_, 0xFF, 0, 0, 0, sizeof(kBeacon), kBeacon));
}

TEST_F(MlmeEngine, RefusedWhileHaltingRemovedOrSuspended) {
    for (uint32_t flag : {AF_HALTING, AF_REMOVED, AF_SUSPENDED}) {
        adapter_->AdapterFlags.fetch_or(flag);
        EXPECT_FALSE(Post(port0_, SYNC_STATE_MACHINE, 0)) << std::hex << flag;
        adapter_->AdapterFlags.fetch_and(~flag);
    }
    adapter_->AdapterFlags.fetch_or(AF_MLME_RESTART);
    EXPECT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 0));  // internal messages still go in
    EXPECT_FALSE(MlmeEnqueueForRecv(adapter_, port0_, 0xFF, 0, 0, 0, sizeof(kBeacon), kBeacon));
}

TEST_F(MlmeEngine, HandlerRunsTheCellOfTheCurrentStateAndDropsTheRest) {
    StateMachine& sync = port0_->SyncMachine;
    StateTableSetAction(&sync, 1, 3, Record);
    StateTableSetAction(&sync, 5, 3, Record);   // no such state: ignored
    StateTableSetAction(&sync, 1, 11, Record);  // no such message: ignored
    sync.CurrState = 1;
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 3, 0x11));
    ASSERT_TRUE(Post(port0_, 6, 3, 0x22));                     // no machine
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 4, 0x33));    // empty cell
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 200, 0x44));  // outside the table
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 3, 0x55));
    EXPECT_EQ(MlmeHandler(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0].body, std::vector<uint8_t>{0x11});
    EXPECT_EQ(gSeen[1].body, std::vector<uint8_t>{0x55});
    EXPECT_EQ(sync.CurrState, 1u);
    EXPECT_TRUE(MlmeQueueIsEmpty(&adapter_->Mlme));
    for (const MlmeQueueElement& e : adapter_->Mlme.Entries) EXPECT_EQ(e.Valid.load(), 0);
}

TEST_F(MlmeEngine, AMessageForAPortThatIsGoneEndsTheDrain) {
    PortContext* port1 = AddPort(1);
    StateTableSetAction(&port0_->SyncMachine, 0, 3, Record);
    ASSERT_TRUE(Post(port1, SYNC_STATE_MACHINE, 3));
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 3));
    adapter_->Ports[1] = nullptr;
    MlmeHandler(adapter_);
    EXPECT_TRUE(gSeen.empty());
    MlmeHandler(adapter_);  // the next wake-up handles the rest
    EXPECT_EQ(gSeen.size(), 1u);
}

TEST_F(MlmeEngine, FlushOfOnePortKeepsTheOthersInOrder) {
    PortContext* port1 = AddPort(1);
    StateTableSetAction(&port0_->SyncMachine, 0, 3, Record);
    StateTableSetAction(&port1->SyncMachine, 0, 3, Record);
    // Start near the end of the ring so that the kept messages wrap.
    for (uint32_t i = 0; i < MLME_QUEUE_SIZE - 3; ++i) {
        ASSERT_TRUE(Post(port0_, 99, 0));
        MlmeQueueElement* e = nullptr;
        ASSERT_TRUE(MlmeDequeue(adapter_, &adapter_->Mlme, &e));
        e->Valid.store(0);
    }
    const uint32_t order[] = {0, 1, 1, 0, 1, 0};
    uint8_t tag = 0;
    for (uint32_t p : order)
        ASSERT_TRUE(Post(p == 0 ? port0_ : port1, SYNC_STATE_MACHINE, 3, ++tag));
    EXPECT_EQ(MlmeQueueFlushPort(adapter_, port1), 3u);
    ASSERT_TRUE(Post(port1, SYNC_STATE_MACHINE, 3, 0x77));
    MlmeHandler(adapter_);
    ASSERT_EQ(gSeen.size(), 4u);
    EXPECT_EQ(gSeen[0].body[0], 1);
    EXPECT_EQ(gSeen[1].body[0], 4);
    EXPECT_EQ(gSeen[2].body[0], 6);
    EXPECT_EQ(gSeen[3].port, 1u);
    EXPECT_EQ(gSeen[3].body[0], 0x77);
    uint32_t valid = 0;
    for (const MlmeQueueElement& e : adapter_->Mlme.Entries) valid += e.Valid.load();
    EXPECT_EQ(valid, 0u);
}

TEST_F(MlmeEngine, PoolGrowsOnDemandAndIgnoresForeignPointers) {
    MlmeMemoryPool& pool = adapter_->MlmeMemory;
    EXPECT_EQ(pool.TotalBlocks, MLME_MEMORY_BLOCK_COUNT);
    std::vector<uint8_t*> blocks;
    for (uint32_t i = 0; i <= MLME_MEMORY_BLOCK_COUNT; ++i) {
        uint8_t* data = nullptr;
        ASSERT_EQ(MlmeAllocateMemoryEx(adapter_, 0x00010000 | i, &data), STATUS_SUCCESS);
        blocks.push_back(data);
    }
    EXPECT_EQ(pool.TotalBlocks, MLME_MEMORY_BLOCK_COUNT + 1);
    EXPECT_EQ(pool.FreeBlocks, 0u);
    uint8_t foreign[64] = {};
    MlmeFreeMemory(adapter_, foreign + 32);
    MlmeFreeMemory(adapter_, blocks[0] + 1);  // inside a block, not its start
    EXPECT_EQ(pool.UsedBlocks, MLME_MEMORY_BLOCK_COUNT + 1);
    for (uint8_t* b : blocks) MlmeFreeMemory(adapter_, b);
    MlmeFreeMemory(adapter_, blocks[1]);  // twice
    EXPECT_EQ(pool.FreeBlocks, MLME_MEMORY_BLOCK_COUNT + 1);
    EXPECT_EQ(pool.UsedBlocks, 0u);
    // A block still held at teardown is released with the rest (the fixture
    // checks that no pool memory is left).
    uint8_t* held = nullptr;
    ASSERT_EQ(MlmeAllocateMemoryEx(adapter_, 1, &held), STATUS_SUCCESS);
}

TEST_F(MlmeEngine, PortZeroOwnsTheAdapterTimersOtherPortsOnlyTheirOwn) {
    const auto armed = [](const PlatformTimer& t) { return t.Pending.load() != 0; };
    EXPECT_TRUE(adapter_->ScanRequestTimeoutTimer.Created);
    EXPECT_TRUE(adapter_->KeepActivePwrTimer.Created);
    EXPECT_TRUE(armed(adapter_->MlmePeriodicExecTimer));
    EXPECT_STREQ(adapter_->MlmePeriodicExecTimer.Name, "MlmePeriodicExecTimer");
    // Settings off in this adapter: those timers are not made.
    EXPECT_FALSE(adapter_->MlmeRadioPeriodicExecTimer.Created);
    EXPECT_FALSE(adapter_->MlmePowerConsumptionCtrlTimer.Created);
    EXPECT_STREQ(port0_->ConnectionStartTimer.Name, "ConnectionTimeoutTimer");
    EXPECT_STREQ(port0_->P2pEcsaGcToTimer.Name, "P2pEcsaGCTOCallback");

    const uint16_t before = adapter_->TimerCount.load();
    PortContext* port3 = AddPort(3);
    // The MLME's own, the reorder timers, the last ones, the access point's
    // DTIM timer and the Wi-Fi Direct answer wait.
    constexpr uint16_t kPerPort = 10 + RX_REORDER_TIMER_COUNT + 13 + 1;
    EXPECT_EQ(adapter_->TimerCount.load(), before + kPerPort);
    EXPECT_EQ(adapter_->MlmePeriodicExecTimer.Owner, port0_);
    EXPECT_TRUE(port3->RxReorderAgeoutTimers[63].Created);
    MlmePortFreeTimer(adapter_, port3);
    EXPECT_EQ(adapter_->TimerCount.load(), before);
    EXPECT_TRUE(adapter_->ScanRequestTimeoutTimer.Created);

    MlmeHalt(adapter_, port0_);
    halted_ = true;
    EXPECT_EQ(adapter_->TimerCount.load(), 0u);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
    EXPECT_EQ(adapter_->MlmeMemory.TotalBlocks, 0u);
}

TEST_F(MlmeEngine, SettingsDecideTheOptionalAdapterTimers) {
    MlmeHalt(adapter_, port0_);
    adapter_->Registry.EthernetDetection = 1;
    adapter_->Registry.EthernetDetectionInterval = 5000;
    adapter_->Registry.PreciseDelay = 1;
    adapter_->Registry.PingEnhance = 1;
    ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(adapter_->MlmeRadioPeriodicExecTimer.Pending.load());
    EXPECT_TRUE(adapter_->MlmePowerConsumptionCtrlTimer.Created);
}

// ---------------------------------------------------------------- on the MLME thread

namespace {
std::atomic<int> gActionStage{0};
std::atomic<bool> gWaitResult{false};

void BlockingAction(AdapterContext*, MlmeQueueElement*) {
    gActionStage = 1;
    while (gActionStage.load() == 1) std::this_thread::yield();
}

std::atomic<int> gCounted{0};

void CountingAction(AdapterContext*, MlmeQueueElement*) { gCounted.fetch_add(1); }

void WaitingAction(AdapterContext* adapter, MlmeQueueElement*) {
    gWaitResult = MlmeWaitForMlmeHandlerStop(adapter);
    gActionStage = 3;
}
}  // namespace

TEST_F(MlmeEngine, HaltWaitsForTheRunningActionBeforeFreeingThePool) {
    gActionStage = 0;
    StartThreads();
    StateTableSetAction(&port0_->SyncMachine, 0, 3, BlockingAction);
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 3));
    while (gActionStage.load() != 1) std::this_thread::yield();
    adapter_->AdapterFlags.fetch_or(AF_HALTING);
    std::atomic<bool> halted{false};
    std::thread halt([&] {
        MlmeHalt(adapter_, port0_);
        halted = true;
    });
    // Long past the old fixed wait on the virtual clock, the pool is still there.
    const int64_t start = os::Clock::SystemTime();
    while (os::Clock::SystemTime() - start < 2 * os::Clock::kTicksPerMs * 1000) {
        std::this_thread::yield();
        ASSERT_FALSE(halted.load());
    }
    EXPECT_EQ(adapter_->MlmeMemory.TotalBlocks, MLME_MEMORY_BLOCK_COUNT);
    gActionStage = 2;
    halt.join();
    halted_ = true;
    EXPECT_EQ(adapter_->MlmeMemory.TotalBlocks, 0u);
    adapter_->AdapterFlags.fetch_and(~AF_HALTING);
}

TEST_F(MlmeEngine, WaitForTheHandlerOnTheMlmeThreadReturnsAtOnce) {
    gActionStage = 0;
    StartThreads();
    StateTableSetAction(&port0_->SyncMachine, 0, 3, WaitingAction);
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 3));
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 4));  // keeps the ring non-empty
    const int64_t start = os::Clock::SystemTime();
    while (gActionStage.load() != 3) std::this_thread::yield();
    EXPECT_TRUE(gWaitResult.load());
    // No 5 ms round was slept.
    EXPECT_LT(os::Clock::SystemTime() - start, 5 * os::Clock::kTicksPerMs);
}

// ---------------------------------------------------------------- action-frame machine

namespace {
std::vector<std::string> gSteps;
void Enter0(AdapterContext*, PortContext*) {
    gSteps.push_back("enter0");
}
void Leave0(AdapterContext*, PortContext*) {
    gSteps.push_back("leave0");
}
void Enter1(AdapterContext*, PortContext*) {
    gSteps.push_back("enter1");
}
void Enter1Again(AdapterContext*, PortContext*) {
    gSteps.push_back("enter1-second-row");
}
void Handle1(AdapterContext*, MlmeQueueElement* e) {
    gSteps.push_back("handle1:" + std::to_string(e->MsgId));
}
constexpr ActionFsmRow kRows[] = {
    {0, Enter0, nullptr, Leave0},
    {1, Enter1, nullptr, nullptr},
    {1, Enter1Again, Handle1, nullptr},
};
}  // namespace

TEST_F(MlmeEngine, ActionFrameMachineRunsRowsOfItsState) {
    gSteps.clear();
    ActionFsmInit(&port0_->ActionMachine, port0_, kRows, 3);
    ASSERT_TRUE(Post(port0_, ACTION_STATE_MACHINE, 4));  // state 0 has no handler
    MlmeHandler(adapter_);
    FsmStateTransition(adapter_, &port0_->ActionMachine, 1);
    ASSERT_TRUE(Post(port0_, ACTION_STATE_MACHINE, 21));
    MlmeHandler(adapter_);
    FsmStateTransition(adapter_, &port0_->ActionMachine, 2);  // no rows: only the exit of 1
    EXPECT_EQ(gSteps, (std::vector<std::string>{"leave0", "enter1", "handle1:21"}));
    EXPECT_EQ(port0_->ActionMachine.CurrState.load(), 2u);
}

// Every machine of a port is sized as its table says, starts in state 0 and
// drops what it is sent in the cells no action fills.
TEST_F(MlmeEngine, EveryMachineOfAPortHasItsOwnTableSize) {
    constexpr uint32_t kEveryCellActs = 0xFFFFFFFF;
    struct Size {
        StateMachine MlmePortRegion::*machine;
        uint32_t states, messages;
        uint32_t dropCell;  // a cell no action fills
    };
    const Size sizes[] = {
        {&MlmePortRegion::AssocStateMachine, 4, 11, 4 * 11 - 1},
        // The authentication machine acts on every message of its last
        // state: its idle state's peer-frame cell.
        {&MlmePortRegion::AuthMachine, 3, 3, 1},
        // The SAE machine takes the OWE fallback (its last message) in every
        // state: its last state's commit-request cell.
        {&MlmePortRegion::SaeMachine, 5, 6, 4 * 6},
        {&MlmePortRegion::AuthRspMachine, 2, 3, 1 * 3},
        {&MlmePortRegion::SyncMachine, 5, 11, 5 * 11 - 1},
        {&MlmePortRegion::SaQueryMachine, 2, 4, 1 * 4},
        // Wi-Fi Direct vendor actions and the formation's answer wait
        // (message 4): every message acts.
        {&MlmePortRegion::P2pActionMachine, 1, 12, kEveryCellActs},
        // The access point's association machine acts on every message
        // (4: a client that did not associate in time); its
        // deauthentication machine on message 0 only.
        {&MlmePortRegion::ApAssocMachine, 1, 6, kEveryCellActs},
        {&MlmePortRegion::ApDeauthMachine, 1, 2, 1},
        // The access point's authentication machine acts on peer frames
        // (messages 1 and 2) only.
        {&MlmePortRegion::ApAuthMachine, 1, 3, 0},
        // The synchronisation machine acts on all three of its messages.
        {&MlmePortRegion::ApSyncMachine, 1, 3, kEveryCellActs},
    };
    PortContext* port = AddPort(2);
    for (const Size& s : sizes) {
        const StateMachine& m = port->*s.machine;
        EXPECT_EQ(m.NrState, s.states);
        EXPECT_EQ(m.NrMsg, s.messages);
        EXPECT_EQ(m.CurrState, 0u);
        EXPECT_EQ(m.Base, 0u);
        if (s.dropCell != kEveryCellActs) {
            EXPECT_EQ(m.TransFunc[s.dropCell], &Drop) << s.states << "x" << s.messages;
        } else {
            for (uint32_t c = 0; c < s.states * s.messages; ++c) {
                EXPECT_NE(m.TransFunc[c], &Drop) << c;
            }
        }
    }
    // Machine 19 acts on every one of its ten messages.
    const StateMachine& twt = port->TwtMachine;
    EXPECT_EQ(twt.NrState, 1u);
    EXPECT_EQ(twt.NrMsg, TWT_MSG_COUNT);
    EXPECT_EQ(twt.CurrState, 0u);
    EXPECT_EQ(twt.TransFunc[TwtMsgStart], &twtReqFsmRunEventStart);
    EXPECT_EQ(twt.TransFunc[TwtMsgSetParams], &twtPlannerSetParams);
    // The authentication machines seed the pseudo-random bytes.
    EXPECT_NE(adapter_->RandomState.load(), 0u);
}

// The repository exists from open on; halt releases it only once the
// reader holding its lock word lets go.
TEST_F(MlmeEngine, HaltReleasesTheRepositoryOnlyAfterItsReader) {
    BssRepositTable& repo = adapter_->BssRepositTab;
    ASSERT_NE(repo.Entries, nullptr);
    EXPECT_EQ(repo.Count, 0u);
    repo.LockWord.store(1);  // the OS's BSS-list query reads it
    std::atomic<bool> halted{false};
    std::thread halt([&] {
        MlmeHalt(adapter_, port0_);
        halted = true;
    });
    const int64_t start = os::Clock::SystemTime();
    while (os::Clock::SystemTime() - start < os::Clock::kTicksPerMs * 100) {
        std::this_thread::yield();
        ASSERT_FALSE(halted.load());
    }
    EXPECT_NE(repo.Entries, nullptr);
    repo.LockWord.store(0);
    halt.join();
    halted_ = true;
    EXPECT_EQ(repo.Entries, nullptr);
    EXPECT_EQ(repo.LockWord.load(), 0u);
}

// The message under way may be the last one of the ring: a restart from
// another thread still waits for it to end before it touches the machines,
// and lets the handler run again afterwards.
TEST_F(MlmeEngine, RestartOffTheMlmeThreadWaitsForTheMessageUnderWayOnAnEmptyRing) {
    gActionStage = 0;
    StartThreads();
    StateTableSetAction(&port0_->SyncMachine, 0, 3, BlockingAction);
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 3));
    while (gActionStage.load() != 1) std::this_thread::yield();
    ASSERT_TRUE(MlmeQueueIsEmpty(&adapter_->Mlme));

    std::atomic<bool> restarted{false};
    std::thread restart([&] {
        MlmeRestartStateMachine(adapter_, port0_);
        restarted = true;
    });
    // The restart's 5 ms rounds run the virtual clock: a second of it is
    // long past any wait that took the empty ring for a stopped handler.
    const int64_t start = os::Clock::SystemTime();
    while (os::Clock::SystemTime() - start < os::Clock::kTicksPerMs * 1000 && !restarted.load()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(restarted.load());
    gActionStage = 2;
    restart.join();
    EXPECT_TRUE(restarted.load());

    // The handler runs again: a message posted now reaches its action.
    StateTableSetAction(&port0_->SyncMachine, 0, 4, CountingAction);
    const int before = gCounted.load();
    ASSERT_TRUE(Post(port0_, SYNC_STATE_MACHINE, 4));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gCounted.load() == before && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_EQ(gCounted.load(), before + 1);
}
