// Wi-Fi Protected Setup pieces of a port: the WSC element of association
// requests (tshark's WPS dissector reads it clean), the search for the one
// push-button or PIN access point in the scan table (one AP heard twice
// counts once, two APs none, a WPS 2.0 AP needs Selected Registrar for
// push button and is never taken for PIN), and the WSC machine's messages
// for EAPOL frames.
#include "driver/Common/ap/ap_wps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "tests/support/tshark_check.h"

namespace {

struct WscAp {
    uint8_t version2 = 0;  // 0: a WPS 1.0 access point
    uint16_t passwordId = 0x0004;
    bool selectedRegistrar = true;
    uint8_t uuidTag = 1;
};

std::vector<uint8_t> WscElement(const WscAp& ap) {
    std::vector<uint8_t> a;
    auto attr = [&](uint16_t type, std::vector<uint8_t> v) {
        a.insert(a.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                           static_cast<uint8_t>(v.size())});
        a.insert(a.end(), v.begin(), v.end());
    };
    attr(0x104A, {0x10});
    attr(0x1044, {0x02});
    if (ap.selectedRegistrar) attr(0x1041, {0x01});
    attr(0x1012, {static_cast<uint8_t>(ap.passwordId >> 8), static_cast<uint8_t>(ap.passwordId)});
    std::vector<uint8_t> uuid(16, 0x40);
    uuid[15] = ap.uuidTag;
    attr(0x1047, uuid);
    if (ap.version2 != 0) attr(0x1049, {0x00, 0x37, 0x2A, 0x00, 0x01, ap.version2});
    std::vector<uint8_t> e = {221, static_cast<uint8_t>(4 + a.size()), 0x00, 0x50, 0xF2, 0x04};
    e.insert(e.end(), a.begin(), a.end());
    return e;
}

struct SearchCase {
    std::vector<WscAp> aps;  // one scan-table entry each (as a beacon)
    int pushButton;          // expected index, -1 none
    int pin;
    const char* name;
};

class WscSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(WscSearchTest, FindsTheOneAccessPoint) {
    const SearchCase& c = GetParam();
    auto adapter = std::make_unique<AdapterContext>();
    BssTable& table = adapter->ScanTab;
    for (const WscAp& ap : c.aps) {
        BssEntry& e = table.Entries[table.Count++];
        const auto element = WscElement(ap);
        std::copy(element.begin(), element.end(), e.WpsBeacon);
        e.WpsBeaconLen = static_cast<uint16_t>(element.size());
    }
    uint32_t taken = 0;
    EXPECT_EQ(WscPBCModeAPSearch(adapter.get(), nullptr, &taken), c.pushButton);
    EXPECT_EQ(WscPINModeAPSearch(adapter.get(), nullptr, &taken), c.pin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WscSearchTest,
    ::testing::Values(
        SearchCase{{WscAp{}}, 0, -1, "OnePushButton"},
        SearchCase{{WscAp{}, WscAp{}}, 1, -1, "SameApTwiceCountsOnce"},
        SearchCase{{WscAp{0, 4, true, 1}, WscAp{0, 4, true, 2}}, -1, -1, "TwoPushButtonApsNone"},
        SearchCase{{WscAp{0x20, 4, false, 1}}, -1, -1, "Wps2WithoutSelectedRegistrar"},
        SearchCase{{WscAp{0x20, 4, true, 1}}, 0, -1, "Wps2PushButton"},
        SearchCase{{WscAp{0, 0, true, 1}}, -1, 0, "PinDefault"},
        SearchCase{{WscAp{0x20, 1, true, 1}}, -1, -1, "Wps2NeverForPin"},
        SearchCase{{}, -1, -1, "Empty"}),
    [](const auto& info) { return info.param.name; });

TEST(WscMsgTypeSubstTest, EapolAndEapCodes) {
    struct Row {
        uint8_t type, code;
        bool taken;
        uint32_t message;
    };
    for (const Row& r : {Row{1, 0, true, 34}, Row{0, 1, true, 34}, Row{0, 2, true, 35},
                         Row{0, 4, true, 36}, Row{0, 3, false, 0}, Row{3, 1, false, 0}}) {
        uint32_t message = 0;
        EXPECT_EQ(WscMsgTypeSubst(r.type, r.code, &message), r.taken) << int(r.type) << int(r.code);
        if (r.taken) {
            EXPECT_EQ(message, r.message);
        }
    }
}

TEST(WscAssocElementTest, LengthsAndTsharkReadsIt) {
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    uint8_t out[64];
    port->WpsRunningKind = 1;
    ASSERT_EQ(WscMakeAssocReqIE(adapter.get(), port.get(), out), 16u);
    port->WpsVersion = 0x20;
    const uint32_t n = WscMakeAssocReqIE(adapter.get(), port.get(), out);
    ASSERT_EQ(n, 26u);
    EXPECT_EQ(out[1], 24);
    EXPECT_EQ(WscMakeAssocReqIE(adapter.get(), port.get(), std::span<uint8_t>(out, 20)), 0u);

    // An association request carrying it, read back by tshark.
    const sim::Mac ap = {0x02, 0xAA, 0, 0, 0, 1};
    const sim::Mac sta = {0x02, 0xBB, 0, 0, 0, 2};
    std::vector<uint8_t> f = {0x00, 0x00, 0, 0};
    f.insert(f.end(), ap.begin(), ap.end());
    f.insert(f.end(), sta.begin(), sta.end());
    f.insert(f.end(), ap.begin(), ap.end());
    f.insert(f.end(), {0, 0, 0x21, 0x04, 10, 0, 0, 3, 'w', 'p', 's', 1, 4, 0x82, 0x84, 0x8B, 0x96});
    f.insert(f.end(), out, out + n);
    sim::Air air;
    sim::AirFrame frame;
    frame.channel = sim::MakeChannel(sim::AirBand::Band2G4, 6);
    frame.rate = sim::ManagementRate(sim::AirBand::Band2G4);
    frame.mpdu = f;
    air.Send(std::move(frame));
    const auto lines = tsharkcheck::Fields(air, "wsc-assoc",
                                           {"wps.version", "wps.request_type", "wps.ext.version2"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    ASSERT_EQ(lines->size(), 1u);
    const auto fields = tsharkcheck::Split((*lines)[0]);
    ASSERT_EQ(fields.size(), 4u) << (*lines)[0];
    for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(fields[i].empty()) << (*lines)[0];
    EXPECT_EQ(std::stoul(fields[0], nullptr, 0), 0x10u);
    EXPECT_EQ(std::stoul(fields[1], nullptr, 0), 1u);
    EXPECT_EQ(std::stoul(fields[2], nullptr, 0), 0x20u);
    EXPECT_EQ(fields[3], "") << "malformed";
}

}  // namespace
