// A really opened adapter against the simulated device and firmware: what
// the OS learns from the capability query, and a firmware that stops
// answering brought back by one L0.5 reset.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/trace.h"
#include "os/kernel/clock.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/wdi/host.h"
#include "tools/qvosim/settle.h"
#include "os/wdi/tlv_format.h"
#include "sim/device/wire.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

class OpenedAdapter : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    // Plugs the chip with small images and binds it; the firmware's
    // start-up model may be set up before the open.
    AdapterContext* Allocate(uint16_t id) { return Plug(id); }
    void CloseAndFree() {
        EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
    }
    size_t Logged(uint32_t id) {
        size_t n = 0;
        for (const auto& e : os::EventLogEntries()) n += e.ErrorCode == id;
        return n;
    }

};

// No prefix, so that the suite reads OpenedAdapter.* in the test list.
INSTANTIATE_TEST_SUITE_P(, OpenedAdapter,
                         ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

template <typename T>
std::vector<T> ListOf(const os::wdi::TlvArray& a) {
    const T* items = static_cast<const T*>(a.Elements);
    return items == nullptr ? std::vector<T>{} : std::vector<T>(items, items + a.Count);
}

}  // namespace

// The address and the band list the OS sees come from what the running
// firmware answered, not from defaults: a firmware-chosen address and (on
// the older generation) a 2.4 GHz-only firmware are both visible in the
// decoded reply.
TEST_P(OpenedAdapter, CapabilitiesMatchTheChipAndTheFirmware) {
    struct Case {
        const char* name;
        std::array<uint8_t, 6> mac;
        uint8_t singleBand;
    };
    const Case cases[] = {
        {"DualBand", {0x00, 0x0C, 0x43, 0xA1, 0xB2, 0xC3}, 0},
        {"Only24GHz", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 1},
    };
    for (const Case& c : cases) {
        // Only the older generation's start-up block carries the single-band
        // byte; the newer generation's capability answer has no element for it.
        if (c.singleBand != 0 && GetParam() == kKestrel) continue;
        SCOPED_TRACE(c.name);
        Allocate(GetParam());
        slot_->Fw().WithStartup([&](sim::fw::StartupModel& s) {
            s.capabilities.mac = c.mac;
            s.capabilities.singleBand = c.singleBand;
        });
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);

        os::wdi::WdiAdapterCapabilities caps{};
        struct Release {
            os::wdi::WdiAdapterCapabilities* caps;
            ~Release() { os::wdi::TlvCleanup(os::wdi::kWdiMsgGetAdapterCapabilities, caps); }
        } release{&caps};
        ASSERT_EQ(os::wdi::QueryAdapterCapabilities(host_, &caps), STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(caps.InterfaceAttributes.InterfaceCapabilities.PermanentMacAddress,
                                 c.mac.data(), 6));
        EXPECT_NE(caps.Presence & os::wdi::WDI_CAP_BAND_INFO, 0u);
        const auto bands = ListOf<os::wdi::WdiBandInfo>(caps.Bands);
        ASSERT_FALSE(bands.empty());
        for (const auto& b : bands) {
            EXPECT_FALSE(ListOf<os::wdi::WdiChannelMapping>(b.Channels).empty())
                << "band " << +b.BandCapabilities.BandId;
        }
        if (c.singleBand != 0) {
            ASSERT_EQ(bands.size(), 1u);
            EXPECT_EQ(+bands[0].BandCapabilities.BandId, 1u);
        } else {
            EXPECT_GE(bands.size(), 2u);
        }
        os::wdi::TlvCleanup(os::wdi::kWdiMsgGetAdapterCapabilities, &caps);
        caps = {};
        CloseAndFree();
        slot_.reset();
    }
}

// A hung firmware: the waiting command fails by its time-out, the time-out
// traces the chip's state (older chips) and runs exactly one L0.5 reset (the Wi-Fi subsystem reset and the firmware
// download again, on the real chip operations), and commands work after it.
TEST_P(OpenedAdapter, FirmwareStallRunsOneL05ResetAndCommandsSucceedAgain) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    // Both switches are on by default.
    EXPECT_EQ(adapter->Registry.SysRcvyEn, 1u);
    EXPECT_NE(adapter->WdiConfig.FwStallRecovery & FW_STALL_RECOVERY_L05, 0u);

    constexpr uint8_t kRegisterAccess = 0xC0;
    PortContext* port0 = adapter->Ports[0];
    auto readRegister = [port0] {
        uint8_t request[8] = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        uint8_t answer[8] = {};
        return ZqCmdSendSetQueryRequest(port0, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0,
                                        FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request,
                                        sizeof(request), nullptr, answer, sizeof(answer));
    };
    // Runs the virtual clock in small steps until done() (bounded in real
    // time so that a hang fails instead of blocking the run). Before each
    // step the driver and the device finish what the last one brought, so a
    // loaded machine cannot time a command out before it went to the bus.
    auto advanceUntil = [this, adapter](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            qvosim::SettleDriver(slot_->Dev(), adapter, std::chrono::seconds(1));
            os::Clock::AdvanceMs(10);
        }
        return done();
    };

    ASSERT_EQ(readRegister(), STATUS_SUCCESS);
    const uint32_t resetsBefore = slot_->Dev().WfsysResetCount();
    slot_->Fw().ClearCommands();
    slot_->Fw().SetStalled(true);
    os::TraceCapture trace;
    auto result = std::async(std::launch::async, readRegister);
    // The caller's wait starts once the command is queued: the clock stands
    // still until the command reached the device.
    const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slot_->Fw().Commands().empty() && std::chrono::steady_clock::now() < sent) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(advanceUntil([&] {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_FALSE(slot_->Fw().Commands().empty());  // it went out and was never answered
    const NTSTATUS failed = result.get();
    EXPECT_TRUE(failed == STATUS_TIMEOUT || failed == STATUS_CANCELLED)
        << std::hex << static_cast<uint32_t>(failed);
    // The older chips trace the host registers' 32 history entries and the
    // DMA engines' probes of the moment the firmware stopped answering.
    const bool older = GetParam() != 0x3A45 && GetParam() != 0x3A55;
    for (uint32_t entry = 0; entry < 32; ++entry) {
        EXPECT_EQ(trace.Contains("history " + std::to_string(entry) + ": "), older) << entry;
    }
    EXPECT_EQ(trace.Contains("probe 79 = "), older);
    slot_->Fw().SetStalled(false);

    // Done: the recovery's subsystem reset happened, the chip operation
    // gave its mark back at its end, the reset's start time was cleared
    // after it returned, and the firmware runs again.
    ASSERT_TRUE(advanceUntil([&] {
        return Logged(EVENT_L05_RESET) >= 1 && Logged(EVENT_L05_COUNTED) >= 1 &&
               slot_->Dev().WfsysResetCount() > resetsBefore &&
               adapter->HwRecoveryState.load() == 0 && adapter->L05StartTime.load() == 0 &&
               slot_->Fw().State() == sim::fw::FwState::Running;
    })) << "firmware state " << static_cast<uint32_t>(slot_->Fw().State())
        << " hw=" << adapter->HwRecoveryState.load() << " l05=" << +adapter->RecoveryCountL05
        << " resets=" << slot_->Dev().WfsysResetCount() << " start=" << adapter->L05StartTime.load()
        << " fwerr=" << slot_->Fw().Errors().size() << " devfaults=" << slot_->Dev().Faults().size()
        << " commands=" << slot_->Fw().Commands().size();
    EXPECT_EQ(Logged(EVENT_L05_RESET), 1u);
    EXPECT_EQ(adapter->RecoveryCountL05, 1);
    EXPECT_EQ(adapter->RecoveryCountType2, 1);
    // An L0.5 reset that worked is not the OS's business.
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED), 0u);
    EXPECT_EQ(readRegister(), STATUS_SUCCESS);
    EXPECT_EQ(adapter->RecoveryCountL05, 1);
    CloseAndFree();
}

// ---------------------------------------------------------------- closing and recovery

namespace {

constexpr uint32_t kDmaEnableBits = sim::reg::kGlobalConfigTxEnable | sim::reg::kGlobalConfigRxEnable;

size_t DmaOutsideBuffers(sim::Device& device) {
    size_t n = 0;
    for (const auto& f : device.Faults()) n += f.kind == sim::FaultKind::DmaAccess;
    return n;
}

// Runs the virtual clock in small steps until done(), bounded in real time.
template <typename Done>
bool AdvanceUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        os::Clock::AdvanceMs(1);
    }
    return done();
}

NTSTATUS ReadFirmwareRegister(PortContext* port0) {
    uint8_t request[8] = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t answer[8] = {};
    return ZqCmdSendSetQueryRequest(port0, 0xC0, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
                                    FW_CMD_OPTION_QUERY_WAIT, request, sizeof(request), nullptr,
                                    answer, sizeof(answer));
}

}  // namespace

// The close arrives while an L0.5 reset has the subsystem in reset. The reset
// is held there until the halt has masked the device and stopped its DMA (or,
// when the halt waits for it, for a while of virtual time): whatever the
// order, the device is masked and its DMA off once the close returns, and it
// never walked a ring that was freed.
TEST_P(OpenedAdapter, CloseDuringAnL05ResetLeavesTheDeviceQuiet) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    sim::Device& device = slot_->Dev();
    std::atomic<bool> inReset{false};
    device.SetWfsysResetListener([&](bool) {
        slot_->Fw().Reset();
        inReset.store(true);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (adapter->WdiClosing.load() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        const int64_t closing = os::Clock::SystemTime();
        auto haltMaskedAndStopped = [&] {
            return (adapter->AdapterFlags.load() & AF_HALTING) != 0 &&
                   (device.PeekRegister(sim::reg::kGlobalConfig) & kDmaEnableBits) == 0;
        };
        while (!haltMaskedAndStopped() &&
               os::Clock::SystemTime() - closing < 5000 * os::Clock::kTicksPerMs &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT), STATUS_SUCCESS);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inReset.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(inReset.load());

    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    device.WaitIdle();
    EXPECT_EQ(device.PeekRegister(sim::reg::kHostIntEnable), 0u);
    EXPECT_EQ(device.PeekRegister(sim::reg::kGlobalConfig) & kDmaEnableBits, 0u);
    EXPECT_EQ(DmaOutsideBuffers(device), 0u);
    EXPECT_EQ(adapter->L05Count.load(), 0u);  // the reset gave up on the close
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED), 0u);
    device.SetWfsysResetListener([this](bool) { slot_->Fw().Reset(); });
    EXPECT_TRUE(host_.FreeAdapter());
    allocated_ = false;
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}

// Closing an older chip stops its firmware with the NIC power-control
// command (its state register then reads "no code"); Kestrel keeps its
// firmware running. The next open brings the firmware up again either way.
TEST_P(OpenedAdapter, CloseStopsAnOlderChipsFirmwareAndTheNextOpenStartsItAgain) {
    const bool kestrel = GetParam() == kKestrel;
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(slot_->Fw().State(), sim::fw::FwState::Running);
    slot_->Fw().ClearCommands();
    ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    size_t powerOffs = 0;
    for (const sim::fw::CommandRecord& c : slot_->Fw().Commands()) {
        if (c.framing == sim::fw::Framing::Legacy && c.id == 0x04 && !c.payload.empty() &&
            c.payload[0] == 1) {
            ++powerOffs;
        }
    }
    EXPECT_EQ(powerOffs, kestrel ? 0u : 1u);
    EXPECT_EQ(slot_->Fw().State() == sim::fw::FwState::Running, kestrel);
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(slot_->Fw().State(), sim::fw::FwState::Running);
    EXPECT_EQ(adapter->FwRunningFlag.load(), 1u);
    CloseAndFree();
}

// A firmware that never reports "no code" (here the command cannot even be
// sent: an earlier command timed out, and the driver sends none after it)
// is waited for about 500 ms of the virtual clock, and the command's own
// failure is the answer.
TEST_P(OpenedAdapter, EraseOfAFirmwareThatKeepsRunningEndsAfterHalfASecondWithTheCommandsStatus) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    adapter->CmdTimedOut.store(1);
    const int64_t before = os::Clock::SystemTime();
    const NTSTATUS status = NdisCommonHifEraseFirmware(adapter);
    const int64_t waited = os::Clock::SystemTime() - before;
    adapter->CmdTimedOut.store(0);
    if (GetParam() == kKestrel) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_LT(waited, 10 * os::Clock::kTicksPerMs);
    } else {
        EXPECT_NE(status, STATUS_SUCCESS);
        EXPECT_GE(waited, 500 * os::Clock::kTicksPerMs);
        EXPECT_LT(waited, 600 * os::Clock::kTicksPerMs);
    }
    EXPECT_EQ(slot_->Fw().State(), sim::fw::FwState::Running);
    CloseAndFree();
}

// Brackets an earlier life of the record left open (a failed recovery, a
// halt that kept its own) do not survive into the next open: the count
// starts from nothing, so the chip can go back to the firmware again.
TEST_P(OpenedAdapter, ReopenStartsWithNoOwnershipBracketOpen) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    const uint32_t settled = adapter->OwnRefCount.load();
    adapter->OwnRefCount.fetch_add(2);
    adapter->OwnHandshakeState.store(OWN_HANDSHAKE_FAILED);
    ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(adapter->OwnRefCount.load(), settled);
    EXPECT_EQ(adapter->OwnHandshakeState.load(), 0u);
    CloseAndFree();
}

// An L0.5 reset whose subsystem never comes back fails, and still closes the
// ownership bracket it opened.
TEST_P(OpenedAdapter, FailedL05ResetClosesItsOwnershipBracket) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    // With low power off no pass of the driver opens a bracket, so this is
    // what the open keeps. Passes that start once it is on open and close
    // their own; a bracket the reset leaks, or closes twice, stays.
    const uint32_t before = adapter->OwnRefCount.load();
    adapter->LowPowerMode = 1;
    auto settles = [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (adapter->OwnRefCount.load() != before && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        return adapter->OwnRefCount.load() == before;
    };
    slot_->Dev().SetWfsysInitStuck(true);
    EXPECT_NE(adapter->ChipOps.FwRecovery(adapter), STATUS_SUCCESS);
    EXPECT_TRUE(settles()) << "count " << adapter->OwnRefCount.load() << ", was " << before;
    slot_->Dev().SetWfsysInitStuck(false);
    adapter->LowPowerMode = 0;
    CloseAndFree();
}

namespace {

// A bus send that the test holds: the first one after `armed` is set waits,
// on the firmware-command thread, until the test releases it.
struct HeldSend {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<bool> holding{false};
    static inline std::atomic<bool> release{false};

    static NTSTATUS Send(AdapterContext* a, CmdMsg* message) {
        if (armed.exchange(false)) {
            holding.store(true);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!release.load() && std::chrono::steady_clock::now() < end) {
                std::this_thread::yield();
            }
            holding.store(false);
        }
        return NdisCommonHifCmdSendMsg(a, message);
    }
};

}  // namespace

// A command already on its way to the bus when an L0.5 reset begins: the
// reset waits for it to reach the device before it resets the subsystem, so
// a command framed for the running firmware never reaches the boot ROM that
// follows the reset (the device would take it as malformed).
TEST_P(OpenedAdapter, CommandOnItsWayToTheBusWhenAResetBeginsNeverReachesTheBootRom) {
    AdapterContext* adapter = Allocate(GetParam());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    HeldSend::release.store(false);
    HeldSend::armed.store(true);
    gFwCmdBusSend = &HeldSend::Send;
    struct Restore {
        ~Restore() {
            HeldSend::release.store(true);
            gFwCmdBusSend = NdisCommonHifCmdSendMsg;
            HeldSend::armed.store(false);
        }
    } restore;
    const uint32_t l05Before = adapter->L05Count.load();
    auto command = std::async(std::launch::async, [&] { return ReadFirmwareRegister(adapter->Ports[0]); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HeldSend::holding.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(HeldSend::holding.load());
    ASSERT_EQ(ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT), STATUS_SUCCESS);
    // The clock stands still until the recovery has shut the gate and waits
    // for the send on its way, so that wait cannot run out before the send
    // ends: the reset must follow the send, whatever the scheduling.
    ThreadRecord& control = adapter->ControlCmdThread;
    while (!(adapter->RecoveryInProgress.load() != 0 && control.ThreadObject != nullptr &&
             os::ThreadIsWaiting(control.ThreadObject)) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_NE(adapter->RecoveryInProgress.load(), 0u);
    EXPECT_EQ(adapter->L05Count.load(), l05Before);
    HeldSend::release.store(true);
    ASSERT_TRUE(AdvanceUntil([&] {
        return adapter->L05Count.load() > l05Before &&
               command.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               slot_->Fw().State() == sim::fw::FwState::Running;
    }));
    command.get();  // answered before the reset, or ended by it: either is fine
    EXPECT_EQ(slot_->Findings(), "");
    EXPECT_EQ(ReadFirmwareRegister(adapter->Ports[0]), STATUS_SUCCESS);
    CloseAndFree();
}

// Open, firmware commands, an L0.5 reset and a close racing, many rounds on
// every chip model: after each close the device is masked with its DMA off,
// it never reached outside the host's common buffers, and the record holds
// nothing beyond what it held before the open.
class LifecycleStress : public OpenedAdapter {
protected:
    void Race(int rounds);
};

INSTANTIATE_TEST_SUITE_P(EveryChip, LifecycleStress,
                         ::testing::Values(0x3A41, 0x3A42, 0x3A43, 0x3A44, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

void LifecycleStress::Race(int rounds) {
    AdapterContext* adapter = Allocate(GetParam());
    // What a plain open and close leaves with the record (held until it is
    // freed): every round must come back to it.
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    const size_t baseline = os::PoolOutstandingBlocks();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // A freshly plugged device each round, as the open/close soak does;
        // the one before must have found nothing wrong in what the host did.
        ASSERT_EQ(slot_->Findings(), "");
        slot_->Unbind();
        slot_.reset();
        sim::fw::FirmwareConfig config;
        config.images.ramBytes = 16 * 1024;
        slot_ = std::make_unique<sim::SimSlot>(GetParam(), config);
        slot_->Bind(host_.MiniportAdapterHandle());
        sim::Device& device = slot_->Dev();
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        PortContext* port0 = adapter->Ports[0];
        std::atomic<bool> stop{false};
        std::thread traffic([&] {
            while (!stop.load()) ReadFirmwareRegister(port0);
        });
        EXPECT_EQ(ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT), STATUS_SUCCESS);
        // The close comes at a different point of the reset in each round.
        for (int step = 0; step < round % 7; ++step) {
            std::this_thread::yield();
            os::Clock::AdvanceMs(1);
        }
        stop.store(true);
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            traffic.join();
            joined.store(true);
        });
        ASSERT_TRUE(AdvanceUntil([&] { return joined.load(); }));
        joiner.join();
        ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        device.WaitIdle();
        EXPECT_EQ(device.PeekRegister(sim::reg::kHostIntEnable), 0u);
        EXPECT_EQ(device.PeekRegister(sim::reg::kGlobalConfig) & kDmaEnableBits, 0u);
        ASSERT_EQ(DmaOutsideBuffers(device), 0u);
        EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
        ASSERT_EQ(os::PoolOutstandingBlocks(), baseline);
    }
    EXPECT_TRUE(host_.FreeAdapter());
    allocated_ = false;
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}

// 200 rounds over the five models, in two batches per model so that each
// stays inside one test's time limit.
TEST_P(LifecycleStress, OpenCommandsL05ResetAndCloseRaceFirstBatch) { Race(20); }
TEST_P(LifecycleStress, OpenCommandsL05ResetAndCloseRaceSecondBatch) { Race(20); }
// The hardware WLAN counters of the station's peer come back from the running
// firmware behind the request's 4-byte head (the older chips' legacy query).
TEST(OpenedOlderAdapter, HardwareWlanInformationLandsBehindTheHead) {
    os::ClearPoolFaults();
    os::Registry::Reset();
    os::ScopedFileSandbox sandbox;
    os::wdi::WdiHost host;
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    {
        sim::fw::FirmwareConfig config;
        config.images.ramBytes = 16 * 1024;
        sim::SimSlot slot(kOlderChip, config);
        ASSERT_EQ(host.AllocateAdapter(), STATUS_SUCCESS);
        slot.Bind(host.MiniportAdapterHandle());
        auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
        ASSERT_EQ(host.OpenAdapter(), STATUS_SUCCESS);
        // The station's access point: its role-1 entry in port 0's table.
        const uint8_t bssid[6] = {0x02, 0, 0, 0, 0, 0x01};
        const MacTableEntry* ap = MacTableInsertEntry(adapter, adapter->Ports[0], bssid, 1);
        const uint8_t peer = ap != nullptr ? ap->WlanIndex : MAC_NO_WLAN_INDEX;
        EXPECT_NE(peer, MAC_NO_WLAN_INDEX);
        std::array<uint8_t, HW_WLAN_INFO_LENGTH> info;
        info.fill(0xEE);
        EXPECT_EQ(ZqCmdGetHwWlanInfo(adapter, adapter->Ports[0], info), STATUS_SUCCESS);
        EXPECT_EQ(info[0], peer);  // the request's index, kept
        EXPECT_EQ(info[4], peer);  // the answer's block starts with it
        EXPECT_EQ(info[HW_WLAN_INFO_LENGTH - 1], 0);
        EXPECT_TRUE(slot.Fw().Errors().empty());
        EXPECT_EQ(host.CloseAdapter(), STATUS_SUCCESS);
        EXPECT_TRUE(host.FreeAdapter());
    }
    host.Unload();
}
