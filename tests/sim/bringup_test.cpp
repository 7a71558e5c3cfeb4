// Adapter bring-up and teardown through the WDI host against the simulated
// device and firmware of every chip model.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "os/kernel/clock.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/wdi/host.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr uint16_t kModels[] = {0x3A41, 0x3A42, 0x3A43, 0x3A44, 0x3A45};

class BringUp : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    AdapterContext* Allocate(uint16_t id, bool bind = true) {
        sim::fw::FirmwareConfig config;
        if (smallImages_) config = SmallImages();
        return Plug(id, config, bind);
    }
    size_t Logged(uint32_t id) {
        size_t n = 0;
        for (const auto& e : os::EventLogEntries()) n += e.ErrorCode == id;
        return n;
    }

    bool smallImages_ = false;

    void Soak(uint32_t cycles, bool removal) {
        smallImages_ = true;
        Allocate(GetParam());
        for (uint32_t cycle = 0; cycle < cycles; ++cycle) {
            if (cycle != 0) {
                slot_->Unbind();
                slot_.reset();
                sim::fw::FirmwareConfig config;
                config.images.ramBytes = 16 * 1024;
                slot_ = std::make_unique<sim::SimSlot>(GetParam(), config);
                slot_->Bind(host_.MiniportAdapterHandle());
            }
            ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS) << "cycle " << cycle;
            if (removal) {
                slot_->Dev().SetGone(true);
                host_.SurpriseRemove();
            }
            ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS) << "cycle " << cycle;
            ASSERT_EQ(os::LiveSystemThreadCount(), 0u) << "cycle " << cycle;
            ASSERT_EQ(os::ArmedTimerCount(), 0u) << "cycle " << cycle;
        }
        EXPECT_EQ(host_.OpenCompleteCount(), cycles);
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
    }
};

// One device for the whole soak, as a machine that never loses its card:
// whatever a close leaves in the device (ring registers, a DMA pass in
// flight) meets the next open.
class SameDeviceSoak : public BringUp {};

INSTANTIATE_TEST_SUITE_P(EveryChip, SameDeviceSoak, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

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

// The form factor comes from the efuse through the running firmware: the
// legacy answer on Heron, the unified one on Kestrel, which asks at the end
// of the open and, on form factor 1, takes the second power-limit file. It
// changes only that: selecting the whole chip again there would clear and
// refill the operations table under the running interrupt and reset the
// recovery counts.
TEST_P(BringUp, FormFactorIsReadFromTheEfuseAndOnlyChangesThePowerLimitFileOfARunningChip) {
    const uint16_t id = GetParam();
    if (id != 0x3A42 && id != 0x3A45) GTEST_SKIP() << "no form factor on this chip";
    const bool kestrel = id == 0x3A45;
    for (const uint8_t formFactor : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(formFactor);
        AdapterContext* adapter = Allocate(id);
        std::array<uint8_t, 16> block{};
        block[kestrel ? 1 : 11] = static_cast<uint8_t>(0xF0 | formFactor);  // high bits: other fields
        slot_->Fw().SetEfuseBlock(kestrel ? 0xA70 : 0x550, block);
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        if (kestrel) {
            EXPECT_EQ(adapter->ModuleFormFactor, formFactor == 1 ? 2 : 0);
            EXPECT_STREQ(adapter->ChipInfo.PwrLimitFileName,
                         formFactor == 1 ? "qvowl5s.dat" : "qvowl5.dat");
        }
        EXPECT_EQ(adapter->ChipOps.PCIeFormFactor(adapter), formFactor);
        EXPECT_EQ(std::memcmp(adapter->EfuseBlock, block.data(), block.size()), 0);
        EXPECT_TRUE(slot_->Fw().Errors().empty());
        ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
    }
}

// The halt keeps the country the adapter ran with in the adapter's
// configuration, when dynamic country decision is on; also after a removal.
TEST_P(BringUp, HaltKeepsTheCountryAsTheRegionString) {
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal);
        AdapterContext* adapter = Allocate(GetParam());
        os::ConfigStore& config = os::AdapterConfig(host_.MiniportAdapterHandle());
        config.Set(u"DynamicCountryDecisionEn", os::ConfigValue::Int(1));
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        adapter->Defaults.CountryCode = 'D' | 'E' << 8;
        config.ClearWrites();
        if (removal) {
            slot_->Dev().SetGone(true);
            host_.SurpriseRemove();
        }
        ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        size_t found = 0;
        for (const os::ConfigWrite& w : config.Writes()) {
            if (w.name != u"CountryRegionString") continue;
            ++found;
            EXPECT_EQ(w.value, os::ConfigValue::Str(u"DE"));
        }
        EXPECT_EQ(found, 1u);
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
    }
}

// Pause rejects pending sends and waits for returned frames within its
// bound; restart runs; reset asks for new addresses.
TEST_P(BringUp, PauseRestartAndResetAfterOpen) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(adapter->NdisState, 0u);
    EXPECT_EQ(N6Restart(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->NdisState, NDIS_STATE_RUNNING);

    // Frames the OS never returns: pause gives up after about 501 ms.
    adapter->RxPathContext->HeldByOs.store(3);
    const int64_t before = os::Clock::SystemTime();
    EXPECT_EQ(N6Pause(adapter), STATUS_SUCCESS);
    const int64_t waitedMs = (os::Clock::SystemTime() - before) / os::Clock::kTicksPerMs;
    adapter->RxPathContext->HeldByOs.store(0);
    EXPECT_GE(waitedMs, 501);
    EXPECT_LT(waitedMs, 600);
    EXPECT_EQ(adapter->NdisState, NDIS_STATE_PAUSED);
    // None held: at once.
    const int64_t again = os::Clock::SystemTime();
    EXPECT_EQ(N6Pause(adapter), STATUS_SUCCESS);
    EXPECT_EQ(os::Clock::SystemTime(), again);
    EXPECT_EQ(N6Restart(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->NdisState, NDIS_STATE_RUNNING);

    BOOLEAN addressingReset = 0;
    EXPECT_EQ(host_.Reset(&addressingReset), STATUS_SUCCESS);
    EXPECT_EQ(addressingReset, 1);
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
}

// Surprise removal while a firmware command waits for an answer that never
// comes: the waiter returns at once, nothing touches the device afterwards,
// and the teardown does not sit out the command time-out.
TEST_P(BringUp, SurpriseRemovalDuringAFirmwareCommand) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    constexpr uint8_t kRegisterAccess = 0xC0;
    // The firmware stops answering anything (the unified framing carries its
    // own command id).
    for (uint16_t id = 0; id < 0x100; ++id) slot_->Fw().SetFault(id, sim::fw::Fault::NoAnswer);
    slot_->Fw().ClearCommands();
    uint8_t request[8] = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t answer[8] = {};
    PortContext* port0 = adapter->Ports[0];
    auto result = std::async(std::launch::async, [&] {
        return ZqCmdSendSetQueryRequest(port0, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0,
                                        FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request,
                                        sizeof(request), nullptr, answer, sizeof(answer));
    });
    // Wait (real time, bounded) until the command is out and waiting.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool out = false;
    while (!out && std::chrono::steady_clock::now() < end &&
           result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        out = !slot_->Fw().Commands().empty();
        std::this_thread::yield();
    }
    const int64_t start = os::Clock::SystemTime();
    slot_->Dev().SetGone(true);
    host_.SurpriseRemove();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(out);
    EXPECT_NE(result.get(), STATUS_SUCCESS);
    EXPECT_NE(adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED, 0u);
    EXPECT_EQ(Logged(EVENT_SURPRISE_REMOVAL), 1u);
    EXPECT_EQ(adapter->ControlCmdThread.ThreadObject, nullptr);
    const uint64_t touches = slot_->Dev().GoneAccessCount();
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(slot_->Dev().GoneAccessCount(), touches);
    EXPECT_EQ(Logged(EVENT_ADAPTER_HALTED), 0u);
    EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
    // Far below the seconds a command time-out takes.
    EXPECT_LT((os::Clock::SystemTime() - start) / os::Clock::kTicksPerMs, 1000);
    for (uint8_t mark : adapter->InitStageMarks) EXPECT_EQ(mark, 0);
}

namespace {

enum class Fault { NoDevice, PortMemory, RingMemory, Ownership, ResetNeverDone, NoFirmwareImage };
struct FailCase {
    const char* name;
    Fault fault;
    NTSTATUS status;  // 0: any failure
};
constexpr FailCase kFailures[] = {
    {"InterfaceStart", Fault::NoDevice, 0},
    {"PortAllocation", Fault::PortMemory, STATUS_INSUFFICIENT_RESOURCES},
    {"TransmitRings", Fault::RingMemory, 0},
    {"Ownership", Fault::Ownership, 0},
    {"WifiSubsystemReset", Fault::ResetNeverDone, STATUS_UNSUCCESSFUL},
    {"FirmwareDownload", Fault::NoFirmwareImage, 0},
};

}  // namespace

// Every failing step fails the open with its status, and the teardown
// undoes exactly what was built: nothing leaked (checked when the adapter
// is freed), nothing freed twice (the sanitizer), every mark clear.
TEST_P(BringUp, EachFailingStepFailsTheOpenAndLeavesNothing) {
    for (const FailCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        AdapterContext* adapter = Allocate(GetParam(), c.fault != Fault::NoDevice);
        switch (c.fault) {
            case Fault::NoDevice: break;
            case Fault::PortMemory: os::FailTag(os::PoolTag("21ZQ")); break;
            case Fault::RingMemory: os::FailTag(os::PoolTag("50ZQ")); break;
            case Fault::Ownership: slot_->Dev().SetOwnershipNeverAnswers(true); break;
            case Fault::ResetNeverDone: slot_->Dev().SetWfsysInitStuck(true); break;
            case Fault::NoFirmwareImage:
                for (const auto& f : std::filesystem::directory_iterator(sandbox_->Root())) {
                    if (f.path().filename().string().rfind("WIFI_RAM", 0) == 0) {
                        std::filesystem::remove(f.path());
                    }
                }
                break;
        }
        const uint32_t completes = host_.OpenCompleteCount();
        const NTSTATUS status = host_.OpenAdapter();
        os::ClearPoolFaults();
        if (c.fault == Fault::Ownership && status == STATUS_SUCCESS) {
            // Without low-power mode Kestrel never waits for the handshake
            // at open; the close must still leave nothing.
            ASSERT_TRUE(IsKestrelDeviceId(GetParam()));
            EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
            EXPECT_TRUE(host_.FreeAdapter());
            allocated_ = false;
            slot_.reset();
            continue;
        }
        EXPECT_NE(status, STATUS_SUCCESS);
        if (c.status != 0) {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(host_.OpenCompleteCount(), completes);
        for (uint8_t mark : adapter->InitStageMarks) EXPECT_EQ(mark, 0);
        EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        slot_.reset();
    }
}

// The soak: across the five chip models 200 open/close cycles and 50
// open/surprise-removal cycles (40 in two batches and 10 per model), with no pool block
// left at the end. Every cycle plugs a fresh device.
// Two batches of 20 per model keep each test inside its time limit under the
// thread sanitizer.
TEST_P(BringUp, SoakOpenCloseCyclesFirstBatch) { Soak(20, false); }
TEST_P(BringUp, SoakOpenCloseCyclesSecondBatch) { Soak(20, false); }
TEST_P(BringUp, SoakOpenSurpriseRemovalCycles) { Soak(10, true); }

// Open/close cycles on one simulated device: no device fault (a stale ring
// address would be one), no firmware error, nothing left. QVO_SOAK_CYCLES
// sets the count (1,000 for the long run; the default fits the per-test
// limit on a shared machine).
TEST_P(SameDeviceSoak, OpenCloseCyclesOnOneDevice) {
    smallImages_ = true;
    Allocate(GetParam());
    const char* env = std::getenv("QVO_SOAK_CYCLES");
    const uint32_t kCycles = env != nullptr ? static_cast<uint32_t>(std::atoi(env)) : 40;
    for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS) << "cycle " << cycle;
        ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS) << "cycle " << cycle;
        ASSERT_EQ(slot_->Findings(), "") << "cycle " << cycle;
    }
    EXPECT_EQ(host_.OpenCompleteCount(), kCycles);
    EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
    EXPECT_TRUE(host_.FreeAdapter());
    allocated_ = false;
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}
