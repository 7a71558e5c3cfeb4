// The system error recovery handshake against the simulated device on both
// register generations: the firmware raises each step and waits for the
// host's acknowledgement; a step out of order is ignored; a firmware that
// never sends the next step is caught by the watchdog, which asks for an
// L0.5 reset. A device that vanishes asks for one platform-level reset.
#include <gtest/gtest.h>

#include "tests/support/chip_name.h"

#include "driver/hal/common/hal_ser.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/dpc.h"
#include "sim/firmware/faults.h"
#include "tests/support/recovery_doubles.h"
#include "tests/support/sim_adapter_fixture.h"

namespace {

class SerTest : public SimAdapterFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        SimAdapterFixture::SetUp();
        StartDevice(GetParam());
        StartDma();
        adapter_->AdapterRunning = 1;
        ErrorRecoveryInitTimers(adapter_);
        ConnectInterrupt();
    }
    void TearDown() override {
        ErrorRecoveryReleaseTimers(adapter_);
        SimAdapterFixture::TearDown();
    }
    // Lets the interrupt work and the timers run for the virtual time given.
    void Run(int64_t ms) {
        ASSERT_TRUE(WaitIdle());
        os::Clock::AdvanceMs(ms);
        os::FlushQueuedDpcs();
        ASSERT_TRUE(WaitIdle());
    }
    std::vector<uint32_t> AcksWritten() {
        std::vector<uint32_t> out;
        for (const sim::RegisterAccess& a : device_->AccessLog()) {
            if (a.write && a.address == SER_ACK_REGISTER) out.push_back(a.value);
        }
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Generations, SerTest, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return info.param == 0x3A45 ? "Newer" : "Older"; });

TEST_P(SerTest, FourStepsWithTheHostsAcknowledgementsInOrderThenTransmissionRestarts) {
    sim::fw::SerHandshake ser(*device_);
    ser.Start();
    Run(0);
    EXPECT_NE(adapter_->SerState.load(), 0u);
    // The firmware's next step before the drain is acknowledged is ignored.
    EXPECT_FALSE(ser.Advance());
    ser.RaiseCause(sim::fw::kSerCauseDmaReinit);
    Run(0);
    EXPECT_EQ(SerCurrentStep(adapter_), 0u);
    EXPECT_TRUE(AcksWritten().empty());
    // The 5 ms poll finds the queues empty and acknowledges the stop.
    Run(SER_TX_STOP_POLL_MS);
    EXPECT_EQ(SerCurrentStep(adapter_), 1u);
    EXPECT_EQ(adapter_->SerTxPauseCount.load(), 1u);
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(ser.Advance()) << step;
        Run(0);
    }
    EXPECT_TRUE(ser.Advance() || ser.Done());
    EXPECT_TRUE(ser.Done());
    EXPECT_EQ(ser.Acks(), (std::vector<uint32_t>{1, 2, 8}));
    EXPECT_EQ(AcksWritten(), (std::vector<uint32_t>{1, 2, 8}));
    EXPECT_EQ(adapter_->SerState.load(), 0u);
    EXPECT_EQ(SerCurrentStep(adapter_), 0u);
    EXPECT_EQ(adapter_->SerTxRestartCount.load(), 1u);
    EXPECT_EQ(adapter_->SerWatchdogCount.load(), 0u);
    // Interrupts are on again and nothing asked for recovery.
    EXPECT_TRUE(ControlCommands().empty());
    Run(SER_STEP_TIMEOUT_MS + 1);
    EXPECT_EQ(adapter_->SerWatchdogCount.load(), 0u);
    EXPECT_TRUE(device_->Faults().empty());
}

TEST_P(SerTest, FirmwareThatNeverSendsTheNextStepEscalatesToAnL05Reset) {
    sim::fw::SerHandshake ser(*device_, 2);  // stop and DMA re-init, then silence
    ser.Start();
    Run(SER_TX_STOP_POLL_MS);
    ASSERT_TRUE(ser.Advance());
    Run(0);
    ASSERT_EQ(SerCurrentStep(adapter_), 2u);
    EXPECT_FALSE(ser.Advance());
    Run(SER_STEP_TIMEOUT_MS - 10);
    EXPECT_EQ(adapter_->SerWatchdogCount.load(), 0u);
    Run(20);
    EXPECT_EQ(adapter_->SerWatchdogCount.load(), 1u);
    EXPECT_EQ(adapter_->SerState.load(), 0u);
    EXPECT_EQ(SerCurrentStep(adapter_), 0u);
    EXPECT_EQ(adapter_->SerTxRestartCount.load(), 1u);  // the send path is not left shut
    const auto commands = ControlCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], std::make_pair(INTERNAL_CMD_ERROR_RECOVERY, RECOVERY_TYPE_FW_CMD_TIMEOUT));
}

TEST_P(SerTest, CauseWithoutStepBitsIsAcknowledgedAndStartsNothing) {
    device_->RaiseFirmwareToHost(0x03);
    Run(SER_STEP_TIMEOUT_MS);
    EXPECT_EQ(Peek(SER_CAUSE_REGISTER), 0u);
    EXPECT_EQ(adapter_->SerState.load(), 0u);
    EXPECT_EQ(adapter_->SerIntCount.load(), 0u);
    EXPECT_TRUE(ControlCommands().empty());
}

class SerNewerTest : public SerTest {};
INSTANTIATE_TEST_SUITE_P(Kestrel, SerNewerTest, ::testing::Values(0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

TEST_P(SerNewerTest, L05RequestBitPostsOneFirmwareErrorRecovery) {
    sim::fw::RaiseL05Request(*device_);
    Run(0);
    sim::fw::RaiseL05Request(*device_);
    Run(0);
    EXPECT_EQ(adapter_->L05RequestCount.load(), 2u);
    EXPECT_EQ(adapter_->HwRecoveryState.load(), 1u);
    const auto commands = ControlCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].second, RECOVERY_TYPE_FW_ERROR);
    // While a recovery runs, bit 7 asks for nothing and the steps still run.
    adapter_->HwRecoveryState.store(2);
    device_->RaiseFirmwareToHost(sim::fw::kL05RequestBit | sim::fw::kSerCauseStop);
    Run(0);
    EXPECT_EQ(ControlCommands().size(), 1u);
    EXPECT_EQ(adapter_->SerState.load(), SER_STATE_NEWER);
    adapter_->HwRecoveryState.store(0);
}

// ---------------------------------------------------------------- a vanishing device

class VanishTest : public SimAdapterFixture {
protected:
    void TearDown() override {
        SimAdapterFixture::TearDown();
        gControlThreadHandler = NdisCommonControlDispatch;
        recoverytest::gCalls = nullptr;
    }
};

TEST_F(VanishTest, TwentyRemovedReadsRunOnePldrWithItsWaitAndIndication) {
    StartDevice(0x3A45);
    recoverytest::Calls calls;
    recoverytest::InstallDoubles(adapter_, &calls);
    gControlThreadHandler = recoverytest::ControlHandler;
    adapter_->AdapterRunning = 1;
    adapter_->Registry.SysRcvyEn = 1;
    StartThreads();
    Device().SetGone(true);
    const int64_t start = os::Clock::SystemTime();
    uint32_t value = 0;
    for (int i = 0; i < 20; ++i) HW_IO_READ32(adapter_, 0x7C024208, &value);
    ASSERT_TRUE(WaitFor([&] { return calls.recoveryRequests.load() == 1; }));
    EXPECT_EQ(calls.All(), std::vector<recoverytest::Op>{recoverytest::Op::L0WholeChipReset});
    EXPECT_GE(os::Clock::SystemTime() - start, 1400 * os::Clock::kTicksPerMs);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED), 1u);
    EXPECT_EQ(EventLogged(0x40020002), 1u);
    // The 1000th read asks again within 20 s: refused.
    for (int i = 20; i < 1000; ++i) HW_IO_READ32(adapter_, 0x7C024208, &value);
    ASSERT_TRUE(WaitFor([&] { return calls.recoveryRequests.load() == 2; }));
    EXPECT_EQ(calls.All().size(), 1u);
    EXPECT_EQ(adapter_->RecoveryCountPldr, 1);
    EXPECT_EQ(calls.offControlThread.load(), 0u);
    StopThreads();
}

}  // namespace
