// Multi-channel decisions, the transmit-ring pause and the throughput-driven
// stay times on their edges, and the 2.4 GHz traffic mode with the
// Bluetooth registry values, on an adapter with a station port and a group
// owner port whose firmware commands and registers are recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme_coex.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/ndiscommonhif_mcc.h"
#include "os/kernel/registry.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

class Mcc : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        ASSERT_NE(adapter_->P2pContext, nullptr);
        CreatePort0();
        port0_->InUse = 1;
        port0_->Channel = 36;
        port0_->PortCentralChannel = 36;
        port0_->Cfg.MccStayTimeEnable = 1;
        void* mem = nullptr;
        ASSERT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        go_ = new (mem) PortContext{};
        go_->Adapter = adapter_;
        go_->PortNumber = 1;
        go_->PortType = PORT_TYPE_P2P_GO;
        go_->InUse = 1;
        go_->Cfg.MccStayTimeEnable = 1;
        adapter_->Ports[1] = go_;
        adapter_->P2pGoPort = go_;
        adapter_->P2pContext->StationPort = port0_;
        for (PortContext* p : {port0_, go_}) {
            MemAllocateSpinLockCounted(&p->DataLocks[0]);
            for (auto& e : p->DataEvents) KeInitializeEvent(&e, os::EventType::Synchronization, false);
        }
        PlatformCreateTimer(port0_, &adapter_->MultiChannelSwitchTimer,
                            MultiChannelSwitchTimerCallback, 0, "MultiChannelSwitchTimer");
        const uint32_t quotas[MCC_QUOTA_COUNT] = {120, 90, 120, 5, 60, 40, 320, 30};
        for (uint32_t i = 0; i < MCC_QUOTA_COUNT; ++i) {
            adapter_->Defaults.MccQuotaUs[i] = quotas[i] * 1000;
        }
        const uint32_t table[MCC_SCENARIO_TIME_COUNT] = {
            240, 40, 50, 50, 40, 60, 30, 180, 60, 40, 40, 60, 40, 60, 70, 30,
            40, 60, 75, 75, 50, 50, 40, 60, 60, 40, 40, 60, 70, 30, 40, 60};
        for (uint32_t i = 0; i < MCC_SCENARIO_TIME_COUNT; ++i) {
            adapter_->Defaults.MccScenarioTimes[i] = table[i] * 1000;
        }
        RegistrySettings& r = adapter_->Registry;
        r.MccStaLTputThreshold = 1000;
        r.MccStaHTputThreshold = 10000;
        r.MccGOLTputThreshold = 500;
        r.MccGOHTputThreshold = 15000;
        r.MccGCLTputThreshold = 500;
        r.MccNoGoClientStaTputThreshold = 50;
    }
    void TearDown() override {
        PlatformCancelTimer(&adapter_->MultiChannelSwitchTimer, nullptr);
        PlatformReleaseTimer(&adapter_->MultiChannelSwitchTimer);
        for (PortContext* p : {port0_, go_}) MemFreeSpinLockCounted(&p->DataLocks[0]);
        adapter_->Ports[1] = nullptr;
        go_->~PortContext();
        FreeMemoryWithMetaData(go_, sizeof(PortContext));
        AdapterFixture::TearDown();
    }
    void GoRunsOn(uint8_t channel, uint8_t bw = 0) {
        go_->Channel = channel;
        go_->PortCentralChannel = channel;
        go_->OperatingBw = bw;
        adapter_->P2pContext->RoleFlags |= P2P_ROLE_GO_RUNNING;
    }
    // The stay-time lines sent so far.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto& c : fw_.Commands) {
            const std::string text(c.Payload.begin(), c.Payload.end());
            for (const char* key : {"MccStaQuotaTimeInUs", "MccP2pGoQuotaTimeInUs", "mira"}) {
                const size_t at = text.find(key);
                if (at != std::string::npos) out.push_back(text.substr(at, text.find('\0', at) - at));
            }
        }
        return out;
    }

    PortContext* go_ = nullptr;
    FwCommandRecorder fw_;
    FakeRegisterFile regs_;
};

// The comparand is the connected station; a difference of primary channel,
// centre channel or width each makes the links multi-channel.
TEST_F(Mcc, DecisionComparesPrimaryCentreAndWidthWithTheConnectedStation) {
    struct Case {
        uint8_t channel, centre, bw;
        bool differs;
    };
    const Case cases[] = {{36, 36, 0, false}, {36, 38, 0, true}, {36, 36, 1, true},
                          {149, 149, 0, true}};
    port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    for (const Case& c : cases) {
        go_->Channel = c.channel;
        go_->PortCentralChannel = c.centre;
        go_->OperatingBw = c.bw;
        EXPECT_EQ(MultiChannelDecision(go_), c.differs) << int(c.channel) << "/" << int(c.bw);
    }
    // Without a connected station or a running owner there is no comparand.
    port0_->PortFlags.store(0);
    EXPECT_FALSE(MultiChannelDecision(go_));
}

// Link up: the held channel goes at once when nothing shares the radio or
// both links share a channel; otherwise the switch is deferred, 500 ms for
// a station, and the firmware hears the fixed quotas first.
TEST_F(Mcc, LinkUpReleasesAtOnceOrDefersTheSwitch) {
    port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    adapter_->ChPrivilegeHeld.store(1);
    EXPECT_TRUE(MultiChannelPrivAbortDecision(adapter_, port0_)) << "no owner";
    GoRunsOn(36);
    EXPECT_TRUE(MultiChannelPrivAbortDecision(adapter_, port0_)) << "same channel";
    EXPECT_EQ(adapter_->MultiChannelSwitchTimer.Pending.load(), 0);

    GoRunsOn(149);
    MultiChannelLinkUp(adapter_, port0_);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"MccP2pGoQuotaTimeInUs 120000",
                                                 "MccStaQuotaTimeInUs 90000"}));
    EXPECT_EQ(adapter_->MultiChannelSwitchTimer.PeriodMs, 500u);
    EXPECT_EQ(port0_->MccSwitchDeferred.load(), 1);
    EXPECT_EQ(adapter_->P2pContext->MultiChannelFlags & MCC_WAIT_STA_CONNECTION,
              MCC_WAIT_STA_CONNECTION);
    const size_t sent = fw_.Commands.size();
    MultiChannelSwitchExec(port0_);
    EXPECT_EQ(adapter_->MccActive.load(), 1);
    EXPECT_EQ(adapter_->TxPathContext->MultiChannel.load(), 1);
    EXPECT_EQ(fw_.Commands.size(), sent + 1) << "the held channel released";
    EXPECT_EQ(fw_.Commands.back().Payload[2], CH_PRIVILEGE_RELEASE);

    // Link down ends it and restores the ring.
    regs_.Values[MCC_TX_RING_PAUSE_REG] = MCC_TX_RING_PAUSE_STA | 0x1;
    MultiChannelLinkDown(adapter_, port0_);
    EXPECT_EQ(adapter_->MccActive.load(), 0);
    EXPECT_EQ(regs_.Values[MCC_TX_RING_PAUSE_REG], 0x1u);
}

// A client coming up beside a connected station waits 2 s for its switch.
TEST_F(Mcc, ClientLinkUpBesideAConnectedStationDefersTwoSeconds) {
    port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    go_->PortType = PORT_TYPE_P2P_CLIENT;
    EXPECT_FALSE(MultiChannelPrivAbortDecision(adapter_, go_));
    EXPECT_EQ(adapter_->MultiChannelSwitchTimer.PeriodMs, 2000u);
    EXPECT_EQ(go_->MccSwitchDeferred.load(), 0) << "only a station port is marked";
}

// The pause bit of the port's ring follows its absence, only while the
// radio is shared.
TEST_F(Mcc, RingPauseFollowsAbsenceOnlyInMultiChannelOperation) {
    regs_.Values[MCC_TX_RING_PAUSE_REG] = MCC_TX_RING_PAUSE_STA | MCC_TX_RING_PAUSE_P2P | 0x10;
    EXPECT_EQ(MCCFetchTxRingPauseSettings(port0_), 0x10u);
    adapter_->MccActive.store(1);
    regs_.Values[MCC_TX_RING_PAUSE_REG] = 0x10;
    go_->BssAbsent = 1;
    EXPECT_EQ(MCCFetchTxRingPauseSettings(go_), 0x10u | MCC_TX_RING_PAUSE_P2P);
    port0_->BssAbsent = 1;
    EXPECT_EQ(MCCFetchTxRingPauseSettings(port0_), 0x10u | MCC_TX_RING_PAUSE_STA);
    regs_.Values[MCC_TX_RING_PAUSE_REG] = 0x10u | MCC_TX_RING_PAUSE_STA | MCC_TX_RING_PAUSE_P2P;
    port0_->BssAbsent = 0;
    EXPECT_EQ(MCCFetchTxRingPauseSettings(port0_), 0x10u | MCC_TX_RING_PAUSE_P2P);
}

// A sender on a present port goes at once; one on an absent port is
// released by the presence report.
TEST_F(Mcc, WaitForChannelEndsAtOnceOrOnThePresenceReport) {
    EXPECT_EQ(MultiChannelWaitForChannelGrant(adapter_, port0_), STATUS_SUCCESS);
    EXPECT_EQ(MultiChannelWaitForChannelGrant(nullptr, port0_), STATUS_UNSUCCESSFUL);
    adapter_->MccActive.store(1);
    port0_->BssAbsent = 1;
    NTSTATUS waited = STATUS_PENDING;
    std::thread sender([&] { waited = MultiChannelWaitForChannelGrant(adapter_, port0_); });
    while (true) {
        NdisAcquireSpinLock(&port0_->DataLocks[0]);
        const bool waiting = port0_->PresenceWaiting == 1;
        if (waiting) {
            port0_->BssAbsent = 0;
            MultiChannelOnAbsenceLocked(adapter_, port0_);
        }
        NdisReleaseSpinLock(&port0_->DataLocks[0]);
        if (waiting) break;
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(port0_->PresenceWaiting, 0);
}

// The throughput table: the owner's and station's classes pick the pair;
// two clients make scenario 12 whatever the throughput; an unchanged pair
// is not sent again.
TEST_F(Mcc, ThroughputStayTimesFollowTheScenarioTable) {
    adapter_->Registry.HotspotMCCTputOptimization = 1;
    port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    GoRunsOn(149);
    go_->GoClientAssociated = 1;
    struct Case {
        uint8_t preferred;
        uint32_t peers, sta, go;
        uint32_t scenario;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {1, 3, 500, 100, 1, {"MccStaQuotaTimeInUs 50000", "MccP2pGoQuotaTimeInUs 50000"}},
        {1, 3, 20000, 20000, 9, {"MccStaQuotaTimeInUs 75000", "MccP2pGoQuotaTimeInUs 75000"}},
        {0, 3, 20000, 20000, 28, {"MccStaQuotaTimeInUs 40000", "MccP2pGoQuotaTimeInUs 60000"}},
        {0, 3, 20000, 20000, 28, {}},
        {0, 4, 0, 0, 12, {"MccStaQuotaTimeInUs 120000", "MccP2pGoQuotaTimeInUs 120000"}},
    };
    for (const Case& c : cases) {
        fw_.Commands.clear();
        adapter_->GoPreferredChannel = c.preferred;
        go_->GoPeerEntries = c.peers;
        adapter_->MccCurrStaTputKbps.store(c.sta);
        adapter_->MccCurrGOTputKbps.store(c.go);
        MCCStaytimeUpdateBasedOnTput(adapter_);
        EXPECT_EQ(adapter_->MccCurrScenario, c.scenario);
        EXPECT_EQ(Lines(), c.lines) << c.scenario;
    }
}

// ---------------------------------------------------------------- coexistence

class Coex : public Mcc {
  protected:
    void SetUp() override {
        Mcc::SetUp();
        if (HasFatalFailure()) return;
        os::Registry::SetDword(kBtFilterParameters, u"switch", 0);
        os::Registry::ClearWrites();
        RegistrySettings& r = adapter_->Registry;
        r.HLegacy11g = 0x100010;
        r.DynamicAdvEn = 1;
        r.IdleThresholdCont = 15;
        DriverDefaultSettings& d = adapter_->Defaults;
        d.HSignal = 45;
        d.MSignal = 32;
        d.IdleThreshold = 3;
        d.DynAdvLowThres = 10;
        d.DynAdvHighThres = 30;
        const uint32_t pairs[RATE_CLASS_THRESHOLD_COUNT] = {
            16, 64, 128, 144, 288, 9, 32, 64, 96, 128, 6, 16, 32, 48, 64};
        for (uint32_t i = 0; i < RATE_CLASS_THRESHOLD_COUNT; ++i) {
            d.RateClassThreshold[i][0] = d.RateClassThreshold[i][1] = static_cast<uint16_t>(pairs[i]);
        }
        const uint32_t bt[BT_PAGE_SCAN_THRESHOLDS] = {300, 200, 100, 640, 1280};
        std::copy(std::begin(bt), std::end(bt), adapter_->BtPageScanThresholds);
        // An HT 40 MHz link on channel 6 heard at -81 dBm: quality 42, the
        // middle row (64 Mbit/s).
        port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED | PORT_FLAG_AP_ASSOC_ACCEPTED);
        port0_->Band = BAND_24G;
        port0_->Channel = 6;
        port0_->LinkExtChannel = 1;
        port0_->RssiAvg[0] = -81;
        adapter_->TargetBssCaps.HtPresent = 1;
    }
    void Second(uint32_t txMbps, uint32_t rxMbps) {
        adapter_->Throughput.TxMbps.store(txMbps);
        adapter_->Throughput.RxMbps.store(rxMbps);
        CoexPeriodic1s(adapter_);
    }
    std::vector<uint32_t> ModesSent() const {
        std::vector<uint32_t> out;
        for (const auto& c : fw_.Commands) {
            if (c.Payload.size() >= 8 && c.Payload[3] == 0xD0) out.push_back(c.Payload[4]);
        }
        return out;
    }
    std::vector<std::pair<std::u16string, uint32_t>> BtWrites() const {
        std::vector<std::pair<std::u16string, uint32_t>> out;
        for (const auto& w : os::Registry::Writes()) {
            uint32_t v = 0;
            std::memcpy(&v, w.data.data(), std::min<size_t>(4, w.data.size()));
            out.emplace_back(w.name, v);
        }
        return out;
    }
};

// One second above 64 Mbit/s changes nothing; the second sends mode 1.
// Sixteen idle seconds return it to 0, the fifteenth does not.
TEST_F(Coex, TrafficModeNeedsTwoBusySecondsAndSixteenIdleOnes) {
    ASSERT_EQ(MlmeInfoGetLinkQuality(adapter_, -81), 42);
    Second(70, 0);
    EXPECT_TRUE(ModesSent().empty());
    Second(70, 0);
    EXPECT_EQ(ModesSent(), std::vector<uint32_t>{1});
    for (int i = 0; i < 15; ++i) Second(1, 1);
    EXPECT_EQ(ModesSent(), std::vector<uint32_t>{1});
    Second(1, 1);
    EXPECT_EQ(ModesSent(), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(port0_->TrafficModeChanged, 0);
}

// The Bluetooth values are written once per change: busy traffic sets the
// advertising switch with interval A; the disconnect puts back switch 0
// with interval 100 in exactly one write of the pair.
TEST_F(Coex, BluetoothValuesAreWrittenOncePerChange) {
    Second(40, 0);
    Second(40, 0);
    Second(40, 0);
    using W = std::vector<std::pair<std::u16string, uint32_t>>;
    EXPECT_EQ(BtWrites(), (W{{u"switch", 1}, {u"adv_interval", 300}}));
    os::Registry::ClearWrites();
    port0_->PortFlags.store(0);
    Second(0, 0);
    Second(0, 0);
    EXPECT_EQ(BtWrites(), (W{{u"switch", 0}, {u"adv_interval", 100}}));
    EXPECT_EQ(os::Registry::GetDword(kBtFilterParameters, u"adv_interval"), 100u);
}

// ---------------------------------------------------------------- pre-calibration

struct PreCalCase {
    const char* name;
    uint8_t enable;
    uint8_t lastChannel;
    uint8_t lastBand;
    std::vector<std::pair<uint32_t, uint8_t>> plan;  // {band, channel}
    bool grantAtOnce;                                // the firmware grants before the send returns
    int waiting;  // 0: no link waits; 1: a connection holds its channel; 2: a switch is deferred
    std::vector<std::string> want;
    uint8_t preCal6g;
};

void PrintTo(const PreCalCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::pair<uint32_t, uint8_t>> kPlan = {
    {1, 1}, {1, 6}, {2, 36}, {2, 44}, {2, 149}, {2, 153}, {2, 161}, {3, 37}};
const std::vector<std::pair<uint32_t, uint8_t>> kPlanWithout161 = {
    {1, 6}, {2, 36}, {2, 44}, {2, 149}, {2, 153}};

const PreCalCase kPreCal[] = {
    {"LastChannelVisitedAndReleasedAtOnce", 1, 36, 2, kPlan, true, 0,
     {"request 36/2", "release 36"}, 0},
    {"LastChannelWithoutGrantIsNotReleased", 1, 36, 2, kPlan, false, 0, {"request 36/2"}, 0},
    {"SixGigahertzLastChannelMarksIt", 1, 37, 3, kPlan, false, 0, {"request 37/3"}, 1},
    // Channel 37 is not a 2.4 or 5 GHz channel: the static visits.
    {"LastChannelOutsideThePlanVisitsTheStaticChannels", 1, 37, 2, kPlan, false, 0,
     {"request 44/2", "request 149/2", "request 153/2", "request 161/2"}, 0},
    {"StaticVisitsEndWith153AndReleaseIt", 1, 0, 0, kPlanWithout161, true, 0,
     {"request 44/2", "release 44", "request 149/2", "release 149", "request 153/2",
      "release 153"},
     0},
    {"SwitchedOff", 0, 36, 2, kPlan, true, 0, {}, 0},
    {"NotWhileAConnectionHoldsItsChannel", 1, 36, 2, kPlan, true, 1, {}, 0},
    {"NotWhileASwitchIsDeferred", 1, 36, 2, kPlan, true, 2, {}, 0},
};

class PreCal : public Mcc, public ::testing::WithParamInterface<PreCalCase> {
  protected:
    // The channel requests and releases sent, as "request CH/BAND" and
    // "release CH" (a release names the token of the request it ends).
    std::vector<std::string> Visits() const {
        std::vector<std::string> out;
        std::map<uint8_t, uint8_t> channelOfToken;
        for (const auto& c : fw_.Commands) {
            if (c.CommandId != FW_CMD_ID_CH_PRIVILEGE || c.Payload.size() < 12) continue;
            if (c.Payload[2] == CH_PRIVILEGE_REQUEST) {
                EXPECT_EQ(c.Payload[9], 2) << "a pre-calibration request";
                channelOfToken[c.Payload[1]] = c.Payload[3];
                out.push_back("request " + std::to_string(c.Payload[3]) + "/" +
                              std::to_string(c.Payload[5]));
            } else {
                out.push_back("release " + std::to_string(channelOfToken[c.Payload[1]]));
            }
        }
        return out;
    }
};

TEST_P(PreCal, VisitsFollowTheLastChannelThePlanAndTheGrant) {
    const PreCalCase& c = GetParam();
    adapter_->ChannelListNum = 0;
    for (const auto& [band, channel] : c.plan) {
        ChannelListEntry& e = adapter_->ChannelList[adapter_->ChannelListNum++];
        e.Band = band;
        e.ChannelNum = channel;
    }
    adapter_->Registry.EnableWHQLConnectionEnhance = c.enable;
    adapter_->Defaults.LastChannel = c.lastChannel;
    adapter_->Defaults.LastBand = c.lastBand;
    adapter_->ChPrivilegeHeld.store(c.waiting == 1 ? 1 : 0);
    port0_->MccSwitchDeferred.store(c.waiting == 2 ? 1 : 0);
    if (c.grantAtOnce) {
        fw_.OnSend = [this](const FwCommandRecorder::Command& sent) {
            if (sent.CommandId == FW_CMD_ID_CH_PRIVILEGE &&
                sent.Payload[2] == CH_PRIVILEGE_REQUEST) {
                adapter_->ChPrivilegeHeld.store(1);
            }
        };
    }
    DoPreCal(adapter_, port0_);
    EXPECT_EQ(Visits(), c.want);
    EXPECT_EQ(adapter_->PreCal6g, c.preCal6g);
    fw_.OnSend = nullptr;
}

INSTANTIATE_TEST_SUITE_P(, PreCal, ::testing::ValuesIn(kPreCal),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
