// The OS starts an access point on a group-owner port on 2.4, 5 and 6 GHz:
// the firmware gets the BSS, station-record clean-up and beacon template,
// the template goes on the air every beacon period on the channel asked
// for, tshark reads the beacons with every element as configured and none
// malformed; stop AP ends the beacons and leaves no firmware record (the
// fixture's close checks that no pool block is left).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::SoftApWorld;

struct BandCase {
    uint16_t chip;
    uint32_t band;  // the OS's band id
    uint8_t channel;
    uint16_t frequency;
    bool wpa2;
    std::string name;
    bool supported = true;  // the chip has the band
};

class SoftApStartTest : public SoftApWorld<BandCase> {};

TEST_P(SoftApStartTest, BeaconsEveryPeriodOnTheChannelAndStopLeavesNothing) {
    const BandCase& c = GetParam();
    os::wdi::ApStartSettings s;
    s.ssid = "qvo-hotspot";
    s.beaconPeriodTu = 200;
    s.dtimPeriod = 2;
    s.channel = c.channel;
    s.band = c.band;
    if (c.wpa2) {
        s.auth = os::wdi::WDI_AUTH_RSNA_PSK;
        s.unicastCipher = s.multicastCipher = os::wdi::WDI_CIPHER_CCMP;
    }
    // One vendor element of the OS's own, carried as it stands.
    s.extraElements = {0xDD, 0x05, 0x00, 0x11, 0x22, 0x01, 0x7E};
    air_.ClearCapture();
    if (!c.supported) {
        // A band the chip does not have: completed at once as refused
        // (a departure: the OS would otherwise wait for a start that never
        // comes), nothing started.
        EXPECT_EQ(StartAp(s), static_cast<uint32_t>(NDIS_STATUS_INVALID_DATA));
        AdvanceUntil([] { return false; }, 500, 5);
        EXPECT_TRUE(Beacons().empty());
        EXPECT_EQ(slot_->Fw().Tables().beacons.size(), 0u);
        EXPECT_EQ(go_->GoStartState, GO_START_IDLE);
        return;
    }
    ASSERT_EQ(StartAp(s), STATUS_SUCCESS);

    const sim::fw::FwTables t = slot_->Fw().Tables();
    const uint8_t bss = go_->BssIndex;
    ASSERT_EQ(t.bssInfo.count(bss), 1u) << "no BSS information";
    ASSERT_EQ(t.beacons.count(bss), 1u) << "no beacon template";
    const auto network = t.Network(bss);
    ASSERT_TRUE(network.has_value() && network->active);

    // One second at 200 TU: five or six beacons, evenly spaced.
    AdvanceUntil([] { return false; }, 1'000, 5);
    const auto beacons = Beacons();
    ASSERT_GE(beacons.size(), 4u);
    ASSERT_LE(beacons.size(), 7u);
    for (size_t i = 1; i < beacons.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(beacons[i].timeUs - beacons[i - 1].timeUs), 204'800, 5'000);
        EXPECT_EQ(beacons[i].channel.centerMhz, c.frequency);
    }

    // Tab-separated, repeated fields joined with ';'.
    const auto out = tsharkcheck::OnCapture(
        air_, "softap-" + c.name,
        "-Y 'wlan.fc.type_subtype == 0x0008' -T fields -E separator=/t -E aggregator=';'"
        " -e wlan.bssid -e wlan.ssid -e wlan.fixed.beacon -e wlan.tim.dtim_period"
        " -e wlan.rsn.akms.type -e wlan.ht.capabilities -e wlan.vht.capabilities"
        " -e wlan.ext_tag.number -e wlan.tag.vendor.oui.type -e _ws.malformed");
    if (out.has_value()) {
        size_t seen = 0;
        std::istringstream in(*out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            size_t start = 0;
            for (size_t i = 0; i <= line.size(); ++i) {
                if (i == line.size() || line[i] == '\t') {
                    f.push_back(line.substr(start, i - start));
                    start = i + 1;
                }
            }
            ASSERT_EQ(f.size(), 10u) << line;
            ++seen;
            EXPECT_EQ(f[1], "71766f2d686f7473706f74") << "SSID qvo-hotspot: " << line;
            EXPECT_EQ(f[2], "200") << line;
            EXPECT_EQ(f[3], "2") << line;
            EXPECT_EQ(f[4], c.wpa2 ? "2" : "") << line;
            EXPECT_EQ(!f[5].empty(), c.band != 3) << line;
            EXPECT_EQ(!f[6].empty(), c.band == 2) << line;
            EXPECT_EQ(f[7].find("35") != std::string::npos, c.band == 3) << line;
            EXPECT_NE(f[8].find("1"), std::string::npos) << "the OS's vendor element: " << line;
            EXPECT_EQ(f[9], "") << "malformed: " << line;
        }
        EXPECT_EQ(seen, beacons.size());
    }

    ASSERT_EQ(StopAp(), STATUS_SUCCESS);
    const size_t before = Beacons().size();
    AdvanceUntil([] { return false; }, 600, 5);
    EXPECT_EQ(Beacons().size(), before) << "beacons after stop";
    const sim::fw::FwTables after = slot_->Fw().Tables();
    EXPECT_EQ(after.bssInfo.count(bss), 0u);
    EXPECT_EQ(after.beacons.count(bss), 0u);
    for (const auto& [wlan, rec] : after.staRecs) {
        const auto it = rec.values.find("bss");
        EXPECT_FALSE(it != rec.values.end() && it->second == bss) << "station record " << int(wlan);
    }
    EXPECT_EQ(go_->GoStartState, GO_START_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, SoftApStartTest,
    ::testing::Values(BandCase{0x3A41, 1, 6, 2437, false, "Osprey24"},
                      BandCase{0x3A42, 2, 36, 5180, true, "Heron5"},
                      BandCase{0x3A42, 3, 37, 6135, true, "Heron6"},
                      BandCase{0x3A45, 1, 1, 2412, true, "Kestrel24"},
                      BandCase{0x3A45, 2, 149, 5745, false, "Kestrel5"},
                      BandCase{0x3A43, 3, 5, 5975, false, "Wren6"},
                      BandCase{0x3A45, 3, 5, 5975, true, "Kestrel6NotOffered_DepartureCompletesRefused", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
