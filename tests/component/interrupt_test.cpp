// Interrupt service and deferred work on a simulated adapter: the device
// raises, the stand-in runs the chip's service routine and DPC, the DPC
// reads, acknowledges and dispatches the status and unmasks again; errors
// and a vanished device leave interrupts masked; in low-power mode the work
// moves to the interrupt-handler thread.
#include <gtest/gtest.h>

#include <ostream>

#include "driver/hal/common/hal_int.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "os/kernel/verifier.h"
#include "tests/support/sim_adapter_fixture.h"

namespace {

struct Chip {
    uint16_t id;
    uint32_t enableMask;  // host enable register after the DPC re-enabled
    uint32_t cmdBit;      // command ring done
    uint32_t rxRing2Bit;  // host RX ring 2 done
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const Chip& c, std::ostream* os) { *os << "chip 0x" << std::hex << c.id; }
constexpr Chip kChips[] = {{0x3A41, 0x2CC0000D, 1u << 27, 1u << 22},
                           {0x3A43, 0x2C80000F, 1u << 27, 1u << 1},
                           {0x3A45, 0x2E00000F, 1u << 25, 1u << 1}};

class InterruptTest : public SimAdapterFixture, public ::testing::WithParamInterface<Chip> {
protected:
    void SetUp() override {
        SimAdapterFixture::SetUp();
        StartDevice(GetParam().id);
    }
};

TEST_P(InterruptTest, RingDoneBitsReachTheirServiceAndInterruptsComeBack) {
    StartDma();
    const Chip chip = GetParam();
    // Work piles up while the device is masked: a frame on every receive
    // ring the chip has, and a finished command descriptor.
    bool ring2 = HwRxRing(2) >= 0;
    for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
        if (ring != 2 || ring2) DeliverRx(ring);
    }
    device_->SetHostIntStatus(chip.cmdBit | (ring2 ? chip.rxRing2Bit : 0));
    ConnectInterrupt();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Received(0), 1u);
    EXPECT_EQ(Received(1), 1u);
    EXPECT_EQ(Received(2), ring2 ? 1u : 0u);
    EXPECT_EQ(calls_.cmdDone[2].load(), 1u);
    EXPECT_EQ(calls_.lastIrql.load(), DISPATCH_LEVEL);
    EXPECT_TRUE(calls_.onDpcThread.load());
    EXPECT_EQ(Peek(0x7C024200), 0u);
    EXPECT_EQ(Peek(0x7C024204), chip.enableMask);
    const auto counters = os::ndis::Counters(Interrupt());
    EXPECT_EQ(counters.claimed, 1u);
    EXPECT_EQ(counters.dpcs, 1u);
    // Unmasked again: the next frame raises another interrupt.
    DeliverRx(1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Received(1), 2u);
    EXPECT_TRUE(device_->Faults().empty());
}

TEST_P(InterruptTest, DeviceGoneIsRefusedWithoutAnyWrite) {
    StartDma();
    DeliverRx(1);
    ConnectInterrupt();
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Received(1), 1u);
    device_->SetGone(true);
    const uint64_t touches = device_->GoneAccessCount();
    {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        adapter_->ChipOps.PciHandleInterrupt(adapter_);
    }
    // One read of the status, which answers all ones; nothing written.
    EXPECT_EQ(device_->GoneAccessCount(), touches + 1);
    EXPECT_TRUE(ControlCommands().empty());
    EXPECT_EQ(Received(0) + Received(1), 1u);
    // A surprise-removed adapter's service routine does not claim.
    adapter_->AdapterFlags.fetch_or(AF_SURPRISE_REMOVED);
    bool queueDpc = false;
    uint32_t targets = 0;
    os::ScopedIrql isr(DEVICE_LEVEL);
    EXPECT_FALSE(adapter_->ChipOps.PciIsr(adapter_, &queueDpc, &targets));
}

// A pass that ends while the adapter halts (the close masked the device
// during it) must not unmask again: the rings go next.
TEST_P(InterruptTest, PassEndingWhileHaltingLeavesTheDeviceMasked) {
    StartDma();
    DeliverRx(1);
    adapter_->AdapterFlags.fetch_or(AF_HALTING);
    NdisCommonHifDisableInterrupt(adapter_->HifPciContext);
    {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        adapter_->ChipOps.PciHandleInterrupt(adapter_);
    }
    EXPECT_EQ(Received(1), 1u);  // the pass itself still ran
    EXPECT_EQ(Peek(0x7C024204), 0u);
    adapter_->AdapterFlags.fetch_and(~AF_HALTING);
}

// The twentieth read in a row that finds the device gone asks for a
// platform reset. When that read is the service routine's, at device IRQL,
// it only counts (posting takes a spin lock); the next read at
// DISPATCH_LEVEL posts, once.
TEST_P(InterruptTest, TwentiethRemovedReadAtDeviceIrqlPostsFromTheNextRead) {
    device_->SetGone(true);
    os::VerifierCapture verifier;
    uint32_t value = 0;
    for (int i = 0; i < 19; ++i) HW_IO_READ32(adapter_, 0x7C024208, &value);
    {
        os::ScopedIrql isr(DEVICE_LEVEL);
        HW_IO_READ32(adapter_, 0x7C024208, &value);
    }
    EXPECT_TRUE(ControlCommands().empty());
    {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        HW_IO_READ32(adapter_, 0x7C024208, &value);
        HW_IO_READ32(adapter_, 0x7C024208, &value);
    }
    EXPECT_TRUE(verifier.Messages().empty()) << verifier.Messages().front();
    const auto commands = ControlCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, INTERNAL_CMD_ERROR_RECOVERY);
    EXPECT_EQ(commands[0].second, RECOVERY_TYPE_PLATFORM_RESET);
}

INSTANTIATE_TEST_SUITE_P(Chips, InterruptTest, ::testing::ValuesIn(kChips),
                         [](const auto& info) { return "Id" + std::to_string(info.param.id); });

// Errors request recovery of their type and leave the device masked.
struct ErrorCase {
    const char* name;
    uint16_t id;
    bool pcie;  // else a firmware error bit
    uint32_t recoveryType;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
constexpr ErrorCase kErrors[] = {{"FirmwareErrorOlder", 0x3A41, false, 3},
                                 {"PcieErrorOlder", 0x3A42, true, 1},
                                 {"PcieErrorNewer", 0x3A45, true, 1}};

class InterruptErrorTest : public SimAdapterFixture,
                           public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(InterruptErrorTest, RecoveryPostedAndInterruptsStayMasked) {
    const ErrorCase c = GetParam();
    StartDevice(c.id);
    StartDma();
    // Receive work that came with the error is not served.
    DeliverRx(0);
    if (c.pcie) {
        device_->RaisePcieError();
    } else {
        device_->RaiseFirmwareToHost(1u << 15);
    }
    // Unmasked before the interrupt is registered: the raise waits on the
    // bus and is served once, with all of it pending, at registration.
    NdisCommonHifEnableInterrupt(adapter_->HifPciContext);
    ASSERT_EQ(NdisCommonHifRegisterInterrupt(adapter_->HifPciContext), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitIdle());
    const auto commands = ControlCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, INTERNAL_CMD_ERROR_RECOVERY);
    EXPECT_EQ(commands[0].second, c.recoveryType);
    EXPECT_EQ(Received(0), 0u);
    EXPECT_FALSE(device_->InterruptAsserted());
    if (c.id == 0x3A45) {
        EXPECT_EQ(Peek(0x7C024204), 0u);
        EXPECT_EQ(adapter_->HwRecoveryState.load(), 1u);
    } else {
        EXPECT_EQ(Peek(0x7C024204), 0u);
        EXPECT_EQ(Peek(0x7C0241F0), 0u);  // the firmware error bit was acknowledged
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, InterruptErrorTest, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

class NewerRecoveryTest : public SimAdapterFixture {};

TEST_F(NewerRecoveryTest, RefusedRequestDoesNotLeaveHardwareRecoveryMarked) {
    StartDevice(0x3A45);
    adapter_->HaltByte.store(1);  // the control thread takes nothing more
    device_->RaisePcieError();
    {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        EXPECT_EQ(adapter_->ChipOps.PciHandleInterruptCommon(adapter_), STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(adapter_->HwRecoveryState.load(), 0u);
    EXPECT_EQ(adapter_->PcieErrorCount.load(), 1u);
    adapter_->HaltByte.store(0);
}

// Low-power mode with the lock-free handshake.
class LowPowerInterruptTest : public SimAdapterFixture {
protected:
    void SetUp() override {
        SimAdapterFixture::SetUp();
        StartDevice(0x3A41);
        adapter_->LowPowerMode = 1;
        adapter_->FwOwnWanted.store(1);
        StartThreads();
    }
};

TEST_F(LowPowerInterruptTest, AsleepDeviceMovesTheWholePassToTheHandlerThread) {
    StartDma();
    adapter_->FwOwned.store(1);  // the device sleeps in firmware ownership
    ASSERT_TRUE(device_->FirmwareOwns());
    DeliverRx(1);
    device_->SetHostIntStatus(1u << 27);
    ConnectInterrupt();
    ASSERT_TRUE(WaitIdle());
    // The pass ran at passive level on the thread, inside its own bracket:
    // it unmasks and closes the bracket. Waking the device ended the wish to
    // hand it over, so it stays with the driver until something asks again.
    ASSERT_TRUE(WaitFor([this] {
        return Received(1) == 1 && calls_.cmdDone[2].load() == 1 &&
               Peek(0x7C024204) == 0x2CC0000Du &&
               adapter_->OwnRefCount.load() == 0;  // the RX thread's own bracket may still be open
    }));
    EXPECT_EQ(adapter_->FwOwned.load(), 0u);
    EXPECT_EQ(adapter_->FwOwnWanted.load(), 0u);
    EXPECT_FALSE(device_->FirmwareOwns());
    EXPECT_EQ(calls_.lastIrql.load(), PASSIVE_LEVEL);
    EXPECT_FALSE(calls_.onDpcThread.load());
}

TEST_F(LowPowerInterruptTest, HandshakeStartedDuringThePassDefersTheRelease) {
    // Wake the device and keep it with the driver.
    adapter_->FwOwned.store(1);
    ASSERT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    NdisCommonHifPmSetFwOwn(adapter_, 1);
    ASSERT_FALSE(device_->FirmwareOwns());
    adapter_->FwOwnWanted.store(1);  // the wake-up ended the last wish; the idle link asks again
    ConnectInterrupt();
    // Another holder starts a handshake while the DPC works inline. The
    // thread's release waits for it polling without sleeping: a sleeping
    // waiter would move the virtual clock on and give up before the
    // handshake ends.
    adapter_->Registry.LockFreeDriverOwnDelay = 0;
    onCmdDone_ = [this] { adapter_->OwnBusyCount.fetch_add(1); };
    device_->SetHostIntStatus(1u << 27);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(calls_.cmdDone[2].load(), 1u);
    EXPECT_TRUE(calls_.onDpcThread.load());
    EXPECT_EQ(Peek(0x7C024204), 0x2CC0000Du);
    // The DPC kept its reference for the thread to drop once the handshake ends.
    EXPECT_EQ(adapter_->OwnRefCount.load(), 1u);
    adapter_->OwnBusyCount.fetch_sub(1);
    ASSERT_TRUE(WaitFor(
        [this] { return adapter_->OwnRefCount.load() == 0 && adapter_->FwOwned.load() == 1; }));
    EXPECT_TRUE(device_->FirmwareOwns());
}

}  // namespace
