// The Wi-Fi Direct command thread: commands posted from any context run one
// at a time in posting order, never while the device is suspended or the
// adapter halts, and every buffer goes back to the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/clock.h"
#include "os/kernel/trace.h"
#include "tests/support/adapter_fixture.h"

namespace {

class P2pCommandThread : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        BuildPools();
        ZQInitCmdQueue(&adapter_->P2pContext->P2pCmdQueue);
        CreatePort0();
    }

    // Posts a note carrying its number; a full pool is waited out, as a
    // poster that must not lose its command would.
    void PostNote(uint32_t number) {
        for (;;) {
            const NTSTATUS s =
                ZQEnqueueInternalCmd(adapter_, port0_, P2P_CMD_TRACE_ONLY, &number, sizeof(number));
            if (s == STATUS_SUCCESS) return;
            ASSERT_EQ(adapter_->HaltByte.load(), 0);
            std::this_thread::yield();
        }
    }
    // Read under the locks the threads take.
    bool Drained() {
        LockedCmdQueue& q = adapter_->P2pContext->P2pCmdQueue;
        NdisAcquireSpinLock(&q.Lock);
        const uint32_t queued = q.Count;
        NdisReleaseSpinLock(&q.Lock);
        NdisAcquireSpinLock(&adapter_->InternalCmdPool.Lock);
        const uint32_t free = adapter_->InternalCmdPool.FreeCount;
        NdisReleaseSpinLock(&adapter_->InternalCmdPool.Lock);
        return queued == 0 && free == INTERNAL_CMD_POOL_SIZE;
    }
    void WaitDrained() {
        for (int i = 0; i < 10'000'000; ++i) {
            if (Drained()) return;
            std::this_thread::yield();
        }
        FAIL() << "the Wi-Fi Direct queue never drained";
    }
    // The numbers the notes carried, in the order the thread ran them.
    static std::vector<uint32_t> Notes(const os::TraceCapture& trace) {
        std::vector<uint32_t> out;
        for (const auto& line : trace.Lines()) {
            const auto at = line.find("action-frame note 4 bytes 0x");
            if (at == std::string::npos) continue;
            out.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 28), nullptr, 16)));
        }
        return out;
    }
};

}  // namespace

TEST_F(P2pCommandThread, TenThousandCommandsRunInPostingOrderAndNoneWhileSuspended) {
    os::TraceCapture trace;
    StartThreads();
    constexpr uint32_t kCount = 10'000;
    for (uint32_t i = 0; i < kCount; ++i) {
        // A stretch in the middle is posted while the device is suspended.
        if (i == 4000) {
            WaitDrained();
            adapter_->AdapterFlags.fetch_or(AF_SUSPENDED);
        }
        if (i == 4100) {
            WaitDrained();
            adapter_->AdapterFlags.fetch_and(~AF_SUSPENDED);
        }
        PostNote(i);
    }
    WaitDrained();
    StopThreads();
    const auto notes = Notes(trace);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCount; ++i) {
        if (i < 4000 || i >= 4100) expected.push_back(i);
    }
    ASSERT_EQ(notes.size(), expected.size());
    EXPECT_EQ(notes, expected);
    EXPECT_EQ(adapter_->InternalCmdPool.FreeCount, INTERNAL_CMD_POOL_SIZE);
}

TEST_F(P2pCommandThread, HaltInTheMiddleOfTheStreamLeavesThePoolWhole) {
    os::TraceCapture trace;
    StartThreads();
    std::atomic<uint32_t> posted{0};
    std::thread poster([&] {
        for (uint32_t i = 0; i < 10'000; ++i) {
            uint32_t number = i;
            while (ZQEnqueueInternalCmd(adapter_, port0_, P2P_CMD_TRACE_ONLY, &number, 4) !=
                   STATUS_SUCCESS) {
                if (adapter_->HaltByte.load() != 0) return;
                std::this_thread::yield();
            }
            posted.store(i + 1);
        }
    });
    while (Notes(trace).size() < 500) std::this_thread::yield();
    StopThreads();
    poster.join();
    // Whatever was queued at the halt was given back without running. A post
    // that passed the halt check just before the threads stopped may still sit
    // in the queue (stopping threads around D3 keeps such work for the restart):
    // it is queued, not lost, and the halt's release of the pool takes it.
    const uint32_t late = adapter_->P2pContext->P2pCmdQueue.Count;
    EXPECT_LE(late, 1u);
    EXPECT_EQ(adapter_->InternalCmdPool.FreeCount + late, INTERNAL_CMD_POOL_SIZE);
    NdisCommonDrainCmdQueue(adapter_, &adapter_->P2pContext->P2pCmdQueue,
                            [](AdapterContext*, InternalCmdBuffer*) { ADD_FAILURE() << "ran after the halt"; },
                            ZqReturnInternalCmdBuffer);
    EXPECT_EQ(adapter_->InternalCmdPool.FreeCount, INTERNAL_CMD_POOL_SIZE);
    const auto notes = Notes(trace);
    EXPECT_LE(notes.size(), posted.load());
    for (size_t i = 0; i < notes.size(); ++i) ASSERT_EQ(notes[i], i);
}

TEST_F(P2pCommandThread, PeriodicCommandAdvancesCountersOnlyWhileTheDeviceDiscovers) {
    StartThreads();
    PortContext device{};
    device.Adapter = adapter_;
    device.PortNumber = 1;
    adapter_->P2pContext->DevicePort = &device;
    struct Case {
        uint32_t discoveryState;
        uint32_t expected;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}}) {
        device.P2pDiscoveryState = c.discoveryState;
        port0_->SearchCycleCounter = port0_->DiscoveryTickCounter = 0;
        for (auto& counter : port0_->ExchangeCounters) counter = 0;
        P2PCmdHandler(adapter_, port0_, P2P_CMD_PERIODIC, nullptr, 0);
        EXPECT_EQ(port0_->SearchCycleCounter, c.expected);
        EXPECT_EQ(port0_->DiscoveryTickCounter, c.expected);
        for (auto counter : port0_->ExchangeCounters) EXPECT_EQ(counter, c.expected);
    }
    adapter_->P2pContext->DevicePort = nullptr;
}

// The sessions the driver runs itself end on the periodic command when
// their WPS walk runs out or their owner found no client within 200 s of
// its start; the port is idle again. A group that formed is left alone.
TEST_F(P2pCommandThread, DriverRunSessionsEndWhenTheirWalkOrFormationTimeRunsOut) {
    PortContext device{};
    device.Adapter = adapter_;
    device.PortNumber = 1;
    device.PortType = PORT_TYPE_P2P_DEVICE;
    device.InUse = 1;
    device.PortSubState = 1;
    adapter_->Ports[1] = &device;
    adapter_->P2pContext->DevicePort = &device;
    const int64_t now = os::Clock::SystemTime();
    constexpr int64_t kSecond = 10'000'000;
    struct Case {
        const char* name;
        int64_t walkEnd;        // 0: no walk
        int64_t ownerStarted;   // 0: no owner
        uint32_t roleFlags;
        uint32_t connectState;
        bool ends;
    };
    const Case cases[] = {
        {"walk over", now - 1, 0, 0, P2P_DO_GO_NEG_DONE_CLIENT, true},
        {"walk running", now + kSecond, 0, 0, P2P_DO_GO_NEG_DONE_CLIENT, false},
        {"walk over, client in its group", now - 1, 0, 0, P2P_I_AM_CLIENT_OP, false},
        {"formation over", 0, now - 200 * kSecond, 0, P2P_ANY_IN_FORMATION_AS_GO, true},
        {"formation under 200 s", 0, now - 199 * kSecond, 0, P2P_ANY_IN_FORMATION_AS_GO, false},
        {"formation with a client", 0, now - 300 * kSecond, P2P_ROLE_GO_HAS_CLIENT,
         P2P_ANY_IN_FORMATION_AS_GO, false},
    };
    for (const Case& c : cases) {
        device.P2pDiscoveryState = 1;
        device.P2pConnectState = c.connectState;
        device.WpsWalkDeadline = static_cast<uint64_t>(c.walkEnd);
        device.P2pFormationMark = c.ownerStarted != 0 ? 1 : 0;
        device.P2pGoStartedMark = c.ownerStarted != 0 ? 1 : 0;
        device.ApBeaconStartTime = c.ownerStarted;
        device.GoIntent = 7;
        adapter_->P2pContext->RoleFlags = c.roleFlags;
        P2PCmdHandler(adapter_, &device, P2P_CMD_PERIODIC, nullptr, 0);
        EXPECT_EQ(device.P2pConnectState == P2P_CONNECT_IDLE, c.ends) << c.name;
        EXPECT_EQ(device.P2pDiscoveryState, c.ends ? P2P_IDLE : 1u) << c.name;
        if (c.ends) {
            EXPECT_EQ(device.WpsWalkDeadline, 0u) << c.name;
        }
    }
    adapter_->P2pContext->RoleFlags = 0;
    adapter_->Ports[1] = nullptr;
    adapter_->P2pContext->DevicePort = nullptr;
}

// A running owner's device-discoverability answers on the MLME tick, with
// bit 0 of CertReg: an entry whose client answered is done at once; one
// still waiting is done after 20 ticks. Without the setting or without a
// running owner nothing moves.
TEST_F(P2pCommandThread, OwnerDiscoverabilityEntriesAreAnsweredOnTheTick) {
    PortContext device{};
    device.Adapter = adapter_;
    device.PortNumber = 1;
    device.PortType = PORT_TYPE_P2P_DEVICE;
    device.InUse = 1;
    adapter_->Ports[1] = &device;
    P2pContext* ctx = adapter_->P2pContext;
    ctx->DevicePort = &device;
    P2pGroupEntry& answered = ctx->GroupTab[0];
    P2pGroupEntry& waiting = ctx->GroupTab[1];
    answered.State = 7;
    waiting.State = 6;
    adapter_->Registry.CertReg = 0;
    ctx->RoleFlags = P2P_ROLE_GO_RUNNING;
    GoDiscoverabilityTick(adapter_);
    EXPECT_EQ(answered.State, 7u) << "without the setting";
    adapter_->Registry.CertReg = 1;
    ctx->RoleFlags = 0;
    GoDiscoverabilityTick(adapter_);
    EXPECT_EQ(answered.State, 7u) << "without a running owner";
    ctx->RoleFlags = P2P_ROLE_GO_RUNNING;
    for (int i = 0; i < 19; ++i) GoDiscoverabilityTick(adapter_);
    EXPECT_EQ(answered.State, 0x21u);
    EXPECT_EQ(waiting.State, 6u);
    GoDiscoverabilityTick(adapter_);
    EXPECT_EQ(waiting.State, 0x21u);
    answered = P2pGroupEntry{};
    waiting = P2pGroupEntry{};
    ctx->RoleFlags = 0;
    adapter_->Registry.CertReg = 0;
    adapter_->Ports[1] = nullptr;
    ctx->DevicePort = nullptr;
}
