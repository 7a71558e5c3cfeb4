// Adapter bring-up and teardown through the WDI host against the simulated
// device and firmware of every chip model.
#include <gtest/gtest.h>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/wdi/host.h"
#include "sim/firmware/slot.h"

namespace {

constexpr uint16_t kModels[] = {0x3A41, 0x3A42, 0x3A43, 0x3A44, 0x3A45};

class BringUp : public ::testing::TestWithParam<uint16_t> {
protected:
    void SetUp() override {
        os::ClearPoolFaults();
        os::Registry::Reset();
        os::EventLogClear();
        sandbox_ = std::make_unique<os::ScopedFileSandbox>();
        ASSERT_EQ(host_.Load(DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (allocated_) {
            EXPECT_TRUE(host_.FreeAdapter());
        }
        slot_.reset();
        host_.Unload();
        sandbox_.reset();
    }
    AdapterContext* Allocate(uint16_t id) {
        slot_ = std::make_unique<sim::SimSlot>(id);
        EXPECT_TRUE(slot_->ImagesWritten());
        EXPECT_EQ(host_.AllocateAdapter(), STATUS_SUCCESS);
        allocated_ = true;
        slot_->Bind(host_.MiniportAdapterHandle());
        return static_cast<AdapterContext*>(host_.AdapterContext());
    }
    size_t Logged(uint32_t id) {
        size_t n = 0;
        for (const auto& e : os::EventLogEntries()) n += e.ErrorCode == id;
        return n;
    }

    os::wdi::WdiHost host_;
    std::unique_ptr<os::ScopedFileSandbox> sandbox_;
    std::unique_ptr<sim::SimSlot> slot_;
    bool allocated_ = false;
};

INSTANTIATE_TEST_SUITE_P(EveryChip, BringUp, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

}  // namespace

TEST_P(BringUp, OpenReachesRunningFirmwareAndCloseLeavesNothing) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(host_.OpenCompleteCount(), 1u);
    EXPECT_EQ(slot_->Fw().State(), sim::fw::FwState::Running);
    EXPECT_EQ(adapter->AdapterRunning, 1u);
    ASSERT_NE(adapter->Ports[0], nullptr);
    EXPECT_EQ(adapter->Ports[0]->InUse, 1);
    EXPECT_EQ(adapter->Ports[0]->PortActive, 1u);
    EXPECT_NE(adapter->HifPciContext->InterruptHandle, nullptr);
    EXPECT_EQ(adapter->ControlCmdThread.State.load(), THREAD_STATE_RUNNING);
    EXPECT_EQ(Logged(EVENT_ADAPTER_INITIALISED), 1u);
    EXPECT_EQ(slot_->Dev().WfsysResetCount(), 1u);
    EXPECT_TRUE(slot_->Fw().Errors().empty());
    EXPECT_TRUE(slot_->Dev().Faults().empty());

    ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(Logged(EVENT_ADAPTER_HALTED), 1u);
    for (uint8_t mark : adapter->InitStageMarks) EXPECT_EQ(mark, 0);
    EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
}
