// Driver/firmware ownership on a simulated adapter: reference-counted
// brackets from several threads, the conditions that keep the device with
// the driver, the handshake's time limits on the virtual clock, and the
// recovery request after a handshake the firmware never answers.
#include <gtest/gtest.h>

#include <ostream>

#include <barrier>
#include <thread>

#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/hal/common/hal_ser.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/timer.h"
#include "tests/support/sim_adapter_fixture.h"

namespace {

class OwnershipTest : public SimAdapterFixture {
protected:
    void Start(uint16_t id) {
        StartDevice(id);
        adapter_->LowPowerMode = 1;
        adapter_->AdapterRunning = 1;
        adapter_->FwOwned.store(1);
        adapter_->FwOwnWanted.store(1);
    }
    int64_t Now() { return os::Clock::SystemTime(); }
};

TEST_F(OwnershipTest, NestedBracketsFromSeveralThreadsHandOverOnlyAfterTheLast) {
    Start(0x3A41);
    // Waiters poll without sleeping: on the virtual clock every sleeping
    // waiter would move time on, and enough of them would time the running
    // handshake out.
    adapter_->Registry.LockFreeDriverOwnDelay = 0;
    constexpr int kThreads = 4;
    std::barrier allHold(kThreads + 1);
    std::barrier checked(kThreads + 1);
    std::barrier othersReleased(kThreads + 1);
    std::barrier lastMayRelease(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
            EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);  // nested
            allHold.arrive_and_wait();
            checked.arrive_and_wait();
            if (t != 0) {
                NdisCommonHifPmSetFwOwn(adapter_, 0);
                NdisCommonHifPmSetFwOwn(adapter_, 0);
            }
            othersReleased.arrive_and_wait();
            lastMayRelease.arrive_and_wait();
            if (t == 0) {
                NdisCommonHifPmSetFwOwn(adapter_, 0);
                EXPECT_FALSE(device_->FirmwareOwns());  // the outer bracket still holds
                NdisCommonHifPmSetFwOwn(adapter_, 0);
            }
        });
    }
    allHold.arrive_and_wait();
    EXPECT_FALSE(device_->FirmwareOwns());
    EXPECT_EQ(adapter_->OwnRefCount.load(), 2u * kThreads);
    // The handshake ended the earlier wish; the idle link asks again.
    adapter_->FwOwnWanted.store(1);
    checked.arrive_and_wait();
    othersReleased.arrive_and_wait();
    EXPECT_FALSE(device_->FirmwareOwns());
    EXPECT_EQ(adapter_->OwnRefCount.load(), 2u);
    lastMayRelease.arrive_and_wait();
    for (auto& th : threads) th.join();
    EXPECT_TRUE(device_->FirmwareOwns());
    EXPECT_EQ(adapter_->FwOwned.load(), 1u);
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
    EXPECT_TRUE(ControlCommands().empty());
}

// The last release keeps the device while something is pending.
struct PendingCase {
    const char* name;
    void (*arrange)(SimAdapterFixture* f, AdapterContext* adapter, sim::Device* device);
    uint8_t skip;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
const PendingCase kPending[] = {
    {"InterruptStatusSet", [](SimAdapterFixture*, AdapterContext*, sim::Device* d) { d->SetHostIntStatus(1u << 0); }, 0},
    {"SkipFlag", [](SimAdapterFixture*, AdapterContext*, sim::Device*) {}, 1},
    {"HandOverNotAllowedYet", [](SimAdapterFixture*, AdapterContext* a, sim::Device*) { a->FwOwnWanted.store(0); }, 0},
    {"EarlierHandshakeFailed", [](SimAdapterFixture*, AdapterContext* a, sim::Device*) { a->OwnHandshakeState.store(OWN_HANDSHAKE_FAILED); }, 0},
    {"SerHandshakeNewer", [](SimAdapterFixture*, AdapterContext* a, sim::Device*) { a->SerState.store(SER_STATE_NEWER); }, 0},
    {"SerHandshakeOlder", [](SimAdapterFixture*, AdapterContext* a, sim::Device*) { a->SerState.store(SER_STATE_OLDER); }, 0},
};

class OwnershipPendingTest : public OwnershipTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(OwnershipPendingTest, LastReleaseKeepsTheDevice) {
    Start(0x3A42);
    ASSERT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    adapter_->FwOwnWanted.store(1);  // as an idle link would: only the case keeps the device
    GetParam().arrange(this, adapter_, device_.get());
    NdisCommonHifPmSetFwOwn(adapter_, GetParam().skip);
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
    EXPECT_FALSE(device_->FirmwareOwns());
    EXPECT_EQ(adapter_->FwOwned.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pending, OwnershipPendingTest, ::testing::ValuesIn(kPending),
                         [](const auto& info) { return std::string(info.param.name); });

// The handshake's limits, per generation.
struct HandshakeCase {
    const char* name;
    uint16_t id;
    bool eventLog;  // the older generation logs a handshake of 2 s or more
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
const HandshakeCase kHandshakes[] = {{"Older", 0x3A44, true}, {"Newer", 0x3A55, false}};

class HandshakeTest : public OwnershipTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, AnswerAfterOneAndAHalfSecondsSucceeds) {
    Start(GetParam().id);
    device_->SetOwnershipLatency(15'000'000);
    const int64_t start = Now();
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    const int64_t elapsed = Now() - start;
    EXPECT_GE(elapsed, 15'000'000);
    EXPECT_LT(elapsed, 16'000'000);
    EXPECT_EQ(adapter_->FwOwned.load(), 0u);
    EXPECT_FALSE(device_->FirmwareOwns());
    EXPECT_EQ(EventLogged(EVENT_DRIVER_OWN_FAILED), 0u);
    EXPECT_TRUE(ControlCommands().empty());
    adapter_->FwOwnWanted.store(1);
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    EXPECT_TRUE(device_->FirmwareOwns());
}

// The hand-over wish ends with the handshake that took the device back: an
// idle release afterwards keeps it until something asks again.
TEST_F(OwnershipTest, AfterTheDriverTookTheDeviceBackReleasesKeepItUntilAskedAgain) {
    Start(0x3A43);
    ASSERT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FwOwned.load(), 0u);
    EXPECT_EQ(adapter_->FwOwnWanted.load(), 0u);
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    EXPECT_FALSE(device_->FirmwareOwns());
    EXPECT_EQ(adapter_->FwOwned.load(), 0u);

    adapter_->FwOwnWanted.store(1);
    ASSERT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);  // no handshake: owned
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    EXPECT_TRUE(device_->FirmwareOwns());
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
}

TEST_P(HandshakeTest, NeverAnsweredFailsAfterTwoSecondsAndAsksForRecovery) {
    Start(GetParam().id);
    device_->SetOwnershipNeverAnswers(true);
    const int64_t start = Now();
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_UNSUCCESSFUL);
    const int64_t elapsed = Now() - start;
    EXPECT_GE(elapsed, OWN_HANDSHAKE_TIMEOUT);
    EXPECT_LT(elapsed, OWN_HANDSHAKE_TIMEOUT + 50'000);
    EXPECT_EQ(EventLogged(EVENT_DRIVER_OWN_FAILED), GetParam().eventLog ? 1u : 0u);
    const auto commands = ControlCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, INTERNAL_CMD_ERROR_RECOVERY);
    EXPECT_EQ(commands[0].second, RECOVERY_TYPE_DRIVER_OWN);
    // Still marked firmware-owned: the next bracket tries again.
    EXPECT_EQ(adapter_->FwOwned.load(), 1u);
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
}

// A handshake that wakes the device ends the wanted hand-over and, while the
// firmware runs, rebuilds the rings a sleeping device lost; without running
// firmware there is nothing to rebuild.
TEST_P(HandshakeTest, SuccessEndsTheWantedHandOverAndRestoresLostRings) {
    Start(GetParam().id);
    StartDma();
    auto lost = [&] {
        device_->Reset();  // the ring set-up and the ready mark are gone
        ASSERT_EQ(Peek(HDMA_DMA_READY_REGISTER) & HDMA_DMA_READY_MARK, 0u);
    };
    lost();
    adapter_->FwRunningFlag.store(1);
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FwOwnWanted.load(), 0u);
    EXPECT_NE(Peek(HDMA_DMA_READY_REGISTER) & HDMA_DMA_READY_MARK, 0u);
    EXPECT_NE(Peek(Hif()->RxRing[1].Regs.Base), 0u);
    // Nothing wanted any more: the release keeps the device.
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    EXPECT_FALSE(device_->FirmwareOwns());

    // Wanted again, and no firmware runs: the next wake-up rebuilds nothing.
    adapter_->FwOwnWanted.store(1);
    adapter_->FwRunningFlag.store(0);
    ASSERT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    ASSERT_TRUE(device_->FirmwareOwns());
    lost();
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Peek(HDMA_DMA_READY_REGISTER) & HDMA_DMA_READY_MARK, 0u);
    NdisCommonHifPmSetFwOwn(adapter_, 0);
}

INSTANTIATE_TEST_SUITE_P(Generations, HandshakeTest, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

// The older generation's subsystem reset hands ownership back after the
// init-done poll whatever it found; a device that never reports init done
// still fails the reset although the driver owns it again, since a
// subsystem that never came up must not be reported as reset.
TEST_F(OwnershipTest, ResetWhoseInitNeverCompletesFailsEvenWhenOwnershipComesBack) {
    Start(0x3A41);
    EXPECT_EQ(adapter_->ChipOps.ToggleWfsysRst(adapter_), STATUS_SUCCESS);
    device_->SetWfsysInitStuck(true);
    EXPECT_EQ(adapter_->ChipOps.ToggleWfsysRst(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device_->WfsysResetCount(), 2u);
    EXPECT_FALSE(device_->FirmwareOwns());  // the hand-back ran and the driver owns it
}

// With PreciseDelay the lock-free handshake waits its milliseconds on the
// adapter's delay timer; the time still passes as with a sleep.
TEST_F(OwnershipTest, LockFreeHandshakeWaitsOnTheDelayTimer) {
    Start(0x3A41);
    ASSERT_EQ(adapter_->Registry.TovoSolution, 1);
    adapter_->Registry.PreciseDelay = 0;  // no timer is made: the delay sleeps
    NdisCommonInitDelayTimer(adapter_);
    EXPECT_EQ(adapter_->PollingDriverOwnTimer.Created, 0);
    adapter_->Registry.PreciseDelay = 1;
    NdisCommonInitDelayTimer(adapter_);
    ASSERT_EQ(adapter_->PollingDriverOwnTimer.Created, 1);
    device_->SetOwnershipLatency(5 * os::Clock::kTicksPerMs);
    const int64_t start = Now();
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    const int64_t elapsed = Now() - start;
    EXPECT_GE(elapsed, 5 * os::Clock::kTicksPerMs);
    EXPECT_LT(elapsed, 7 * os::Clock::kTicksPerMs);
    EXPECT_EQ(adapter_->PollingDriverOwnTimer.PeriodMs, 1u);  // armed for each 1 ms wait
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
    NdisCommonHifPmSetFwOwn(adapter_, 0);
    NdisCommonReleaseDelayTimer(adapter_);
}

TEST_F(OwnershipTest, OutsideLowPowerModeAFailedHandshakeAsksForNoRecovery) {
    Start(0x3A41);
    adapter_->LowPowerMode = 0;
    device_->SetOwnershipNeverAnswers(true);
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(ControlCommands().empty());
    NdisCommonHifPmSetFwOwn(adapter_, 0);
}

TEST_F(OwnershipTest, AfterSurpriseRemovalNeitherEntryTouchesCountsOrDevice) {
    Start(0x3A41);
    adapter_->AdapterFlags.fetch_or(AF_SURPRISE_REMOVED);
    const uint64_t writes = RegisterWrites();
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(NdisCommonHifPmSetFwOwn(adapter_, 0), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
    EXPECT_EQ(RegisterWrites(), writes);
}

}  // namespace
