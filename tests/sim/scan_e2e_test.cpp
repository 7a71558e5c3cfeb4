// Scanning end to end: the OS's scan task over the WDI host, through the
// driver's connection control and synchronisation machine to the scan
// command on the rings, the simulated firmware dwelling and probing on the
// simulated air among access points on the three bands, the beacons and
// probe responses it hears coming back up the data ring into the scan table
// and the repository, scan-done, the OS's scan-complete indication and the
// BSS-list query decoded in the host. Everything runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/wdicap.h"
#include "os/kernel/clock.h"
#include "os/ndis/config.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "sim/air/access_point.h"
#include "sim/air/ap_neighbours.h"
#include "sim/air/air.h"
#include "sim/firmware/scan.h"
#include "tools/qvosim/settle.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace os::wdi;
using sim::AirBand;

constexpr NDIS_STATUS kScanComplete = NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
constexpr uint16_t kWren = 0x3A43;
constexpr uint16_t kFinch = 0x3A44;
constexpr uint16_t kKestrel = 0x3A45;

using simtest::WaitFor;

sim::Mac ApBssid(uint8_t n) {
    return {0x02, 0x5C, 0xA0, 0x00, 0x00, n};
}

struct ApPlan {
    uint8_t n;
    const char* ssid;
    AirBand band;
    uint8_t channel;
    bool hidden = false;
    uint16_t beaconTu = 100;
};

// Twenty access points on the three bands: a busy channel on each band, a
// radar channel, a hidden network.
const ApPlan kTwenty[] = {
    {1, "home", AirBand::Band2G4, 1},       {2, "cafe", AirBand::Band2G4, 1},
    {3, "office", AirBand::Band2G4, 6},     {4, "library", AirBand::Band2G4, 6},
    {5, "station", AirBand::Band2G4, 11},   {6, "hidden24", AirBand::Band2G4, 11, true},
    {7, "airport", AirBand::Band2G4, 3},    {8, "home-5G", AirBand::Band5G, 36},
    {9, "cafe-5G", AirBand::Band5G, 36},    {10, "office-5G", AirBand::Band5G, 44},
    {11, "radar", AirBand::Band5G, 52, false, 15},
    {12, "radar2", AirBand::Band5G, 100, false, 15},
    {13, "upper", AirBand::Band5G, 149},    {14, "upper2", AirBand::Band5G, 157},
    {15, "mall-5G", AirBand::Band5G, 48},   {16, "six-a", AirBand::Band6G, 5},
    {17, "six-b", AirBand::Band6G, 21},     {18, "six-c", AirBand::Band6G, 37},
    {19, "six-d", AirBand::Band6G, 53},     {20, "six-e", AirBand::Band6G, 69},
};

// A BSS entry as the OS decoded it.
struct OsBss {
    sim::Mac bssid{};
    uint32_t band = 0;
    uint32_t channel = 0;
    std::vector<uint8_t> beacon, probe;  // frame bodies
};

class ScanE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        adapter_ = Plug(GetParam());
        ASSERT_FALSE(HasFailure());
        Configure(os::AdapterConfig(host_.MiniportAdapterHandle()));
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        slot_->Fw().AttachAir(&air_);
        // The OS's station port, as the OS creates it after the open.
        WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, Header(0x10), kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        ASSERT_TRUE(RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE) > 0;
        }, 2000));
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        ASSERT_NE(port_->BssIndex, 255);
        host_.ClearIndications();
    }
    void BeforeClose() override {
        Settle();
        aps_.clear();
    }
    void AfterClose() override {
        if (slot_ != nullptr) slot_->Fw().AttachAir(nullptr);
    }

    // The adapter's configuration before the open; by default no last
    // connection on record (the store may outlive another test's open).
    virtual void Configure(os::ConfigStore& config) {
        config.Set(u"LastChannel", os::ConfigValue::Int(0));
    }

    bool Older() const { return GetParam() != kKestrel; }

    sim::AccessPoint& AddAp(const ApPlan& plan, std::vector<uint8_t> extraElements = {},
                            bool directedProbesOnly = false) {
        sim::BssDescription bss;
        bss.extraElements = std::move(extraElements);
        bss.directedProbesOnly = directedProbesOnly;
        bss.bssid = ApBssid(plan.n);
        bss.ssid = plan.ssid;
        bss.hidden = plan.hidden;
        bss.beaconIntervalTu = plan.beaconTu;
        bss.channel = sim::MakeChannel(plan.band, plan.channel);
        bss.ht = plan.band != AirBand::Band6G;
        bss.vht = plan.band == AirBand::Band5G;
        bss.he = true;
        aps_.push_back(std::make_unique<sim::AccessPoint>(air_, bss));
        aps_.back()->Start();
        return *aps_.back();
    }
    void AddTwenty() {
        for (const ApPlan& p : kTwenty) AddAp(p);
    }

    // Lets the device, the driver's receive path and the MLME thread finish
    // what the last step of the clock gave them.
    void Settle() { ASSERT_TRUE(qvosim::SettleDriver(slot_->Dev(), adapter_)); }
    // Advances the clock in small steps until the condition holds or the
    // virtual time runs out.
    template <typename Pred>
    bool RunUntil(Pred done, int64_t limitMs = 20000, int64_t stepMs = 5) {
        for (int64_t t = 0; t < limitMs; t += stepMs) {
            Settle();
            if (done()) return true;
            os::Clock::AdvanceMs(stepMs);
        }
        Settle();
        return done();
    }

    static WdiMessageHeader Header(uint32_t transactionId) {
        WdiMessageHeader h;
        h.PortId = 0;
        h.TransactionId = transactionId;
        return h;
    }
    // The OS's scan task: every channel, a wildcard probe and the OS's own
    // vendor element.
    OidResult StartScan(uint32_t transactionId, std::vector<WdiScanSsid> ssids = {}) {
        WdiScanParameters p{};
        std::memset(p.Bssid, 0xFF, 6);
        p.ScanMode = {1, 1};
        p.DwellTime = {20, 110, 0};
        if (!ssids.empty()) {
            p.Presence |= WDI_SCAN_SSID_LIST_PRESENT;
            ssids_ = std::move(ssids);
            p.SsidList = {static_cast<uint32_t>(ssids_.size()), ssids_.data()};
        }
        p.Presence |= WDI_SCAN_VENDOR_IE_PRESENT;
        p.VendorIes = {static_cast<uint32_t>(kOsElement.size()),
                       const_cast<uint8_t*>(kOsElement.data())};
        OidResult r =
            host_.SendMessage(OID_WDI_TASK_SCAN, Header(transactionId), kWdiMsgTaskScan, &p);
        os::FlushWorkItems();
        return r;
    }
    bool ScanCompleted() const { return host_.IndicationCount(kScanComplete) > 0; }

    std::vector<OsBss> BssList() {
        // Answers and scan-done come up on different rings: what the rings
        // brought before the query is in the list first.
        Settle();
        host_.ClearIndications();
        OidOptions query;
        query.OutputLength = 64;
        const OidResult result = host_.SendOid(OID_WDI_GET_BSS_ENTRY_LIST, Header(9), {}, query);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        std::vector<OsBss> list;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
            WdiBssEntry r{};
            TlvContext ctx{};
            EXPECT_EQ(TlvParse(kWdiMsgBssEntry, ind.Payload, &ctx, &r, sizeof r), STATUS_SUCCESS);
            OsBss b;
            std::memcpy(b.bssid.data(), r.Bssid, 6);
            b.band = r.Channel.BandId;
            b.channel = r.Channel.ChannelNumber;
            auto bytes = [](const TlvArray& a) {
                const auto* p = static_cast<const uint8_t*>(a.Elements);
                return p == nullptr ? std::vector<uint8_t>{}
                                    : std::vector<uint8_t>(p, p + a.Count);
            };
            if (r.Presence & 0x1) b.probe = bytes(r.ProbeResponse);
            if (r.Presence & 0x2) b.beacon = bytes(r.Beacon);
            TlvCleanup(kWdiMsgBssEntry, &r);
            list.push_back(std::move(b));
        }
        return list;
    }

    // Probe requests on the air: {band, channel}.
    std::vector<std::pair<AirBand, uint8_t>> ProbeChannels() const {
        std::vector<std::pair<AirBand, uint8_t>> out;
        for (const sim::AirFrame& f : air_.Captured()) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (m.has_value() && m->subtype == sim::kSubtypeProbeReq)
                out.emplace_back(f.channel.band, f.channel.number);
        }
        return out;
    }

    static inline const std::vector<uint8_t> kOsElement = {0xDD, 0x05, 0x00, 0x0C,
                                                           0x43, 0x07, 0x01};

    sim::Air air_;
    std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
    std::vector<WdiScanSsid> ssids_;
    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(, ScanE2e, ::testing::Values(kWren, kFinch, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(ScanE2e, TwentyAccessPointsOnThreeBandsReachTheOsBssList) {
    AddTwenty();
    air_.ClearCapture();
    StartScan(0x51);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));

    // The firmware took one scan command with the OS's element among its
    // extra elements and ran it to scan-done.
    const auto scans = slot_->Fw().Scans();
    ASSERT_FALSE(scans.empty());
    const sim::fw::ScanRecord& scan = scans.back();
    EXPECT_EQ(scan.request.format,
              Older() ? sim::fw::ScanFormat::LegacyV2 : sim::fw::ScanFormat::Unified);
    EXPECT_TRUE(scan.done);
    EXPECT_FALSE(scan.aborted);
    EXPECT_NE(std::search(scan.request.extraElements.begin(), scan.request.extraElements.end(),
                          kOsElement.begin(), kOsElement.end()),
              scan.request.extraElements.end());

    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x51u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
    EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);

    // Probe requests only where the channel allows them.
    for (const auto& [band, number] : ProbeChannels()) {
        EXPECT_FALSE(band == AirBand::Band5G && number >= 52 && number <= 144)
            << "probe on radar channel " << int(number);
        EXPECT_FALSE(band == AirBand::Band2G4 && number >= 12) << int(number);
    }
    EXPECT_FALSE(ProbeChannels().empty());

    const std::vector<OsBss> list = BssList();
    std::set<uint8_t> seen;
    for (const OsBss& b : list) seen.insert(b.bssid[5]);
    // 6 GHz is scanned where the chip and the settings use it.
    for (const ApPlan& p : kTwenty) {
        if (p.band == AirBand::Band6G && !sim::FindChipModel(GetParam())->profile.band6G) continue;
        EXPECT_TRUE(seen.count(p.n)) << p.ssid;
    }
    // The probe requests the firmware sent and every answer pass tshark.
    const auto lines = tsharkcheck::Fields(air_, "scan_e2e", {"wlan.fc.type_subtype"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark absent";
    EXPECT_EQ(lines->size(), air_.CapturedCount());
    for (const std::string& line : *lines) EXPECT_EQ(line.back(), ',') << "malformed: " << line;
}

// Radio off: the scan never reaches the firmware and the OS is answered at
// once; after radio on the same request runs.
TEST_P(ScanE2e, RadioOffSendsNoScanCommandAndRadioOnScansAgain) {
    AddAp({3, "office", AirBand::Band2G4, 6});
    auto radio = [&](uint32_t id, uint8_t on) {
        WdiSetRadioStateParameters p{on};
        host_.SendMessage(OID_WDI_TASK_SET_RADIO_STATE, Header(id), kWdiMsgTaskSetRadioState, &p);
        os::FlushWorkItems();
        return RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE) > 0;
        });
    };
    ASSERT_TRUE(radio(0x40, 0));
    slot_->Fw().ClearScans();
    host_.ClearIndications();
    StartScan(0x41);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }, 200));
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x41u);
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_NDIS_DOT11_POWER_STATE_INVALID));
    EXPECT_TRUE(slot_->Fw().Scans().empty());

    host_.ClearIndications();
    ASSERT_TRUE(radio(0x42, 1));
    host_.ClearIndications();
    StartScan(0x43);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_FALSE(slot_->Fw().Scans().empty());
}

// The OS aborts its scan while the firmware is still dwelling: the
// firmware's scan ends early, the OS hears of its scan once, aborted, and
// the next scan runs as usual.
TEST_P(ScanE2e, AScanAbortedBeforeScanDoneCompletesOnceAsAborted) {
    AddTwenty();
    StartScan(0x71);
    Settle();
    ASSERT_FALSE(slot_->Fw().Scans().empty());
    ASSERT_FALSE(ScanCompleted());
    WdiCancelParameters cancel{OID_WDI_TASK_SCAN, 0x71, 0, {}};
    host_.SendMessage(OID_WDI_ABORT_TASK, Header(0x72), kWdiMsgAbortTask, &cancel);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x71u);
    EXPECT_EQ(done->Header.Status, 0xC001000Cu);
    // Nothing more comes once the firmware's own end arrives.
    ASSERT_TRUE(RunUntil([&] { return slot_->Fw().Scans().back().done; }));
    EXPECT_TRUE(slot_->Fw().Scans().back().aborted);
    os::Clock::AdvanceMs(3000);
    Settle();
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
    EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);
    EXPECT_LT(slot_->Fw().Scans().back().visits.size(), 20u);

    host_.ClearIndications();
    StartScan(0x73);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x73u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

// What the OS reads of a real scan: a hidden network found by the probe
// naming it, a WPS access point;
// the frame bodies the entries carry are bodies the access points sent.
// A network that goes quiet ages out; the flush empties the list.
TEST_P(ScanE2e, TheBssListCarriesWhatTheAccessPointsSentAndAgesOut) {
    const std::vector<uint8_t> wsc = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00,
                                      0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02};
    AddAp({1, "secret", AirBand::Band2G4, 1, true});
    AddAp({2, "printer", AirBand::Band2G4, 6}, wsc);
    AddAp({4, "dual", AirBand::Band2G4, 11});
    sim::AccessPoint& fading = AddAp({5, "fading", AirBand::Band5G, 44});
    WdiScanSsid secret{};
    secret.Length = 6;
    std::memcpy(secret.Bytes, "secret", 6);
    WdiScanSsid wildcard{};
    StartScan(0x81, {secret, wildcard});
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));

    std::vector<OsBss> list = BssList();
    std::map<std::pair<uint8_t, uint32_t>, OsBss> seen;
    for (const OsBss& b : list) {
        EXPECT_TRUE(seen.emplace(std::make_pair(b.bssid[5], b.band), b).second)
            << "twice: " << int(b.bssid[5]) << " band " << b.band;
    }
    ASSERT_TRUE(seen.count({1, WDI_BAND_ID_2400}));
    const OsBss& hidden = seen[{1, WDI_BAND_ID_2400}];
    ASSERT_FALSE(hidden.probe.empty()) << "the hidden network answered no probe";
    EXPECT_NE(std::search(hidden.probe.begin(), hidden.probe.end(), secret.Bytes, secret.Bytes + 6),
              hidden.probe.end());
    ASSERT_TRUE(seen.count({2, WDI_BAND_ID_2400}));
    const OsBss& printer = seen[{2, WDI_BAND_ID_2400}];
    const auto& printerBody = printer.probe.empty() ? printer.beacon : printer.probe;
    EXPECT_NE(std::search(printerBody.begin(), printerBody.end(), wsc.begin(), wsc.end()),
              printerBody.end());
    EXPECT_TRUE(seen.count({4, WDI_BAND_ID_2400}));
    // Every body is one that went on the air from that BSSID.
    std::set<std::vector<uint8_t>> sent;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (m.has_value()) sent.emplace(m->body.begin(), m->body.end());
    }
    for (const OsBss& b : list) {
        if (!b.probe.empty()) {
            EXPECT_TRUE(sent.count(b.probe)) << int(b.bssid[5]);
        }
        if (!b.beacon.empty()) {
            EXPECT_TRUE(sent.count(b.beacon)) << int(b.bssid[5]);
        }
    }
    ASSERT_TRUE(seen.count({5, WDI_BAND_ID_5000}));

    // The fading network goes off the air; after the age-out time a new
    // scan no longer reports it.
    fading.Stop();
    air_.Detach(&fading);
    os::Clock::Advance(int64_t{adapter_->BssRepositTab.ScanAge + 1} * os::Clock::kTicksPerSecond);
    host_.ClearIndications();
    StartScan(0x82);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    list = BssList();
    EXPECT_FALSE(list.empty());
    for (const OsBss& b : list) EXPECT_NE(b.bssid[5], 5) << "aged-out network still listed";

    EXPECT_EQ(host_.SendOid(OID_WDI_SET_FLUSH_BSS_ENTRY, Header(0x83)).Status, STATUS_SUCCESS);
    EXPECT_TRUE(BssList().empty());
}

// Requests the driver cannot take (more probe elements than the scan
// command carries, more SSIDs than a request may list) are answered with a
// failed completion of their own task; the adapter's scan marks are clear
// and the next scan runs.
TEST_P(ScanE2e, ARefusedScanRequestCompletesWithFailureAndTheNextScanRuns) {
    AddAp({3, "office", AirBand::Band2G4, 6});
    struct Refused {
        const char* what;
        size_t elementBytes;
        size_t ssids;
    };
    const Refused cases[] = {{"700 bytes of probe elements", 700, 0}, {"nine SSIDs", 0, 9}};
    uint32_t id = 0xA0;
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        host_.ClearIndications();
        slot_->Fw().ClearScans();
        WdiScanParameters p{};
        std::memset(p.Bssid, 0xFF, 6);
        p.ScanMode = {1, 1};
        p.DwellTime = {20, 110, 0};
        std::vector<uint8_t> elements;
        while (elements.size() < c.elementBytes) {
            const std::vector<uint8_t> vendor = {0xDD, 0xFA, 0x00, 0x0C, 0x43};
            elements.insert(elements.end(), vendor.begin(), vendor.end());
            elements.resize(elements.size() + 0xFA - 3, 0x5A);
        }
        if (!elements.empty()) {
            p.Presence |= WDI_SCAN_VENDOR_IE_PRESENT;
            p.VendorIes = {static_cast<uint32_t>(elements.size()), elements.data()};
        }
        std::vector<WdiScanSsid> ssids(c.ssids);
        for (size_t i = 0; i < ssids.size(); ++i) {
            ssids[i].Length = 5;
            std::memcpy(ssids[i].Bytes, "net-", 4);
            ssids[i].Bytes[4] = static_cast<uint8_t>('0' + i);
        }
        if (!ssids.empty()) {
            p.Presence |= WDI_SCAN_SSID_LIST_PRESENT;
            p.SsidList = {static_cast<uint32_t>(ssids.size()), ssids.data()};
        }
        host_.SendMessage(OID_WDI_TASK_SCAN, Header(id), kWdiMsgTaskScan, &p);
        os::FlushWorkItems();
        ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }, 1000)) << "the task never ended";
        auto done = host_.WaitForIndication(kScanComplete);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->Header.TransactionId, id);
        EXPECT_NE(done->Header.Status, 0u);
        EXPECT_TRUE(slot_->Fw().Scans().empty());
        EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);
        EXPECT_EQ(adapter_->ScanCompletionOwed.load(), 0);

        host_.ClearIndications();
        StartScan(id + 1);
        ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
        done = host_.WaitForIndication(kScanComplete);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->Header.TransactionId, id + 1);
        EXPECT_EQ(done->Header.Status, 0u);
        EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
        id += 2;
    }
    std::set<uint8_t> found;
    for (const OsBss& b : BssList()) found.insert(b.bssid[5]);
    EXPECT_TRUE(found.count(3));
}

// A scan task whose message the driver cannot read never reaches the scan,
// and its abort would find no scan to end: it ends at once with a failed
// completion, the scan marks clear, and the next scan runs.
TEST_P(ScanE2e, AScanTaskWhoseMessageCannotBeReadEndsAtOnce) {
    AddAp({3, "office", AirBand::Band2G4, 6});
    const std::vector<uint8_t> unreadable = {0x01, 0x00, 0x10, 0x00, 0xAA};  // cut short
    host_.SendOid(OID_WDI_TASK_SCAN, Header(0xD1), unreadable);
    os::FlushWorkItems();
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }, 200)) << "the task never ended";
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0xD1u);
    EXPECT_NE(done->Header.Status, 0u);
    EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);
    EXPECT_EQ(adapter_->ScanCompletionOwed.load(), 0);
    EXPECT_TRUE(slot_->Fw().Scans().empty());

    host_.ClearIndications();
    StartScan(0xD3);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0xD3u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_FALSE(slot_->Fw().Scans().empty());
}

// The OS lists a hidden network's name and the wildcard: both probes go
// out, so a network that sends no beacon while the scan dwells on its
// channel is found by its answer to the broadcast probe, and the hidden one
// by its answer to the probe naming it.
TEST_P(ScanE2e, AWildcardBesideNamedSsidsStillSendsTheBroadcastProbe) {
    AddAp({1, "secret", AirBand::Band2G4, 1, true});
    AddAp({2, "sleepy", AirBand::Band2G4, 6, false, 60000});
    air_.ClearCapture();
    WdiScanSsid secret{};
    secret.Length = 6;
    std::memcpy(secret.Bytes, "secret", 6);
    StartScan(0xB1, {secret, WdiScanSsid{}});
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));

    size_t wildcards = 0;
    size_t named = 0;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->subtype != sim::kSubtypeProbeReq) continue;
        const auto ssid = sim::FindElement(m->body, 0);
        ASSERT_TRUE(ssid.has_value());
        if (ssid->empty()) ++wildcards;
        if (ssid->size() == 6 && std::equal(ssid->begin(), ssid->end(), secret.Bytes)) ++named;
    }
    EXPECT_GT(wildcards, 0u);
    EXPECT_GT(named, 0u);
    std::set<uint8_t> found;
    for (const OsBss& b : BssList()) found.insert(b.bssid[5]);
    EXPECT_TRUE(found.count(1)) << "the hidden network";
    EXPECT_TRUE(found.count(2)) << "the network that answered the broadcast probe";
}

// An access point whose beacons and probe responses run well past the
// kilobyte a BSS entry keeps of a frame (many vendor elements): the body the
// OS gets is the start of a body the access point sent, ending with the
// last element that fits whole, so that every element's length stays
// inside it.
TEST_P(ScanE2e, LongBeaconAndProbeResponseBodiesEndWithAWholeElement) {
    std::vector<uint8_t> extra;
    for (uint8_t i = 0; i < 7; ++i) {
        const std::vector<uint8_t> vendor = {0xDD, 0xC8, 0x00, 0x0C, 0x43, static_cast<uint8_t>(i)};
        extra.insert(extra.end(), vendor.begin(), vendor.end());
        extra.resize(extra.size() + 0xC8 - 4, static_cast<uint8_t>(0x30 + i));
    }
    AddAp({4, "longbody", AirBand::Band2G4, 11}, extra);
    AddAp({3, "office", AirBand::Band2G4, 6});
    StartScan(0xC1);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));

    std::vector<std::vector<uint8_t>> sent;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (m.has_value() && m->a3[5] == 4 &&
            (m->subtype == sim::kSubtypeBeacon || m->subtype == sim::kSubtypeProbeRsp)) {
            sent.emplace_back(m->body.begin(), m->body.end());
        }
    }
    ASSERT_FALSE(sent.empty());
    ASSERT_GT(sent.front().size(), 1400u);
    bool reported = false;
    for (const OsBss& b : BssList()) {
        if (b.bssid[5] != 4) continue;
        for (const auto* body : {&b.beacon, &b.probe}) {
            if (body->empty()) continue;
            reported = true;
            EXPECT_GT(body->size(), 800u);
            EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::vector<uint8_t>& s) {
                return s.size() >= body->size() && std::equal(body->begin(), body->end(), s.begin());
            })) << "a body of " << body->size() << " bytes that was not sent";
            size_t at = 12;
            while (at + 2 <= body->size()) at += 2 + (*body)[at + 1];
            EXPECT_EQ(at, body->size()) << "the last element runs past the body";
        }
    }
    EXPECT_TRUE(reported);
}

// With the last connection's channel on record, the first scan after the
// open is the one-channel scan on it, then the full scan; the OS hears of
// one scan.
class RebootScanE2e : public ScanE2e {
protected:
    void Configure(os::ConfigStore& config) override {
        config.Set(u"LastChannel", os::ConfigValue::Int(36));
        config.Set(u"LastBand", os::ConfigValue::Int(2));
    }
};
INSTANTIATE_TEST_SUITE_P(, RebootScanE2e, ::testing::Values(kWren, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(RebootScanE2e, TheFirstScanIsTheOneChannelScanThenTheFullScan) {
    AddAp({8, "home-5G", AirBand::Band5G, 36});
    AddAp({3, "office", AirBand::Band2G4, 6});
    slot_->Fw().ClearScans();
    StartScan(0x91);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    const auto scans = slot_->Fw().Scans();
    ASSERT_EQ(scans.size(), 2u);
    ASSERT_EQ(scans[0].visits.size(), 1u);
    EXPECT_EQ(scans[0].visits[0].channel, (sim::fw::ScanChannelEntry{sim::fw::kScanBand5, 36}));
    EXPECT_GT(scans[1].visits.size(), 10u);
    EXPECT_NE(scans[0].request.token, scans[1].request.token);
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x91u);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
    std::set<uint8_t> found;
    for (const OsBss& b : BssList()) found.insert(b.bssid[5]);
    EXPECT_EQ(found, (std::set<uint8_t>{3, 8}));
}

// ---------------------------------------------------------------- 6 GHz neighbours

// Access points on 6 GHz channels the full scan does not visit, sending no
// beacon and answering only probes addressed to them, naming their SSID or
// carrying their short SSID: the OS's scan finds them only through the
// reduced neighbour reports of their 2.4 and 5 GHz neighbours.
class NeighbourScanE2e : public ScanE2e {
protected:
    void Configure(os::ConfigStore& config) override {
        ScanE2e::Configure(config);
        config.Set(u"Win10dis6G", os::ConfigValue::Int(0));
    }
};
INSTANTIATE_TEST_SUITE_P(, NeighbourScanE2e, ::testing::Values(kWren),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(NeighbourScanE2e, ReducedNeighbourReportsLeadASecondPassToQuietSixGhzAps) {
    // The country decision that opens 6 GHz in the adapter's channel list
    // is not made yet: the list gets the 6 GHz channels a country allowing
    // them would give.
    for (uint8_t c = 1; c <= 93 && adapter_->ChannelListNum < CHANNEL_LIST_MAX; c += 4) {
        if (!ChannelInListLookup(adapter_, c, 0))
            adapter_->ChannelList[adapter_->ChannelListNum++] = ChannelListEntry{c, BAND_6G};
    }
    // Five on channel 9 of the 5 GHz network, one on 25 known only by its
    // BSSID, one on 41 known by BSSID and short SSID.
    std::vector<ApPlan> quiet;
    for (uint8_t n = 31; n <= 35; ++n) quiet.push_back({n, "home-5G", AirBand::Band6G, 9});
    quiet.push_back({36, "six-only", AirBand::Band6G, 25});
    quiet.push_back({37, "six-short", AirBand::Band6G, 41});
    std::vector<sim::BssDescription> six;
    for (const ApPlan& q : quiet) six.push_back(AddAp(q, {}, true).Bss());

    sim::RnrField nine;
    nine.channel = 9;
    nine.tbttLength = 13;
    for (size_t i = 0; i < 5; ++i) nine.neighbours.push_back({six[i].bssid, six[i].ssid, true});
    AddAp({8, "home-5G", AirBand::Band5G, 36}, sim::ReducedNeighbourReport({nine}));
    AddAp({1, "home", AirBand::Band2G4, 1},
          sim::ReducedNeighbourReport(
              {sim::NeighbourField(six[5], 7, false), sim::NeighbourField(six[6], 11, false)}));
    AddAp({3, "office", AirBand::Band2G4, 6});

    StartScan(0x61);
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x61u);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);

    // The full scan, then neighbour-report scans of at most four BSSIDs
    // each, probing each listed BSSID on its channel.
    const auto scans = slot_->Fw().Scans();
    ASSERT_GE(scans.size(), 3u);
    std::set<uint8_t> listed;
    for (size_t i = 1; i < scans.size(); ++i) {
        const sim::fw::ScanRequest& q = scans[i].request;
        EXPECT_TRUE(scans[i].done);
        EXPECT_LE(q.bssids.size(), 4u);
        EXPECT_FALSE(q.bssids.empty());
        for (size_t k = 0; k < q.bssids.size(); ++k) {
            EXPECT_TRUE(listed.insert(q.bssids[k][5]).second) << "listed twice: " << int(q.bssids[k][5]);
            EXPECT_NE(std::find(q.channels.begin(), q.channels.end(),
                                sim::fw::ScanChannelEntry{sim::fw::kScanBand6, q.bssidChannels[k]}),
                      q.channels.end());
        }
        for (const auto& v : scans[i].visits) EXPECT_EQ(v.channel.band, sim::fw::kScanBand6);
    }
    EXPECT_EQ(listed, (std::set<uint8_t>{31, 32, 33, 34, 35, 36, 37}));

    // Received frames and the scan-done event come up on different rings, so
    // the last probe responses can reach the list just after the completion.
    std::map<uint8_t, OsBss> byLast;
    for (int attempt = 0; attempt < 500; ++attempt) {
        byLast.clear();
        for (const OsBss& b : BssList()) byLast[b.bssid[5]] = b;
        if (std::all_of(quiet.begin(), quiet.end(),
                        [&](const ApPlan& q) { return byLast.count(q.n) == 1; })) {
            break;
        }
        Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const ApPlan& q : quiet) {
        ASSERT_TRUE(byLast.count(q.n)) << int(q.n) << " " << q.ssid;
        EXPECT_EQ(byLast[q.n].band, static_cast<uint32_t>(WDI_BAND_ID_6000));
        EXPECT_EQ(byLast[q.n].channel, q.channel);
        EXPECT_FALSE(byLast[q.n].probe.empty());
    }
    EXPECT_TRUE(byLast.count(8));
    EXPECT_TRUE(byLast.count(3));
    EXPECT_EQ(adapter_->NeighborAPList.Count, 0u);
}

// The OS names a 6 GHz access point by its BSSID and channel: the scan
// probes that channel with a probe addressed to that BSS, and the access
// point, which sends no beacon and answers nothing else, reaches the list.
TEST_P(NeighbourScanE2e, BssidsTheOsListsAreProbedOnTheirChannel) {
    for (uint8_t c = 1; c <= 93 && adapter_->ChannelListNum < CHANNEL_LIST_MAX; c += 4) {
        if (!ChannelInListLookup(adapter_, c, 0))
            adapter_->ChannelList[adapter_->ChannelListNum++] = ChannelListEntry{c, BAND_6G};
    }
    const sim::BssDescription quiet = AddAp({41, "listed", AirBand::Band6G, 25}, {}, true).Bss();
    WdiScanParameters p{};
    std::memset(p.Bssid, 0xFF, 6);
    p.ScanMode = {1, 1};
    p.DwellTime = {20, 110, 0};
    WdiScan6GhzEntry listed{};
    std::memcpy(listed.Bssid, quiet.bssid.data(), 6);
    listed.ChannelNumber = 25;
    p.Presence |= WDI_SCAN_6GHZ_PRESENT;
    p.Band6GhzChannels = {1, &listed};
    host_.SendMessage(OID_WDI_TASK_SCAN, Header(0x62), kWdiMsgTaskScan, &p);
    os::FlushWorkItems();
    ASSERT_TRUE(RunUntil([&] { return ScanCompleted(); }));

    const auto scans = slot_->Fw().Scans();
    ASSERT_FALSE(scans.empty());
    const sim::fw::ScanRequest& q = scans[0].request;
    ASSERT_EQ(q.bssids.size(), 1u);
    EXPECT_TRUE(std::equal(quiet.bssid.begin(), quiet.bssid.end(), q.bssids[0].begin()));
    EXPECT_EQ(q.bssidChannels[0], 25);
    size_t directed = 0;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->subtype != sim::kSubtypeProbeReq) continue;
        if (m->a3 != quiet.bssid) continue;  // addressed to the BSS
        EXPECT_EQ(f.channel.band, AirBand::Band6G);
        EXPECT_EQ(f.channel.number, 25);
        ++directed;
    }
    EXPECT_GE(directed, 1u);
    bool found = false;
    for (int attempt = 0; attempt < 500 && !found; ++attempt) {
        for (const OsBss& b : BssList()) found = found || b.bssid[5] == 41;
        if (found) break;
        Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(found);
}

}  // namespace
