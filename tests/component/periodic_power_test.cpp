// The MLME's periodic work and the station's power loops on their edges:
// the one-second throughput statistics (64-bit, past what 32 bits hold),
// receive accumulation, parked private requests, the 200 ms latency
// tolerance, the OS's power-saving levels as power-control commands with
// the keep-active period, power save by traffic, antenna diversity and the
// per-chain signal average; the firmware configuration items and the
// modern-standby command byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/ap/ap_types.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/mlme/mlme_fwitem.h"
#include "driver/Common/mlme/mlme_mcc_types.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/kernel/clock.h"
#include "os/kernel/io.h"
#include "os/kernel/timer.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

constexpr int64_t kSecond = 10'000'000;

class PeriodicPower : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 1;
        adapter_->BssSlots[1] = {1, port0_};
        tx_ = adapter_->TxPathContext;
        rx_ = adapter_->RxPathContext;
        adapter_->Registry.EnergyStarLowTrafficLBThres = 150;
        adapter_->Registry.EnergyStarLowTrafficUBThres = 800;
        adapter_->Registry.DisableRxAccScanTabLimit = 3;
        adapter_->Registry.DisableRxAccTputLimitUB = 500;
        adapter_->Registry.TP_LTRTimer = 3;
        adapter_->SwAntDvstStatPeriodThr = 1;
        adapter_->SwAntDvstTputThr = 1;
        // Beacon-loss grace and other 1 s steps leave these alone.
        adapter_->StatsPeriodUs = 1'000'000;
    }
    void Connect() { port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED); }

    // The power-control commands sent so far: {BSS index, mode} each.
    std::vector<std::pair<uint8_t, uint8_t>> PowerCommands() const {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const auto& c : fw_.Commands) {
            if (c.CommandId == FW_CMD_ID_POWER_CTRL && c.Payload.size() >= 2) {
                out.emplace_back(c.Payload[0], c.Payload[1]);
            }
        }
        return out;
    }
    // The text lines of the chip-configuration command that carry `key`.
    std::vector<std::string> Lines(const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& c : fw_.Commands) {
            const std::string text(c.Payload.begin(), c.Payload.end());
            const size_t at = text.find(key);
            if (at != std::string::npos) out.push_back(text.substr(at, text.find('\0', at) - at));
        }
        return out;
    }
    // A second of traffic: the counters grow by tx and rx bytes.
    void Second(uint64_t txBytes, uint32_t rxBytes) {
        tx_->TxBytes.fetch_add(txBytes);
        rx_->DataBytes.fetch_add(rxBytes);
        MlmePeriodicExec1s(adapter_);
    }

    FwCommandRecorder fw_;
    TxPathContext* tx_ = nullptr;
    RxPathContext* rx_ = nullptr;
};

// ---------------------------------------------------------------- one-second work

// Each second's statistics are that second's bytes: rates in Mbit/s and
// kbit/s both ways, and 700 MB in one second does not wrap (it would in 32
// bits once multiplied by 8). The receive counter is 32 bits wide and its
// wrap is taken modulo 2^32.
TEST_F(PeriodicPower, ThroughputIsEachSecondsBytesIn64Bits) {
    struct Case {
        uint64_t tx;
        uint32_t rx;
        uint64_t txMbps, rxMbps, totalKbps;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {125'000, 250'000, 1, 2, 3000},
        {700'000'000, 0, 5600, 0, 5'600'000},
        {1'000'000, 1'000'000, 8, 8, 16'000},
    };
    rx_->DataBytes.store(0xFFFF0000u);  // the receive counter wraps in the fourth second
    Second(0, 0);
    for (const Case& c : cases) {
        Second(c.tx, c.rx);
        const ThroughputStats& t = adapter_->Throughput;
        EXPECT_EQ(t.TxBytes.load(), c.tx);
        EXPECT_EQ(t.RxBytes.load(), c.rx);
        EXPECT_EQ(t.TxMbps.load(), c.txMbps);
        EXPECT_EQ(t.RxMbps.load(), c.rxMbps);
        EXPECT_EQ(t.TotalKbps.load(), c.totalKbps);
        EXPECT_EQ(t.TotalMbps.load(), c.txMbps + c.rxMbps);
    }
    EXPECT_EQ(adapter_->OneSecondCounter.load(), 5u);
}

// Receive accumulation goes on (time-out 0) on a quiet air once, off
// (time-out 4) once more than three networks are heard, and the firmware
// hears of each change once.
TEST_F(PeriodicPower, ReceiveAccumulationIsSentOncePerChange) {
    Second(0, 0);
    Second(0, 0);
    EXPECT_EQ(Lines("RxMDPAccu"), std::vector<std::string>{"RxMDPAccu 0"});
    adapter_->ScanTab.Count = 4;
    Second(0, 0);
    Second(0, 0);
    adapter_->ScanTab.Count = 3;
    Second(0, 0);
    EXPECT_EQ(Lines("RxMDPAccu"),
              (std::vector<std::string>{"RxMDPAccu 0", "RxMDPAccu 4", "RxMDPAccu 0"}));
    // A transmit rate above the limit turns it off as well.
    Second(501'000'000 / 8 + 1, 0);
    EXPECT_EQ(Lines("RxMDPAccu").back(), "RxMDPAccu 4");
}

// A tick that runs once the way into a sleep has begun (D1 or D3) counts
// nothing, sends nothing and leaves its timer for the return to D0 to arm:
// its commands would meet the suspend or a firmware that lost its power.
// Back in D0 the same ten ticks run the one-second work.
TEST_F(PeriodicPower, TickAfterTheWayIntoASleepBeganSendsNothing_Departure) {
    Connect();
    adapter_->FwRunningFlag.store(1);
    struct Case {
        uint32_t state;
        uint32_t ticks;
        size_t lines;
    };
    const Case cases[] = {{DEVICE_STATE_D3, 0, 0}, {DEVICE_STATE_D0, 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        adapter_->DevicePowerState.store(c.state);
        const uint32_t before = adapter_->PeriodicTickCounter;
        for (int i = 0; i < 10; ++i) MlmePeriodicExecPassivLevel(adapter_, port0_);
        EXPECT_EQ(adapter_->PeriodicTickCounter - before, c.ticks);
        EXPECT_EQ(Lines("RxMDPAccu").size(), c.lines);
        EXPECT_EQ(adapter_->PeriodicTickRunning.load(), 0);
    }
}

// A parked private request stays while the tool spoke less than 4 s ago;
// from then on one is cancelled per second, the oldest first.
TEST_F(PeriodicPower, ParkedRequestsAreCancelledAfterFourQuietSeconds) {
    adapter_->Signature = ADAPTER_SIGNATURE;
    ASSERT_EQ(NdisCommonRegisterDevice(adapter_), STATUS_SUCCESS);
    std::unique_ptr<os::io::Handle> tool;
    ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool),
              STATUS_SUCCESS);
    const uint32_t code = 0xFFFCF100;  // waits for the next firmware answer
    const std::vector<uint8_t> input(reinterpret_cast<const uint8_t*>(&code),
                                     reinterpret_cast<const uint8_t*>(&code) + 4);
    std::unique_ptr<os::io::Request> older = tool->Submit(IOCTL_QVO_PRIVATE, input, {}, 20);
    std::unique_ptr<os::io::Request> younger = tool->Submit(IOCTL_QVO_PRIVATE, input, {}, 20);
    ASSERT_EQ(adapter_->PendingIrpCount.load(), 2u);
    for (int s = 1; s <= 3; ++s) {
        os::Clock::AdvanceMs(1000);
        Second(0, 0);
        EXPECT_EQ(adapter_->PendingIrpCount.load(), 2u) << s;
    }
    os::Clock::AdvanceMs(1000);
    Second(0, 0);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 1u);
    ASSERT_TRUE(older->Done());
    EXPECT_EQ(older->Wait().Status, STATUS_CANCELLED);
    EXPECT_FALSE(younger->Done());
    os::Clock::AdvanceMs(1000);
    Second(0, 0);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 0u);
    EXPECT_EQ(younger->Wait().Status, STATUS_CANCELLED);
    tool.reset();
    NdisCommonDeregisterDevice(adapter_);
}

// The energy-detect test mode on a chip that has the energy-detect bit:
// while the second counter's low byte stays below the first's nothing
// happens; once it catches up the link is taken down (as lost, the OS asked
// to roam) and the bit is cleared, to be set again 40 s later.
TEST_F(PeriodicPower, EnergyDetectTestModeTakesTheLinkDownAndRestoresTheBit40sLater) {
    adapter_->PciDeviceId = 0x3A43;
    adapter_->Registry.HwedTestModeEn = 1;
    adapter_->Registry.Hlk_feature_optional = 0x20;
    Connect();
    uint32_t countA = 0x105, countB = 0x204;
    constexpr uint32_t kRestoreRegister = 0x820E520C;
    // The firmware answers each read at once, as the register event would.
    fw_.OnSend = [&](const FwCommandRecorder::Command& c) {
        if (c.CommandId != 0xC0 || c.SetQuery != FW_CMD_QUERY || c.Payload.size() != 8) return;
        uint32_t address = 0;
        std::memcpy(&address, c.Payload.data(), 4);
        if (address == 0x8308838C) adapter_->ShadowRegisters[0].store(countA);
        if (address == 0x830A6090) adapter_->ShadowRegisters[1].store(countB);
        if (address == kRestoreRegister) adapter_->ShadowRegisters[2].store(0x00012345);
    };
    // The register writes sent: {address, value}.
    const auto writes = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& c : fw_.Commands) {
            if (c.CommandId != 0xC0 || c.SetQuery != FW_CMD_SET || c.Payload.size() != 8) continue;
            uint32_t a = 0, v = 0;
            std::memcpy(&a, c.Payload.data(), 4);
            std::memcpy(&v, c.Payload.data() + 4, 4);
            out.emplace_back(a, v);
        }
        return out;
    };
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    Second(0, 0);
    EXPECT_TRUE(writes().empty()) << "0x04 is below 0x05";
    EXPECT_EQ(adapter_->HwedRestoreStamp, 0u);

    countB = 0x305;
    port0_->BeaconLossMark.store(1);
    fw_.Commands.clear();
    Second(0, 0);
    EXPECT_EQ(writes(), (Writes{{kRestoreRegister, 0x00002345}}));
    EXPECT_NE(adapter_->HwedRestoreStamp, 0u);
    EXPECT_EQ(port0_->BeaconLossMark.load(), 0);
    EXPECT_EQ(port0_->RoamTriggered, 1);

    // The link is down now: no more reads, and the bit comes back after 40 s.
    port0_->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
    fw_.Commands.clear();
    os::Clock::AdvanceMs(39'000);
    Second(0, 0);
    EXPECT_TRUE(writes().empty());
    os::Clock::AdvanceMs(1'000);
    Second(0, 0);
    EXPECT_EQ(writes(), (Writes{{kRestoreRegister, 0x00012345}}));
    EXPECT_EQ(adapter_->HwedRestoreStamp, 0u);
}

// The Wi-Fi test profile of a 6 GHz HE link: in the link's 20th second the
// two registers the association read change (bit 8 of the first set, bit 0
// of the second cleared), once. Without the profile or the test mode
// nothing is written.
TEST_F(PeriodicPower, TestProfileChangesTwoRegistersInTheTwentiethSecondOnce) {
    Connect();
    adapter_->ShadowRegisters[3].store(0x00000001);  // 0x83086040
    adapter_->ShadowRegisters[4].store(0x00000103);  // 0x830860F8
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    const auto writes = [&] {
        Writes out;
        for (const auto& c : fw_.Commands) {
            if (c.CommandId != 0xC0 || c.SetQuery != FW_CMD_SET || c.Payload.size() != 8) continue;
            uint32_t a = 0, v = 0;
            std::memcpy(&a, c.Payload.data(), 4);
            std::memcpy(&v, c.Payload.data() + 4, 4);
            out.emplace_back(a, v);
        }
        return out;
    };
    for (const auto& [sigma, profile] : {std::pair{0u, 1}, std::pair{1u, 0}}) {
        adapter_->Registry.SigmaEn = sigma;
        port0_->SigmaTestProfile = static_cast<uint8_t>(profile);
        adapter_->CertWorkaroundCounter = 0;
        for (int i = 0; i < 25; ++i) Second(0, 0);
        EXPECT_TRUE(writes().empty()) << sigma << " " << profile;
    }
    adapter_->Registry.SigmaEn = 1;
    port0_->SigmaTestProfile = 1;
    adapter_->CertWorkaroundCounter = 0;
    for (int i = 0; i < 19; ++i) Second(0, 0);
    EXPECT_TRUE(writes().empty());
    Second(0, 0);
    EXPECT_EQ(writes(), (Writes{{0x83086040, 0x101}, {0x830860F8, 0x102}}));
    for (int i = 0; i < 10; ++i) Second(0, 0);
    EXPECT_EQ(writes().size(), 2u);
}

// With HotspotMCCTputOptimization each role's statistics are that second's
// bytes of its own counters, as the adapter's are of its counters; a role
// without a port reads 0 and starts from the current count when it comes.
TEST_F(PeriodicPower, EachRolesStatisticsAreTheSecondsBytesOfItsOwnCounters) {
    adapter_->Registry.HotspotMCCTputOptimization = 1;
    Connect();
    auto go = std::make_unique<PortContext>();
    go->PortType = PORT_TYPE_P2P_GO;
    adapter_->P2pGoPort = go.get();
    adapter_->MccRoleTxBytes[MCC_ROLE_STATION] += 1'000'000;
    adapter_->MccRoleRxBytes[MCC_ROLE_STATION] += 250'000;
    adapter_->MccRoleTxBytes[MCC_ROLE_GO] += 125'000;
    adapter_->MccRoleTxBytes[MCC_ROLE_CLIENT] += 999;
    Second(0, 0);
    const ThroughputStats& sta = adapter_->MccRoleThroughput[MCC_ROLE_STATION];
    EXPECT_EQ(sta.TxBytes.load(), 1'000'000u);
    EXPECT_EQ(sta.RxBytes.load(), 250'000u);
    EXPECT_EQ(sta.TotalBytesPerUs.load(), 1u);
    EXPECT_EQ(sta.TotalMbps.load(), 10u);
    EXPECT_EQ(sta.TotalKbps.load(), 10'000u);
    EXPECT_EQ(sta.TxMbps.load(), 8u);
    EXPECT_EQ(sta.RxMbps.load(), 2u);
    EXPECT_EQ(adapter_->MccCurrStaTputKbps.load(), 10'000u);
    EXPECT_EQ(adapter_->MccCurrStaTputMbps.load(), 10u);
    EXPECT_EQ(adapter_->MccRoleThroughput[MCC_ROLE_GO].TotalKbps.load(), 1'000u);
    EXPECT_EQ(adapter_->MccCurrGOTputKbps.load(), 1'000u);
    EXPECT_EQ(adapter_->MccRoleThroughput[MCC_ROLE_CLIENT].TxBytes.load(), 0u);
    EXPECT_EQ(adapter_->MccCurrGCTputKbps.load(), 0u);
    // The adapter's own statistics do not see the role counters.
    EXPECT_EQ(adapter_->Throughput.TotalKbps.load(), 0u);

    auto client = std::make_unique<PortContext>();
    client->PortType = PORT_TYPE_P2P_CLIENT;
    adapter_->P2pClientPorts[0] = client.get();
    adapter_->MccRoleRxBytes[MCC_ROLE_CLIENT] += 62'500;
    Second(0, 0);
    EXPECT_EQ(adapter_->MccCurrGCTputKbps.load(), 500u) << "the 999 bytes before it came";
    EXPECT_EQ(adapter_->MccCurrStaTputKbps.load(), 0u);
    EXPECT_EQ(sta.TxBytes.load(), 0u);
    adapter_->P2pClientPorts[0] = nullptr;
    adapter_->P2pGoPort = nullptr;
}

// ---------------------------------------------------------------- background scan

// The overlapping-BSS scan of a link whose AP manages 20/40 MHz coexistence:
// once in each of the AP's scan intervals (in its last second), and only
// then; never without coexistence, within 10 s of the last scan or under
// a running scan. A refused post leaves the control
// state as it was.
TEST_F(PeriodicPower, BackgroundScanRunsOncePerCoexistenceScanInterval) {
    Connect();
    port0_->ObssScan.TriggerScanIntervalSeconds = 30;
    // The scan requests posted to the synchronisation machine, their slots freed.
    const auto scans = [&] {
        uint32_t n = 0;
        MlmeQueueElement* e = nullptr;
        while (adapter_->Mlme.Count != 0 && MlmeDequeue(adapter_, &adapter_->Mlme, &e)) {
            if (e->MachineId == SYNC_STATE_MACHINE && e->MsgId == SyncMsgScanReq) ++n;
            e->BodyLength = 0;
            e->Valid.store(0);
        }
        return n;
    };
    const auto runSeconds = [&](uint32_t from, uint32_t to) {
        std::vector<uint32_t> at;
        for (uint32_t s = from; s < to; ++s) {
            adapter_->OneSecondCounter.store(s);
            STAMlmePeriodicExec(adapter_);
            if (scans() != 0) at.push_back(s);
        }
        return at;
    };
    EXPECT_TRUE(runSeconds(0, 60).empty()) << "a link without coexistence";

    port0_->PortFlags.fetch_or(PORT_FLAG_COEX_2040);
    EXPECT_EQ(runSeconds(0, 90), (std::vector<uint32_t>{29, 59, 89}));
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitOidListScan);
    EXPECT_EQ(adapter_->ScanReq.SsidCount, 1);
    EXPECT_EQ(adapter_->ScanReq.SsidLength[0], 0) << "the wildcard SSID";

    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"scan 5 s ago",
         [&] { adapter_->ScanStartTime = static_cast<uint64_t>(os::Clock::SystemTime() - 5 * kSecond); },
         [&] { adapter_->ScanStartTime = 0; }},
        {"scan running", [&] { adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING); },
         [&] { adapter_->AdapterFlags.fetch_and(~AF_SCAN_RUNNING); }},
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_TRUE(runSeconds(0, 30).empty()) << c.name;
        c.undo();
    }

    // A full ring refuses the post.
    port0_->CntlMachine.CurrState = CntlStateIdle;
    while (MlmeEnqueue(adapter_, port0_, SYNC_STATE_MACHINE, 6, 0, 0, nullptr)) {
    }
    adapter_->OneSecondCounter.store(29);
    STAMlmePeriodicExec(adapter_);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    scans();
}

// ---------------------------------------------------------------- 200 ms latency tolerance

uint32_t gLtrCalls = 0;
void CountLtr(AdapterContext*, uint8_t, uint8_t) { ++gLtrCalls; }

// 30 packets in 200 ms raise the latency-tolerance mark at once; three
// quiet runs of 29 lower it again; each change is one call.
TEST_F(PeriodicPower, LatencyToleranceFollowsTheTrafficOf200ms) {
    gLtrCalls = 0;
    adapter_->ChipOps.PcieLTRValue = CountLtr;
    tx_->TxFrames.fetch_add(30);
    MlmePeriodicExec200ms(adapter_);
    EXPECT_EQ(gLtrCalls, 1u);
    EXPECT_EQ(adapter_->LtrHighTraffic, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gLtrCalls, 1u) << i;
        tx_->TxFrames.fetch_add(29);
        MlmePeriodicExec200ms(adapter_);
    }
    EXPECT_EQ(gLtrCalls, 2u);
    EXPECT_EQ(adapter_->LtrHighTraffic, 0);
}

// ---------------------------------------------------------------- power-saving levels

// Each level as the firmware gets it: 8 and 16 power save (listen interval
// 10), 0 active with the power-management bit cleared, any other level only
// recorded.
TEST_F(PeriodicPower, EachPowerSavingLevelReachesTheFirmwareAsItsMode) {
    struct Case {
        uint32_t level;
        std::vector<std::pair<uint8_t, uint8_t>> commands;
    };
    const Case cases[] = {
        {8, {{1, 2}}}, {16, {{1, 2}}}, {0, {{1, 0}}}, {4, {}}, {24, {}},
    };
    for (const Case& c : cases) {
        fw_.Commands.clear();
        adapter_->PsListenInterval = 0;
        adapter_->PsmBitWord.store(1);
        MlmeInfoPnpSetPowerMgmtMode(adapter_, port0_, c.level);
        EXPECT_EQ(PowerCommands(), c.commands) << c.level;
        EXPECT_EQ(adapter_->CurrentPsLevel.load(), c.level);
        EXPECT_EQ(adapter_->OsPsLevel.load(), c.level);
        EXPECT_NE(port0_->PortFlags.load() & PORT_FLAG_PS_LEVEL_APPLIED, 0u);
        const bool save = c.level == 8 || c.level == 16;
        EXPECT_EQ(adapter_->PsListenInterval, save ? 10 : 0) << c.level;
        EXPECT_EQ(adapter_->PsmBitWord.load(), save ? 1 : 0) << c.level;
    }
    // A forced value 2 makes any level 8; the hold byte keeps the OS's.
    adapter_->PsLevelHold = 1;
    FuncSetPsMode(adapter_, 2);
    fw_.Commands.clear();
    MlmeInfoPnpSetPowerMgmtMode(adapter_, port0_, 4);
    EXPECT_EQ(PowerCommands(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}}));
    EXPECT_EQ(adapter_->CurrentPsLevel.load(), 8u);
    EXPECT_EQ(adapter_->OsPsLevel.load(), 24u);
}

// Power save asked for while the keep-active period after link up runs
// waits for its end; the end then applies it. Without a level (and
// PsEnable 0) the end sends nothing. (The first application would switch
// power save on at once and cut the period short.)
TEST_F(PeriodicPower, KeepActivePeriodHoldsPowerSaveUntilItsEnd_DepartureDefersTheLevel) {
    Connect();
    adapter_->KeepActiveRunning.store(1);
    MlmeInfoPnpSetPowerMgmtMode(adapter_, port0_, 8);
    EXPECT_TRUE(PowerCommands().empty());
    MlmeInfoKeepActivePwrPeriodDone(adapter_, port0_);
    EXPECT_EQ(PowerCommands(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}}));

    fw_.Commands.clear();
    MlmeInfoPnpSetPowerMgmtMode(adapter_, port0_, 0);
    fw_.Commands.clear();
    adapter_->KeepActiveRunning.store(1);
    MlmeInfoKeepActivePwrPeriodDone(adapter_, port0_);
    EXPECT_TRUE(PowerCommands().empty());
    // With PsEnable set the period's end saves power whatever the level.
    adapter_->Registry.PsEnable = 1;
    adapter_->KeepActiveRunning.store(1);
    MlmeInfoKeepActivePwrPeriodDone(adapter_, port0_);
    EXPECT_EQ(PowerCommands(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}}));
}

// The OS's power-save request on a port of each sub-state: a plain station
// port takes the level; a Wi-Fi Direct client or operating group owner
// only ever wakes a sleeping station (the first in-use one), or a sleeping
// client itself; other sub-states apply nothing. Whether a port sleeps is
// what the last power command sent for it asked.
TEST_F(PeriodicPower, PowerSaveRequestOfAWifiDirectRoleOnlyWakesASleepingPort) {
    PortContext other{};
    other.Adapter = adapter_;
    other.PortNumber = 1;
    other.PortType = PORT_TYPE_STATION;
    other.InUse = 1;
    other.BssIndex = 2;
    adapter_->Ports[1] = &other;
    adapter_->BssSlots[2] = {1, &other};
    using Commands = std::vector<std::pair<uint8_t, uint8_t>>;
    struct Case {
        const char* name;
        PortContext* asked;
        uint32_t subState;
        uint8_t stationMode;  // the last power command of each port
        uint8_t otherMode;
        Commands commands;
    };
    const Case cases[] = {
        {"station port", port0_, 0, 0, 0, {{1, 2}}},
        {"client, station asleep", &other, 1, 2, 2, {{1, 0}}},
        {"client asleep, station awake", &other, 1, 0, 2, {{2, 0}}},
        {"client, both awake", &other, 1, 0, 0, {}},
        {"group owner asleep, station awake", &other, 3, 0, 2, {}},
        {"group owner, station asleep", &other, 3, 2, 0, {{1, 0}}},
        {"access-point sub-state", &other, 2, 2, 2, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ZqCmdSetPowerCtrl(adapter_, port0_, c.stationMode), STATUS_SUCCESS);
        ASSERT_EQ(ZqCmdSetPowerCtrl(adapter_, &other, c.otherMode), STATUS_SUCCESS);
        other.PortSubState = c.subState;
        fw_.Commands.clear();
        EXPECT_EQ(NdisWdiSetOidDot11PowerMgmtRequest(adapter_, c.asked, PS_LEVEL_FAST),
                  STATUS_SUCCESS);
        EXPECT_EQ(PowerCommands(), c.commands) << c.name;
        if (!c.commands.empty() && c.asked == &other) {
            PortContext* woken = c.commands[0].first == 1 ? port0_ : &other;
            EXPECT_EQ(woken->PortFlags.load() & PORT_FLAG_POWER_SAVE_ACTIVE, 0u) << c.name;
        }
    }
    adapter_->Ports[1] = nullptr;
    adapter_->BssSlots[2] = {};
}

// A group owner on port 2 keeps asking for its link quality once a second
// while a client is in its group, unless port 0 has a station link (whose
// periodic work asks already) or a scan runs.
TEST_F(PeriodicPower, GroupOwnerWithAClientAsksForLinkQualityWhenPort0IsNotLinked) {
    ASSERT_NE(adapter_->P2pContext, nullptr);
    P2pContext& p2p = *adapter_->P2pContext;
    PortContext go{};
    go.Adapter = adapter_;
    go.PortNumber = 2;
    go.InUse = 1;
    adapter_->Ports[2] = &go;
    struct Case {
        const char* name;
        bool port0Linked, scanning;
        uint8_t goStarted;
        uint32_t roles;
        size_t queries;
    };
    const Case cases[] = {
        {"group owner with a client", false, false, 1, P2P_ROLE_GO_HAS_CLIENT, 1},
        {"no client yet", false, false, 1, P2P_ROLE_GO_RUNNING, 0},
        {"group owner not started", false, false, 0, P2P_ROLE_GO_HAS_CLIENT, 0},
        {"port 0 linked", true, false, 1, P2P_ROLE_GO_HAS_CLIENT, 0},
        {"a scan runs", false, true, 1, P2P_ROLE_GO_HAS_CLIENT, 0},
    };
    for (const Case& c : cases) {
        port0_->PortFlags.store(c.port0Linked ? PORT_FLAG_CONNECTED : 0);
        if (c.scanning) {
            adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
        } else {
            adapter_->AdapterFlags.fetch_and(~AF_SCAN_RUNNING);
        }
        go.GoStarted.store(c.goStarted);
        p2p.RoleFlags = c.roles;
        fw_.Commands.clear();
        MlmePeriodicExec1s(adapter_);
        size_t queries = 0;
        for (const auto& cmd : fw_.Commands) queries += cmd.CommandId == 0x81 ? 1 : 0;
        EXPECT_EQ(queries, c.queries) << c.name;
    }
    adapter_->AdapterFlags.fetch_and(~AF_SCAN_RUNNING);
    adapter_->Ports[2] = nullptr;
    p2p.RoleFlags = 0;
}

// ---------------------------------------------------------------- power save by traffic

// 150 bytes in a second switch power save on, 151 to 799 leave it, 800
// switch it off; an OS level keeps the loop out.
TEST_F(PeriodicPower, PowerSaveByTrafficSwitchesAtItsThresholds) {
    Connect();
    adapter_->Registry.EnergyStarEnable = 1;
    Second(0, 0);
    fw_.Commands.clear();
    adapter_->EnergyStarState = ENERGY_STAR_NORMAL;
    struct Step {
        uint64_t bytes;
        std::vector<std::pair<uint8_t, uint8_t>> commands;
    };
    const Step steps[] = {
        {151, {}}, {150, {{1, 2}}}, {151, {}}, {799, {}}, {800, {{1, 0}}}, {100, {{1, 2}}},
    };
    for (const Step& s : steps) {
        fw_.Commands.clear();
        Second(s.bytes - s.bytes / 2, static_cast<uint32_t>(s.bytes / 2));
        EXPECT_EQ(PowerCommands(), s.commands) << s.bytes;
    }
    adapter_->OsPsLevel.store(8);
    fw_.Commands.clear();
    Second(900, 0);
    EXPECT_TRUE(PowerCommands().empty());
}

// ---------------------------------------------------------------- antenna diversity

std::vector<char> gAntennaSets;
NTSTATUS SelectA(AdapterContext*) { gAntennaSets.push_back('A'); return STATUS_SUCCESS; }
NTSTATUS SelectB(AdapterContext*) { gAntennaSets.push_back('B'); return STATUS_SUCCESS; }
NTSTATUS SelectC(AdapterContext*) { gAntennaSets.push_back('C'); return STATUS_SUCCESS; }

// With one measuring second per antenna an evaluation takes three runs:
// the second configuration (measured for a second), the third (measured
// likewise) and the choice of the better; a disconnect then restores the
// default.
TEST_F(PeriodicPower, AntennaDiversityMeasuresBothAntennasAndKeepsTheBetter) {
    for (const bool secondBetter : {true, false}) {
        gAntennaSets.clear();
        adapter_->ChipOps.AntennaSelectConfigA = SelectA;
        adapter_->ChipOps.AntennaSelectConfigB = SelectB;
        adapter_->ChipOps.AntennaSelectConfigC = SelectC;
        Connect();
        port0_->Band = BAND_24G;
        adapter_->Throughput.TotalMbps.store(1);
        // The receive link speed on the second (B) and third (C) configuration.
        const uint32_t speedB = secondBetter ? 650 : 100;
        const uint32_t speedC = secondBetter ? 200 : 600;
        for (int run = 0; run < 4; ++run) {
            SwAntDvstProc(adapter_, port0_);
            // Ten ticks of measurement on the antenna now in use.
            for (int t = 0; t < 10 && adapter_->AntDvstAccumulating != 0; ++t) {
                const uint8_t current = adapter_->AntDvstCurrent;
                adapter_->AntDvstSum[current] += current == 1 ? speedB : speedC;
            }
        }
        EXPECT_EQ(std::string(gAntennaSets.begin(), gAntennaSets.end()),
                  secondBetter ? "BCB" : "BCC");
        EXPECT_EQ(adapter_->AntDvstCheckNeeded, 0);
        EXPECT_EQ(adapter_->AntDvstAccumulating, 0);
        // Done: more runs change nothing until the link goes.
        SwAntDvstProc(adapter_, port0_);
        EXPECT_EQ(gAntennaSets.size(), 3u);
        port0_->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
        SwAntDvstProc(adapter_, port0_);
        EXPECT_EQ(gAntennaSets.back(), 'A');
        EXPECT_EQ(adapter_->AntDvstCheckNeeded, 1);
    }
}

// ---------------------------------------------------------------- signal average

// Samples outside -99..-20 dBm leave a chain alone; eight samples of -50
// from zero give the running averages, rounded towards minus infinity.
TEST_F(PeriodicPower, SignalAverageTakesOnlyPlausibleSamples) {
    const RxPathContext::PortSignal& s = rx_->Signal[0];
    UpdateRssiSampleAvg(port0_, -19, -100, -127);
    EXPECT_EQ(s.RssiAverage[0], 0);
    EXPECT_EQ(s.RssiTotal[1], 0);
    const int8_t want[8] = {-7, -12, -17, -21, -25, -28, -30, -33};
    for (int8_t w : want) {
        UpdateRssiSampleAvg(port0_, -50, -20, 0);
        EXPECT_EQ(s.RssiAverage[0], w);
    }
    EXPECT_EQ(s.RssiAverage[1], -13);
    EXPECT_EQ(s.RssiAverage[2], 0);
}

}  // namespace

// ---------------------------------------------------------------- configuration items

namespace {

// A configuration item's payload as the firmware reads it: count 1, item
// length 68, then type, name and value lengths, the name and the value in
// 32-byte fields.
std::vector<uint8_t> ItemPayload(const std::string& name, const std::string& value) {
    std::vector<uint8_t> p(284, 0);
    p[4] = 1;
    p[8] = 1;
    p[10] = 68;
    p[12] = 3;
    p[13] = static_cast<uint8_t>(name.size());
    p[14] = static_cast<uint8_t>(value.size());
    std::copy(name.begin(), name.end(), p.begin() + 16);
    std::copy(value.begin(), value.end(), p.begin() + 48);
    return p;
}

}  // namespace

// Each item of bring-up and power changes goes to port 0 as command 0x70
// (option 16) with its golden payload.
TEST_F(PeriodicPower, ConfigurationItemsHaveTheirGoldenPayloads) {
    adapter_->Registry.EnablePcieSwitch = 1;
    adapter_->Registry.DisableGTKRekey = 1;
    adapter_->Registry.DynamicDtimPeriod = 70;
    port0_->BeaconInterval = 100;
    port0_->DtimPeriod = 1;
    MlmeUpdateKeepFullPwrToFw(adapter_, port0_);
    adapter_->LowPowerMode.store(1);
    MlmeUpdateKeepFullPwrToFw(adapter_, port0_);
    MlmeUpdateEnablePcieSwitchToFw(adapter_);
    MlmeUpdateEnableRekeyOffloadToFw(adapter_);
    // A platform without modern standby: 65 whatever the AP announces.
    MlmeUpdateDynamicDtimToFw(adapter_, port0_);
    // The manual setting: bit 15 and 3 in the low bits.
    adapter_->Registry.DynamicDtimPeriod = 0x8003;
    MlmeUpdateDynamicDtimToFw(adapter_, port0_);
    const std::vector<std::vector<uint8_t>> want = {
        ItemPayload("KeepFullPwr", "1"),        ItemPayload("KeepFullPwr", "0"),
        ItemPayload("EnablePcieSwitch", "1"),   ItemPayload("EnableRekeyOffload", "0"),
        ItemPayload("ScreenoffDTIMPeriod", "65"), ItemPayload("ScreenoffDTIMPeriod", "67"),
    };
    ASSERT_EQ(fw_.Commands.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& c = fw_.Commands[i];
        EXPECT_EQ(c.Port, port0_);
        EXPECT_EQ(c.CommandId, 0x70);
        EXPECT_EQ(c.Class, 0xED);
        EXPECT_EQ(c.SetQuery, 1);
        EXPECT_EQ(c.Option, 16);
        EXPECT_EQ(c.Payload, want[i]) << i;
    }
    // A name longer than its field is refused whole.
    fw_.Commands.clear();
    EXPECT_EQ(MlmeSetFwConfigItem(adapter_, port0_, std::string(33, 'N').c_str(), "1", 3),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(fw_.Commands.empty());
}

// Entering modern standby: the screen-off DTIM item, power save, then the
// standby command {BSS index, enable} in 68 bytes; leaving: active again.
TEST_F(PeriodicPower, ModernStandbyCommandHasItsGoldenPayload) {
    for (const uint8_t enable : {1, 0}) {
        fw_.Commands.clear();
        ASSERT_EQ(MlmeModernStandbyEnable(adapter_, port0_, enable), STATUS_SUCCESS);
        ASSERT_EQ(fw_.Commands.size(), 3u);
        EXPECT_EQ(fw_.Commands[0].CommandId, 0x70);
        EXPECT_EQ(PowerCommands(),
                  (std::vector<std::pair<uint8_t, uint8_t>>{{1, enable == 1 ? 2 : 0}}));
        const auto& c = fw_.Commands[2];
        EXPECT_EQ(c.CommandId, 0x58);
        EXPECT_EQ(c.Class, 0xED);
        EXPECT_EQ(c.SetQuery, 1);
        EXPECT_EQ(c.Option, 8);
        std::vector<uint8_t> want(68, 0);
        want[0] = 1;
        want[1] = enable;
        EXPECT_EQ(c.Payload, want);
    }
}

// ---------------------------------------------------------------- radio switch poll

// While EthernetDetection is set the switch is asked for every interval
// once the firmware runs; a failed ask stops the polling; before the
// firmware runs the poll only looks again later.
TEST_F(PeriodicPower, SwitchPollStopsAfterAFailedAsk) {
    adapter_->Registry.EthernetDetection = 1;
    adapter_->Registry.EthernetDetectionInterval = 5000;
    PlatformCreateTimer(port0_, &adapter_->MlmeRadioPeriodicExecTimer, PlatformNoOpCallback, 0,
                        "MlmeRadioPeriodicExecTimer");
    const size_t armedBefore = os::ArmedTimerCount();
    struct Step {
        uint8_t fwRunning;
        NTSTATUS result;
        size_t asks;
        bool armed;
    };
    const Step steps[] = {
        {0, STATUS_SUCCESS, 0, true},
        {1, STATUS_SUCCESS, 1, true},
        {1, STATUS_UNSUCCESSFUL, 1, false},
    };
    for (const Step& s : steps) {
        PlatformCancelTimer(&adapter_->MlmeRadioPeriodicExecTimer, nullptr);
        fw_.Commands.clear();
        fw_.Result = s.result;
        adapter_->FwRunningFlag.store(s.fwRunning);
        MlmeRadioPeriodicExecPassivLevel(adapter_, port0_);
        EXPECT_EQ(fw_.Commands.size(), s.asks);
        EXPECT_EQ(os::ArmedTimerCount() > armedBefore, s.armed);
    }
    PlatformCancelTimer(&adapter_->MlmeRadioPeriodicExecTimer, nullptr);
    PlatformReleaseTimer(&adapter_->MlmeRadioPeriodicExecTimer);
}
