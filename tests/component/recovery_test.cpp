// Error-recovery control on the stand-in OS: every RecoveryType under the
// guards and the FwStallRecovery masks, carried out on the control thread
// through the chip's reset operations (doubles that record each call); a
// firmware that stops answering, alone and with commands in flight from
// several threads.
#include <map>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/timer.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/fw_register_cmd.h"
#include "tests/support/recovery_doubles.h"

namespace {

using namespace fwcmdtest;
using recoverytest::Op;

class RecoveryFixture : public FwChannelFixture {
protected:
    void Start(uint16_t deviceId) {
        Use(deviceId, true);
        recoverytest::InstallDoubles(adapter_, &calls_);
        gControlThreadHandler = recoverytest::ControlHandler;
        adapter_->AdapterRunning = 1;
        adapter_->Registry.SysRcvyEn = 1;
        adapter_->WdiConfig.FwStallRecovery = 7;
        ErrorRecoveryInitTimers(adapter_);
        timers_ = true;
    }
    void TearDown() override {
        if (timers_) ErrorRecoveryReleaseTimers(adapter_);
        FwChannelFixture::TearDown();  // stops the threads that read the doubles
        recoverytest::gCalls = nullptr;
    }

    // Posts a request as every raiser does and waits until the control
    // thread is through with it (the virtual clock runs the delays).
    void Request(uint32_t type) {
        const uint32_t before = calls_.recoveryRequests.load();
        ASSERT_EQ(ZQEnqueueErrorRecovery(adapter_, type), STATUS_SUCCESS);
        ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() > before; }));
    }
    size_t Stalls() { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED); }

    uint16_t RegisterCommandId() const {
        return adapter_->PciDeviceId == kUnifiedChip ? 0x0D : kRegisterAccess;
    }
    NTSTATUS ReadRegister(uint32_t address) {
        std::array<uint8_t, 8> answer{};
        std::vector<uint8_t> request = RegisterRequest(address);
        return ZqCmdSendSetQueryRequest(port0_, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0,
                                        FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request.data(), 8,
                                        nullptr, answer.data(), 8);
    }

    recoverytest::Calls calls_;
    bool timers_ = false;
};

// ---------------------------------------------------------------- every type under the guards

enum class Setup : uint8_t {
    None, NotRunning, Off, Closing, ShuttingDown, L05Running, Hold, P2pSendPending, P2pStatusPending
};

struct TypeCase {
    const char* name;
    uint32_t type;
    uint32_t mask;  // FwStallRecovery
    Setup setup;
    std::vector<Op> ops;          // reset operations carried out, in order
    size_t stalls;                // firmware-stalled indications
    std::vector<uint32_t> events; // event-log ids written
    int64_t minWaitMs;            // virtual time the action waits at least
};

const std::vector<TypeCase>& TypeCases() {
    static const std::vector<TypeCase> cases = {
        {"PcieErrorL05", 1, 7, Setup::None, {Op::FwRecovery}, 0, {0x40020305, 0x40020001}, 0},
        {"FwSilentL05", 2, 7, Setup::None, {Op::FwRecovery}, 0, {0x40020305, 0x40020001}, 0},
        {"FwErrorL05", 3, 7, Setup::None, {Op::FwRecovery}, 0, {0x40020305, 0x40020001}, 0},
        {"CoreDumpL05", 6, 7, Setup::None, {Op::FwRecovery}, 0, {0x40020305, 0x40020001}, 0},
        {"WfsysReset", 4, 7, Setup::None, {Op::ToggleWfsysRst}, 1, {0x40020304, 0x40020001}, 0},
        {"Pldr", 5, 7, Setup::None, {Op::L0WholeChipReset}, 1, {0x40020002}, 1400},
        {"WholeChip", 7, 7, Setup::None, {Op::DumpErrorRegisters}, 1, {0x40020003}, 2400},
        {"BtL05", 8, 7, Setup::None, {Op::BtL0P4}, 0, {}, 0},
        // Mask 3: the stall family is off, the resets still act.
        {"Mask3DropsStall", 2, 3, Setup::None, {}, 0, {}, 0},
        {"Mask3DropsCoreDump", 6, 3, Setup::None, {}, 0, {}, 0},
        {"Mask3Pldr", 5, 3, Setup::None, {Op::L0WholeChipReset}, 1, {0x40020002}, 1400},
        {"Mask3Wfsys", 4, 3, Setup::None, {Op::ToggleWfsysRst}, 1, {0x40020304, 0x40020001}, 0},
        {"Mask4DropsPldr", 5, 4, Setup::None, {}, 0, {}, 0},
        {"Mask4DropsChip", 7, 4, Setup::None, {}, 0, {}, 0},
        {"Mask1DropsWfsys", 4, 1, Setup::None, {}, 0, {}, 0},
        {"Mask0BtStillActs", 8, 0, Setup::None, {Op::BtL0P4}, 0, {}, 0},
        {"UnknownType", 9, 7, Setup::None, {}, 0, {}, 0},
        {"ZeroType", 0, 7, Setup::None, {}, 0, {}, 0},
        // Guards.
        {"NotRunning", 4, 7, Setup::NotRunning, {}, 0, {}, 0},
        {"SwitchedOffBtToo", 8, 7, Setup::Off, {}, 0, {}, 0},
        {"SwitchedOff", 2, 7, Setup::Off, {}, 0, {}, 0},
        {"ClosingRefusesWfsys", 4, 7, Setup::Closing, {}, 0, {}, 0},
        {"ShuttingDownActsSilently", 5, 7, Setup::ShuttingDown, {Op::L0WholeChipReset}, 0,
         {0x40020002}, 1400},
        {"L05RunningSkipsStall", 2, 7, Setup::L05Running, {}, 0, {}, 0},
        {"HoldRefusesPldr", 5, 7, Setup::Hold, {}, 0, {}, 0},
        {"HoldRefusesStall", 3, 7, Setup::Hold, {}, 0, {}, 0},
        // A Wi-Fi Direct exchange under way: the stall is reported, no reset.
        {"P2pRequestPendingReportsStall", 2, 7, Setup::P2pSendPending, {}, 1, {0x40020303}, 0},
        {"P2pStatusPendingReportsStall", 3, 7, Setup::P2pStatusPending, {}, 1, {0x40020303}, 0},
    };
    return cases;
}

class RecoveryTypes : public RecoveryFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(RecoveryTypes, CarriedOutRefusedOrReportedAsTheGuardsSay) {
    const TypeCase& c = TypeCases()[GetParam()];
    Start(kUnifiedChip);
    adapter_->WdiConfig.FwStallRecovery = c.mask;
    uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    switch (c.setup) {
        case Setup::None:
            break;
        case Setup::NotRunning:
            adapter_->AdapterRunning = 0;
            break;
        case Setup::Off:
            adapter_->Registry.SysRcvyEn = 0;
            break;
        case Setup::Closing:
            adapter_->WdiClosing = 1;
            break;
        case Setup::ShuttingDown:
            adapter_->WdiShuttingDown = 1;
            break;
        case Setup::L05Running:  // started 9 s ago and not finished
            adapter_->L05StartTime.store(now - 90'000'000);
            break;
        case Setup::Hold:  // a reset 19 s ago
            adapter_->RecentRecovery.store(1);
            adapter_->LastRecoveryTime.store(now - 190'000'000);
            break;
        case Setup::P2pSendPending:
            port0_->InUse = 1;
            port0_->P2pPendingRequestWord.store(0x1000);
            break;
        case Setup::P2pStatusPending:
            port0_->InUse = 1;
            port0_->P2pFrameAwaitingStatus.store(1);
            break;
    }
    const uint8_t type2Before = adapter_->RecoveryCountType2;
    const int64_t start = os::Clock::SystemTime();
    Request(c.type);

    EXPECT_EQ(calls_.All(), c.ops);
    EXPECT_EQ(calls_.offControlThread.load(), 0u);
    EXPECT_EQ(Stalls(), c.stalls);
    std::vector<uint32_t> events;
    for (const auto& e : os::EventLogEntries()) events.push_back(e.ErrorCode);
    EXPECT_EQ(events, c.events);
    EXPECT_GE(os::Clock::SystemTime() - start, c.minWaitMs * os::Clock::kTicksPerMs);
    // Counters: only a stall request that passed the guards and the mask
    // is counted, whatever happens to it then.
    const bool counted = c.type == 2 && c.mask == 7 &&
                         (c.setup == Setup::None || c.setup == Setup::L05Running ||
                          c.setup == Setup::P2pSendPending);
    EXPECT_EQ(adapter_->RecoveryCountType2, type2Before + (counted ? 1 : 0));
    // Whole-chip and Bluetooth steps are not among the counters.
    const bool countedAction = std::any_of(c.ops.begin(), c.ops.end(), [](Op op) {
        return op == Op::FwRecovery || op == Op::ToggleWfsysRst || op == Op::L0WholeChipReset;
    });
    const bool p2pBusy = c.setup == Setup::P2pSendPending || c.setup == Setup::P2pStatusPending;
    EXPECT_EQ(ErrorRecoveryCountersZero(adapter_), countedAction || counted || p2pBusy ? 0 : 1);
    EXPECT_EQ(adapter_->L05StartTime.load() != 0, c.setup == Setup::L05Running);
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryTypes, ::testing::Range<size_t>(0, TypeCases().size()),
                         [](const auto& info) { return std::string(TypeCases()[info.param].name); });

TEST_F(RecoveryFixture, WindowsKeepResetsApartAndOpenAgainAfterTheirTime) {
    Start(kUnifiedChip);
    Request(RECOVERY_TYPE_PLATFORM_RESET);
    ASSERT_EQ(calls_.Count(Op::L0WholeChipReset), 1u);
    EXPECT_EQ(adapter_->RecoveryCountPldr, 1);
    EXPECT_EQ(adapter_->PldrMark.load(), 1);
    EXPECT_TRUE(PldrInProgress(adapter_));
    // Within 20 s every request is held off, the stall family too.
    os::Clock::AdvanceMs(15'000);
    Request(RECOVERY_TYPE_PLATFORM_RESET);
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.All(), std::vector<Op>{Op::L0WholeChipReset});
    os::Clock::AdvanceMs(6'000);
    EXPECT_FALSE(PldrInProgress(adapter_));
    Request(RECOVERY_TYPE_PLATFORM_RESET);
    EXPECT_EQ(calls_.Count(Op::L0WholeChipReset), 2u);
    EXPECT_EQ(adapter_->RecoveryCountPldr, 2);
    EXPECT_EQ(adapter_->RecoveryCountTotal, 2);

    // An L0.5 reset that started within 10 s keeps the next stall from
    // starting another; after 10 s it may.
    os::Clock::AdvanceMs(21'000);
    adapter_->L05StartTime.store(static_cast<uint64_t>(os::Clock::SystemTime()));
    os::Clock::AdvanceMs(9'000);
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 0u);
    os::Clock::AdvanceMs(1'001);
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 1u);
    EXPECT_EQ(adapter_->RecoveryCountType2, 2);
    EXPECT_EQ(adapter_->RecoveryCountL05, 1);
    EXPECT_EQ(adapter_->L05StartTime.load(), 0u);
    // Surprise removal counts as both running.
    adapter_->AdapterFlags.fetch_or(AF_SURPRISE_REMOVED);
    EXPECT_TRUE(L05InProgress(adapter_));
    EXPECT_TRUE(PldrInProgress(adapter_));
    adapter_->AdapterFlags.fetch_and(~AF_SURPRISE_REMOVED);
}

TEST_F(RecoveryFixture, FailedL05IsReportedAndRefusedRequestsGiveTheHardwareMarkBack) {
    Start(kUnifiedChip);
    calls_.fwRecoveryStatus = STATUS_UNSUCCESSFUL;
    Request(RECOVERY_TYPE_FW_ERROR);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 1u);
    EXPECT_EQ(Stalls(), 1u);  // the OS resets the adapter
    // A firmware-error request marked by Kestrel and refused by a guard
    // does not leave the mark behind.
    adapter_->Registry.SysRcvyEn = 0;
    adapter_->HwRecoveryState.store(1);
    Request(RECOVERY_TYPE_FW_ERROR);
    EXPECT_EQ(adapter_->HwRecoveryState.load(), 0u);
    // A running recovery's mark is left alone.
    adapter_->HwRecoveryState.store(2);
    Request(RECOVERY_TYPE_FW_ERROR);
    EXPECT_EQ(adapter_->HwRecoveryState.load(), 2u);
    adapter_->HwRecoveryState.store(0);
}

TEST_F(RecoveryFixture, PrivateRequestsPostOnlyTheToolsTypes) {
    Start(kUnifiedChip);
    adapter_->HaltByte.store(0);
    struct Row {
        uint32_t type;
        uint8_t chipResetAllowed;
        NTSTATUS status;
    };
    const Row rows[] = {{0, 0, STATUS_INVALID_PARAMETER},  {1, 0, STATUS_SUCCESS},
                        {6, 0, STATUS_SUCCESS},            {7, 0, STATUS_INVALID_PARAMETER},
                        {7, 1, STATUS_SUCCESS},            {8, 0, STATUS_SUCCESS},
                        {9, 1, STATUS_INVALID_PARAMETER},  {0xFFFFFFFF, 1, STATUS_INVALID_PARAMETER}};
    adapter_->Registry.SysRcvyEn = 0;  // nothing acts; only what is posted matters
    uint32_t posted = 0;
    for (const Row& r : rows) {
        adapter_->ChipResetRequestAllowed = r.chipResetAllowed;
        const uint32_t before = calls_.recoveryRequests.load();
        EXPECT_EQ(ErrorRecoveryPrivateRequest(adapter_, r.type), r.status) << r.type;
        if (r.status == STATUS_SUCCESS) {
            ++posted;
            ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() > before; }));
        }
    }
    EXPECT_EQ(calls_.recoveryRequests.load(), posted);
    // A malformed request payload is ignored.
    const uint8_t shortPayload[2] = {2, 0};
    ErrorRecoveryControlCmd(adapter_, shortPayload, sizeof(shortPayload));
    EXPECT_EQ(adapter_->RecoveryCountType2, 0);
}

// ---------------------------------------------------------------- one stall, one reset

// A stall keeps asking for recovery while the reset for it runs (further
// time-outs, the 5 s check that sees the reset's mark). Those asks are
// folded into the running request: queued behind it they would each run
// another L0.5 reset once the first returned, and cancel the commands that
// the first one had just made possible again.
TEST_F(RecoveryFixture, StallRequestsWhileTheResetRunsStartNoSecondReset) {
    Start(kUnifiedChip);
    std::atomic<NTSTATUS> repeat{STATUS_UNSUCCESSFUL};
    calls_.onFwRecovery = [&](AdapterContext* adapter) {
        ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT);
        repeat = ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT);
    };
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    // Anything still queued would have run by the time a later request has.
    Request(RECOVERY_TYPE_BT_L05);
    EXPECT_EQ(repeat.load(), STATUS_SUCCESS);  // the asker is not told anything went wrong
    EXPECT_EQ(calls_.All(), (std::vector<Op>{Op::FwRecovery, Op::BtL0P4}));
    EXPECT_EQ(calls_.recoveryRequests.load(), 2u);
    EXPECT_EQ(adapter_->StallRequestsFolded.load(), 2u);
    EXPECT_EQ(adapter_->RecoveryCountType2, 1);
    EXPECT_EQ(adapter_->RecoveryCountL05, 1);
    EXPECT_EQ(EventLogRecords(0x40020305), 1u);

    // Each way a request ends lets the next stall ask again: after a reset
    // that worked, after one that failed (the check asks for another), and
    // after a request refused by a guard.
    calls_.onFwRecovery = nullptr;
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 2u);
    calls_.fwRecoveryStatus = STATUS_UNSUCCESSFUL;
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 3u);
    calls_.fwRecoveryStatus = STATUS_SUCCESS;
    adapter_->Registry.SysRcvyEn = 0;
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    adapter_->Registry.SysRcvyEn = 1;
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 4u);
    EXPECT_EQ(adapter_->StallRequestsFolded.load(), 2u);
    // Other types are not folded: a firmware error during the stall's reset
    // is still carried out after it.
    Request(RECOVERY_TYPE_FW_ERROR);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 5u);
}

// A stall request thrown away unrun (the adapter sleeps) must not leave the
// next stall folded into a request that no longer exists.
TEST_F(RecoveryFixture, StallRequestDroppedUnrunLetsTheNextStallAskAgain) {
    Start(kUnifiedChip);
    adapter_->StallRequestOpen.store(1);  // as posted by a stall
    adapter_->AdapterFlags.fetch_or(AF_SUSPENDED);
    uint32_t type = RECOVERY_TYPE_FW_CMD_TIMEOUT;
    EXPECT_EQ(NdisCommonControlDispatch(port0_, INTERNAL_CMD_ERROR_RECOVERY,
                                        reinterpret_cast<uint8_t*>(&type), sizeof(type)),
              STATUS_SUCCESS);
    EXPECT_EQ(adapter_->StallRequestOpen.load(), 0);
    adapter_->AdapterFlags.fetch_and(~AF_SUSPENDED);
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 1u);
    EXPECT_EQ(adapter_->StallRequestsFolded.load(), 0u);
}

// A command time-out arms the 5 s check: while recovery cannot run (here
// switched off) and the path stays shut, the check asks again every 5 s;
// once the path is open again it stops asking.
TEST_F(RecoveryFixture, CommandTimeOutArmsTheCheckThatAsksAgainWhileTheStallLasts) {
    Start(kUnifiedChip);
    PlatformCreateTimer(port0_, &adapter_->MlmeFwCmdTimeOutRcvyCheckPeriodicTimer,
                        MlmeFwCheckPeriodicTimerCallback, 0,
                        "MlmeFwCmdTimeOutRcvyCheckPeriodicTimer");
    struct Release {
        AdapterContext* adapter;
        ~Release() { PlatformReleaseTimer(&adapter->MlmeFwCmdTimeOutRcvyCheckPeriodicTimer); }
    } release{adapter_};
    adapter_->Registry.SysRcvyEn = 0;
    fw_->SetFault(RegisterCommandId(), fwdouble::Fault::NoAnswer);
    std::array<uint8_t, 8> answer{};
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                            RegisterRequest(0x10), answer.data(), 8);
    EXPECT_EQ(AdvanceUntilDone(result, 100), STATUS_TIMEOUT);
    ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() == 1; }));
    EXPECT_EQ(adapter_->FwCmdTimeOutCheckArmed.load(), 1);
    ASSERT_EQ(adapter_->CmdTimedOut.load(), 1);
    for (uint32_t asked = 2; asked <= 3; ++asked) {
        os::Clock::AdvanceMs(5'000);
        ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() == asked; }));
    }
    adapter_->CmdTimedOut.store(0);
    os::Clock::AdvanceMs(10'000);
    Request(RECOVERY_TYPE_BT_L05);  // anything the check posted has run by now
    EXPECT_EQ(calls_.recoveryRequests.load(), 4u);
    EXPECT_EQ(calls_.Count(Op::FwRecovery), 0u);
}

// Before the MLME made its timers (or after it released them) there is no
// check to arm, and the mark must not say there is one.
TEST_F(RecoveryFixture, CheckNotMarkedArmedWhenItsTimerWasNeverMade) {
    Start(kUnifiedChip);
    MlmeArmFwCmdTimeOutRcvyCheck(adapter_);
    EXPECT_EQ(adapter_->FwCmdTimeOutCheckArmed.load(), 0);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
}

// ---------------------------------------------------------------- a firmware that stops answering

class FirmwareStall : public RecoveryFixture, public ::testing::WithParamInterface<uint16_t> {};

INSTANTIATE_TEST_SUITE_P(BothFramings, FirmwareStall, ::testing::Values(kLegacyChip, kUnifiedChip),
                         [](const auto& info) {
                             return info.param == kLegacyChip ? "Legacy" : "Unified";
                         });

TEST_P(FirmwareStall, TimeOutRunsOneL05ResetAndCommandsSucceedAfterwards) {
    Start(GetParam());
    // The reset brings the firmware back.
    calls_.onFwRecovery = [this](AdapterContext*) {
        fw_->SetFault(RegisterCommandId(), fwdouble::Fault::None);
    };
    fw_->SetFault(RegisterCommandId(), fwdouble::Fault::NoAnswer);
    std::array<uint8_t, 8> answer{};
    auto result = SendAsync(kRegisterAccess, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                            RegisterRequest(0x10), answer.data(), 8);
    ASSERT_TRUE(Eventually([&] { return fw_->Log().size() == 1; }));
    // The caller fails: by its own time-out, or cancelled by the reset when
    // the time-out seen first elsewhere already started it.
    const NTSTATUS status = AdvanceUntilDone(result, 100);
    EXPECT_TRUE(status == STATUS_TIMEOUT || status == STATUS_CANCELLED) << std::hex << status;
    ASSERT_TRUE(Eventually([&] { return calls_.Count(Op::FwRecovery) == 1; }));
    ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() == 1; }));
    EXPECT_EQ(calls_.offControlThread.load(), 0u);
    EXPECT_EQ(EventLogRecords(0x40020301), 1u);
    EXPECT_EQ(EventLogRecords(0x40020305), 1u);
    EXPECT_EQ(EventLogRecords(0x40020001), 1u);
    EXPECT_EQ(adapter_->RecoveryCountType2, 1);
    EXPECT_EQ(adapter_->RecoveryCountL05, 1);
    EXPECT_EQ(Stalls(), 0u);  // an L0.5 reset that worked is not the OS's business
    EXPECT_EQ(ReadRegister(0x10), STATUS_SUCCESS);
    EXPECT_EQ(BusySlots(), 0u);
}

TEST_P(FirmwareStall, CommandsInFlightFromSeveralThreadsAllGetAnAnswer) {
    Start(GetParam());
    calls_.onFwRecovery = [this](AdapterContext*) {
        fw_->SetFault(RegisterCommandId(), fwdouble::Fault::None);
    };
    fw_->SetFault(RegisterCommandId(), fwdouble::Fault::NoAnswer);
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    std::vector<std::future<std::vector<NTSTATUS>>> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.push_back(std::async(std::launch::async, [this, t] {
            std::vector<NTSTATUS> statuses;
            for (int i = 0; i < kEach; ++i) statuses.push_back(ReadRegister(0x100 * t + i));
            return statuses;
        }));
    }
    // Time runs until every caller is back.
    for (int step = 0; step < 100000; ++step) {
        bool all = true;
        for (auto& c : callers) {
            all = all && c.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        os::Clock::AdvanceMs(100);
    }
    size_t answered = 0;
    for (auto& c : callers) {
        ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        for (NTSTATUS s : c.get()) {
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_TIMEOUT || s == STATUS_UNSUCCESSFUL ||
                        s == STATUS_CANCELLED)
                << std::hex << static_cast<uint32_t>(s);
            answered += s == STATUS_SUCCESS;
        }
    }
    ASSERT_TRUE(Eventually([&] { return calls_.Count(Op::FwRecovery) >= 1; }));
    EXPECT_EQ(calls_.offControlThread.load(), 0u);
    // The path is open again once recovery ran; nothing stays in a slot.
    // Requests queued behind the first reset may still run one; a command
    // cancelled by it is asked again.
    ASSERT_TRUE(Eventually([&] {
        return adapter_->CmdTimedOut.load() == 0 && ReadRegister(0x10) == STATUS_SUCCESS;
    }));
    EXPECT_EQ(BusySlots(), 0u);
    (void)answered;
}

// While the L0.5 body runs, commands of other threads are refused before
// they reach the bus; the mark goes with the reset and commands go out again.
TEST_P(FirmwareStall, CommandsOfOtherThreadsAreRefusedWhileTheResetRuns) {
    Start(GetParam());
    std::atomic<uint8_t> markDuring{0};
    std::atomic<NTSTATUS> during{STATUS_SUCCESS};
    std::atomic<size_t> sentDuring{0};
    calls_.onFwRecovery = [&](AdapterContext* adapter) {
        markDuring = adapter->RecoveryInProgress.load();
        const size_t before = BusSends();
        during = std::async(std::launch::async, [this] { return ReadRegister(0x70); }).get();
        sentDuring = BusSends() - before;
    };
    Request(RECOVERY_TYPE_FW_CMD_TIMEOUT);
    ASSERT_EQ(calls_.Count(Op::FwRecovery), 1u);
    EXPECT_EQ(markDuring.load(), 1);
    EXPECT_EQ(during.load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sentDuring.load(), 0u);
    EXPECT_EQ(adapter_->RecoveryInProgress.load(), 0);
    EXPECT_EQ(ReadRegister(0x70), STATUS_SUCCESS);
}

// Four threads, two at PASSIVE_LEVEL and two at DISPATCH_LEVEL, send while
// the firmware loses one answer in fifty: each loss ends in a time-out and
// an L0.5 reset under the senders. Every command ends (answered, timed out,
// cancelled or refused), no slot stays taken, the channel works afterwards
// and every message is back in its pool.
TEST_P(FirmwareStall, FourSendersThroughLostAnswersAndResetsAllEnd) {
    Start(GetParam());
    fw_->DropEvery(50);
    constexpr int kThreads = 4;
    constexpr int kEach = 60;
    CallbackLog log;
    std::atomic<int> running{kThreads};
    std::vector<std::future<std::vector<NTSTATUS>>> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.push_back(std::async(std::launch::async, [&, t] {
            std::vector<NTSTATUS> statuses;
            for (int i = 0; i < kEach; ++i) {
                const uint32_t address = 0x1000 * (t + 1) + 4 * i;
                // A sender that finds every slot taken by the others, or the
                // path shut by a recovery, tries again a while later, so that
                // on a loaded machine neither one thread nor one reset can
                // leave no command answered.
                NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
                for (int attempt = 0; attempt < 200 && (status == STATUS_INSUFFICIENT_RESOURCES ||
                                                        status == STATUS_UNSUCCESSFUL);
                     ++attempt) {
                    if (attempt != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    status = t % 2 == 0 ? ReadRegister(address)
                                        : ReadRegisterAt(port0_, DISPATCH_LEVEL, address, &log, i);
                }
                statuses.push_back(status);
            }
            running.fetch_sub(1);
            return statuses;
        }));
    }
    // Time runs until every sender is through and every slot has ended. The
    // periodic check that asks again for a recovery refused by its window
    // is played here: every 5 s while the path is shut.
    auto runClock = [&](auto done) {
        for (int step = 0; step < 200000; ++step) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            os::Clock::AdvanceMs(100);
            if (step % 50 == 49 && adapter_->CmdTimedOut.load() != 0) {
                ZQEnqueueErrorRecovery(adapter_, RECOVERY_TYPE_FW_CMD_TIMEOUT);
            }
        }
        return done();
    };
    ASSERT_TRUE(runClock([&] { return running.load() == 0; }));
    size_t pending = 0;
    size_t answered = 0;
    std::map<uint32_t, int> seen;
    for (int t = 0; t < kThreads; ++t) {
        for (NTSTATUS s : senders[t].get()) {
            ++seen[static_cast<uint32_t>(s)];
            // Refused: the path shut, the slot ring or the message pool full.
            const bool refused = s == STATUS_UNSUCCESSFUL || s == STATUS_INSUFFICIENT_RESOURCES;
            if (t % 2 == 0) {
                EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_TIMEOUT || s == STATUS_CANCELLED ||
                            refused)
                    << std::hex << static_cast<uint32_t>(s);
                answered += s == STATUS_SUCCESS;
            } else {
                EXPECT_TRUE(s == STATUS_PENDING || refused) << std::hex << static_cast<uint32_t>(s);
                pending += s == STATUS_PENDING;
            }
        }
    }
    ASSERT_TRUE(runClock([&] {
        return BusySlots() == 0 && adapter_->CmdTimedOut.load() == 0 &&
               adapter_->RecoveryInProgress.load() == 0;
    })) << std::hex << BusySlots();
    std::string histogram;
    for (auto [status, n] : seen) histogram += std::to_string(status) + ":" + std::to_string(n) + " ";
    EXPECT_GT(answered, 0u) << histogram;
    EXPECT_GE(calls_.Count(Op::FwRecovery), 1u);
    EXPECT_EQ(calls_.offControlThread.load(), 0u);
    EXPECT_LE(log.Count(), pending);

    fw_->DropEvery(0);
    EXPECT_TRUE(runClock([&] { return ReadRegister(0x10) == STATUS_SUCCESS; }));
    StopThreads();
    NdisAcquireSpinLock(&adapter_->MsgCmdPool.Lock);
    const uint32_t free = adapter_->MsgCmdPool.FreeCount;
    NdisReleaseSpinLock(&adapter_->MsgCmdPool.Lock);
    EXPECT_EQ(free, MSG_CMD_POOL_SIZE);
}

}  // namespace
