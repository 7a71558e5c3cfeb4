// Wi-Fi Protected Setup of the station over the simulated air: the WSC
// element the OS gives its scan goes out, unchanged, in every probe request
// of the scan, and the one it gives its connect in the association
// request; access points advertise their registrars in their beacons and
// probe responses. tshark's WPS dissector reads all of them clean. A WPS
// session that searches for its push-button registrar finds the one access
// point whose push button is active among the scan's results, and with two
// such access points at once (a session overlap) none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/ap/ap_wps.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "os/wdi/oids.h"
#include "os/wdi/softap.h"
#include "os/wdi/tlv.h"
#include "sim/air/mgmt_frames.h"
#include "tests/support/chip_name.h"
#include "tests/support/station_air_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace simtest;
using tsharkcheck::Split;

const sim::Mac kPrinter = {0x02, 0x57, 0x50, 0x00, 0x00, 0x01};
const sim::Mac kCamera = {0x02, 0x57, 0x50, 0x00, 0x00, 0x02};
const sim::Mac kHome = {0x02, 0x57, 0x50, 0x00, 0x00, 0x03};
const sim::Mac kScanner = {0x02, 0x57, 0x50, 0x00, 0x00, 0x04};

// A WSC element of the attributes {type, value}.
std::vector<uint8_t> Wsc(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs) {
    std::vector<uint8_t> e = {0xDD, 0, 0x00, 0x50, 0xF2, 0x04};
    for (const auto& [type, value] : attrs) {
        e.insert(e.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                           static_cast<uint8_t>(value.size())});
        e.insert(e.end(), value.begin(), value.end());
    }
    e[1] = static_cast<uint8_t>(e.size() - 2);
    return e;
}

const std::vector<uint8_t> kVersion2 = {0x00, 0x37, 0x2A, 0x00, 0x01, 0x20};

std::vector<uint8_t> Uuid(uint8_t tag) {
    std::vector<uint8_t> u(16, 0x77);
    u[15] = tag;
    return u;
}

// A WPS 2.0 access point's element: its registrar's push button pressed
// (Selected Registrar, password id push button) or idle.
std::vector<uint8_t> ApWsc(bool pushButton, uint8_t uuidTag) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> a = {{0x104A, {0x10}},
                                                                {0x1044, {0x02}}};
    if (pushButton) {
        a.push_back({0x1041, {0x01}});
        a.push_back({0x1012, {0x00, 0x04}});
        a.push_back({0x1053, {0x00, 0x80}});
    }
    a.push_back({0x1047, Uuid(uuidTag)});
    a.push_back({0x103C, {0x02}});
    a.push_back({0x1049, kVersion2});
    return Wsc(a);
}

// What the OS puts in its scan: an enrollee's probe-request element for a
// push-button registration.
const std::vector<uint8_t> kOsProbeWsc =
    Wsc({{0x104A, {0x10}},
         {0x103A, {0x01}},
         {0x1008, {0x06, 0x80}},
         {0x1047, Uuid(0xE0)},
         {0x1054, {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01}},
         {0x103C, {0x03}},
         {0x1002, {0x00, 0x00}},
         {0x1009, {0x00, 0x00}},
         {0x1012, {0x00, 0x04}},
         {0x1049, kVersion2}});

// And in its connect: the enrollee's association-request element.
const std::vector<uint8_t> kOsAssocWsc = Wsc({{0x104A, {0x10}}, {0x103A, {0x01}}, {0x1049, kVersion2}});

// An address as tshark writes it.
std::string MacText(const sim::Mac& m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

bool Contains(std::span<const uint8_t> body, const std::vector<uint8_t>& part) {
    return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
}

class StationWps : public StationAirWorld<uint16_t> {
  protected:
    void SetUp() override {
        StationAirWorld<uint16_t>::SetUp();
        if (HasFatalFailure()) return;
        ap_ = AddAp(kPrinter, "printer", ApWsc(true, 1));
        others_.push_back(AddAp(kCamera, "camera", ApWsc(false, 2)));
        others_.push_back(AddAp(kHome, "home", {}));
    }
    void DropAccessPoints() override { others_.clear(); }

    std::unique_ptr<sim::AccessPoint> AddAp(const sim::Mac& bssid, const std::string& ssid,
                                            std::vector<uint8_t> wsc) {
        sim::BssDescription bss = Bss(bssid, ssid, sim::ApSecurity::Open);
        bss.extraElements = std::move(wsc);
        auto ap = std::make_unique<sim::AccessPoint>(air_, bss);
        ap->Start();
        return ap;
    }

    // The OS's scan task with its WSC element, until the OS hears it ended.
    void Scan(uint32_t transactionId) {
        os::wdi::WdiScanParameters p{};
        std::memset(p.Bssid, 0xFF, 6);
        p.ScanMode = {1, 1};
        p.DwellTime = {20, 110, 0};
        p.Presence = os::wdi::WDI_SCAN_VENDOR_IE_PRESENT;
        p.VendorIes = {static_cast<uint32_t>(kOsProbeWsc.size()),
                       const_cast<uint8_t*>(kOsProbeWsc.data())};
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        host_.ClearIndications();
        host_.SendMessage(OID_WDI_TASK_SCAN, h, os::wdi::kWdiMsgTaskScan, &p);
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0; },
            20'000, 5));
        Settle();
    }

    // The port's WPS session in its registrar search by push button.
    void SearchForPushButtonRegistrar() {
        port_->WpsStateWord = 2;
        port_->WpsPhase = 3;
        port_->WpsMethodWord = WPS_METHOD_PBC;
    }
    int Found(const sim::Mac& bssid) {
        return BssTableSearch(adapter_, port_, &adapter_->ScanTab, bssid.data(), channel_.number);
    }
    int Entry(const sim::Mac& bssid) {
        return BssTableSearchByBssidOnly(&adapter_->ScanTab, bssid.data());
    }

    std::vector<std::unique_ptr<sim::AccessPoint>> others_;
};

// The scan's probe requests carry the OS's element as it gave it; the
// push-button access point's frames say so; tshark reads every WSC element
// of the capture clean. The session's search then finds the printer only.
TEST_P(StationWps, ProbeRequestsCarryTheOsElementAndTheSearchFindsThePushButton) {
    Scan(0x81);
    size_t probes = 0;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->subtype != 4 || m->a2 != sta_) continue;
        ++probes;
        EXPECT_TRUE(Contains(m->body, kOsProbeWsc)) << "probe request " << probes;
    }
    EXPECT_GT(probes, 0u) << "the scan sent no probe request";

    const auto lines = tsharkcheck::Fields(
        air_, "station-wps-scan",
        {"wlan.fc.type_subtype", "wlan.ta", "wps.request_type", "wps.device_password_id",
         "wps.selected_registrar", "wps.ext.version2"});
    if (lines.has_value()) {
        const std::string sta = MacText(sta_);
        const std::string printer = MacText(kPrinter);
        size_t probeLines = 0;
        size_t printerLines = 0;
        for (const std::string& line : *lines) {
            const auto f = Split(line);
            ASSERT_EQ(f.size(), 7u) << line;
            EXPECT_EQ(f[6], "") << "malformed: " << line;
            const int subtype = std::stoi(f[0], nullptr, 0);
            if (subtype == 4 && f[1] == sta) {
                ++probeLines;
                ASSERT_FALSE(f[2].empty() || f[3].empty() || f[5].empty()) << line;
                EXPECT_EQ(std::stoul(f[2], nullptr, 0), 1u) << line;
                EXPECT_EQ(std::stoul(f[3], nullptr, 0), 4u) << line;
                EXPECT_EQ(std::stoul(f[5], nullptr, 0), 0x20u) << line;
            } else if ((subtype == 5 || subtype == 8) && f[1] == printer) {
                ++printerLines;
                ASSERT_FALSE(f[3].empty() || f[4].empty()) << line;
                EXPECT_EQ(std::stoul(f[3], nullptr, 0), 4u) << line;
                EXPECT_NE(std::stoul(f[4], nullptr, 0), 0u) << line;
            }
        }
        EXPECT_EQ(probeLines, probes);
        EXPECT_GT(printerLines, 0u);
    }

    ASSERT_GE(Entry(kPrinter), 0);
    ASSERT_GE(Entry(kCamera), 0);
    ASSERT_GE(Entry(kHome), 0);
    SearchForPushButtonRegistrar();
    EXPECT_EQ(Found(kPrinter), Entry(kPrinter));
    EXPECT_EQ(Found(kCamera), -1) << "WPS, but its push button is idle";
    EXPECT_EQ(Found(kHome), -1);
    uint32_t taken = 0;
    EXPECT_EQ(WscPBCModeAPSearch(adapter_, port_, &taken), Entry(kPrinter));
    EXPECT_EQ(taken, 1u);
    WscStop(adapter_, port_);
    EXPECT_EQ(Found(kHome), Entry(kHome));
}

// A second access point presses its push button: the next scan finds two,
// the session overlap: the search names neither and the BSS search is the
// plain one again.
TEST_P(StationWps, TwoPushButtonsAtOnceAreASessionOverlap) {
    others_.push_back(AddAp(kScanner, "scanner", ApWsc(true, 4)));
    Scan(0x82);
    ASSERT_GE(Entry(kPrinter), 0);
    ASSERT_GE(Entry(kScanner), 0);
    SearchForPushButtonRegistrar();
    uint32_t taken = 0;
    EXPECT_EQ(WscPBCModeAPSearch(adapter_, port_, &taken), -1);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(Found(kPrinter), Entry(kPrinter));
    EXPECT_EQ(Found(kScanner), Entry(kScanner));
    EXPECT_EQ(Found(kHome), Entry(kHome));
    WscStop(adapter_, port_);
}

// The OS's connect with its WSC element: the association request carries
// it, the access point takes the request, tshark reads the element clean.
TEST_P(StationWps, AssociationRequestCarriesTheOsElement) {
    ConnectRequest request;
    request.ssid = "printer";
    request.auth = os::wdi::WDI_AUTH_OPEN;
    request.unicast = os::wdi::WDI_CIPHER_NONE;
    request.multicast = os::wdi::WDI_CIPHER_NONE;
    request.record.Presence |= os::wdi::WDI_CONNECT_EXTRA_IES_PRESENT;
    request.record.ExtraAssocIes = {static_cast<uint32_t>(kOsAssocWsc.size()),
                                    const_cast<uint8_t*>(kOsAssocWsc.data())};
    ASSERT_EQ(RunConnectTask(request, 0x90), STATUS_SUCCESS) << Diagnose();
    const auto& asked = ap_->AuthLog().lastAssocRequest;
    EXPECT_TRUE(Contains(asked, kOsAssocWsc));
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);

    const auto lines = tsharkcheck::Fields(
        air_, "station-wps-assoc",
        {"wlan.fc.type_subtype", "wps.version", "wps.request_type", "wps.ext.version2"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    size_t requests = 0;
    for (const std::string& line : *lines) {
        const auto f = Split(line);
        ASSERT_EQ(f.size(), 5u) << line;
        EXPECT_EQ(f[4], "") << "malformed: " << line;
        if (std::stoi(f[0], nullptr, 0) != 0) continue;
        ++requests;
        ASSERT_FALSE(f[1].empty() || f[2].empty() || f[3].empty()) << line;
        EXPECT_EQ(std::stoul(f[1], nullptr, 0), 0x10u);
        EXPECT_EQ(std::stoul(f[2], nullptr, 0), 1u);
        EXPECT_EQ(std::stoul(f[3], nullptr, 0), 0x20u);
    }
    EXPECT_EQ(requests, 1u);
}

INSTANTIATE_TEST_SUITE_P(Chips, StationWps, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
