// Firmware commands and events through the descriptor rings of the simulated
// device: commands posted on the command and download rings, completion by
// the command ring's done descriptors, answers received on RX ring 1 and
// dispatched by packet type on the receive thread or in the DPC; and the
// receive dispatch of every other packet type.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <vector>

#include "driver/hal/chips/zqvarna2x.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/fw_register_cmd.h"
#include "tests/support/hif_rig.h"
#include "tests/support/ring_fw_loop.h"

namespace {

using namespace fwcmdtest;

class RingChannel : public HifRigOn<FwChannelFixture>,
                    public ::testing::WithParamInterface<uint16_t> {
protected:
    void TearDown() override {
        // The receive threads stop before their rings go.
        if (threadsStarted_) StopThreads();
        fw_.reset();
        HifRigOn<FwChannelFixture>::TearDown();
    }

    // The adapter on the device, rings running, the firmware up, threads
    // started; commands go to the bus through the chip's own operation.
    void Start(uint16_t deviceId, uint8_t threadMode = 1) {
        Plug(deviceId);
        StartDma();
        adapter_->Registry.TxRxThreadMode = threadMode;
        Use(deviceId, true);
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        // Answers the firmware held back arrive on RX ring 1 too.
        const uint32_t rxHw = ringfw::HardwareRing(Hif()->RxRing[1].Regs.Base, 0x7C024500);
        fw_ = std::make_unique<fwdouble::FwDouble>(
            deviceId, [this, rxHw](const fwdouble::Packet& p) { Device().InjectRx(rxHw, p); });
        fw_->SetFirmwareRunning(true);
        rxFree1_ = RxDmaqStat(adapter_, 1);
    }

    bool Unified() const { return GetParam() == kUnifiedChip; }
    ringfw::Pass Pump() { return ringfw::Pump(Hif(), Device(), *fw_, Unified()); }

    // Runs the device and its firmware until the caller has returned.
    NTSTATUS PumpUntilDone(std::future<NTSTATUS>& result) {
        for (int i = 0; i < 100000; ++i) {
            if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
            Pump();
        }
        return result.get();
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

    std::future<NTSTATUS> ReadRegisterAsync(uint32_t address, std::array<uint8_t, 8>* answer) {
        return SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                         RegisterRequest(address), answer->data(), 8);
    }
    NTSTATUS ReadRegisterAt(KIRQL irql, uint32_t address, CallbackLog* log, uint32_t argument) {
        return fwcmdtest::ReadRegisterAt(port0_, irql, address, log, argument);
    }

    // The command ring's descriptors in use, read under its lock: the
    // command thread posts concurrently.
    uint32_t CmdRingInUse() {
        NdisAcquireSpinLock(&Hif()->TxRingLock[TX_RING_CMD]);
        const uint32_t inUse = Hif()->TxRing[TX_RING_CMD].InUse;
        NdisReleaseSpinLock(&Hif()->TxRingLock[TX_RING_CMD]);
        return inUse;
    }

    // Nothing left on the command ring, in the DMA-wait queue or in a slot,
    // and every packet back in its pool.
    void ExpectRingsSettled() {
        // The receive thread returns an event's packet after the waiter
        // may already have woken.
        EXPECT_TRUE(PumpUntil([&] { return RxDmaqStat(adapter_, 1) == rxFree1_; }));
        NdisAcquireSpinLock(&Hif()->TxRingLock[TX_RING_CMD]);
        const HifTxRing& ring = Hif()->TxRing[TX_RING_CMD];
        EXPECT_EQ(ring.InUse, 0u);
        EXPECT_EQ(ring.DoneIndex, ring.CpuIndex);
        NdisReleaseSpinLock(&Hif()->TxRingLock[TX_RING_CMD]);
        EXPECT_EQ(TxDWaitqStat(adapter_), 0u);
        EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);
        EXPECT_EQ(RxDmaqStat(adapter_, 1), rxFree1_);
        EXPECT_EQ(BusySlots(), 0u);
        EXPECT_TRUE(Device().Faults().empty());
        EXPECT_EQ(Hif()->DeviceFaultCount.load(), 0u);
    }

    uint32_t rxFree1_ = 0;
};

INSTANTIATE_TEST_SUITE_P(BothFramings, RingChannel, ::testing::Values(kLegacyChip, kUnifiedChip),
                         [](const auto& info) {
                             return info.param == kLegacyChip ? "Legacy" : "Unified";
                         });

}  // namespace

// The answer travels from the firmware through RX ring 1 to the caller, on
// the receive thread and in the DPC.
TEST_P(RingChannel, QueryReceivesExactlyTheFirmwareAnswerOnTheThreadAndInTheDpc) {
    for (uint8_t threadMode : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "TxRxThreadMode " << int{threadMode});
        if (threadMode == 1) {
            Start(GetParam(), threadMode);
        } else {
            // The mode is read by the receive threads: change it only while
            // they are stopped, as a configuration value is.
            StopThreads();
            adapter_->Registry.TxRxThreadMode = 0;
            StartThreads();
        }
        for (uint32_t address : {0x820C0094u, 0x99120040u}) {
            const uint32_t value = address ^ (0xCAFEF00D + threadMode);
            fw_->SetRegister(address, value);
            std::array<uint8_t, 8> answer{};
            auto result = ReadRegisterAsync(address, &answer);
            ASSERT_EQ(PumpUntilDone(result), STATUS_SUCCESS);
            EXPECT_EQ(answer, RegisterAnswer(address, value));
            EXPECT_EQ(fw_->Log().back().unified, Unified());
        }
        ExpectRingsSettled();
    }
}

TEST_P(RingChannel, TwentyInFlightFillTheSlotsTheTwentyFirstIsRefusedAndSlotsAreReusedInOrder) {
    Start(GetParam());
    fw_->SetFault(0x0D, fwdouble::Fault::Late);
    fw_->SetFault(kRegisterAccess, fwdouble::Fault::Late);
    CallbackLog log;
    // Every command reaches the ring; the device has not run yet.
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x1000 + 4 * i, &log, i), STATUS_PENDING);
        ASSERT_TRUE(Eventually([&] { return CmdRingInUse() == i + 1; }));
    }
    EXPECT_EQ(BusySlots(), (1u << FW_CMD_SLOT_COUNT) - 1);
    EXPECT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x2000, &log, 99), STATUS_UNSUCCESSFUL);

    // The device takes all twenty: their descriptors are done, their answers
    // still held, so every slot keeps waiting.
    EXPECT_EQ(Pump().commands, FW_CMD_SLOT_COUNT);
    EXPECT_EQ(CmdRingInUse(), 0u);
    EXPECT_EQ(fw_->HeldCount(), FW_CMD_SLOT_COUNT);
    EXPECT_EQ(BusySlots(), (1u << FW_CMD_SLOT_COUNT) - 1);

    // Each answer arriving on RX ring 1 frees exactly the oldest slot, which
    // is the one the next command claims; the one after that is refused.
    const uint32_t all = (1u << FW_CMD_SLOT_COUNT) - 1;
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        SCOPED_TRACE(testing::Message() << "answer " << i);
        fw_->ReleaseLate(1);
        ASSERT_TRUE(PumpUntil([&] { return BusySlots() == (all & ~(1u << i)); }));
        const NTSTATUS reuse = ReadRegisterAt(DISPATCH_LEVEL, 0x3000 + 4 * i, &log, 100 + i);
        const NTSTATUS over = ReadRegisterAt(DISPATCH_LEVEL, 0x4000, &log, 99);
        EXPECT_EQ(std::make_pair(reuse, over), std::make_pair(STATUS_PENDING, STATUS_UNSUCCESSFUL));
        EXPECT_EQ(BusySlots(), all);
        ASSERT_TRUE(PumpUntil([&] { return fw_->HeldCount() == FW_CMD_SLOT_COUNT; }));
    }
    fw_->ReleaseLate();
    ASSERT_TRUE(PumpUntil([&] { return log.Count() == 2 * FW_CMD_SLOT_COUNT; }));
    EXPECT_EQ(log.Arguments(), SlotReuseArguments());
    ExpectRingsSettled();
}

TEST_P(RingChannel, DispatchLevelCallerGetsPendingAndItsCallbackRunsOnTheControlThread) {
    Start(GetParam());
    CallbackLog log;
    EXPECT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x50, &log, 7), STATUS_PENDING);
    EXPECT_EQ(log.Count(), 0u);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() == 1; }));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.arguments[0], 7u);
        EXPECT_EQ(log.threads[0], adapter_->ControlCmdThread.ThreadObject);
        EXPECT_EQ(log.irqls[0], PASSIVE_LEVEL);
    }
    ExpectRingsSettled();
}

// A command the ring cannot take fails at once instead of waiting for its
// time-out, and the packet goes back to the pool.
TEST_P(RingChannel, FullCommandRingFailsTheWaitingCaller) {
    Start(GetParam());
    HifTxRing& ring = Hif()->TxRing[TX_RING_CMD];
    std::vector<TxDmaqPacket*> filler;
    while (NdisCommonHifFreeDescriptorRequest(adapter_, TX_RING_CMD, 1, true) == STATUS_SUCCESS) {
        filler.push_back(TxDmaqAlloc(adapter_, 1));
        ASSERT_EQ(N6PciTxRingPut(Hif(), TX_RING_CMD, filler.back(), 64, HIF_NO_CMD_SLOT, false),
                  STATUS_SUCCESS);
    }
    std::array<uint8_t, 8> answer{};
    auto result = ReadRegisterAsync(0x820C0094, &answer);
    EXPECT_EQ(result.get(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(BusySlots(), 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT - filler.size());
    EXPECT_TRUE(fw_->Log().empty());
    // Reclaim the filler; the next command goes through.
    N6PciTxRingKick(Hif(), TX_RING_CMD);
    Device().StepUntilIdle();
    Device().TakeTxFrames();
    NdisCommonHifPciUpdateTxRingIdx(Hif(), TX_RING_CMD);
    for (TxDmaqPacket* packet : filler) TxDmaqFree(adapter_, packet);
    EXPECT_EQ(ring.InUse, 0u);
    fw_->SetRegister(0x820C0094, 0x5A5A);
    auto again = ReadRegisterAsync(0x820C0094, &answer);
    EXPECT_EQ(PumpUntilDone(again), STATUS_SUCCESS);
    EXPECT_EQ(answer, RegisterAnswer(0x820C0094, 0x5A5A));
}

// Recovery programs the rings afresh while commands still sit on the command
// ring: each gives its packet back to the pool and its waiting caller learns
// it failed, so no recovery shrinks the pool, and the ring works after.
TEST_P(RingChannel, ReprogrammedRingGivesBackWhatItHeldAndFailsItsCommands) {
    Start(GetParam());
    std::array<uint8_t, 8> answer{};
    auto waiting = ReadRegisterAsync(0x820C0094, &answer);
    CallbackLog log;
    ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x820C0098, &log, 1), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return CmdRingInUse() == 2; }));
    EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT - 2);

    // The older generation programs its rings through its own routine; the
    // engine is stopped around it, as the driver's own callers do.
    adapter_->ChipOps.PdmaTxRxEnable(adapter_, 1);
    if (adapter_->ChipOps.InitTxRxRing != nullptr) {
        adapter_->ChipOps.InitTxRxRing(Hif());
    } else {
        AsicVarna2xInitTxRxRing(Hif());
    }
    adapter_->ChipOps.PdmaTxRxEnable(adapter_, 0);
    EXPECT_EQ(waiting.get(), STATUS_CANCELLED);
    EXPECT_EQ(CmdRingInUse(), 0u);
    EXPECT_EQ(TxDWaitqStat(adapter_), 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);
    EXPECT_EQ(BusySlots(), 0u);
    EXPECT_EQ(log.Count(), 0u);

    fw_->SetRegister(0x820C0094, 0x77);
    auto again = ReadRegisterAsync(0x820C0094, &answer);
    EXPECT_EQ(PumpUntilDone(again), STATUS_SUCCESS);
    EXPECT_EQ(answer, RegisterAnswer(0x820C0094, 0x77));
    ExpectRingsSettled();
}

// ---------------------------------------------------------------- the send operation

class CmdSend : public HifRig {
protected:
    void SetUp() override {
        HifRig::SetUp();
        Plug(kLegacyChip);
        StartDma();
    }

    // A framed message as the channel hands it over, without a waiting slot.
    struct Message {
        std::vector<uint8_t> bytes;
        CmdMsg msg;
        Message(uint32_t length, uint8_t commandClass, uint32_t ring, uint8_t commandId) {
            bytes.resize(length);
            for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
            if (length > 36) bytes[36] = commandId;
            msg.Buffer = bytes.data();
            msg.BufferLength = length;
            msg.Capacity = length;
            msg.Class = commandClass;
            msg.CommandRing = ring;
            msg.SlotIndex = FW_CMD_NO_SLOT;
        }
    };

    // Everything the device took from the command and download rings.
    std::vector<sim::TxFrame> Frames() {
        Device().StepUntilIdle();
        return Device().TakeTxFrames();
    }
};

TEST_F(CmdSend, CommandRingGetsTheWholeMessageDownloadRingTheImageBytesOnly) {
    struct Case {
        const char* name;
        uint32_t length;
        uint8_t commandClass;
        uint32_t ring;
        uint32_t hostRing;
        uint32_t skipped;
    };
    const Case cases[] = {
        {"command", 96, FW_CMD_CLASS_NORMAL, 1, TX_RING_CMD, 0},
        {"largest command", TX_POOL1_BUFFER_SIZE, FW_CMD_CLASS_NORMAL, 1, TX_RING_CMD, 0},
        {"download data", 2112, FW_CMD_CLASS_DOWNLOAD_DATA, 0, TX_RING_FWDL, 64},
        {"command on the download ring", 80, FW_CMD_CLASS_NORMAL, 0, TX_RING_FWDL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m(c.length, c.commandClass, c.ring, 0x11);
        ASSERT_EQ(NdisCommonHifPciCmdSendMsg(adapter_, &m.msg), STATUS_SUCCESS);
        EXPECT_EQ(TxDWaitqStat(adapter_), 1u);
        // The message is the caller's again at once: the ring has a copy.
        std::fill(m.bytes.begin(), m.bytes.end(), 0xEE);
        Message expected(c.length, c.commandClass, c.ring, 0x11);
        std::vector<sim::TxFrame> frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        const uint32_t hw =
            c.hostRing == TX_RING_CMD ? Hif()->CmdRingNumber : Hif()->FwDlRingNumber;
        EXPECT_EQ(frames[0].ring, hw);
        EXPECT_EQ(frames[0].bytes,
                  std::vector<uint8_t>(expected.bytes.begin() + c.skipped, expected.bytes.end()));
        N6PciTxRingCmdDmaDoneInterrupt(Hif(), c.hostRing, false);
        EXPECT_EQ(Hif()->TxRing[c.hostRing].InUse, 0u);
        EXPECT_EQ(TxDWaitqStat(adapter_), 0u);
        EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);
    }
}

TEST_F(CmdSend, RefusalsLeaveRingsAndPoolsUntouched) {
    struct Case {
        const char* name;
        uint32_t length;
        uint8_t commandClass;
        uint32_t ring;
        uint8_t commandId;
        uint32_t flags;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"unknown ring flag", 96, FW_CMD_CLASS_NORMAL, 2, 0x11, 0, STATUS_UNSUCCESSFUL},
        {"longer than a buffer", TX_POOL1_BUFFER_SIZE + 1, FW_CMD_CLASS_NORMAL, 1, 0x11, 0,
         STATUS_UNSUCCESSFUL},
        {"download data without image bytes", 64, FW_CMD_CLASS_DOWNLOAD_DATA, 0, 0x11, 0,
         STATUS_UNSUCCESSFUL},
        {"removed", 96, FW_CMD_CLASS_NORMAL, 1, 4, AF_REMOVED, STATUS_UNSUCCESSFUL},
        {"surprise removed", 96, FW_CMD_CLASS_NORMAL, 1, 4, AF_SURPRISE_REMOVED,
         STATUS_UNSUCCESSFUL},
        {"halting", 96, FW_CMD_CLASS_NORMAL, 1, 0x11, AF_HALTING, STATUS_UNSUCCESSFUL},
        {"suspended", 96, FW_CMD_CLASS_NORMAL, 1, 0x11, AF_SUSPENDED, STATUS_UNSUCCESSFUL},
        {"header cut short while halting", 36, FW_CMD_CLASS_NORMAL, 1, 4, AF_HALTING,
         STATUS_UNSUCCESSFUL},
        {"power control while halting", 96, FW_CMD_CLASS_NORMAL, 1, 4, AF_HALTING,
         STATUS_SUCCESS},
        {"power control while suspended", 96, FW_CMD_CLASS_NORMAL, 1, 4, AF_SUSPENDED,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->AdapterFlags.store(c.flags);
        Message m(c.length, c.commandClass, c.ring, c.commandId);
        EXPECT_EQ(NdisCommonHifPciCmdSendMsg(adapter_, &m.msg), c.status);
        adapter_->AdapterFlags.store(0);
        EXPECT_EQ(Frames().size(), c.status == STATUS_SUCCESS ? 1u : 0u);
        N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, false);
        EXPECT_EQ(Hif()->TxRing[TX_RING_CMD].InUse, 0u);
        EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);
    }
}

// The completion walk follows only what the device really finished.
TEST_F(CmdSend, CompletionStopsAtADescriptorNotDoneAndAtAnIndexOutsideTheRing) {
    Message first(96, FW_CMD_CLASS_NORMAL, 1, 0x11);
    Message second(96, FW_CMD_CLASS_NORMAL, 1, 0x12);
    ASSERT_EQ(NdisCommonHifPciCmdSendMsg(adapter_, &first.msg), STATUS_SUCCESS);
    ASSERT_EQ(NdisCommonHifPciCmdSendMsg(adapter_, &second.msg), STATUS_SUCCESS);
    ASSERT_EQ(Frames().size(), 2u);
    HifTxRing& ring = Hif()->TxRing[TX_RING_CMD];
    // The device claims both, but the second descriptor is not marked done.
    ring.Slots[1].Descriptor->Control &= ~DMA_DESC_DDONE;
    N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, false);
    EXPECT_EQ(ring.DoneIndex, 1u);
    EXPECT_EQ(TxDWaitqStat(adapter_), 1u);
    // An index outside the ring is never followed.
    Device().PokeRegister(ring.Regs.DmaIndex, ring.Size + 3);
    N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, false);
    EXPECT_EQ(ring.DoneIndex, 1u);
    EXPECT_EQ(Hif()->DeviceFaultCount.load(), 1u);
    Device().PokeRegister(ring.Regs.DmaIndex, 2);
    ring.Slots[1].Descriptor->Control |= DMA_DESC_DDONE;
    N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, false);
    EXPECT_EQ(ring.DoneIndex, 2u);
    EXPECT_EQ(ring.InUse, 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);
}

// ---------------------------------------------------------------- receive dispatch

class RxDispatch : public HifRig, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        HifRig::SetUp();
        Plug(GetParam());
        StartDma();
        adapter_->Registry.TxRxThreadMode = 0;  // dispatched in the DPC, here
    }

    // A buffer of `length` bytes whose first descriptor word carries the
    // type and the byte count.
    static std::vector<uint8_t> Buffer(uint32_t type, uint32_t byteCount, uint32_t length) {
        std::vector<uint8_t> b(length, 0);
        const uint32_t dw0 = type << 27 | (byteCount & 0xFFFF);
        for (int i = 0; i < 4 && i < static_cast<int>(length); ++i) {
            b[i] = static_cast<uint8_t>(dw0 >> (8 * i));
        }
        return b;
    }

    void Receive(uint32_t ring, const std::vector<uint8_t>& bytes) {
        const uint32_t hw = ringfw::HardwareRing(Hif()->RxRing[ring].Regs.Base, 0x7C024500);
        Device().InjectRx(hw, bytes);
        Device().StepUntilIdle();
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        N6PciGetRxDonePkt(Hif(), ring);
    }
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, RxDispatch, ::testing::Values(kLegacyChip, kUnifiedChip),
                         [](const auto& info) {
                             return info.param == kLegacyChip ? "Older" : "Kestrel";
                         });

TEST_P(RxDispatch, EveryTypeReachesItsHandlerOrIsDroppedAndEveryPacketGoesBack) {
    const bool older = GetParam() == kLegacyChip;
    constexpr int kDropped = -1;
    constexpr int kHandled = -2;
    struct Case {
        const char* name;
        uint32_t ring;
        uint32_t type;
        uint32_t byteCount;
        uint32_t length;
        int counted;  // the type counted as not yet handled, kDropped or kHandled
    };
    const Case cases[] = {
        {"frame", 0, RX_PKT_TYPE_FRAME, 200, 200, kHandled},
        {"ICS log", 0, RX_PKT_TYPE_ICS, 64, 64, kHandled},
        {"second ICS log", 0, RX_PKT_TYPE_ICS_2, 64, 64, kHandled},
        {"transmit-done report", 1, RX_PKT_TYPE_MSDU_REPORT, 16, 16, kHandled},
        {"receive report", 1, RX_PKT_TYPE_RX_REPORT, 80, 80, kHandled},
        {"receive report of a wrong length", 1, RX_PKT_TYPE_RX_REPORT, 88, 88, kDropped},
        {"type outside the table", 1, 9, 32, 32, kDropped},
        {"byte count of the largest size", 1, RX_PKT_TYPE_FRAME, RX_PKT_MAX_BYTES,
         RX_PKT_MAX_BYTES, kDropped},
        {"byte count past what was received", 1, RX_PKT_TYPE_FRAME, 300, 200, kDropped},
        {"shorter than the descriptor word", 1, RX_PKT_TYPE_FRAME, 0, 3, kDropped},
        // The older chips carry only frames and ICS data on ring 0.
        {"event on ring 0", 0, RX_PKT_TYPE_SW_DEFINED, 64, 64,
         older ? kDropped : kHandled},
        {"report on ring 0", 0, RX_PKT_TYPE_MSDU_REPORT, 16, 16,
         older ? kDropped : kHandled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t freeBefore = RxDmaqStat(adapter_, c.ring);
        const uint32_t droppedBefore = Hif()->RxDroppedCount.load();
        uint32_t countedBefore[32];
        for (uint32_t t = 0; t < 32; ++t) countedBefore[t] = Hif()->RxUnhandledByType[t].load();
        Receive(c.ring, Buffer(c.type, c.byteCount, c.length));
        EXPECT_EQ(RxProcqStat(adapter_, c.ring), 0u);
        EXPECT_EQ(RxDmaqStat(adapter_, c.ring), freeBefore);
        EXPECT_EQ(Hif()->RxDroppedCount.load() - droppedBefore, c.counted == kDropped ? 1u : 0u);
        for (uint32_t t = 0; t < 32; ++t) {
            EXPECT_EQ(Hif()->RxUnhandledByType[t].load() - countedBefore[t],
                      static_cast<int>(t) == c.counted ? 1u : 0u)
                << "type " << t;
        }
    }
    EXPECT_TRUE(Device().Faults().empty());
}

TEST_P(RxDispatch, RingZeroWaitsDuringPowerResumeAndThreadModeLeavesThePacketsQueued) {
    const uint32_t poolBefore = RxDmaqStat(adapter_, 0);
    adapter_->AdapterFlags.store(AF_POWER_RESUME);
    Receive(0, Buffer(RX_PKT_TYPE_FRAME, 100, 100));
    EXPECT_EQ(RxProcqStat(adapter_, 0), 1u);
    adapter_->AdapterFlags.store(0);
    adapter_->Registry.TxRxThreadMode = 1;
    Receive(0, Buffer(RX_PKT_TYPE_FRAME, 100, 100));
    EXPECT_EQ(RxProcqStat(adapter_, 0), 2u);
    // The ring's thread (run here) takes both; the batch mark is cleared at
    // the end of the pass.
    EXPECT_EQ(N6PciRxThreadHandler(adapter_, 0), STATUS_SUCCESS);
    EXPECT_EQ(RxProcqStat(adapter_, 0), 0u);
    EXPECT_EQ(RxDmaqStat(adapter_, 0), poolBefore);
    EXPECT_EQ(Hif()->RxIndicatePending.load(), 0);
}
