// The Wi-Fi Direct command thread: commands posted from any context run one
// at a time in posting order, never while the device is suspended or the
// adapter halts, and every buffer goes back to the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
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
