// Firmware commands through the transport, the framing of both chip
// generations and the firmware double: answers, the slot ring, time-outs
// and recovery, faulty answers, callers above PASSIVE_LEVEL, failures.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_link.h"
#include "os/kernel/trace.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/fw_register_cmd.h"

namespace {

using fwdouble::Fault;
using fwdouble::Packet;

using namespace fwcmdtest;

class FwCmd : public FwChannelFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    bool Unified() const { return GetParam() == kUnifiedChip; }
    // The id under which the firmware sees a register access.
    uint16_t RegisterCommandId() const { return Unified() ? 0x0D : kRegisterAccess; }
    size_t AnswerIdAt() const { return fw_->DescriptorLength() + 4; }
    size_t SequenceAt() const { return fw_->DescriptorLength() + 5; }

    NTSTATUS ReadRegister(uint32_t address, std::array<uint8_t, 8>* answer) {
        std::vector<uint8_t> request = RegisterRequest(address);
        return ZqCmdSendSetQueryRequest(port0_, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0,
                                        FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request.data(), 8,
                                        nullptr, answer->data(), 8);
    }
    NTSTATUS ReadRegisterAt(KIRQL irql, uint32_t address, CallbackLog* log, uint32_t argument) {
        return fwcmdtest::ReadRegisterAt(port0_, irql, address, log, argument);
    }
};

INSTANTIATE_TEST_SUITE_P(BothFramings, FwCmd, ::testing::Values(kLegacyChip, kUnifiedChip),
                         [](const auto& info) {
                             return info.param == kLegacyChip ? "Legacy" : "Unified";
                         });

}  // namespace

TEST_P(FwCmd, QueryReceivesExactlyTheFirmwareAnswer) {
    Use(GetParam(), true);
    // An ordinary register and one of the RF space, which the unified form
    // carries under its own tag.
    for (uint32_t address : {0x820C0094u, 0x99120040u}) {
        const uint32_t value = address ^ 0xCAFEF00D;
        fw_->SetRegister(address, value);
        std::array<uint8_t, 8> answer{};
        ASSERT_EQ(ReadRegister(address, &answer), STATUS_SUCCESS);
        EXPECT_EQ(answer, RegisterAnswer(address, value));

        fwdouble::CommandRecord seen = fw_->Log().back();
        EXPECT_EQ(seen.unified, Unified());
        EXPECT_EQ(seen.id, RegisterCommandId());
        if (Unified()) {
            EXPECT_EQ(seen.option, 0x02);  // query
            const uint16_t tag = seen.payload[4];
            EXPECT_EQ(tag, (address >> 24) == 0x99 ? 1 : 0);
        } else {
            EXPECT_EQ(seen.setQuery, FW_CMD_QUERY);
            EXPECT_EQ(seen.payload, RegisterRequest(address));
        }
    }
    EXPECT_EQ(BusySlots(), 0u);
}

TEST_P(FwCmd, TwentyInFlightFillTheRingAndSlotsAreReusedInOrder) {
    Use(GetParam(), true);
    fw_->SetFault(RegisterCommandId(), Fault::Late);
    CallbackLog log;
    // Queued from DISPATCH_LEVEL, so nothing waits; one at a time so the
    // thread has sent (and freed) each message before the next is framed.
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x1000 + i, &log, i), STATUS_PENDING);
        ASSERT_TRUE(Eventually([&] { return fw_->HeldCount() == i + 1; }));
    }
    EXPECT_EQ(BusySlots(), (1u << FW_CMD_SLOT_COUNT) - 1);
    EXPECT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x2000, &log, 99), STATUS_UNSUCCESSFUL);

    // Each answer frees the oldest slot, which is exactly the one the next
    // command claims; the one after that is refused again.
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        ASSERT_EQ(fw_->ReleaseLate(1), 1u);
        EXPECT_FALSE(SlotBusy(i));
        ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x3000 + i, &log, 100 + i), STATUS_PENDING);
        EXPECT_TRUE(SlotBusy(i));
        EXPECT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x4000, &log, 99), STATUS_UNSUCCESSFUL);
        ASSERT_TRUE(Eventually([&] { return fw_->HeldCount() == FW_CMD_SLOT_COUNT; }));
    }
    fw_->ReleaseLate();
    ASSERT_TRUE(Eventually([&] { return log.Count() == 2 * FW_CMD_SLOT_COUNT; }));
    EXPECT_EQ(log.Arguments(), SlotReuseArguments());
}

// The control thread lags behind (held before its first item) while more
// commands complete than the pool of internal commands has buffers: no
// completion callback is dropped; each runs once, in order, when the thread
// catches up.
TEST_P(FwCmd, CallbacksOutnumberingTheInternalPoolAllRunWhenTheControlThreadLags) {
    Use(GetParam(), true);
    HoldControl();
    CallbackLog log;
    constexpr uint32_t kCommands = INTERNAL_CMD_POOL_SIZE + 8;
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCommands; ++i) {
        ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x1000 + i, &log, i), STATUS_PENDING);
        ASSERT_TRUE(Eventually([&] { return BusySlots() == 0; })) << "command " << i;
        expected.push_back(i);
    }
    EXPECT_EQ(log.Count(), 0u);
    ReleaseControl();
    ASSERT_TRUE(Eventually([&] { return log.Count() == kCommands; }));
    EXPECT_EQ(log.Arguments(), expected);
}

TEST_P(FwCmd, UnansweredCommandTimesOutRaisesRecoveryAndShutsThePath) {
    Use(GetParam(), true);
    os::TraceCapture trace;
    fw_->SetFault(RegisterCommandId(), Fault::NoAnswer);
    std::array<uint8_t, 8> answer{};
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                            RegisterRequest(0x10), answer.data(), 8);
    // The clock moves only once the firmware has the command.
    ASSERT_TRUE(Eventually([&] { return fw_->Log().size() == 1; }));
    const int64_t start = os::Clock::SystemTime();
    EXPECT_EQ(AdvanceUntilDone(result, 100), STATUS_TIMEOUT);
    const int64_t elapsed = returnedAt_.load() - start;
    EXPECT_GE(elapsed, 10 * os::Clock::kTicksPerSecond);
    EXPECT_LT(elapsed, 12 * os::Clock::kTicksPerSecond);
    EXPECT_EQ(adapter_->CmdTimedOut.load(), 1);
    EXPECT_TRUE(HasEventLogRecord(0x40020301));
    ASSERT_TRUE(WaitForControl(INTERNAL_CMD_ERROR_RECOVERY, 1));
    EXPECT_EQ(ControlItems(INTERNAL_CMD_ERROR_RECOVERY)[0].payload,
              (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(BusySlots(), 0u);

    // Refused before anything reaches the bus, until recovery has run.
    const size_t sends = BusSends();
    EXPECT_EQ(ReadRegister(0x10, &answer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(BusSends(), sends);
    ZqCmdQueueFlushCheck(adapter_);
    ZqCmdInitFwCmdSlots(adapter_);
    adapter_->CmdTimedOut.store(0);
    fw_->SetFault(RegisterCommandId(), Fault::None);
    EXPECT_EQ(ReadRegister(0x10, &answer), STATUS_SUCCESS);
}

TEST_P(FwCmd, CommandTheRingNeverTakesIsWaitedForTwiceThenTimesOutOnce) {
    Use(GetParam(), true);
    os::TraceCapture trace;
    ringStalled_ = true;
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT,
                            RegisterRequest(0x10), nullptr, 0);
    ASSERT_TRUE(Eventually([&] { return BusSends() == 1; }));
    const int64_t start = os::Clock::SystemTime();
    EXPECT_EQ(AdvanceUntilDone(result, 100), STATUS_TIMEOUT);
    const int64_t elapsed = returnedAt_.load() - start;
    EXPECT_GE(elapsed, 8 * os::Clock::kTicksPerSecond);
    EXPECT_LT(elapsed, 10 * os::Clock::kTicksPerSecond);
    EXPECT_EQ(EventLogRecords(0x40020301), 1u);
}

TEST_P(FwCmd, TimeOutWhileClosingRaisesNothing) {
    Use(GetParam(), true);
    adapter_->WdiClosing.store(1);
    fw_->SetFault(RegisterCommandId(), Fault::NoAnswer);
    std::array<uint8_t, 8> answer{};
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                            RegisterRequest(0x10), answer.data(), 8);
    ASSERT_TRUE(Eventually([&] { return fw_->Log().size() == 1; }));
    const int64_t start = os::Clock::SystemTime();
    EXPECT_EQ(AdvanceUntilDone(result, 50), STATUS_TIMEOUT);
    EXPECT_LT(returnedAt_.load() - start, 2 * os::Clock::kTicksPerSecond);
    EXPECT_EQ(adapter_->CmdTimedOut.load(), 0);
    EXPECT_TRUE(ControlItems(INTERNAL_CMD_ERROR_RECOVERY).empty());
}

// A command claimed before a reset began times out on the firmware that reset
// replaced; its waiter may only wake once the reset has opened the path again
// (a starved thread): that late time-out must neither shut the path nor ask
// for another reset.
TEST_P(FwCmd, TimeOutOfACommandFromBeforeAResetRaisesNothing) {
    Use(GetParam(), true);
    fw_->SetFault(RegisterCommandId(), Fault::NoAnswer);
    std::array<uint8_t, 8> answer{};
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                            RegisterRequest(0x10), answer.data(), 8);
    ASSERT_TRUE(Eventually([&] { return fw_->Log().size() == 1; }));
    adapter_->RecoveryEpoch.fetch_add(1);  // a reset began and ended meanwhile
    EXPECT_EQ(AdvanceUntilDone(result, 100), STATUS_TIMEOUT);
    EXPECT_EQ(adapter_->CmdTimedOut.load(), 0);
    EXPECT_TRUE(ControlItems(INTERNAL_CMD_ERROR_RECOVERY).empty());
    fw_->SetFault(RegisterCommandId(), Fault::None);
    EXPECT_EQ(ReadRegister(0x10, &answer), STATUS_SUCCESS);
}

// A stale, duplicated or truncated answer arriving while another command
// waits for the same event id must not complete it or touch its buffer.
TEST_P(FwCmd, FaultyAnswersNeverCompleteTheWaitingCommand) {
    Use(GetParam(), true);
    enum class Bad { ReplayOfEarlierAnswer, StaleSequence, Truncated };
    for (Bad bad : {Bad::ReplayOfEarlierAnswer, Bad::StaleSequence, Bad::Truncated}) {
        SCOPED_TRACE(static_cast<int>(bad));
        std::array<uint8_t, 8> first{};
        fw_->SetRegister(0xA0, 0x11111111);
        ASSERT_EQ(ReadRegister(0xA0, &first), STATUS_SUCCESS);
        const Packet previous = fw_->LastAnswer();

        fw_->SetFault(RegisterCommandId(), Fault::Late);
        fw_->SetRegister(0xB0, 0x22222222);
        std::array<uint8_t, 8> second{};
        auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                                RegisterRequest(0xB0), second.data(), 8);
        ASSERT_TRUE(Eventually([&] { return fw_->HeldCount() == 1; }));
        Packet wrong = fw_->LastAnswer();
        switch (bad) {
            case Bad::ReplayOfEarlierAnswer:
                wrong = previous;
                break;
            case Bad::StaleSequence:
                wrong[SequenceAt()] = previous[SequenceAt()];
                break;
            case Bad::Truncated:
                wrong.resize(AnswerIdAt() + 8);  // the header claims more
                break;
        }
        Dispatch(wrong);
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        EXPECT_NE(BusySlots(), 0u);
        EXPECT_EQ(second, (std::array<uint8_t, 8>{}));

        fw_->SetFault(RegisterCommandId(), Fault::None);
        EXPECT_EQ(fw_->ReleaseLate(), 1u);
        EXPECT_EQ(result.get(), STATUS_SUCCESS);
        EXPECT_EQ(second, RegisterAnswer(0xB0, 0x22222222));
        EXPECT_EQ(BusySlots(), 0u);
    }
}

TEST_P(FwCmd, DuplicatedAnswerIsIgnored) {
    Use(GetParam(), true);
    fw_->SetFault(RegisterCommandId(), Fault::Duplicate);
    fw_->SetRegister(0xC4, 7);
    std::array<uint8_t, 8> answer{};
    EXPECT_EQ(ReadRegister(0xC4, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, RegisterAnswer(0xC4, 7));
    EXPECT_EQ(BusySlots(), 0u);
}

TEST_P(FwCmd, DispatchLevelCallerGetsPendingAndItsCallbackRunsOnTheControlThread) {
    Use(GetParam(), true);
    CallbackLog log;
    EXPECT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x50, &log, 7), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return log.Count() == 1; }));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.arguments[0], 7u);
        EXPECT_EQ(log.threads[0], adapter_->ControlCmdThread.ThreadObject);
        EXPECT_EQ(log.irqls[0], PASSIVE_LEVEL);
    }

    // A caller that reads the answer itself gets a copy of the whole event.
    CallbackLog eventLog;
    fw_->SetRegister(0x54, 0x01020304);
    std::vector<uint8_t> request = RegisterRequest(0x54);
    {
        os::ScopedIrql raised(DISPATCH_LEVEL);
        EXPECT_EQ(ZqCmdSendSetQueryRequestEvent(port0_, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0,
                                                FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                                                request.data(), 8, CallbackLog::OnEvent,
                                                &eventLog, 9),
                  STATUS_PENDING);
    }
    ASSERT_TRUE(Eventually([&] { return eventLog.Count() == 1; }));
    const Packet sent = fw_->LastAnswer();
    std::lock_guard lock(eventLog.mutex);
    EXPECT_EQ(eventLog.arguments[0], 9u);
    EXPECT_EQ(eventLog.events[0],
              std::vector<uint8_t>(sent.begin() + fw_->DescriptorLength(), sent.end()));
}

TEST_P(FwCmd, BusFailureAndFlushReachTheCaller) {
    Use(GetParam(), true);
    std::array<uint8_t, 8> answer{};
    busFailure_ = STATUS_DEVICE_REMOVED;
    EXPECT_EQ(ReadRegister(0x60, &answer), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(BusySlots(), 0u);
    busFailure_ = STATUS_SUCCESS;

    // A caller waiting for its answer when recovery flushes the ring.
    fw_->SetFault(RegisterCommandId(), Fault::Late);
    auto waiting = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                             RegisterRequest(0x60), answer.data(), 8);
    ASSERT_TRUE(Eventually([&] { return fw_->HeldCount() == 1; }));
    // ... and one queued from DISPATCH_LEVEL: its callback must not report success.
    CallbackLog log;
    EXPECT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x64, &log, 1), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return fw_->HeldCount() == 2; }));
    ZqCmdQueueFlushCheck(adapter_);
    EXPECT_EQ(waiting.get(), STATUS_CANCELLED);
    EXPECT_EQ(BusySlots(), 0u);
    fw_->ReleaseLate();  // late answers find nothing to complete
    EXPECT_EQ(log.Count(), 0u);
    // Every message is back in its pool once the thread has let go of it.
    EXPECT_TRUE(Eventually([&] {
        NdisAcquireSpinLock(&adapter_->MsgCmdPool.Lock);
        const uint32_t free = adapter_->MsgCmdPool.FreeCount;
        NdisReleaseSpinLock(&adapter_->MsgCmdPool.Lock);
        return free == MSG_CMD_POOL_SIZE;
    }));
}

// Commands queued while the thread is inside a send all leave after it, in
// the order they were queued, without another wake-up for each.
TEST_P(FwCmd, CommandsQueuedDuringASendLeaveInTheOrderTheyWereQueued) {
    Use(GetParam(), true);
    CallbackLog log;
    HoldBus();
    ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x100, &log, 0), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return BusSends() == 1; }));
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x100 + 4 * i, &log, i), STATUS_PENDING);
    }
    ReleaseBus();
    ASSERT_TRUE(Eventually([&] { return log.Count() == 4; })) << log.Count() << " answered";
    EXPECT_EQ(log.Arguments(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(BusySlots(), 0u);
}

// Nobody waits for a command queued from DISPATCH_LEVEL: when it is never
// answered, the command thread ends it at the limit a waiting caller would
// have had (4 s to leave, 10 s for the answer), with the same time-out
// handling, and drops its callback.
TEST_P(FwCmd, UnansweredParkedCommandTimesOutOnTheCommandThread) {
    Use(GetParam(), true);
    fw_->SetFault(RegisterCommandId(), Fault::NoAnswer);
    CallbackLog log;
    const int64_t start = os::Clock::SystemTime();
    ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x10, &log, 1), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return fw_->Log().size() == 1; }));
    os::Clock::AdvanceMs(13'500);
    EXPECT_TRUE(SlotBusy(0));
    // The clock goes on in small steps up to just past the 14 s limit and
    // no further: on a loaded machine the command thread may take a while
    // to act on its deadline, and a clock that kept moving meanwhile would
    // make the limit look missed.
    ASSERT_TRUE(Eventually([&] {
        if (os::Clock::SystemTime() - start < 14'500 * os::Clock::kTicksPerMs) {
            os::Clock::AdvanceMs(50);
        }
        return BusySlots() == 0;
    }));
    EXPECT_LT(os::Clock::SystemTime() - start, 15 * os::Clock::kTicksPerSecond);
    // The time-out handling follows the slot's end on the command thread.
    ASSERT_TRUE(WaitForControl(INTERNAL_CMD_ERROR_RECOVERY, 1));
    EXPECT_EQ(adapter_->CmdTimedOut.load(), 1);
    EXPECT_TRUE(HasEventLogRecord(0x40020301));
    EXPECT_EQ(ControlItems(INTERNAL_CMD_ERROR_RECOVERY)[0].payload,
              (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(log.Count(), 0u);
}

// A caller above PASSIVE_LEVEL returns before the answer comes, so an
// answer buffer of its own would be written after it is gone.
TEST_P(FwCmd, ResponseBufferWithoutCallbackIsRefusedAbovePassiveLevel) {
    Use(GetParam(), true);
    std::array<uint8_t, 8> answer{};
    const std::vector<uint8_t> request = RegisterRequest(0x20);
    {
        os::ScopedIrql raised(DISPATCH_LEVEL);
        EXPECT_EQ(ZqCmdSendSetQueryRequest(port0_, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0,
                                           FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request.data(),
                                           8, nullptr, answer.data(), 8),
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(BusSends(), 0u);
    EXPECT_EQ(BusySlots(), 0u);
}

// The ring reports a done with the slot ticket it was given: one from before
// the slots were re-initialised names an earlier use of the slot and
// completes nothing; the new command's own ticket does.
TEST_P(FwCmd, LateTransmitDoneOfAnEarlierUseOfTheSlotCompletesNothing) {
    Use(GetParam(), true);
    ringNeverDone_ = true;
    CallbackLog log;
    ASSERT_EQ(ReadRegisterAt(DISPATCH_LEVEL, 0x30, &log, 1), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return BusSends() == 1; }));
    const uint32_t stale = SentTickets()[0];
    ZqCmdInitFwCmdSlots(adapter_);  // as recovery does

    // A command that waits for its transmission only, in the same slot.
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT,
                            RegisterRequest(0x34), nullptr, 0);
    ASSERT_TRUE(Eventually([&] { return BusSends() == 2; }));
    const uint32_t fresh = SentTickets()[1];
    ASSERT_EQ(FwCmdTicketIndex(fresh), FwCmdTicketIndex(stale));
    const uint32_t txDone = Unified() ? FW_TX_DONE_UNIFIED : FW_TX_DONE_LEGACY;
    auto done = [&](uint32_t ticket) {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        return ZqCmdEventCompleteWaitingFwCmd(adapter_, txDone, {}, ticket, STATUS_SUCCESS,
                                              Unified());
    };
    EXPECT_EQ(done(stale), FW_CMD_NO_SLOT);
    EXPECT_TRUE(SlotBusy(FwCmdTicketIndex(fresh)));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(done(fresh), FwCmdTicketIndex(fresh));
    EXPECT_EQ(result.get(), STATUS_SUCCESS);
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(FwChannelFixture, BootRomAnswersCompleteDownloadCommands) {
    Use(kLegacyChip, false);
    // Patch semaphore (class 0x10) and a register read (class 3) as the
    // download sends them before the firmware runs.
    uint8_t semaphore[4] = {1, 0, 0, 0};
    EXPECT_EQ(ZqCmdSendSetQueryRequest(port0_, 0x10, 0x10, 0, FW_CMD_SET,
                                       FW_CMD_OPTION_QUERY_WAIT, semaphore, 4, nullptr, nullptr,
                                       0),
              STATUS_SUCCESS);
    EXPECT_EQ(adapter_->RomAnswers.PatchSemaphore.load(), 1);
    fw_->SetRegister(0x88000004, 0x8A10);
    std::vector<uint8_t> read = RegisterRequest(0x88000004);
    read.resize(12);
    EXPECT_EQ(ZqCmdSendSetQueryRequest(port0_, 3, 3, 0, FW_CMD_QUERY, FW_CMD_OPTION_WAIT_RESPONSE,
                                       read.data(), 12, nullptr, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(adapter_->RomAnswers.RomVersion.load(), 0x8A10u);
    for (const fwdouble::CommandRecord& seen : fw_->Log()) EXPECT_TRUE(seen.download);
}

// The two expected-event tables (the driver's and the double's, written
// apart) agree: every waited command the firmware answers completes.
TEST_F(FwChannelFixture, EveryAnsweredLegacyCommandCompletes) {
    Use(kLegacyChip, true);
    struct Case {
        uint8_t id;
        uint8_t ext;
    };
    const Case cases[] = {{0x02, 0}, {0x07, 0}, {0x13, 0}, {0x1C, 0},  {0x85, 0},
                          {0x8A, 0}, {0xCA, 0}, {0xCD, 0}, {0xED, 1},  {0xED, 30},
                          {0xED, 60}, {0xED, 79}, {0xED, 168}, {0xED, 190}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(c.id) << "/" << int(c.ext));
        uint8_t payload[4] = {};
        EXPECT_EQ(ZqCmdSendSetQueryRequest(port0_, c.id, FW_CMD_CLASS_NORMAL, c.ext, FW_CMD_SET,
                                           FW_CMD_OPTION_WAIT_RESPONSE, payload, 4, nullptr,
                                           nullptr, 0),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(BusySlots(), 0u);
}

// The legacy key command waits 2 s for its key-done answer; its unified
// form is the station-record command and waits as long as other commands.
// Without an answer the caller learns of the time-out, and nothing takes
// the key as installed.
TEST_P(FwCmd, PairwiseKeyWithoutKeyDoneTimesOutAfterTwoSecondsNotInstalled) {
    Use(GetParam(), true);
    MlmeSyncInitMacTabPool(adapter_);
    MlmeSyncInitMacTab(adapter_, port0_, 1);
    MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port0_, GetWlanRoleType(port0_));
    ASSERT_NE(ap, nullptr);
    fw_->SetFault(Unified() ? 0x03 : 0x07, Fault::NoAnswer);
    std::vector<uint8_t> block(KEY_BLOCK_LEN, 0);
    block[KEY_BLOCK_CIPHER_AT] = 4;
    block[KEY_BLOCK_LENGTH_AT] = 16;
    KeyCmdRequest request;
    request.Add = 1;
    request.Pairwise = 1;
    request.WlanIndex = ap->WlanIndex;
    request.KeyMaterial = block.data();
    auto result = std::async(std::launch::async, [&] {
        const NTSTATUS status = ZqCmdSetAddDeleteKey(adapter_, &request);
        returnedAt_.store(os::Clock::SystemTime());
        return status;
    });
    ASSERT_TRUE(Eventually([&] { return fw_->Log().size() == 1; }));
    const int64_t start = os::Clock::SystemTime();
    EXPECT_EQ(AdvanceUntilDone(result, 50), STATUS_TIMEOUT);
    const int64_t elapsed = returnedAt_.load() - start;
    const int64_t limit = Unified() ? 10 : 2;
    EXPECT_GE(elapsed, limit * os::Clock::kTicksPerSecond);
    EXPECT_LT(elapsed, (limit + 1) * os::Clock::kTicksPerSecond);
    EXPECT_EQ(ap->KeyValid, 0u);
    EXPECT_EQ(ap->Ba.PairwiseKeyInstalled, 0);
    EXPECT_EQ(adapter_->PairwiseKeyInstalled.load(), 0);
    ASSERT_TRUE(WaitForControl(INTERNAL_CMD_ERROR_RECOVERY, 1));
    MlmeSyncDeInitMacTab(adapter_, port0_);
}
