// The connected access point keeps changing after the link is up, end to end
// on both register generations: it narrows from 40 to 20 MHz, announces a
// channel switch and moves, stops beaconing; other BSSs on the channel and
// broken frames in the BSS's name must change nothing. What the firmware was
// told is read back from the simulated firmware's command log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "sim/firmware/cmd_fields.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;

constexpr sim::Mac kOtherBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x44};
constexpr sim::Mac kSameNetworkBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x45};

class ConnectedBeaconE2e : public Wpa2StationFixture {
  protected:
    // The firmware commands of a kind ("BSS information", "radio link",
    // ...) since the log position `from`.
    std::vector<sim::fw::CommandFields> CommandsOfKind(const std::string& kind, size_t from = 0) {
        std::vector<sim::fw::CommandFields> out;
        const auto log = slot_->Fw().Commands();
        for (size_t i = from; i < log.size(); ++i) {
            const sim::fw::Command c{log[i].framing, log[i].id,       log[i].extendedId,
                                     log[i].setQuery, log[i].option, log[i].sequence,
                                     log[i].payload};
            const auto f = sim::fw::DecodeCommandFields(c);
            if (f.has_value() && f->kind == kind) out.push_back(*f);
        }
        return out;
    }
    size_t LogSize() { return slot_->Fw().Commands().size(); }

    // Lets `beacons` of the AP's beacons pass, one interval at a time, each
    // handled by the driver before the next.
    void PassBeacons(uint32_t beacons) {
        for (uint32_t i = 0; i < beacons && !HasFatalFailure(); ++i) {
            const uint64_t sent = ap_->BeaconsSent();
            ASSERT_TRUE(AdvanceUntil([&] { return ap_->BeaconsSent() > sent; }, 200, 5));
        }
        // The last one through the receive path and the MLME as well.
        AdvanceUntil([] { return false; }, 5);
    }

    // n frames each way, checked byte for byte.
    void ExchangeData(uint32_t n, uint32_t tag) {
        const size_t downBefore = TestPayloads().size();
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(tag + i, 200), true, 0));
        }
        ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= downBefore + n; }))
            << TestPayloads().size() - downBefore << " of " << n << Diagnose();
        const auto down = TestPayloads();
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(down[downBefore + i], Payload(tag + i, 200));

        const size_t upBefore = ap_->Rsn()->ReceivedData().size();
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = 0; i < n; ++i) {
            frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(tag + 500 + i, 300)));
        }
        ASSERT_TRUE(Send(frames));
        ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() >= upBefore + n; }))
            << ap_->Rsn()->ReceivedData().size() - upBefore << " of " << n << Diagnose();
        const auto up = ap_->Rsn()->ReceivedData();
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(up[upBefore + i].payload, Payload(tag + 500 + i, 300));
        }
    }
};

// The AP runs a 40 MHz channel until it narrows to 20 MHz.
class Narrowing : public ConnectedBeaconE2e {
  protected:
    Narrowing() { channel_ = sim::MakeChannel(sim::AirBand::Band5G, 36, 40); }
};

TEST_P(Narrowing, OneBssInformationWithTheNewWidthAndNoCommandForUnchangedBeacons) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    PassBeacons(3);
    const uint8_t bss = port_->BssIndex;
    const auto before = slot_->Fw().Tables().bssInfo.at(bss);
    EXPECT_EQ(before.values.at("width"), 1u) << "the link starts at 40 MHz";

    // A thousand beacons that say nothing new cost the firmware nothing.
    const size_t quiet = LogSize();
    PassBeacons(1000);
    if (HasFatalFailure()) return;
    EXPECT_EQ(CommandsOfKind("BSS information", quiet).size(), 0u);
    EXPECT_EQ(CommandsOfKind("radio link", quiet).size(), 0u);
    EXPECT_EQ(port_->ForeignBeaconCount, 0u);

    const size_t narrowed = LogSize();
    ap_->NarrowTo20(true);
    PassBeacons(5);
    const auto resent = CommandsOfKind("BSS information", narrowed);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].values.at("width"), 0u);
    EXPECT_EQ(resent[0].values.at("primary"), 36u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
}

class ChannelSwitch : public ConnectedBeaconE2e {};

// Count 4 is still too far off; at 3 the port follows before the AP moves,
// the firmware gets the radio-link record of the new channel, and once the
// AP is there data flows both ways again.
TEST_P(ChannelSwitch, CountThreeMovesThePortAndDataContinuesOnTheNewChannel) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    ExchangeData(20, 100);
    if (HasFatalFailure()) return;
    const size_t from = LogSize();

    ap_->AnnounceChannelSwitch(44, 4);
    PassBeacons(1);
    EXPECT_EQ(port_->Channel, 36) << "count 4 does not start the switch";
    EXPECT_EQ(CommandsOfKind("radio link", from).size(), 0u);

    PassBeacons(1);  // count 3
    EXPECT_TRUE(AdvanceUntil([&] { return port_->Channel == 44; }, 40));
    const auto rlm = CommandsOfKind("radio link", from);
    ASSERT_EQ(rlm.size(), 1u);
    EXPECT_EQ(rlm[0].values.at("primary"), 44u);
    EXPECT_EQ(adapter_->ConnectAttempt.CandidateTab.Entries[0].Channel, 44);

    // The AP moves after its beacon with count 1 and beacons on 44.
    PassBeacons(4);
    ASSERT_EQ(ap_->Channel().number, 44);
    EXPECT_TRUE(AdvanceUntil([&] { return port_->CsaBeaconLossGrace == 0; }, 120))
        << "the AP's beacons on 44 are heard";
    const size_t airBefore = air_.CapturedCount();
    ExchangeData(20, 200);
    if (HasFatalFailure()) return;
    const auto captured = air_.Captured();
    size_t dataOn44 = 0;
    for (size_t i = airBefore; i < captured.size(); ++i) {
        const auto& f = captured[i];
        if (f.mpdu.empty() || (f.mpdu[0] & 0x0C) != 0x08) continue;
        EXPECT_EQ(f.channel.number, 44);
        ++dataOn44;
    }
    EXPECT_GE(dataOn44, 40u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
}

// Beacons in the BSS's name, as anyone can forge them, announcing a switch
// to a channel the adapter's channel list does not hold: a number no 5 GHz
// channel has, a channel the country forbids, and an extended switch to a
// number outside the band. None moves the port, retunes the firmware or
// files the BSS elsewhere, and the link goes on.
TEST_P(ChannelSwitch, SwitchesToChannelsOutsideTheChannelListAreIgnored) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    PassBeacons(2);
    // The country decision is not made yet: the list loses the upper band
    // as a country without it would have it.
    ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < adapter_->ChannelListNum; ++i) {
            const ChannelListEntry e = adapter_->ChannelList[i];
            if (e.Band == BAND_5G && e.ChannelNum >= 149) continue;
            adapter_->ChannelList[kept++] = e;
        }
        adapter_->ChannelListNum = static_cast<uint8_t>(kept);
    }));
    ASSERT_FALSE(ChannelInListLookup(adapter_, 165, 1));
    ASSERT_TRUE(ChannelInListLookup(adapter_, 44, 1));
    struct Forged {
        const char* what;
        std::vector<uint8_t> element;
    };
    const Forged forged[] = {
        {"plain switch to 200", {37, 3, 1, 200, 1}},
        {"plain switch to 165", {37, 3, 0, 165, 0}},
        {"extended switch to 47", {60, 4, 1, 115, 47, 1}},
        {"extended switch to 165", {60, 4, 0, 125, 165, 2}},
    };
    const size_t from = LogSize();
    for (const Forged& f : forged) {
        SCOPED_TRACE(f.what);
        std::vector<uint8_t> beacon = sim::BeaconFrame(ap_->Live(), 1, 1);
        beacon.insert(beacon.end(), f.element.begin(), f.element.end());
        for (int i = 0; i < 3; ++i) {
            sim::AirFrame frame;
            frame.channel = channel_;
            frame.rate = sim::ManagementRate(channel_.band);
            frame.mpdu = beacon;
            air_.Send(std::move(frame), nullptr);
            PassBeacons(1);
        }
        EXPECT_EQ(port_->Channel, 36);
        EXPECT_EQ(port_->PortCentralChannel, 36);
        EXPECT_EQ(adapter_->ConnectAttempt.CandidateTab.Entries[0].Channel, 36);
    }
    EXPECT_EQ(CommandsOfKind("radio link", from).size(), 0u);
    EXPECT_EQ(port_->CsaFollowed, 0u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
    ExchangeData(10, 400);
}

class Foreign : public ConnectedBeaconE2e {};

// A beacon from the BSS's address with broken elements: each rule of the
// table cuts or bends one element.
std::vector<std::vector<uint8_t>> BrokenBeacons(const sim::BssDescription& bss) {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<uint8_t> good = sim::BeaconFrame(bss, 1, 1);
    auto withTail = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> f = good;
        f.insert(f.end(), tail.begin(), tail.end());
        return f;
    };
    out.push_back(withTail({37, 2, 1, 44}));                        // CSA cut short
    out.push_back(withTail({37, 3, 1, 0, 1}));                      // CSA naming no channel
    out.push_back(withTail({61, 30, 36, 0, 0}));                    // HT operation past the end
    out.push_back(withTail({60, 3, 1, 128, 44}));                   // extended CSA of wrong length
    out.push_back(withTail({61, 5, 36, 0x07, 0x03, 0, 0}));          // HT operation too short
    out.push_back(withTail({221, 3, 0x00, 0x50, 0xF2}));             // WMM without a type
    out.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 30));  // fixed part cut
    return out;
}

TEST_P(Foreign, OtherBssBeaconsAndBrokenElementsNeverChangeTheConnection) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    PassBeacons(2);
    const size_t from = LogSize();
    const uint8_t channel = port_->Channel;
    const auto bssInfo = slot_->Fw().Tables().bssInfo.at(port_->BssIndex);

    // Another network on the channel that narrows, protects and moves; a
    // second AP of this network that announces a switch.
    sim::BssDescription other;
    other.bssid = kOtherBssid;
    other.ssid = "elsewhere";
    other.channel = channel_;
    other.ht = true;
    other.htProtection = 3;
    other.edcaSetCount = 7;
    other.channelSwitch = sim::BssDescription::ChannelSwitch{48, 1};
    sim::AccessPoint foreign(air_, other);
    sim::BssDescription sibling = ap_->Bss();
    sibling.bssid = kSameNetworkBssid;
    sibling.channelSwitch = sim::BssDescription::ChannelSwitch{48, 1};
    sim::AccessPoint same(air_, sibling);
    foreign.Start();
    same.Start();
    for (const auto& f : BrokenBeacons(ap_->Live())) {
        sim::AirFrame frame;
        frame.channel = channel_;
        frame.rate = sim::ManagementRate(channel_.band);
        frame.mpdu = f;
        air_.Send(std::move(frame), nullptr);
    }
    PassBeacons(10);
    foreign.Stop();
    same.Stop();
    AdvanceUntil([] { return false; }, 5);

    EXPECT_EQ(port_->Channel, channel);
    EXPECT_EQ(std::vector<uint8_t>(port_->CurrentBssid, port_->CurrentBssid + 6),
              std::vector<uint8_t>(kBssid.begin(), kBssid.end()));
    EXPECT_EQ(CommandsOfKind("BSS information", from).size(), 0u);
    EXPECT_EQ(CommandsOfKind("radio link", from).size(), 0u);
    EXPECT_EQ(slot_->Fw().Tables().bssInfo.at(port_->BssIndex), bssInfo);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
    // The sibling of the network is known for a roam; the stranger only
    // counted when counting is on.
    EXPECT_GE(BssTableSearchByBssidOnly(&adapter_->ScanTab, kSameNetworkBssid.data()), 0);
    ExchangeData(10, 300);
}

class LostBeacons : public ConnectedBeaconE2e {};

// The AP vanishes: the firmware reports the lost beacons, the driver takes
// the link down, tells the OS of the disassociation and the firmware forgets
// the station and its keys.
TEST_P(LostBeacons, SilentApEndsTheLinkAndTheKeysLeaveTheFirmware) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    PassBeacons(2);
    ASSERT_TRUE(FirmwareSoon([](const sim::fw::FwTables& t) { return !t.keys.empty(); }));
    host_.ClearIndications();
    ap_->Vanish();
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) != 0; },
        10'000))
        << "losses reported " << slot_->Fw().BeaconLossesReported() << Diagnose();
    EXPECT_GE(slot_->Fw().BeaconLossesReported(), 1u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
    ASSERT_TRUE(FirmwareSoon([](const sim::fw::FwTables& t) {
        return t.staRecs.empty() && t.keys.empty();
    })) << slot_->Fw().Tables().keys.size() << " keys";
    EXPECT_EQ(slot_->Dev().LinkKeys().Count(), 0u);
}

const auto kChips = ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45});
std::string ChipName(const ::testing::TestParamInfo<uint16_t>& info) {
    return info.param == 0x3A45 ? "Kestrel" : "Wren";
}
INSTANTIATE_TEST_SUITE_P(, Narrowing, kChips, ChipName);
INSTANTIATE_TEST_SUITE_P(, ChannelSwitch, kChips, ChipName);
INSTANTIATE_TEST_SUITE_P(, Foreign, kChips, ChipName);
INSTANTIATE_TEST_SUITE_P(, LostBeacons, kChips, ChipName);

}  // namespace
