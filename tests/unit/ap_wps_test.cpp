// Wi-Fi Protected Setup pieces of a port: the WSC element of association
// requests (tshark's WPS dissector reads it clean), the search for the one
// push-button or PIN access point in the scan table (one AP heard twice
// counts once, two APs none, a WPS 2.0 AP needs Selected Registrar for
// push button and is never taken for PIN) and the BSS search of a port
// whose session looks for its registrar, and the WSC machine's messages
// for EAPOL frames. The WSC element of probe requests: what each role and
// switch puts in it, the split into two elements, and tshark reading it.
#include "driver/Common/ap/ap_wps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/p2p/p2p_wsc.h"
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

// Entry i of the table: a BSS on channel 6 with BSSID 02:57:50:00:00:i,
// and the WSC element of `ap` in its beacon when one is given.
void PutEntry(BssTable& table, uint8_t i, const WscAp* ap) {
    BssEntry& e = table.Entries[i];
    e = BssEntry{};
    const uint8_t bssid[6] = {0x02, 0x57, 0x50, 0x00, 0x00, i};
    std::copy(bssid, bssid + 6, e.Bssid);
    e.Channel = 6;
    if (ap != nullptr) {
        const auto element = WscElement(*ap);
        std::copy(element.begin(), element.end(), e.WpsBeacon);
        e.WpsBeaconLen = static_cast<uint16_t>(element.size());
    }
    table.Count = std::max<uint16_t>(table.Count, static_cast<uint16_t>(i + 1));
}

struct BssSearchCase {
    const char* name;
    uint32_t state, phase, method;
    std::vector<WscAp> aps;  // entries 1, 2, ...; entry 0 runs no WPS
    uint8_t asked;           // the entry whose BSSID is searched
    uint8_t channel;         // the channel the search names
    int expected;
};

class WscBssSearch : public ::testing::TestWithParam<BssSearchCase> {};

// While the session searches for its registrar (state 2, phase 3) only the
// one access point of its method is found; none found, or two at once,
// and the search is the plain one; in any other state or method it is
// plain too.
TEST_P(WscBssSearch, OnlyTheSessionsRegistrarIsFound) {
    const BssSearchCase& c = GetParam();
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->WpsStateWord = c.state;
    port->WpsPhase = c.phase;
    port->WpsMethodWord = c.method;
    BssTable& table = adapter->ScanTab;
    PutEntry(table, 0, nullptr);
    for (size_t i = 0; i < c.aps.size(); ++i) PutEntry(table, static_cast<uint8_t>(i + 1), &c.aps[i]);
    BssTableReindex(&table);
    EXPECT_EQ(BssTableSearch(adapter.get(), port.get(), &table, table.Entries[c.asked].Bssid,
                             c.channel),
              c.expected);
}

constexpr uint32_t kPbc = WPS_METHOD_PBC;
constexpr uint32_t kPin = WPS_METHOD_PIN_A;
const WscAp kPushButton{0x20, 4, true, 1};
const WscAp kOtherPushButton{0x20, 4, true, 2};
const WscAp kPinAp{0, 0, true, 3};

INSTANTIATE_TEST_SUITE_P(
    Cases, WscBssSearch,
    ::testing::Values(
        BssSearchCase{"PushButtonRegistrar", 2, 3, kPbc, {kPushButton}, 1, 6, 1},
        BssSearchCase{"AnotherNetworkIsNotFound", 2, 3, kPbc, {kPushButton}, 0, 6, -1},
        BssSearchCase{"OtherBandClass", 2, 3, kPbc, {kPushButton}, 1, 36, -1},
        BssSearchCase{"OverlapSearchesPlainly", 2, 3, kPbc, {kPushButton, kOtherPushButton}, 0, 6, 0},
        BssSearchCase{"PinRegistrar", 2, 3, kPin, {kPushButton, kPinAp}, 2, 6, 2},
        BssSearchCase{"PinSessionIgnoresPushButton", 2, 3, kPin, {kPushButton, kPinAp}, 1, 6, -1},
        BssSearchCase{"NoRegistrarSearchesPlainly", 2, 3, kPbc, {kPinAp}, 0, 6, 0},
        BssSearchCase{"OtherPhaseSearchesPlainly", 2, 2, kPbc, {kPushButton}, 0, 6, 0},
        BssSearchCase{"OtherMethodSearchesPlainly", 2, 3, 0, {kPushButton}, 0, 6, 0},
        BssSearchCase{"NoSessionSearchesPlainly", 0, 3, kPbc, {kPushButton}, 0, 6, 0}),
    [](const auto& info) { return info.param.name; });

// The connected port's beacons are looked up in the candidate table: the
// registrar's index is its index there, not the one it has in the scan
// table (which may lie beyond the candidate table's entries).
TEST(WscBssSearchTables, CandidateTableGetsItsOwnIndex_DepartureSearchesTheGivenTable) {
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->WpsStateWord = 2;
    port->WpsPhase = 3;
    port->WpsMethodWord = kPbc;
    PutEntry(adapter->ScanTab, 0, nullptr);
    PutEntry(adapter->ScanTab, 1, nullptr);
    PutEntry(adapter->ScanTab, 2, &kPushButton);
    BssTableReindex(&adapter->ScanTab);
    BssTable& candidates = adapter->ConnectAttempt.CandidateTab;
    PutEntry(candidates, 0, &kPushButton);
    std::copy_n(adapter->ScanTab.Entries[2].Bssid, 6, candidates.Entries[0].Bssid);
    BssTableReindex(&candidates);
    EXPECT_EQ(BssTableSearch(adapter.get(), port.get(), &candidates, candidates.Entries[0].Bssid, 6),
              0);
    EXPECT_EQ(BssTableSearch(adapter.get(), port.get(), &adapter->ScanTab,
                             candidates.Entries[0].Bssid, 6),
              2);
}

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

struct ProbeCase {
    const char* name;
    uint32_t kind;        // 1 enrollee, 2 registrar
    uint8_t version;      // the port's WPS version
    uint8_t shortForm;
    uint8_t pushButton;   // the hardware button forces push button
    uint32_t requestType;
    uint16_t methods;
    bool full;            // RF bands and the rest present
    bool selectedRegistrar;
    uint16_t passwordId;
};

class WscProbeElementTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(WscProbeElementTest, AttributesFollowRoleAndSwitches) {
    const ProbeCase& c = GetParam();
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->WpsStateWord = 2;
    port->WpsRunningKind = c.kind;
    port->WpsVersion = c.version;
    port->ConfigMethods = 0x0188;
    port->WpsSessionTail.DevPassId = 0x0001;
    adapter->Registry.WscHwPBCMode = c.pushButton;
    uint8_t out[WSC_PROBE_REQ_IE_MAX];
    uint16_t n = 0;
    WscMakeProbeReqIE(adapter.get(), port.get(), c.shortForm, out, &n);
    ASSERT_GT(n, 6u);
    ASSERT_EQ(out[1] + 2u, n) << "one element";
    WscParsed p;
    ASSERT_TRUE(P2PParseWPSIE(std::span<const uint8_t>(out, n), &p));
    EXPECT_EQ(p.Version, 0x10);
    EXPECT_EQ(p.RequestType, c.requestType);
    EXPECT_EQ(p.ConfigMethods, c.methods);
    EXPECT_EQ((p.Seen & WSC_SEEN_RF_BANDS) != 0, c.full);
    EXPECT_EQ((p.Seen & WSC_SEEN_ASSOC_STATE) != 0, c.full);
    EXPECT_EQ((p.Seen & WSC_SEEN_SELECTED_REGISTRAR) != 0, c.selectedRegistrar);
    if (c.full) {
        EXPECT_EQ(p.DevPassId, c.passwordId);
    }
    // A registrar names itself by UUID-R, which the reader does not take.
    EXPECT_EQ((p.Seen & WSC_SEEN_UUID_E) != 0, c.kind == 1 || c.shortForm != 0);
    EXPECT_EQ((p.Seen & WSC_SEEN_VERSION2) != 0, c.version >= 0x20);
    EXPECT_EQ((p.Seen & WSC_SEEN_DEVICE_NAME) != 0, c.version >= 0x20);
    if (c.version >= 0x20) {
        EXPECT_EQ(p.Version2, c.version);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WscProbeElementTest,
    ::testing::Values(
        ProbeCase{"Enrollee10", 1, 0x10, 0, 0, 1, 0x0188, true, false, 0x0001},
        ProbeCase{"Registrar20", 2, 0x20, 0, 0, 3, 0x0188, true, true, 0x0001},
        ProbeCase{"ShortForm", 1, 0x20, 1, 0, 0, 0x0188, false, false, 0},
        ProbeCase{"PushButtonForced", 1, 0x20, 0, 1, 1, 0x638C, true, false, 0x0004}),
    [](const auto& info) { return info.param.name; });

TEST(WscProbeElementSplit, TestSwitchesAddTheTestAttributeAndSplitInTwo) {
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->WpsStateWord = 2;
    port->WpsRunningKind = 1;
    port->WpsVersion = 0x20;
    uint8_t whole[WSC_PROBE_REQ_IE_MAX];
    uint16_t wholeLength = 0;
    adapter->Registry.WSC20Testbed = 0x1;
    WscMakeProbeReqIE(adapter.get(), port.get(), 0, whole, &wholeLength);
    WscParsed p;
    ASSERT_TRUE(P2PParseWPSIE(std::span<const uint8_t>(whole, wholeLength), &p));
    EXPECT_NE(p.Seen & WSC_SEEN_TEST, 0u);
    adapter->Registry.WSC20Testbed = 0x3;
    uint8_t split[WSC_PROBE_REQ_IE_MAX];
    uint16_t n = 0;
    WscMakeProbeReqIE(adapter.get(), port.get(), 0, split, &n);
    ASSERT_EQ(n, wholeLength + 6u);
    const std::vector<uint8_t> first = {221, 5, 0x00, 0x50, 0xF2, 0x04, whole[6]};
    EXPECT_EQ(std::vector<uint8_t>(split, split + 7), first);
    EXPECT_EQ(split[7], 221);
    EXPECT_EQ(split[8], wholeLength - 7 + 4);
    EXPECT_TRUE(std::equal(split + 13, split + n, whole + 7));
    // Too small a buffer: nothing.
    WscMakeProbeReqIE(adapter.get(), port.get(), 0, std::span<uint8_t>(split, 20), &n);
    EXPECT_EQ(n, 0u);
}

TEST(WscProbeElementTshark, ProbeRequestReadsClean) {
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->WpsStateWord = 2;
    port->WpsRunningKind = 1;
    port->WpsVersion = 0x20;
    adapter->Registry.WscHwPBCMode = 1;
    uint8_t wsc[WSC_PROBE_REQ_IE_MAX];
    uint16_t n = 0;
    WscMakeProbeReqIE(adapter.get(), port.get(), 0, wsc, &n);
    ASSERT_GT(n, 0u);
    const sim::Mac sta = {0x02, 0xBB, 0, 0, 0, 2};
    std::vector<uint8_t> f = {0x40, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.insert(f.end(), sta.begin(), sta.end());
    f.insert(f.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00});
    f.insert(f.end(), {0, 0, 1, 4, 0x82, 0x84, 0x8B, 0x96});
    f.insert(f.end(), wsc, wsc + n);
    sim::Air air;
    sim::AirFrame frame;
    frame.channel = sim::MakeChannel(sim::AirBand::Band2G4, 6);
    frame.rate = sim::ManagementRate(sim::AirBand::Band2G4);
    frame.mpdu = f;
    air.Send(std::move(frame));
    const auto lines = tsharkcheck::Fields(
        air, "wsc-probe",
        {"wps.version", "wps.request_type", "wps.device_password_id", "wps.ext.version2",
         "wps.uuid_e"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    ASSERT_EQ(lines->size(), 1u);
    const auto fields = tsharkcheck::Split((*lines)[0]);
    ASSERT_EQ(fields.size(), 6u) << (*lines)[0];
    for (size_t i = 0; i < 5; ++i) ASSERT_FALSE(fields[i].empty()) << (*lines)[0];
    EXPECT_EQ(std::stoul(fields[0], nullptr, 0), 0x10u);
    EXPECT_EQ(std::stoul(fields[1], nullptr, 0), 1u);
    EXPECT_EQ(std::stoul(fields[2], nullptr, 0), 4u);
    EXPECT_EQ(std::stoul(fields[3], nullptr, 0), 0x20u);
    EXPECT_EQ(fields[5], "") << "malformed";
}

}  // namespace
