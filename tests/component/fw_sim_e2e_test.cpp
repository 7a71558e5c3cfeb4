// The firmware command channel against the simulated firmware, end to end:
// commands go out on the driver's command ring, the firmware model takes them
// from the device's hardware ring, and its answers come back on hardware RX
// ring 0, which the driver reads as its RX ring 1.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>

#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "sim/firmware/firmware.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/fw_register_cmd.h"
#include "tests/support/hif_rig.h"
#include "tests/support/ring_fw_loop.h"

namespace {

using namespace fwcmdtest;

class SimFirmwareChannel : public HifRigOn<FwChannelFixture>,
                           public ::testing::WithParamInterface<uint16_t> {
protected:
    void TearDown() override {
        if (sim_ != nullptr) sim_->ReleaseLate();
        if (threadsStarted_) StopThreads();
        sim_.reset();
        fw_.reset();
        HifRigOn<FwChannelFixture>::TearDown();
    }

    void Start() {
        Plug(GetParam());
        StartDma();
        adapter_->Registry.TxRxThreadMode = 1;
        Use(GetParam(), true);
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        sim::fw::FirmwareConfig config;
        config.running = true;
        sim_ = std::make_unique<sim::fw::Firmware>(Device(), config);
        rxFree1_ = RxDmaqStat(adapter_, 1);
    }

    bool Unified() const { return GetParam() == kUnifiedChip; }

    // One pass: the device runs (the firmware takes the commands and injects
    // its answers), then the interrupt work of the command ring and RX ring 1.
    void Pump() {
        Device().StepUntilIdle();
        Device().StepUntilIdle();
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, Unified());
        N6PciGetRxDonePkt(Hif(), 1);
    }
    template <typename Pred>
    bool PumpUntil(Pred pred) {
        for (int i = 0; i < 10000; ++i) {
            if (pred()) return true;
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }
    NTSTATUS PumpUntilDone(std::future<NTSTATUS>& result) {
        PumpUntil([&] {
            return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        });
        return result.get();
    }

    uint32_t CmdRingInUse() {
        NdisAcquireSpinLock(&Hif()->TxRingLock[TX_RING_CMD]);
        const uint32_t inUse = Hif()->TxRing[TX_RING_CMD].InUse;
        NdisReleaseSpinLock(&Hif()->TxRingLock[TX_RING_CMD]);
        return inUse;
    }

    void ExpectSettled() {
        EXPECT_TRUE(PumpUntil([&] { return RxDmaqStat(adapter_, 1) == rxFree1_; }));
        EXPECT_EQ(CmdRingInUse(), 0u);
        EXPECT_EQ(TxDWaitqStat(adapter_), 0u);
        EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);
        EXPECT_EQ(BusySlots(), 0u);
        EXPECT_TRUE(Device().Faults().empty());
        EXPECT_EQ(Hif()->DeviceFaultCount.load(), 0u);
        EXPECT_TRUE(sim_->Errors().empty());
    }

    std::unique_ptr<sim::fw::Firmware> sim_;
    uint32_t rxFree1_ = 0;
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, SimFirmwareChannel,
                         ::testing::Values(kLegacyChip, kUnifiedChip), [](const auto& info) {
                             return info.param == kLegacyChip ? "Older" : "Kestrel";
                         });

}  // namespace

// The driver's ring map and the firmware model agree on where commands go
// and where events come from.
TEST_P(SimFirmwareChannel, CommandAndEventRingsMatchTheFirmwareModel) {
    Start();
    EXPECT_EQ(ringfw::HardwareRing(Hif()->TxRing[TX_RING_CMD].Regs.Base, 0x7C024300),
              sim_->CommandRing());
    EXPECT_EQ(ringfw::HardwareRing(Hif()->RxRing[1].Regs.Base, 0x7C024500), sim::fw::kEventRing);
}

TEST_P(SimFirmwareChannel, RegisterQueryReceivesExactlyTheValueTheFirmwareReturns) {
    Start();
    for (uint32_t address : {0x820C0094u, 0x99120040u}) {
        const uint32_t value = address ^ 0xCAFEF00D;
        Device().PokeRegister(address, value);
        std::array<uint8_t, 8> answer{};
        auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                                RegisterRequest(address), answer.data(), 8);
        ASSERT_EQ(PumpUntilDone(result), STATUS_SUCCESS);
        EXPECT_EQ(answer, RegisterAnswer(address, value));
        const auto commands = sim_->Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().framing == sim::fw::Framing::Unified, Unified());
    }
    ExpectSettled();
}

// Twenty commands held by the firmware fill every slot; the twenty-first is
// refused; the held answers free the slots and run the callbacks in order.
TEST_P(SimFirmwareChannel, TwentyInFlightFillTheSlotsAndTheHeldAnswersFreeThemInOrder) {
    Start();
    sim_->SetFault(kRegisterAccess, sim::fw::Fault::Late, 1000000);
    sim_->SetFault(0x0D, sim::fw::Fault::Late, 1000000);
    CallbackLog log;
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        ASSERT_EQ(ReadRegisterAt(port0_, DISPATCH_LEVEL, 0x1000 + 4 * i, &log, i), STATUS_PENDING);
        ASSERT_TRUE(Eventually([&] { return CmdRingInUse() == i + 1; }));
    }
    const uint32_t all = (1u << FW_CMD_SLOT_COUNT) - 1;
    EXPECT_EQ(BusySlots(), all);
    EXPECT_EQ(ReadRegisterAt(port0_, DISPATCH_LEVEL, 0x2000, &log, 99), STATUS_UNSUCCESSFUL);

    // The firmware takes all twenty and holds their answers.
    ASSERT_TRUE(PumpUntil([&] { return sim_->HeldCount() == FW_CMD_SLOT_COUNT; }));
    EXPECT_EQ(CmdRingInUse(), 0u);
    EXPECT_EQ(BusySlots(), all);
    EXPECT_EQ(log.Count(), 0u);

    EXPECT_EQ(sim_->ReleaseLate(), FW_CMD_SLOT_COUNT);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() == FW_CMD_SLOT_COUNT; }));
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) order.push_back(i);
    EXPECT_EQ(log.Arguments(), order);
    ExpectSettled();
}
