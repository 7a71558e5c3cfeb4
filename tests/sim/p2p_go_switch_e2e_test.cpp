// A Wi-Fi Direct group owner over the WDI host and the simulated air, when
// things move or fail: the station link it shares a channel with follows
// its access point to another channel, and the owner announces the move in
// its beacons (channel switch, extended channel switch, wide bandwidth),
// the firmware counts the announcement down and reports the switch done,
// and the owner restarts on the new channel, telling the OS. A start whose
// firmware command fails at the grant, or whose grant never comes,
// completes with a failure instead of hanging, and leaves no group behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "os/crypto/eapol_key.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/softap.h"
#include "sim/device/chip_models.h"
#include "sim/firmware/cmd_fields.h"
#include "sim/air/p2p_device.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace os::wdi;

constexpr char kSsid[] = "switchlab";
constexpr char kPassphrase[] = "the owner follows the link";
constexpr sim::Mac kApBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x51};

// The body of the element with the id in a beacon (after the 36 bytes of
// header and fixed fields); empty when absent.
std::vector<uint8_t> ElementOf(const std::vector<uint8_t>& mpdu, uint8_t id) {
    for (size_t at = 36; at + 2 <= mpdu.size();) {
        const size_t n = mpdu[at + 1];
        if (at + 2 + n > mpdu.size()) break;
        if (mpdu[at] == id) return {mpdu.begin() + at + 2, mpdu.begin() + at + 2 + n};
        at += 2 + n;
    }
    return {};
}

// The BSS-information command refused at the send; every other command
// goes on (none sent meanwhile needs its completion callback).
NTSTATUS RefuseBssInfo(PortContext* port, uint8_t id, uint8_t commandClass, uint8_t extendedId,
                       uint8_t setQuery, uint8_t option, const uint8_t* payload, uint16_t length,
                       FwCmdCallback, void* context, uint32_t argument) {
    if (id == FW_CMD_ID_BSS_INFO) return STATUS_UNSUCCESSFUL;
    return ZqCmdSendSetQueryRequestEvent(port, id, commandClass, extendedId, setQuery, option,
                                         payload, length, nullptr, context, argument);
}

class P2pGoSwitch : public simtest::SoftApWorld<uint16_t> {
  protected:
    // The owner follows the station link's switches only with the
    // automatic band choice on.
    void ConfigureAdapter(os::ConfigStore& config) override {
        config.Set(u"AutoWfdBandEnable", os::ConfigValue::Int(1));
        config.Set(u"WfdGOOperatingChannel", os::ConfigValue::Int(0));
    }
    bool Newer() const { return sim::FindChipModel(GetParam())->generation == sim::Generation::Newer; }
    // The start-AP task; its completion status, waited for up to ms.
    uint32_t StartApWaiting(const ApStartSettings& s, int64_t ms) {
        host_.ClearIndications();
        EXPECT_EQ(SendStartAp(host_, simtest::kGoPort, 0x60, s).Status, STATUS_SUCCESS);
        os::FlushWorkItems();
        AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE) != 0; },
            ms, 5);
        auto c = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE);
        return c.has_value() ? c->Header.Status : 0xFFFFFFFF;
    }
    ApStartSettings Open(std::optional<uint8_t> channel) {
        ApStartSettings s;
        s.ssid = "DIRECT-qv-switch";
        s.channel = channel;
        s.band = channel.has_value() ? std::optional<uint32_t>(2) : std::nullopt;
        return s;
    }
    // The owner's beacons captured since `from`.
    std::vector<sim::AirFrame> BeaconsSince(size_t from) {
        const auto all = air_.Captured();
        std::vector<sim::AirFrame> out;
        for (size_t i = from; i < all.size(); ++i) {
            const auto& f = all[i].mpdu;
            if (f.size() >= 36 && f[0] == 0x80 && std::equal(bssid_.begin(), bssid_.end(), f.begin() + 16)) {
                out.push_back(all[i]);
            }
        }
        return out;
    }
};

// The station link moves from 36 to 44: the owner on 36 beside it
// announces the move for three beacons (counting down 3, 2, 1), the
// firmware reports the switch done, and the owner beacons on 44 without
// the announcement; the OS hears of the new group channel, and
// transmission held for the switch resumes.
TEST_P(P2pGoSwitch, StationLinkSwitchTakesTheOwnerAlong) {
    ap_ = MakeWpa2Ap(Bss(kApBssid, kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
    ASSERT_FALSE(HasFailure());
    MakeSupplicant(kSsid, kPassphrase);
    ConnectRetryingOnce(kSsid, 7);
    if (HasFatalFailure()) return;
    Handshake();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartApWaiting(Open(std::nullopt), 2'000), STATUS_SUCCESS);
    ASSERT_EQ(go_->Channel, 36) << "the owner follows the station's channel";

    const size_t from = air_.CapturedCount();
    host_.ClearIndications();
    ap_->AnnounceChannelSwitch(44, 5);
    const P2pGroupState* g = P2pGroupOf(adapter_, go_);
    ASSERT_NE(g, nullptr);
    // What the air shows of the move, not the ports' channels the driver's
    // threads are writing: the owner beaconing on 44 (after the station).
    const auto ownerOn44 = [&] {
        for (const auto& b : BeaconsSince(from)) {
            if (b.channel.number == 44) return true;
        }
        return false;
    };
    ASSERT_TRUE(AdvanceUntil(ownerOn44, 3'000, 5))
        << "owner stayed: switch pending " << int(g->SwitchPending) << " to "
        << int(g->SwitchChannel) << ", done mark " << int(g->EcsaDone) << ", start state "
        << go_->GoStartState << ", ecsa " << adapter_->Defaults.P2PECSAEnable << " auto " << adapter_->Defaults.AutoWfdBandEnable << " goch " << adapter_->Defaults.WfdGOOperatingChannel << ", flags 0x" << std::hex << adapter_->AdapterFlags.load();
    AdvanceUntil([] { return false; }, 400, 5);

    const auto beacons = BeaconsSince(from);
    std::vector<uint8_t> counts;
    size_t on44 = 0;
    for (const auto& b : beacons) {
        const auto csa = ElementOf(b.mpdu, 37);
        if (b.channel.number == 36 && !csa.empty()) {
            ASSERT_EQ(csa.size(), 3u);
            EXPECT_EQ(csa[1], 44);
            counts.push_back(csa[2]);
            const auto ecsa = ElementOf(b.mpdu, 60);
            ASSERT_EQ(ecsa.size(), 4u) << "extended channel switch";
            EXPECT_EQ(ecsa[2], 44);
            EXPECT_EQ(ElementOf(b.mpdu, 194).size(), 3u) << "wide bandwidth switch";
        }
        if (b.channel.number == 44) {
            ++on44;
            EXPECT_TRUE(ElementOf(b.mpdu, 37).empty()) << "announcement after the move";
        }
    }
    EXPECT_EQ(counts, (std::vector<uint8_t>{3, 2, 1})) << "counted down beacon by beacon";
    EXPECT_GE(on44, 2u);
    EXPECT_GE(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL), 1u);
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_TX_HOLD, 0u);
    EXPECT_EQ(g->EcsaDone, 1) << "the firmware's report, not the fallback";
    EXPECT_EQ(g->SwitchPending, 0);
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
}

// A command of the grant step that fails, or a channel request whose grant
// never comes: the OS's task completes with a failure, no beacon goes out
// afterwards, and the port starts again. The OS's task thread is not held
// while the grant is awaited: the task's work item is over (flushed) before
// the grant comes.
TEST_P(P2pGoSwitch, StartFailingAtTheGrant_DepartureCompletesWithFailure) {
    const uint16_t request = Newer() ? 0x27 : 0x1C;
    for (const bool grantComes : {true, false}) {
        SCOPED_TRACE(grantComes ? "BSS information refused at the grant" : "grant never comes");
        if (grantComes) {
            // The grant waits until the refusal is in place.
            slot_->Fw().SetFault(request, sim::fw::Fault::Late, 50);
        } else {
            slot_->Fw().SetFault(request, sim::fw::Fault::NoAnswer);
        }
        host_.ClearIndications();
        EXPECT_EQ(SendStartAp(host_, simtest::kGoPort, 0x61, Open(36)).Status, STATUS_SUCCESS);
        os::FlushWorkItems();
        if (grantComes) gZqCmdSendSetQueryRequest = RefuseBssInfo;
        AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE) != 0; },
            5'000, 5);
        gZqCmdSendSetQueryRequest = nullptr;
        slot_->Fw().SetFault(request, sim::fw::Fault::None);
        const auto c = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE);
        ASSERT_TRUE(c.has_value()) << "no completion";
        EXPECT_NE(c->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
        AdvanceUntil([] { return false; }, 300, 5);
        EXPECT_EQ(go_->GoStartState, GO_START_IDLE);
        const size_t from = air_.CapturedCount();
        AdvanceUntil([] { return false; }, 300, 5);
        EXPECT_TRUE(BeaconsSince(from).empty()) << "a failed start beacons";
        ASSERT_EQ(StartApWaiting(Open(36), 2'000), STATUS_SUCCESS);
        EXPECT_EQ(StopAp(), STATUS_SUCCESS);
    }
}

// An owner under a notice of absence answers a P2P device's probe request
// with the NoA element after its other elements; tshark reads the
// schedule from it. Opportunistic power save alone gives the short form.
TEST_P(P2pGoSwitch, ProbeResponseCarriesTheOwnersNoticeOfAbsence) {
    ASSERT_EQ(StartApWaiting(Open(36), 2'000), STATUS_SUCCESS);
    P2pGroupState* g = P2pGroupOf(adapter_, go_);
    ASSERT_NE(g, nullptr);
    g->Noa.Index = 5;
    g->Noa.Count = 255;
    g->Noa.DurationUs = 25'000;
    g->Noa.IntervalUs = 102'400;
    g->Noa.StartTime = 123'456;
    g->NoaActive = 1;
    sim::P2pDeviceDescription d;
    d.deviceAddress = {0x02, 0x5C, 0x00, 0x00, 0x0A, 0x01};
    d.name = "searcher";
    d.channel = sim::MakeChannel(sim::AirBand::Band5G, 36);
    sim::P2pDevice searcher(air_, d, sim::P2pDevice::Role::Search);
    air_.ClearCapture();
    searcher.SendProbeRequest();
    ASSERT_TRUE(AdvanceUntil([&] { return !searcher.ProbeResponsesHeard().empty(); }, 300, 5));
    const auto out = tsharkcheck::OnCapture(
        air_, "p2p-go-noa",
        "-Y 'wlan.fc.type_subtype == 0x0005 && wifi_p2p.noa.index' -T fields -E separator=/t"
        " -e wifi_p2p.noa.index -e wifi_p2p.noa.count_type -e wifi_p2p.noa.duration"
        " -e wifi_p2p.noa.interval -e wifi_p2p.noa.start_time -e _ws.malformed");
    if (out.has_value()) {
        EXPECT_NE(out->find("5\t255\t25000\t102400\t123456\t\n"), std::string::npos) << *out;
    }
    // Opportunistic power save alone: index and CTWindow, no descriptor.
    g->NoaActive = 0;
    g->Noa.CtWindowOppPs = 0x80 | 30;
    air_.ClearCapture();
    searcher.SendProbeRequest();
    ASSERT_TRUE(AdvanceUntil([&] { return searcher.ProbeResponsesHeard().size() >= 2; }, 300, 5));
    const auto opp = tsharkcheck::OnCapture(
        air_, "p2p-go-oppps",
        "-Y 'wlan.fc.type_subtype == 0x0005 && wifi_p2p.noa.index' -T fields -E separator=/t"
        " -e wifi_p2p.noa.params.opp_ps -e wifi_p2p.noa.params.ctwindow -e wifi_p2p.noa.duration"
        " -e _ws.malformed");
    if (out.has_value() && opp.has_value()) {
        EXPECT_NE(opp->find("\t30\t\t\n"), std::string::npos) << *opp;
    }
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
}

// A station link beside a running group owner: the OS asked for power
// saving, but once the keep-active period after link up is over the
// station stays active while its owner runs. The OS's Wi-Fi Direct device
// port answers no probe request while the owner runs, and does again once
// the owner is stopped.
TEST_P(P2pGoSwitch, StationBesideARunningOwnerStaysActiveAndTheDevicePortIsSilent) {
    WdiConnectionQualityParameters quality{1};  // power saving: level 8
    WdiMessageHeader h{};
    h.TransactionId = 0x62;
    host_.SendMessage(OID_WDI_SET_CONNECTION_QUALITY, h, kWdiMsgSetConnectionQuality, &quality);
    os::FlushWorkItems();
    PortContext* device = nullptr;
    CreateOsPortInMode(2, 8, 0x63, &device);
    ASSERT_NE(device, nullptr);
    device->P2pDiscoveryState = 2;  // idle: the device answers when nothing holds it
    ap_ = MakeWpa2Ap(Bss(kApBssid, kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
    ASSERT_FALSE(HasFailure());
    MakeSupplicant(kSsid, kPassphrase);
    ConnectRetryingOnce(kSsid, 7);
    if (HasFatalFailure()) return;
    Handshake();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartApWaiting(Open(std::nullopt), 2'000), STATUS_SUCCESS);
    ASSERT_TRUE(P2pGroupOwnerRunning(adapter_));

    // Past the keep-active period: no power save for the station.
    slot_->Fw().ClearPowerSaveSwitches();
    AdvanceUntil([] { return false; }, 11'000, 20);
    for (const auto& sw : slot_->Fw().PowerSaveSwitches()) {
        EXPECT_NE(sw.mode, PS_MODE_POWER_SAVE) << "BSS " << int(sw.bssIndex) << " at " << sw.timeMs;
    }

    sim::Mac deviceAddress{};
    std::copy_n(device->MacAddress, 6, deviceAddress.begin());
    sim::P2pDeviceDescription d;
    d.deviceAddress = {0x02, 0x5C, 0x00, 0x00, 0x0A, 0x02};
    d.name = "searcher";
    d.channel = sim::MakeChannel(sim::AirBand::Band5G, go_->Channel);
    sim::P2pDevice searcher(air_, d, sim::P2pDevice::Role::Search);
    auto fromDevice = [&] {
        size_t n = 0;
        for (const auto& f : searcher.ProbeResponsesHeard()) {
            n += std::equal(deviceAddress.begin(), deviceAddress.end(), f.mpdu.begin() + 10) ? 1 : 0;
        }
        return n;
    };
    searcher.SendProbeRequest();
    AdvanceUntil([] { return false; }, 200, 5);
    EXPECT_EQ(fromDevice(), 0u) << "the device port answered beside its running owner";

    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
    EXPECT_FALSE(P2pGroupOwnerRunning(adapter_));
    searcher.SendProbeRequest();
    EXPECT_TRUE(AdvanceUntil([&] { return fromDevice() != 0; }, 200, 5))
        << "the device port stays silent without an owner";
}

// A halt while the owner runs: the owner takes its BSS, beacon and station
// records out of the firmware before
// the firmware is stopped (the commands of the close, replayed on the
// tables the firmware held, leave nothing of the owner); the fixture's
// free finds no pool block and no timer left.
TEST_P(P2pGoSwitch, HaltWithARunningOwnerLeavesNothingBehind) {
    ASSERT_EQ(StartApWaiting(Open(36), 2'000), STATUS_SUCCESS);
    ASSERT_TRUE(P2pGroupOwnerRunning(adapter_));
    const uint8_t bss = go_->BssIndex;
    sim::fw::FwTables tables = slot_->Fw().Tables();
    ASSERT_TRUE(tables.Network(bss).has_value() && tables.Network(bss)->active);
    ASSERT_EQ(tables.beacons.count(bss), 1u);
    slot_->Fw().ClearCommands();
    BeforeClose();
    ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    opened_ = false;
    for (const auto& r : slot_->Fw().Commands()) {
        const sim::fw::Command c{r.framing, r.id, r.extendedId, r.setQuery, r.option, r.sequence,
                                 r.payload};
        if (const auto fields = sim::fw::DecodeCommandFields(c); fields.has_value()) {
            tables.Apply(*fields);
        }
    }
    const auto network = tables.Network(bss);
    EXPECT_FALSE(network.has_value() && network->active) << "the owner's network stayed active";
    EXPECT_EQ(tables.bssInfo.count(bss), 0u);
    EXPECT_TRUE(tables.beacons.count(bss) == 0 || tables.beacons[bss].empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, P2pGoSwitch, ::testing::Values(uint16_t{0x3A42}, uint16_t{0x3A45}),
                         [](const auto& info) {
                             return std::string(info.param == 0x3A42 ? "Heron" : "Newer");
                         });

}  // namespace
