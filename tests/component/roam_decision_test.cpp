// Roaming decisions on their edges: how bad the average signal must be
// (and how each OS roam raises the limit), when a known AP is better than
// the current one (margin, freshness, band, allowed BSSIDs, authentication
// modes), when a valid roaming target exists at all, when a lost link
// starts a roam (and the old AP then sorts last), when an OS scan is
// skipped under load, and when a scan for a connect asks for the connect
// again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "os/kernel/clock.h"
#include "tests/support/adapter_fixture.h"

namespace {

constexpr int64_t kSecond = 10'000'000;
constexpr uint8_t kCurrent[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kOther[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr char kNet[] = "home";

class RoamWorld : public AdapterFixture {
  public:
    void SetUp() override {
        AdapterFixture::SetUp();
        port_ = CreatePort0();
        port_->InUse = 1;
        MlmeSyncInitMacTabPool(adapter_);
        adapter_->Registry.ScoreboardAlg = 0;  // the score moves 4 per dB
        adapter_->Registry.RoamIndicateTh = 3;
        adapter_->Registry.RoamScanPeriod = 10;
        adapter_->Registry.Hlk_feature_optional = 2111;
        adapter_->Registry.TputScenario = 25;
        ASSERT_EQ(MlmeRepositTableInit(adapter_), STATUS_SUCCESS);
        ASSERT_NE(adapter_->PreferSsidTab, nullptr);
        std::memcpy(port_->CurrentBssid, kCurrent, 6);
        std::memcpy(port_->CurrSsid, kNet, 4);
        port_->CurrSsidLen = 4;
        port_->Band = BAND_24G;
        port_->Channel = 1;
        port_->Cipher.AuthAlgorithm = AUTH_RSNA_PSK;
        port_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    }
    void TearDown() override {
        MlmeFreeRepositTable(adapter_);
        AdapterFixture::TearDown();
    }

    // A WPA2-PSK AP of the network on 2.4 GHz, heard now at that signal.
    static BssEntry Ap(const uint8_t bssid[6], int8_t rssi) {
        BssEntry e{};
        std::memcpy(e.Bssid, bssid, 6);
        std::memcpy(e.Ssid, kNet, 4);
        e.SsidLen = 4;
        e.Band = BAND_24G;
        e.Channel = bssid[5] == 1 ? 1 : 6;
        e.Rssi = rssi;
        e.AuthAlgorithm = AUTH_RSNA_PSK;
        e.AuthAlgorithm2 = 1;
        e.LastSeenTime = static_cast<uint64_t>(os::Clock::SystemTime());
        return e;
    }
    void Reposit(const BssEntry& e) {
        BssRepositTable& r = adapter_->BssRepositTab;
        r.Entries[r.Count++] = e;
    }
    void Prefer(const BssEntry& e) {
        BssTable& t = adapter_->PreferSsidTab->Table;
        t.Entries[t.Count++] = e;
        BssTableReindex(&t);
    }
    // The current AP at -70 dBm and another in both tables.
    void TwoAps(int8_t otherRssi) {
        Reposit(Ap(kCurrent, -70));
        Reposit(Ap(kOther, otherRssi));
        Prefer(Ap(kCurrent, -70));
        Prefer(Ap(kOther, otherRssi));
    }
    BssEntry& RepoEntry(uint32_t i) { return adapter_->BssRepositTab.Entries[i]; }
    AdapterContext* Adapter() { return adapter_; }

    PortContext* port_ = nullptr;
};

struct RoamCase {
    const char* name;
    std::function<void(RoamWorld&)> arrange;
    std::function<bool(RoamWorld&)> ask;
    bool expected;
};

class RoamDecisionTable : public RoamWorld, public ::testing::WithParamInterface<RoamCase> {};

TEST_P(RoamDecisionTable, Holds) {
    const RoamCase& c = GetParam();
    c.arrange(*this);
    EXPECT_EQ(c.ask(*this), c.expected);
}

auto Threshold(uint8_t th, uint32_t roams) {
    return [=](RoamWorld& w) {
        w.Adapter()->Registry.RoamIndicateTh = th;
        w.port_->RoamCounter = roams;
    };
}
auto BadSignal(int8_t rssi) {
    return [=](RoamWorld& w) { return NeedRoamBadAvgRssi(w.Adapter(), w.port_, rssi); };
}
auto Better(uint32_t mask = 14) {
    return [=](RoamWorld& w) { return CheckHasBetterAp(w.Adapter(), w.port_, mask); };
}
auto Valid = [](RoamWorld& w) { return MlmeChkHasValidRoamAp(w.Adapter(), w.port_); };
auto Skip(uint32_t reason) {
    return [=](RoamWorld& w) { return MlmeIgnoreScanByThroughput(w.Adapter(), w.port_, reason) == 1; };
}
auto Load(uint32_t throughput, bool otherAp) {
    return [=](RoamWorld& w) {
        w.Adapter()->MeasuredThroughput = throughput;
        if (otherAp) w.TwoAps(-60);
    };
}
// The reconnect after a scan for a connect: whether it asked connection
// control for the connect again (the message is taken off the queue).
auto Reconnect = [](RoamWorld& w) {
    AdapterContext* a = w.Adapter();
    const uint32_t before = a->Mlme.Count;
    MlmeAutoReconnectLastSSID(a, w.port_);
    const bool posted = a->Mlme.Count == before + 1;
    while (a->Mlme.Count != 0) {
        MlmeQueueElement* e = nullptr;
        if (!MlmeDequeue(a, &a->Mlme, &e)) break;
        EXPECT_EQ(e->MsgId, CntlMsgConnectRequest);
        e->Valid.store(0);
    }
    EXPECT_EQ(w.port_->ConnectionState, posted ? 2u : 0u);
    EXPECT_EQ(a->RepositUpdatePending, posted ? 1 : 0);
    return posted;
};
// Not connected, the connect's cleared saved SSID, the wanted one given.
auto AfterConnectScan(uint32_t portType, const char* desired) {
    return [=](RoamWorld& w) {
        w.port_->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
        w.port_->PortType = portType;
        ConnectAttempt& c = w.Adapter()->ConnectAttempt;
        c.SavedSsidLen = MAX_LEN_OF_SSID;
        std::memset(c.SavedSsid, 0, sizeof c.SavedSsid);
        c.DesiredSsidLen = static_cast<uint8_t>(std::strlen(desired));
        std::memcpy(c.DesiredSsid, desired, c.DesiredSsidLen);
    };
}
auto Then(std::function<void(RoamWorld&)> first, std::function<void(RoamWorld&)> second) {
    return [=](RoamWorld& w) {
        first(w);
        second(w);
    };
}
// The link-loss roam, with what it must leave behind when it starts one:
// the port marked, the old AP's repository entry at -99 dBm.
auto LinkLossRoam = [](RoamWorld& w) {
    const bool roam = LinkDownTriggerRoam(w.Adapter(), w.port_);
    EXPECT_EQ(w.port_->RoamTriggered, roam ? 1 : 0);
    EXPECT_EQ(w.RepoEntry(0).Rssi, roam ? -99 : -70);
    return roam;
};
// A CCMP link whose AP has a peer entry, with its pairwise key in the
// firmware or not.
auto ProtectedLink(uint8_t keyInstalled) {
    return [=](RoamWorld& w) {
        w.TwoAps(-60);
        MacTableEntry* ap = MacTableInsertEntry(w.Adapter(), w.port_, kCurrent, 1);
        ASSERT_NE(ap, nullptr);
        ap->RoleType = 1;
        ap->Port = w.port_;
        ap->Ba.PairwiseKeyInstalled = keyInstalled;
        w.port_->EncryptionStatus = 4;
    };
}

const RoamCase kCases[] = {
    // The average signal against RoamIndicateTh (3: 75 dB, + 5 per OS roam).
    {"signal_80_needs_a_roam", Threshold(3, 0), BadSignal(-80), true},
    {"signal_75_does_not", Threshold(3, 0), BadSignal(-75), false},
    {"signal_80_after_two_roams_does_not", Threshold(3, 2), BadSignal(-80), false},
    {"signal_86_after_two_roams_does", Threshold(3, 2), BadSignal(-86), true},
    {"signal_60_never_at_threshold_1", Threshold(1, 0), BadSignal(-60), false},
    {"signal_60_never_at_threshold_5", Threshold(5, 0), BadSignal(-60), false},
    {"signal_92_always_at_threshold_1", Threshold(1, 9), BadSignal(-92), true},
    {"signal_92_always_at_threshold_5", Threshold(5, 9), BadSignal(-92), true},
    {"threshold_0_never", Threshold(0, 0), BadSignal(-97), false},

    // A better AP: fresh, of the network, allowed, in the band mask and more
    // than 8 above the current one (4 per dB here).
    {"empty_ssid_is_better_without_a_table",
     [](RoamWorld& w) { w.port_->CurrSsidLen = 0; }, Better(), true},
    {"score_8_above_is_not_better", [](RoamWorld& w) { w.TwoAps(-68); }, Better(), false},
    {"score_12_above_is_better", [](RoamWorld& w) { w.TwoAps(-67); }, Better(), true},
    {"current_ap_unknown_allows_none",
     [](RoamWorld& w) { w.Reposit(RoamWorld::Ap(kOther, -40)); }, Better(), false},
    {"seen_11s_ago_is_stale",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.RepoEntry(1).LastSeenTime -= 11 * kSecond;
     },
     Better(), false},
    {"seen_9s_ago_is_fresh",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.RepoEntry(1).LastSeenTime -= 9 * kSecond;
     },
     Better(), true},
    {"band_outside_the_mask", [](RoamWorld& w) { w.TwoAps(-40); }, Better(1u << BAND_5G), false},
    {"bssid_not_allowed",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.port_->ConnectAnyBssid = 0;
         w.port_->AllowedBssidCount = 1;
         std::memcpy(w.port_->AllowedBssids[0], kCurrent, 6);
     },
     Better(), false},
    {"bssid_in_the_allowed_list",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.port_->ConnectAnyBssid = 0;
         w.port_->AllowedBssidCount = 1;
         std::memcpy(w.port_->AllowedBssids[0], kOther, 6);
     },
     Better(), true},
    {"other_network_is_not_better",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.RepoEntry(1).Ssid[0] = 'H';
     },
     Better(), false},
    // SAE first and PSK second: a PSK link may move there only when the
    // current AP offers PSK first too.
    {"sae_then_psk_from_a_psk_ap",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.RepoEntry(1).AuthAlgorithm = AUTH_WPA3_SAE;
         w.RepoEntry(1).AuthAlgorithm2 = AUTH_RSNA_PSK;
     },
     Better(), true},
    {"sae_then_psk_from_an_sae_ap",
     [](RoamWorld& w) {
         w.TwoAps(-40);
         w.RepoEntry(0).AuthAlgorithm = AUTH_WPA3_SAE;
         w.RepoEntry(1).AuthAlgorithm = AUTH_WPA3_SAE;
         w.RepoEntry(1).AuthAlgorithm2 = AUTH_RSNA_PSK;
     },
     Better(), false},

    // A valid roaming target: another AP of the network in the preferred
    // table, whatever its signal or age.
    {"valid_target_weak_and_old",
     [](RoamWorld& w) {
         w.TwoAps(-90);
         w.Adapter()->PreferSsidTab->Table.Entries[1].LastSeenTime = 0;
     },
     Valid, true},
    {"only_the_current_ap",
     [](RoamWorld& w) { w.Prefer(RoamWorld::Ap(kCurrent, -70)); }, Valid, false},

    // The link-loss roam.
    {"link_loss_roams_to_a_valid_target", [](RoamWorld& w) { w.TwoAps(-60); }, LinkLossRoam,
     true},
    {"link_loss_roam_switched_off",
     [](RoamWorld& w) {
         w.TwoAps(-60);
         w.Adapter()->Registry.Hlk_feature_optional &= ~0x20u;
     },
     LinkLossRoam, false},
    {"link_loss_without_a_target", [](RoamWorld& w) { w.Reposit(RoamWorld::Ap(kCurrent, -70)); },
     LinkLossRoam, false},
    {"link_loss_while_disconnected",
     [](RoamWorld& w) {
         w.TwoAps(-60);
         w.port_->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
         w.port_->RoamTriggered = 1;
     },
     LinkLossRoam, false},
    {"link_loss_before_the_keys_were_confirmed", ProtectedLink(0), LinkLossRoam, false},
    {"link_loss_after_the_keys_were_confirmed", ProtectedLink(1), LinkLossRoam, true},

    // The reconnect after a scan for a connect.
    {"client_port_reconnects_to_its_wanted_ssid",
     AfterConnectScan(PORT_TYPE_P2P_CLIENT, "DIRECT-xy"), Reconnect, true},
    {"client_port_with_an_unusable_ssid",
     AfterConnectScan(PORT_TYPE_P2P_CLIENT, "bad\x01"), Reconnect, false},
    {"station_port_without_a_saved_ssid", AfterConnectScan(PORT_TYPE_STATION, kNet), Reconnect,
     false},
    {"station_port_with_its_saved_ssid",
     Then(AfterConnectScan(PORT_TYPE_STATION, kNet),
          [](RoamWorld& w) {
              ConnectAttempt& c = w.Adapter()->ConnectAttempt;
              std::memcpy(c.SavedSsid, kNet, 4);
              c.SavedSsidLen = 4;
          }),
     Reconnect, true},
    {"connected_port_stays", [](RoamWorld& w) { w.port_->PortType = PORT_TYPE_P2P_CLIENT; },
     Reconnect, false},
    {"busy_connection_control",
     Then(AfterConnectScan(PORT_TYPE_P2P_CLIENT, "DIRECT-xy"),
          [](RoamWorld& w) { w.port_->CntlMachine.CurrState = CntlStateWaitJoin; }),
     Reconnect, false},
    {"radio_off",
     Then(AfterConnectScan(PORT_TYPE_P2P_CLIENT, "DIRECT-xy"),
          [](RoamWorld& w) { w.Adapter()->AdapterFlags.fetch_or(AF_RADIO_OFF); }),
     Reconnect, false},
    {"wps_running_ends_the_attempt",
     Then(AfterConnectScan(PORT_TYPE_P2P_CLIENT, "DIRECT-xy"),
          [](RoamWorld& w) { w.port_->WpsStateWord = 5; }),
     [](RoamWorld& w) {
         const bool posted = Reconnect(w);
         EXPECT_EQ(w.port_->WpsStateWord, 2u);
         EXPECT_EQ(w.port_->WpsResult, 3u);
         return posted;
     },
     false},

    // An OS scan under load.
    {"scans_switched_off", [](RoamWorld& w) { w.Adapter()->Registry.TASScanDisable = 1; }, Skip(1),
     true},
    {"reason_1_always_scans", Load(100, false), Skip(1), false},
    {"light_load_scans", Load(24, false), Skip(2), false},
    {"heavy_load_skips", Load(25, false), Skip(2), true},
    {"roam_scan_under_load_with_a_target", Load(100, true), Skip(3), false},
    {"roam_scan_under_load_without_a_target", Load(100, false), Skip(6), true},
};

INSTANTIATE_TEST_SUITE_P(, RoamDecisionTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
