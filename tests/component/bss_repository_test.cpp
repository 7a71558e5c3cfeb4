// The scan action, the repository, the failed-BSS table and the scores:
// frames heard during a scan become scan entries and repository entries;
// hidden and OWE-transition networks keep their names; a full repository
// gives up its weakest entry but never the BSS port 0 is on; entries age on
// the virtual clock; scores and report order follow the signal, PHY, load
// and band.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"
#include "os/kernel/clock.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/bss_frames.h"

namespace {

using bsstest::ApSpec;
using bsstest::Bytes;
using bsstest::MacOf;

// One second on the virtual clock, which counts in units of 100 ns.
constexpr int64_t kSecond = 10'000'000;

// Drives the scan path from the frame down. Hear() hands a built frame to the scan action, which
// files it in the scan table and merges it into the repository before returning, so a test can
// look at both tables right after the call. Time moves only when a test advances the virtual
// clock.
class BssRepository : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        port_ = CreatePort0();
        port_->PhyMode = PHY_11HE;
        port_->VhtEnable = port_->HtEnable = port_->HeEnable = 1;
        adapter_->ChipInfo.MaxBandwidth = 3;
        adapter_->Registry.FWBuildScnChList = 0;
        adapter_->Registry.Config_11AX = 2039;
        adapter_->Registry.Config_6G = 167;
        adapter_->Registry.SP6GDefaultAction = 0;
        adapter_->Registry.VLP6GDefaultAction = 0;
        adapter_->Registry.ScanListByRssi = 1;
        adapter_->Registry.ScoreboardAlg = 1;
        adapter_->Registry.SsidUpTime = 300;
        adapter_->Registry.SsidCLNum = 20;
        adapter_->Defaults.BssRepositAgeOutTime = 30;
        // Fills 13 + 8 + 4 = 25 channels. Numbers 1 and 5 appear in both the 2.4 GHz and the 6 GHz
        // part, so a channel is identified by number and band together.
        uint32_t n = 0;
        for (uint8_t c = 1; c <= 13; ++c) adapter_->ChannelList[n++] = {c, BAND_24G};
        for (uint8_t c : {36, 40, 44, 48, 149, 153, 157, 161}) adapter_->ChannelList[n++] = {c, BAND_5G};
        for (uint8_t c : {1, 5, 37, 69}) adapter_->ChannelList[n++] = {c, BAND_6G};
        adapter_->ChannelListNum = static_cast<uint8_t>(n);
        // A failure here is fatal to the set-up, and gtest then skips the test body, so no test
        // runs on a missing repository.
        ASSERT_EQ(MlmeRepositTableInit(adapter_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The repository hangs on the adapter, so it is freed before the base fixture takes the
        // adapter down.
        MlmeFreeRepositTable(adapter_);
        AdapterFixture::TearDown();
    }

    // The channel number alone does not settle the band, so the 6 GHz flag is checked first:
    // channel 37 is 6 GHz with the flag and 5 GHz without it, channel 6 without it is 2.4 GHz.
    static uint32_t BandOf(const ApSpec& ap) {
        return ap.sixGhz ? BAND_6G : ap.channel > 14 ? BAND_5G : BAND_24G;
    }
    // Delivers one frame synchronously, as a queue element of the sync state machine. The message
    // id follows the subtype, 3 for a beacon and 4 otherwise, and the receive band comes from the
    // AP description rather than from the frame.
    void Hear(const ApSpec& ap, int8_t rssi = -50) {
        const Bytes f = bsstest::Frame(ap);
        MlmeQueueElement e;
        e.MachineId = SYNC_STATE_MACHINE;
        e.MsgId = ap.subtype == bsstest::kBeacon ? 3 : 4;
        e.PortIndex = 0;
        e.Rssi[0] = e.Rssi[1] = rssi;
        e.RecvBand = static_cast<uint8_t>(BandOf(ap));
        e.RecvChannel = ap.channel;
        e.BodyLength = static_cast<uint32_t>(f.size());
        std::memcpy(e.Body, f.data(), f.size());
        MlmeSyncPeerBeaconAtScanAction(adapter_, &e);
    }
    BssRepositTable& Repo() { return adapter_->BssRepositTab; }
    // Walks the entries one by one without using the driver's index, so its result can be held
    // against MlmeRepositSearch to show that the index is right. BSSID and band must both match;
    // -1 means absent.
    int RepoIndex(const bsstest::Mac& bssid, uint32_t band) {
        for (uint32_t i = 0; i < Repo().Count; ++i) {
            if (std::memcmp(Repo().Entries[i].Bssid, bssid.data(), 6) == 0 && Repo().Entries[i].Band == band)
                return static_cast<int>(i);
        }
        return -1;
    }
    std::string SsidAt(int i) {
        const BssEntry& e = Repo().Entries[i];
        return std::string(reinterpret_cast<const char*>(e.Ssid), e.SsidLen);
    }
    // Sets just the BSSID and the connected flag, which is what the replacement and ageing tests
    // need to protect an entry. The port's band and channel stay as they were.
    void Connect(const bsstest::Mac& bssid) {
        std::memcpy(port_->CurrentBssid, bssid.data(), 6);
        port_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    }

    PortContext* port_ = nullptr;
};

TEST_F(BssRepository, OneEntryPerBssidAndBandWithTheFrameAsSent) {
    const ApSpec a{.bssid = MacOf(1, 1), .ssid = "alpha", .channel = 6, .rsn = true};
    ApSpec dual24{.bssid = MacOf(2, 2), .ssid = "dual", .channel = 11};
    ApSpec dual5 = dual24;
    dual5.channel = 36;
    Hear(a, -40);
    Hear(dual24, -60);
    Hear(dual5, -55);
    // The weaker -45 must replace the earlier -40: an entry carries the latest signal, not the
    // best one.
    Hear(a, -45);  // heard again: updated in place
    ASSERT_EQ(Repo().Count, 3u);
    const int ia = RepoIndex(a.bssid, BAND_24G);
    ASSERT_GE(ia, 0);
    EXPECT_EQ(SsidAt(ia), "alpha");
    EXPECT_EQ(Repo().Entries[ia].Rssi, -45);
    EXPECT_EQ(Repo().Entries[ia].AuthAlgorithm, AUTH_RSNA_PSK);
    // Builds the frame a second time for the comparison, so length and bytes must match what was
    // sent, with nothing trimmed or added in storage.
    const Bytes sent = bsstest::Frame(a);
    ASSERT_EQ(Repo().Entries[ia].BeaconFrameLen, sent.size());
    EXPECT_EQ(Bytes(Repo().Entries[ia].BeaconFrame, Repo().Entries[ia].BeaconFrame + sent.size()), sent);
    EXPECT_GE(RepoIndex(dual24.bssid, BAND_24G), 0);
    EXPECT_GE(RepoIndex(dual5.bssid, BAND_5G), 0);
}

// A dual-band AP has one repository entry per band; the search by BSSID
// takes the one in the band class of the channel it is given and looks no
// further than the count it is given.
TEST_F(BssRepository, SearchByBssidTakesTheBandClassOfTheChannel) {
    const ApSpec dual24{.bssid = MacOf(2, 2), .ssid = "dual", .channel = 11};
    ApSpec dual5 = dual24;
    dual5.channel = 36;
    Hear(dual24);
    Hear(dual5);
    ASSERT_EQ(Repo().Count, 2u);
    const BssEntry* entries = Repo().Entries;
    const int i24 = RepoIndex(dual24.bssid, BAND_24G);
    const int i5 = RepoIndex(dual5.bssid, BAND_5G);
    // The search with a count of 1 below depends on this position: with the 5 GHz entry second, it
    // lies just outside the range and must not be found.
    ASSERT_EQ(i5, 1);
    // The channel picks a class and need not equal the AP's own: the AP on 11 is found with 14 and
    // with 1. The classes meet between 14 and 15, so both sides of that border are tried.
    EXPECT_EQ(RepositTabSearchByBssid(entries, 2, dual24.bssid.data(), 14), i24);
    EXPECT_EQ(RepositTabSearchByBssid(entries, 2, dual24.bssid.data(), 1), i24);
    EXPECT_EQ(RepositTabSearchByBssid(entries, 2, dual24.bssid.data(), 15), i5);
    EXPECT_EQ(RepositTabSearchByBssid(entries, 2, dual24.bssid.data(), 165), i5);
    EXPECT_EQ(RepositTabSearchByBssid(entries, 1, dual24.bssid.data(), 165), BSS_NOT_FOUND);
    EXPECT_EQ(RepositTabSearchByBssid(entries, 0, dual24.bssid.data(), 11), BSS_NOT_FOUND);
    EXPECT_EQ(RepositTabSearchByBssid(entries, 2, MacOf(9, 9).data(), 11), BSS_NOT_FOUND);
}

TEST_F(BssRepository, HiddenProbeResponseKeepsTheKnownSsidAndEarlierWps) {
    ApSpec named{.bssid = MacOf(3, 3), .ssid = "known", .channel = 1, .wps = true,
                 .subtype = bsstest::kProbeResponse};
    Hear(named);
    ApSpec hidden = named;
    hidden.hidden = true;
    hidden.wps = false;
    hidden.subtype = bsstest::kBeacon;
    // This beacon carries neither the name nor WPS. The merge must keep both from the probe
    // response, while the signal still moves to -48.
    Hear(hidden, -48);
    const int i = RepoIndex(named.bssid, BAND_24G);
    ASSERT_GE(i, 0);
    EXPECT_EQ(Repo().Count, 1u);
    EXPECT_EQ(SsidAt(i), "known");
    EXPECT_NE(Repo().Entries[i].WpsProbeRspLen, 0u) << "the WPS copy of the probe response went";
    EXPECT_EQ(Repo().Entries[i].Rssi, -48);
}

// Which half of the OWE pair is heard first; the suite below runs both orders.
struct OweOrder {
    const char* name;
    bool hiddenFirst;
};
class OweTransition : public BssRepository, public ::testing::WithParamInterface<OweOrder> {};

TEST_P(OweTransition, HiddenHalfTakesTheNameItsOpenPartnerAnnounced) {
    // The two BSSIDs point at each other: the open AP announces the hidden one's BSSID and name,
    // and the hidden AP points back with an empty name.
    const auto open = MacOf(4, 1), owe = MacOf(4, 2);
    const ApSpec openAp{.bssid = open, .ssid = "cafe", .channel = 6, .oweLink = true,
                        .oweBssid = owe, .oweSsid = "cafe-owe"};
    const ApSpec hiddenAp{.bssid = owe, .hidden = true, .channel = 6, .rsn = true,
                          .oweLink = true, .oweBssid = open, .oweSsid = ""};
    // Heard first, the hidden AP is already in the table without a name and must be filled in when
    // its partner arrives. Heard second, it must get the name from the partner already known.
    if (GetParam().hiddenFirst) {
        Hear(hiddenAp);
        Hear(openAp);
    } else {
        Hear(openAp);
        Hear(hiddenAp);
    }
    const int si = BssTableSearchByBssidOnly(&adapter_->ScanTab, owe.data());
    ASSERT_GE(si, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(adapter_->ScanTab.Entries[si].Ssid),
                          adapter_->ScanTab.Entries[si].SsidLen),
              "cafe-owe");
}
INSTANTIATE_TEST_SUITE_P(Order, OweTransition,
                         ::testing::Values(OweOrder{"OpenFirst", false}, OweOrder{"HiddenFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BssRepository, FullTableGivesUpTheWeakestButNeverTheCurrentBss) {
    // 256 entries; the weakest (-90) is the BSS port 0 is connected to.
    for (int i = 0; i < 256; ++i) {
        // The ordinary entries run from -40 down to -79 (i = 39) and start over at i = 40. That
        // leaves entry 7 at -90 and entry 9 at -85 as the two weakest, with no ties.
        const int8_t rssi = i == 7 ? -90 : i == 9 ? -85 : static_cast<int8_t>(-40 - i % 40);
        Hear({.bssid = MacOf(static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), .ssid = "n",
              .channel = 6},
             rssi);
    }
    ASSERT_EQ(Repo().Count, 256u);
    Connect(MacOf(0, 7));
    // A newcomer weaker than every candidate changes nothing.
    Hear({.bssid = MacOf(9, 1), .ssid = "weak", .channel = 6}, -88);
    // At -88 the newcomer is stronger than the connected BSS at -90 but weaker than entry 9 at
    // -85. It is turned away because the connected BSS does not count as a candidate.
    EXPECT_LT(RepoIndex(MacOf(9, 1), BAND_24G), 0);
    // A stronger one replaces the second weakest, not the current BSS.
    Hear({.bssid = MacOf(9, 2), .ssid = "strong", .channel = 6}, -30);
    EXPECT_GE(RepoIndex(MacOf(9, 2), BAND_24G), 0);
    EXPECT_GE(RepoIndex(MacOf(0, 7), BAND_24G), 0);
    EXPECT_LT(RepoIndex(MacOf(0, 9), BAND_24G), 0);
    EXPECT_EQ(Repo().Count, 256u);
    // The index follows the replacement: the current BSS is still found.
    EXPECT_EQ(MlmeRepositSearch(adapter_, MacOf(0, 7).data(), BAND_24G), RepoIndex(MacOf(0, 7), BAND_24G));
}

TEST_F(BssRepository, EntriesAgeOnTheVirtualClockAtTheScansEnd) {
    // A frame's merge leaves the walk over the whole repository to the
    // merge at the scan's end, so that a frame costs the same however many
    // BSSs are known.
    const auto endScan = [&] { ASSERT_TRUE(MlmeUpdateRepositTabFromScanTab(adapter_, 1, 0)); };
    Hear({.bssid = MacOf(5, 1), .ssid = "stays", .channel = 1});
    Hear({.bssid = MacOf(5, 2), .ssid = "goes", .channel = 1});
    // Hidden by beacon: marked once the repository knows it.
    Hear({.bssid = MacOf(5, 3), .hidden = true, .channel = 1});
    Hear({.bssid = MacOf(5, 3), .hidden = true, .channel = 1});
    Hear({.bssid = MacOf(5, 4), .ssid = "current", .channel = 1});
    Connect(MacOf(5, 4));
    ASSERT_EQ(Repo().Count, 4u);
    // The limit for ordinary entries, in seconds. Hidden ones go sooner, at 90.
    Repo().ScanAge = 120;
    // The steps add up to 89, 90 and 120 s since the first frames. One second short of the hidden
    // limit nothing may go yet.
    os::Clock::Advance(89 * kSecond);
    // Hearing the AP again restarts its age, so it outlives the others although it was first heard
    // with them.
    Hear({.bssid = MacOf(5, 1), .ssid = "stays", .channel = 1});
    endScan();
    EXPECT_EQ(Repo().Count, 4u);
    os::Clock::Advance(1 * kSecond);
    // The hidden entry is due by now, yet this frame must not remove it; the count falls only
    // after the scan's end below.
    Hear({.bssid = MacOf(5, 1), .ssid = "stays", .channel = 1});
    EXPECT_EQ(Repo().Count, 4u) << "a frame's merge walked the repository";
    endScan();
    EXPECT_LT(RepoIndex(MacOf(5, 3), BAND_24G), 0) << "hidden entry outlived 90 s";
    EXPECT_EQ(Repo().Count, 3u);
    // "goes" now reaches 120 s. The connected BSS is just as old, not having been heard since the
    // start either, and stays because port 0 is on it.
    os::Clock::Advance(30 * kSecond);
    Hear({.bssid = MacOf(5, 1), .ssid = "stays", .channel = 1});
    endScan();
    EXPECT_LT(RepoIndex(MacOf(5, 2), BAND_24G), 0);
    EXPECT_GE(RepoIndex(MacOf(5, 1), BAND_24G), 0);
    EXPECT_GE(RepoIndex(MacOf(5, 4), BAND_24G), 0) << "the current BSS aged out";
    // Entries have moved up to close the gaps, so the index must have been corrected along with
    // them.
    EXPECT_EQ(MlmeRepositSearch(adapter_, MacOf(5, 1).data(), BAND_24G), RepoIndex(MacOf(5, 1), BAND_24G));
}

TEST_F(BssRepository, DeleteKeepsTheOrderAndTimesOfTheOthers) {
    for (uint8_t i = 1; i <= 4; ++i) {
        Hear({.bssid = MacOf(6, i), .ssid = "d", .channel = 1});
        // Gives each entry its own update time; with equal times, a mix-up while moving them would
        // not show.
        os::Clock::Advance(kSecond);
    }
    // Taken before the delete, since the third and fourth times move to positions 1 and 2.
    const uint64_t t3 = Repo().UpdateTime[2], t4 = Repo().UpdateTime[3];
    const uint8_t ssid[] = {'d'};
    BssRepositTableDeleteEntryEx(adapter_, MacOf(6, 2).data(), 1, ssid, 1);
    ASSERT_EQ(Repo().Count, 3u);
    EXPECT_EQ(RepoIndex(MacOf(6, 1), BAND_24G), 0);
    EXPECT_EQ(RepoIndex(MacOf(6, 3), BAND_24G), 1);
    EXPECT_EQ(RepoIndex(MacOf(6, 4), BAND_24G), 2);
    EXPECT_EQ(Repo().UpdateTime[1], t3);
    EXPECT_EQ(Repo().UpdateTime[2], t4);
    // The slot left free at the end must not keep the time of the entry that moved out of it.
    EXPECT_EQ(Repo().UpdateTime[3], 0u);
    EXPECT_EQ(MlmeRepositSearch(adapter_, MacOf(6, 4).data(), BAND_24G), 2);
}

TEST_F(BssRepository, SixGhzOnlySelectionPrunesEveryOtherBand) {
    adapter_->Registry.BandSelection = 3;
    Hear({.bssid = MacOf(7, 1), .ssid = "two", .channel = 6});
    Hear({.bssid = MacOf(7, 2), .ssid = "five", .channel = 36});
    // The flag matters here: without it BandOf would take channel 37 for 5 GHz, and this entry
    // would be pruned as well.
    Hear({.bssid = MacOf(7, 3), .ssid = "six", .channel = 37, .sixGhz = true});
    ASSERT_EQ(Repo().Count, 1u);
    EXPECT_EQ(Repo().Entries[0].Band, BAND_6G);
}

TEST_F(BssRepository, BusyLockWordIsNeverTakenAndTheMergeWaitsForTheNext) {
    // Stands for another holder of the lock. Nothing else in this test clears it, so a merge that
    // waited for it would hang here.
    Repo().LockWord.store(1);
    Hear({.bssid = MacOf(8, 1), .ssid = "late", .channel = 1});
    EXPECT_EQ(Repo().Count, 0u);
    // The merge that failed to get the lock must not release it on its way out, as it belongs to
    // the other holder.
    EXPECT_EQ(Repo().LockWord.load(), 1u);
    EXPECT_EQ(MlmeUpdateRepositTabFromScanTab(adapter_, 0, 0), false);
    // The skipped merge leaves a note that work is outstanding; the frame after the release brings
    // the entry in.
    EXPECT_EQ(Repo().UpdatePending, 1);
    Repo().LockWord.store(0);
    Hear({.bssid = MacOf(8, 1), .ssid = "late", .channel = 1});
    EXPECT_EQ(Repo().Count, 1u);
}

// ---------------------------------------------------------------- failed BSSs

class FailBss : public BssRepository {
protected:
    // Puts the port on a BSS by writing the fields directly, because SetFailBssInfo takes the BSS
    // from the port and not from arguments. `last` ends up in byte 5 of the BSSID. The SSID is
    // copied without a terminator, so just its first SsidLen bytes count.
    void On(uint8_t last, uint32_t band, uint8_t channel, const std::string& ssid) {
        std::memcpy(port_->CurrentBssid, MacOf(1, last).data(), 6);
        port_->Band = band;
        port_->Channel = channel;
        port_->SsidLen = static_cast<uint8_t>(ssid.size());
        std::memcpy(port_->Ssid, ssid.data(), ssid.size());
    }
};

TEST_F(FailBss, SameBssReusesItsRecordAnotherBandGetsItsOwn) {
    On(1, BAND_24G, 6, "net");
    FailBssEntry* f = SetFailBssInfo(adapter_, port_);
    ASSERT_NE(f, nullptr);
    // Planted by hand: the second call must hand back the record with its count kept, and refresh
    // only the time, which the clock step makes visible.
    f->AuthFailCount = 2;
    os::Clock::Advance(kSecond);
    FailBssEntry* again = SetFailBssInfo(adapter_, port_);
    EXPECT_EQ(again, f);
    EXPECT_EQ(again->AuthFailCount, 2);
    EXPECT_EQ(again->LastFailTime, static_cast<uint64_t>(os::Clock::SystemTime()));
    // The BSSID and name are unchanged; the band and channel alone are enough for a second record.
    On(1, BAND_5G, 36, "net");
    EXPECT_NE(SetFailBssInfo(adapter_, port_), f);
    EXPECT_EQ(adapter_->FailBssTab.Count, 2u);
}

TEST_F(FailBss, FullTableReusesTheFirstRecordOfAnotherSsid) {
    for (uint8_t i = 0; i < FAIL_BSS_TABLE_SIZE; ++i) {
        // Records 0 to 2 carry "mine" and the rest "other". The newcomer is also "mine", so the
        // first record that may be given up is number 3.
        On(i, BAND_24G, 1, i < 3 ? "mine" : "other");
        SetFailBssInfo(adapter_, port_);
    }
    On(200, BAND_24G, 1, "mine");
    FailBssEntry* f = SetFailBssInfo(adapter_, port_);
    EXPECT_EQ(f, &adapter_->FailBssTab.Entries[3]);
    EXPECT_EQ(f->Bssid[5], 200);
    EXPECT_EQ(adapter_->FailBssTab.Count, FAIL_BSS_TABLE_SIZE);
}

TEST_F(FailBss, WithNoAgeTheRecordHandedBackIsStillThePortsOwn) {
    On(1, BAND_24G, 6, "a");
    SetFailBssInfo(adapter_, port_);
    On(2, BAND_24G, 6, "b");
    SetFailBssInfo(adapter_, port_);
    // With an allowed age of zero, each record is out of date at once, including the one the next
    // call is about to return.
    adapter_->Registry.SsidUpTime = 0;
    On(1, BAND_24G, 6, "a");
    FailBssEntry* f = SetFailBssInfo(adapter_, port_);
    ASSERT_NE(f, nullptr);
    // Older records aged out first; the one handed back is this BSS's.
    EXPECT_EQ(f->Bssid[5], 1);
    EXPECT_EQ(adapter_->FailBssTab.Count, 1u);
    // Called on its own, the ageing has no record to spare, so the last one goes too.
    RemoveAgeOutFailBssTab(adapter_);
    EXPECT_EQ(adapter_->FailBssTab.Count, 0u);
}

// ---------------------------------------------------------------- scores

BssEntry Bss(uint32_t band, uint8_t channel, int8_t rssi) {
    // Fields not set here stay zero, so two entries built by this helper differ in their scores
    // just through band, channel and signal.
    BssEntry e{};
    e.Band = band;
    e.Channel = channel;
    e.Rssi = rssi;
    e.StreamCount = 2;
    e.HePresent = 1;
    e.BandwidthCode = 1;
    e.BssLoad.Present = 1;
    e.BssLoad.StationCount = 5;
    return e;
}

TEST_F(BssRepository, SignalTermOfTheSumScore) {
    struct Case {
        int8_t rssi;
        uint16_t term;
    };
    adapter_->Registry.ScoreboardAlg = 0;
    BssEntry e = Bss(BAND_24G, 200, -98);  // no channel record, no band term
    // At -98 the signal term is zero, so this is the sum of the other terms; subtracting it below
    // leaves the signal term alone.
    const uint16_t base = scanCalculateTotalScore(adapter_, &e, -98);
    // The term is four points per dB above -98, held between 0 and 200: -70 gives 28 * 4 = 112 and
    // -48 gives 50 * 4 = 200. -20 stays at 200, and -120 gives 0 rather than a negative number.
    for (const Case c : {Case{-98, 0}, Case{-120, 0}, Case{-70, 112}, Case{-48, 200}, Case{-20, 200}}) {
        EXPECT_EQ(scanCalculateTotalScore(adapter_, &e, c.rssi) - base, c.term) << int(c.rssi);
    }
}

TEST_F(BssRepository, ThroughputScoreWeighsBandLoadAndCrowdedChannels) {
    BssEntry five = Bss(BAND_5G, 36, -50), two = Bss(BAND_24G, 6, -50);
    two.BandwidthCode = five.BandwidthCode;
    // The rate itself does not depend on the band; the band comes in later as a weight of 9/10 for
    // 5 GHz and 6/10 for 2.4 GHz.
    EXPECT_EQ(scanCalculateDatarateByRssi(adapter_, &five, -50),
              scanCalculateDatarateByRssi(adapter_, &two, -50));
    const uint32_t d = scanCalculateDatarateByRssi(adapter_, &five, -50);
    ASSERT_GT(d, 0u);
    EXPECT_EQ(BssEntAddRssiWeight(adapter_, &five, 0), d * 9 / 10);
    EXPECT_EQ(BssEntAddRssiWeight(adapter_, &two, 0), d * 6 / 10);
    // A channel with 100 APs or more cuts the score to 30 %.
    ScanTblApNumInit(adapter_);
    for (int i = 0; i < 100; ++i) {
        adapter_->ScanTab.Entries[i].Channel = 36;
    }
    adapter_->ScanTab.Count = 100;
    // Counts the APs per channel from the entries and Count written above, so it has to run after
    // both.
    ScanTblApNumOfCh(adapter_);
    // Each step rounds down, so the order is part of the result: for a rate of 19, load first
    // gives 5 and then 4, while band first would give 17 and then 5.
    EXPECT_EQ(BssEntAddRssiWeight(adapter_, &five, 0), d * 3 / 10 * 9 / 10);
    // A legacy BSS still has a rate.
    BssEntry legacy{};
    legacy.Band = BAND_24G;
    legacy.StreamCount = 1;
    EXPECT_EQ(scanCalculateDatarateByRssi(adapter_, &legacy, -50), 540u);
}

TEST_F(BssRepository, FailPenaltyAppliesToTheSumScoreOnly) {
    BssEntry e = Bss(BAND_5G, 36, -50);
    std::memcpy(port_->CurrentBssid, MacOf(1, 1).data(), 6);
    port_->Band = BAND_5G;
    port_->Channel = 36;
    FailBssEntry* f = SetFailBssInfo(adapter_, port_);
    ASSERT_NE(f, nullptr);
    f->AssocFailCount = 2;
    f->AuthFailCount = 9;
    adapter_->Registry.ScoreboardAlg = 1;
    // The failures are already recorded at this point, and the throughput score must come out as
    // if there were none.
    EXPECT_EQ(BssEntAddRssiWeight(adapter_, &e, 0), scanCalculateTotalScoreV2(adapter_, &e, -50));
    adapter_->Registry.ScoreboardAlg = 0;
    const uint32_t s = scanCalculateTotalScore(adapter_, &e, -50);
    // The score is unsigned, so the penalty of 360 stops at zero instead of wrapping: 500 becomes
    // 140, 300 becomes 0.
    EXPECT_EQ(BssEntAddRssiWeight(adapter_, &e, 0), s > 360 ? s - 360 : 0);
    // Neither of the two known algorithms; an unknown choice scores 0.
    adapter_->Registry.ScoreboardAlg = 7;
    EXPECT_EQ(BssEntAddRssiWeight(adapter_, &e, 0), 0u);
}

TEST_F(BssRepository, SortOrdersByScoreThenSignalAndKeepsTheIndex) {
    BssTable& t = adapter_->ScanTab;
    const int8_t rssi[] = {-80, -42, -60, -41, -70};
    for (uint8_t i = 0; i < 5; ++i) {
        t.Entries[i] = Bss(BAND_5G, 36, rssi[i]);
        std::memcpy(t.Entries[i].Bssid, MacOf(2, i).data(), 6);
    }
    t.Count = 5;
    // The entries were written straight into the table, so the index knows nothing of them until
    // it is rebuilt here.
    BssTableReindex(&t);
    BssTableSortByRssi(adapter_, &t);
    // 1 and 3 score the same: the stronger signal goes first.
    const uint8_t expected[] = {3, 1, 2, 4, 0};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(t.Entries[i].Bssid[5], expected[i]) << i;
        if (i > 0) {
            EXPECT_GE(t.Entries[i - 1].Score, t.Entries[i].Score);
        }
        // Sorting moves entries, so each BSSID must now be found at its new position.
        EXPECT_EQ(BssTableSearchByBssidOnly(&t, t.Entries[i].Bssid), static_cast<int>(i));
    }
}

TEST_F(BssRepository, ReportOrderPutsTheConnectSsidFirstAndMinus99Last) {
    // The two networks at -99 are heard with "roam-away" before "c", and they must keep that order
    // at the end of the report.
    const std::vector<std::pair<std::string, int8_t>> heard = {
        {"a", -60}, {"roam-away", -99}, {"b", -40}, {"target", -85}, {"c", -99}, {"d", -70}};
    for (size_t i = 0; i < heard.size(); ++i) {
        Hear({.bssid = MacOf(3, static_cast<uint8_t>(i)), .ssid = heard[i].first, .channel = 6},
             heard[i].second);
    }
    Hear({.bssid = MacOf(3, 9), .hidden = true, .channel = 6}, -90);
    uint32_t order[BSS_TABLE_SIZE];
    auto names = [&] {
        std::vector<std::string> v;
        // `order` receives repository positions, strongest first; the repository itself is read
        // through them. The return value is the number of positions filled in.
        const uint32_t n = BssListSortForReport(adapter_, order);
        for (uint32_t i = 0; i < n; ++i) v.push_back(SsidAt(static_cast<int>(order[i])));
        return v;
    };
    // No connect attempt: a hidden network does not match the empty SSID.
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "a", "d", "target", "", "roam-away", "c"}));
    // The name counts only together with its length, set next. "target" then moves from fourth
    // place to first despite its -85, and the others keep their order.
    std::memcpy(adapter_->ConnectAttempt.DesiredSsid, "target", 6);
    adapter_->ConnectAttempt.DesiredSsidLen = 6;
    EXPECT_EQ(names(), (std::vector<std::string>{"target", "b", "a", "d", "", "roam-away", "c"}));
    // With sorting by signal switched off, no order is produced, and the return value of 0 tells
    // the caller so.
    adapter_->Registry.ScanListByRssi = 0;
    EXPECT_EQ(BssListSortForReport(adapter_, order), 0u);
}

}  // namespace
