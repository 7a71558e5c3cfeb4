// Interrupts, ownership brackets and ring traffic from several threads at
// once, in low-power mode with the lock-free handshake, for a bounded count:
// every frame the device delivers to the event ring is taken and every
// command descriptor the device finishes is served after its last interrupt
// (none lost), and once all is quiet the device is unmasked and back with
// the firmware.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "os/pci/dma.h"
#include "tests/support/sim_adapter_fixture.h"

namespace {

// As many frames as the event ring's pool has packets beyond those posted
// in the ring: with nothing processing received buffers yet, every frame
// keeps its packet, and the ring wraps three times.
constexpr uint32_t kRxPosts = RX_POOL1_COUNT - RX_RING1_SIZE;
constexpr uint32_t kCommands = 200;
constexpr uint32_t kCmdRingSize = 256;
constexpr uint32_t kBracketThreads = 2;
constexpr uint32_t kBrackets = 300;
constexpr uint32_t kCmdRing = 17;
constexpr uint32_t kCmdRingRegs = 0x7C024300 + 16 * kCmdRing;

class InterruptStressTest : public SimAdapterFixture {};

TEST_F(InterruptStressTest, NothingLostUnderConcurrentInterruptsBracketsAndRingTraffic) {
    StartDevice(0x3A41, /*engineThread=*/true);
    adapter_->LowPowerMode = 1;
    adapter_->FwOwned.store(1);
    adapter_->FwOwnWanted.store(1);
    // Waiters poll without sleeping so that they do not move the virtual
    // clock under a running handshake.
    adapter_->Registry.LockFreeDriverOwnDelay = 0;
    StartThreads();

    StartDma();
    static std::atomic<uint32_t> cmdServed{0};
    cmdServed = 0;
    sim::Device* device = device_.get();
    static sim::Device* sDevice = nullptr;
    sDevice = device;
    gN6PciTxRingCmdDmaDone = [](HifPciContext*, uint32_t, bool) {
        cmdServed.store(sDevice->PeekRegister(kCmdRingRegs + 12));
    };
    ConnectInterrupt();

    // The command ring in host memory, one 64-byte command per descriptor.
    os::CommonBuffer descriptors(function_->Dma(), kCmdRingSize * 16);
    os::CommonBuffer buffers(function_->Dma(), kCmdRingSize * 64);
    for (uint32_t i = 0; i < kCmdRingSize; ++i) {
        uint8_t* d = descriptors.Bytes().data() + i * 16;
        const uint64_t bus = buffers.BusAddress() + i * 64;
        const uint32_t words[4] = {static_cast<uint32_t>(bus), 64u << 16 | 1u << 30, 0,
                                   static_cast<uint32_t>(bus >> 32) & 0xFFFF};
        std::memcpy(d, words, sizeof(words));
    }
    // The ring moves only behind a stopped engine, as the driver's own
    // programming does it.
    adapter_->ChipOps.PdmaTxRxEnable(adapter_, 1);
    HW_IO_WRITE32(adapter_, kCmdRingRegs, static_cast<uint32_t>(descriptors.BusAddress()));
    HW_IO_WRITE32(adapter_, kCmdRingRegs + 8, 0);
    HW_IO_WRITE32(adapter_, kCmdRingRegs + 4, kCmdRingSize);
    adapter_->ChipOps.PdmaTxRxEnable(adapter_, 0);

    const uint32_t eventRing = static_cast<uint32_t>(HwRxRing(1));
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (uint32_t i = 1; i <= kRxPosts; ++i) {
            const std::vector<uint8_t> frame(64, static_cast<uint8_t>(i));
            device->InjectRx(eventRing, frame);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        for (uint32_t i = 1; i <= kCommands; ++i) {
            HW_IO_WRITE32(adapter_, kCmdRingRegs + 8, i);
            std::this_thread::yield();
        }
    });
    for (uint32_t t = 0; t < kBracketThreads; ++t) {
        threads.emplace_back([&] {
            for (uint32_t i = 0; i < kBrackets; ++i) {
                EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
                EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
                // A wake-up ends the wish for the hand-over; the link goes
                // idle again after each burst.
                adapter_->FwOwnWanted.store(1);
                NdisCommonHifPmSetFwOwn(adapter_, 0);
                NdisCommonHifPmSetFwOwn(adapter_, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every handshake that woke the device ended the wish to hand it over;
    // the idle link asks again, and a last bracket lets it go.
    adapter_->FwOwnWanted.store(1);
    EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    NdisCommonHifPmSetFwOwn(adapter_, 0);

    // Quiet includes the interrupt's delivery: a pass that unmasks the device
    // while the next cause already waits makes the device raise again, and
    // that raise can still wait for its service after another pass served
    // the cause. Served after the last bracket below, it takes the device
    // back from the firmware (or holds a reference over the hand-over).
    const auto quiet = [&] {
        return Received(1) == kRxPosts && cmdServed.load() == kCommands && Peek(0x7C024200) == 0 &&
               Peek(0x7C024204) == 0x2CC0000Du && adapter_->OwnRefCount.load() == 0;
    };
    EXPECT_TRUE(WaitFor([&] { return quiet() && WaitIdle() && quiet(); }))
        << "rx " << Received(1) << " cmd " << cmdServed.load() << " status 0x" << std::hex
        << Peek(0x7C024200) << " enable 0x" << Peek(0x7C024204) << " refs "
        << adapter_->OwnRefCount.load();
    EXPECT_EQ(device_->PendingRx(eventRing), 0u);
    // Quiet and idle: a last bracket gives the device back. A raise left
    // from the traffic may still be in its service and hold the device over
    // one bracket (its own end then finds the wish gone), so the bracket is
    // tried again until no pass holds the device.
    EXPECT_TRUE(WaitFor([&] {
        adapter_->FwOwnWanted.store(1);
        EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
        adapter_->FwOwnWanted.store(1);
        NdisCommonHifPmSetFwOwn(adapter_, 0);
        return adapter_->FwOwned.load() == 1u;
    }));
    EXPECT_TRUE(device_->FirmwareOwns());
    EXPECT_TRUE(device_->Faults().empty());
    EXPECT_TRUE(ControlCommands().empty());  // no recovery was asked for
    // Quiet before the stop: the ring is switched off and the interrupt goes.
    HW_IO_WRITE32(adapter_, 0x7C024208, 0);
    device_->WaitIdle();
}

}  // namespace
