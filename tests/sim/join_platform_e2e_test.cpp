// The power side of a join, end to end on the simulated air: an access
// point that manages its spectrum gets the station's power capability in
// the association request (the minimum and the maximum its country element
// and power constraint leave, read back by tshark), and a 6 GHz
// standard-power access point's transmit power envelope caps the 6 GHz
// limits the firmware holds. The values come from the air: a constraint
// above the country's maximum or an envelope far out of range is clamped,
// never wrapped. On a platform with an AMD processor, link up reports the
// link's frequency range through the platform's device-specific method and
// link down withdraws it; another processor vendor gets no evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "os/platform/cpuid.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_conn.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/power_limits.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"
#include "tests/support/tshark_check.h"
#include "tools/qvosim/settle.h"

namespace {

using namespace os::wdi;
using sim::AirBand;

constexpr uint16_t kWren = 0x3A43;
constexpr char kSsid[] = "powernet";
const sim::Mac kAp = {0x02, 0xC0, 0x00, 0x00, 0x00, 0x57};
constexpr uint8_t kSubAssocReq = 0;

class PowerJoinE2e : public OpenedSimFixture<> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
    }
    // Opens Wren with its two power-limit files, the per-country limits
    // and AFC on, in the United States; the 6 GHz section of the configured
    // power type until a 6 GHz link says otherwise.
    void Open(uint32_t default6gPower = 0) {
        adapter_ = Plug(kWren);
        ASSERT_FALSE(HasFailure());
        pwrlimit::WriteDriverFile("qvowl3.dat", pwrlimit::ReadData("qvowl_v2.txt"));
        pwrlimit::WriteDriverFile("qvowl3_2.dat", pwrlimit::ReadData("qvowl_v2_6g.txt"));
        auto& config = os::AdapterConfig(host_.MiniportAdapterHandle());
        config.Set(u"LastChannel", os::ConfigValue::Int(0));
        config.Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
        config.Set(u"AFCEnable", os::ConfigValue::Int(1));
        config.Set(u"Default6GTxPower", os::ConfigValue::Int(default6gPower));
        config.Set(u"Win10dis6G", os::ConfigValue::Int(0));
        // Standard-power access points admitted in the country.
        config.Set(u"Country6GSPEn", os::ConfigValue::Int(2));
        rlmDomainSetCountry(adapter_, 'U', 'S');
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        slot_->Fw().AttachAir(&air_);
        radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_,
                                                sim::MakeChannel(AirBand::Band2G4, 1));
        slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
        WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, Header(0x10), kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        ASSERT_TRUE(RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE) > 0;
        }, 2000));
        host_.ClearIndications();
    }
    void BeforeClose() override {
        if (slot_ == nullptr || radio_ == nullptr) return;
        Settle();
        slot_->Fw().SetManagementSink(nullptr);
        slot_->Fw().AttachAir(nullptr);
        air_.Detach(&slot_->Dev());
        ap_.reset();
    }
    void AfterClose() override {
        radio_.reset();
        os::acpi::ResetAll();
    }

    static WdiMessageHeader Header(uint32_t transactionId) {
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        return h;
    }
    void Settle() { ASSERT_TRUE(qvosim::SettleDriver(slot_->Dev(), adapter_)); }
    template <typename Pred>
    bool RunUntil(Pred done, int64_t limitMs = 20000, int64_t stepMs = 2) {
        for (int64_t t = 0; t < limitMs; t += stepMs) {
            Settle();
            if (done()) return true;
            os::Clock::AdvanceMs(stepMs);
        }
        Settle();
        return done();
    }
    void StartAp(sim::BssDescription bss) {
        bss.bssid = kAp;
        bss.ssid = kSsid;
        bss.ht = bss.channel.band != AirBand::Band6G;
        bss.vht = bss.ht;
        bss.he = true;
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        ap_->Start();
    }
    // Scans until the OS's BSS list names the access point, then connects
    // to it (open) and waits for the connect's completion.
    void ScanAndConnect() {
        bool listed = false;
        for (uint32_t attempt = 0; attempt < 3 && !listed; ++attempt) {
            WdiScanParameters p{};
            std::memset(p.Bssid, 0xFF, 6);
            p.ScanMode = {1, 1};
            p.DwellTime = {20, 110, 0};
            host_.ClearIndications();
            host_.SendMessage(OID_WDI_TASK_SCAN, Header(0x20 + attempt), kWdiMsgTaskScan, &p);
            os::FlushWorkItems();
            ASSERT_TRUE(RunUntil([&] {
                return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0;
            }));
            RunUntil([] { return false; }, 20);
            listed = Listed();
        }
        ASSERT_TRUE(listed) << "no scan found the access point";
        host_.ClearIndications();
        std::string ssid = kSsid;
        uint32_t auth = AUTH_OPEN, unicast = CIPHER_NONE, multicast = CIPHER_NONE;
        WdiConnectParameters p{};
        p.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
        p.AuthAlgorithms = {1, &auth};
        p.UnicastCiphers = {1, &unicast};
        p.MulticastCiphers = {1, &multicast};
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_CONNECT, Header(0x31), kWdiMsgTaskConnect, &p)
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        ASSERT_TRUE(RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
        }));
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
    }
    bool Listed() {
        OidOptions query;
        query.OutputLength = 64;
        host_.SendOid(OID_WDI_GET_BSS_ENTRY_LIST, Header(9), {}, query);
        bool found = false;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
            WdiBssEntry r{};
            if (TlvParse(kWdiMsgBssEntry, ind.Payload, nullptr, &r, sizeof r) != STATUS_SUCCESS) {
                continue;
            }
            found = found || std::memcmp(r.Bssid, kAp.data(), 6) == 0;
            TlvCleanup(kWdiMsgBssEntry, &r);
        }
        return found;
    }
    // The station's association requests on the air.
    std::vector<std::vector<uint8_t>> AssocRequests() const {
        std::vector<std::vector<uint8_t>> out;
        for (const sim::AirFrame& f : air_.Captured()) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (m.has_value() && m->subtype == kSubAssocReq && m->a2 != kAp) {
                out.emplace_back(m->body.begin(), m->body.end());
            }
        }
        return out;
    }
    // The per-rate limits of one band the firmware holds, by channel.
    std::map<uint8_t, std::vector<int8_t>> Limits(uint8_t band) const {
        std::map<uint8_t, std::vector<int8_t>> out;
        const sim::fw::PowerLimitStore store = slot_->Fw().PowerLimits();
        for (const auto& [key, set] : store.Applied()) {
            if (key.first == sim::fw::PowerLimitForm::V2 && key.second == band) out = set.channels;
        }
        return out;
    }

    AdapterContext* adapter_ = nullptr;
    sim::Air air_;
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<sim::AccessPoint> ap_;
};

// The power-capability element of a request body: {min, max}, or none.
std::optional<std::pair<int, int>> PowerCapability(const std::vector<uint8_t>& body) {
    for (size_t at = 4; at + 2 <= body.size(); at += 2u + body[at + 1]) {
        if (body[at] == sim::kEidPowerCapability && body[at + 1] == 2 && at + 4 <= body.size()) {
            return std::pair<int, int>{body[at + 2], body[at + 3]};
        }
    }
    return std::nullopt;
}

struct CapabilityCase {
    const char* name;
    bool spectrumManagement;
    uint8_t countryMax;
    std::optional<uint8_t> constraint;
    bool element;
    int min, max;
};

class PowerCapabilityE2e : public PowerJoinE2e,
                           public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(PowerCapabilityE2e, AssociationRequestCarriesThePowerCapability) {
    const CapabilityCase& c = GetParam();
    Open();
    ASSERT_FALSE(HasFailure());
    sim::BssDescription bss;
    bss.channel = sim::MakeChannel(AirBand::Band5G, 36);
    bss.country = "US";
    bss.countryMaxPower = c.countryMax;
    bss.spectrumManagement = c.spectrumManagement;
    bss.powerConstraint = c.constraint;
    StartAp(bss);
    ScanAndConnect();
    ASSERT_FALSE(HasFailure());
    const auto requests = AssocRequests();
    ASSERT_FALSE(requests.empty());
    const auto capability = PowerCapability(requests.back());
    ASSERT_EQ(capability.has_value(), c.element);
    if (c.element) {
        EXPECT_EQ(capability->first, c.min);
        EXPECT_EQ(capability->second, c.max);
        // The request announces spectrum management as its access point does.
        EXPECT_NE(requests.back()[0] | requests.back()[1] << 8, 0);
        EXPECT_EQ((requests.back()[0] | requests.back()[1] << 8) & 0x0100, 0x0100);
    }

    const auto lines = tsharkcheck::Fields(
        air_, std::string("powercap_") + c.name,
        {"wlan.fc.type_subtype", "wlan.powercap.min", "wlan.powercap.max"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    std::vector<std::string> last;
    for (const std::string& line : *lines) {
        const auto f = tsharkcheck::Split(line);
        ASSERT_EQ(f.size(), 4u) << line;
        EXPECT_EQ(f[3], "") << "malformed: " << line;
        if (std::stoi(f[0], nullptr, 0) == kSubAssocReq) last = f;
    }
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[1], c.element ? std::to_string(c.min) : "");
    EXPECT_EQ(last[2], c.element ? std::to_string(c.max) : "");
}

INSTANTIATE_TEST_SUITE_P(
    , PowerCapabilityE2e,
    ::testing::Values(
        CapabilityCase{"Constrained", true, 23, 3, true, 3, 20},
        CapabilityCase{"NoConstraint", true, 17, std::nullopt, true, 3, 17},
        CapabilityCase{"AboveTheRadio", true, 30, 0, true, 3, 23},
        // 10 - 20 would wrap to 246 in 8 bits: the maximum stops at 0.
        CapabilityCase{"ConstraintAboveMaximum", true, 10, 20, true, 0, 0},
        CapabilityCase{"NoSpectrumManagement", false, 23, 3, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Groups of the 6 GHz per-rate entry that have an AFC row: their first
// value and count in the entry, and the row's offset. The groups before
// them (cck, ofdm, ht and vht: values 0-76) have the OFDM row's cap.
struct AfcGroup {
    size_t first, count;
    int offset;
};
constexpr AfcGroup kAfcGroups[] = {
    {0, 77, 0},                                                // cck .. vht160
    {77, 12, -10}, {89, 12, -7}, {101, 12, -4}, {113, 12, 0},  // ru26 .. ru242
    {125, 12, 3},  {137, 12, 6}, {149, 12, 9},                 // ru484 .. ru996x2
};

struct EnvelopeCase {
    const char* name;
    uint8_t envelope;  // the envelope's first power value, as on the air
    int base;          // the AFC base it gives
};

class AfcEnvelopeE2e : public PowerJoinE2e, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(AfcEnvelopeE2e, StandardPowerEnvelopeCapsThe6GhzLimits) {
    const EnvelopeCase& c = GetParam();
    Open(1);  // the standard-power section from the start, as the access point's
    ASSERT_FALSE(HasFailure());
    const auto before = Limits(3);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(ChannelInListLookup(adapter_, 37, 0)) << int{adapter_->ChannelListNum};
    sim::BssDescription bss;
    bss.channel = sim::MakeChannel(AirBand::Band6G, 37, 20);
    bss.sixGhzRegulatoryInfo = 1;  // standard power
    // Transmit power envelope: one value, a power spectral density form.
    bss.extraElements = {195, 2, 0x09, c.envelope};
    StartAp(bss);
    ScanAndConnect();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(adapter_->AfcBasePower, c.base);
    const auto after = Limits(3);
    ASSERT_EQ(after.size(), before.size());
    // Wren takes the 6 GHz antenna gain of channels 1-93 off the group's
    // power, and nothing more. Every value is capped, "no limit" too.
    const int gain = adapter_->ChipInfo.AntennaGain[5];
    for (const auto& [channel, values] : before) {
        std::vector<int8_t> expected = values;
        for (const AfcGroup& g : kAfcGroups) {
            const int group = std::clamp(c.base + g.offset, 0, 127);
            const int cap = std::clamp(group - gain, 0, 127);
            for (size_t i = g.first; i < g.first + g.count; ++i) {
                expected[i] = static_cast<int8_t>(std::min<int>(expected[i], cap));
            }
        }
        EXPECT_EQ(after.at(channel), expected) << "channel " << int{channel};
    }
    EXPECT_NE(after, before) << "the envelope capped nothing";
}

// The joined access point's power type picks the 6 GHz section, at the join
// and again when its beacons announce another type.
TEST_F(PowerJoinE2e, TheAccessPointsPowerTypePicksThe6GhzSection) {
    Open();
    ASSERT_FALSE(HasFailure());
    const auto indoor = Limits(3);  // the configured type: indoor
    ASSERT_FALSE(indoor.empty());
    sim::BssDescription bss;
    bss.channel = sim::MakeChannel(AirBand::Band6G, 37, 20);
    bss.sixGhzRegulatoryInfo = 1;  // standard power
    StartAp(bss);
    ScanAndConnect();
    ASSERT_FALSE(HasFailure());
    const auto standard = Limits(3);
    EXPECT_NE(standard, indoor);
    // The standard-power section's OFDM line of channel 1.
    const std::vector<int8_t> ofdm(standard.at(1).begin() + 4, standard.at(1).begin() + 12);
    EXPECT_EQ(ofdm, (std::vector<int8_t>{10, 9, 8, 63, 6, 5, 4, 3}));
    ap_->SetSixGhzRegulatoryInfo(0);
    RunUntil([&] { return Limits(3) == indoor; }, 1000);
    EXPECT_EQ(Limits(3), indoor);
}

INSTANTIATE_TEST_SUITE_P(, AfcEnvelopeE2e,
                         ::testing::Values(EnvelopeCase{"Low", 0xFE, 24},
                                           // -100 + 26 would wrap to 182: 0 instead
                                           EnvelopeCase{"FarBelow", 0x9C, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- band reporting

// The method's GUID {7B7656CF-DC3D-4C1C-83E9-66E721DE3070} as the platform
// reads it: Python's uuid.UUID("7B7656CF-DC3D-4C1C-83E9-66E721DE3070")
// .bytes_le (checked against Python below when it is installed).
const std::vector<uint8_t> kDsmGuidBytes = {0xCF, 0x56, 0x76, 0x7B, 0x3D, 0xDC, 0x1C, 0x4C,
                                            0x83, 0xE9, 0x66, 0xE7, 0x21, 0xDE, 0x30, 0x70};

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The 148-byte evaluation input the platform expects for a band list.
std::vector<uint8_t> DsmInput(uint32_t action, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::vector<uint8_t> b = {'A', 'e', 'i', 'C', '_', 'D', 'S', 'M'};
    Put32(b, 132);
    Put32(b, 4);
    Put16(b, 2);
    Put16(b, 16);
    b.insert(b.end(), kDsmGuidBytes.begin(), kDsmGuidBytes.end());
    Put16(b, 0), Put16(b, 4), Put32(b, 1);  // revision 1
    Put16(b, 0), Put16(b, 4), Put32(b, 1);  // function 1
    Put16(b, 4), Put16(b, 92);              // a package of one buffer
    Put16(b, 2), Put16(b, 88);
    Put32(b, static_cast<uint32_t>(ranges.size()));
    Put32(b, action);
    for (size_t i = 0; i < 5; ++i) {
        const auto r = i < ranges.size() ? ranges[i] : std::pair<uint64_t, uint64_t>{0, 0};
        Put32(b, static_cast<uint32_t>(r.first)), Put32(b, static_cast<uint32_t>(r.first >> 32));
        Put32(b, static_cast<uint32_t>(r.second)), Put32(b, static_cast<uint32_t>(r.second >> 32));
    }
    return b;
}

TEST(BandReportGuid, LayoutEqualsPythonsBytesLe) {
    FILE* p = popen("python3 -c \"import uuid;print(uuid.UUID('7B7656CF-DC3D-4C1C-83E9-66E721DE3070')"
                    ".bytes_le.hex())\" 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!read) GTEST_SKIP() << "python3 not installed";
    std::string expected;
    char hex[3];
    for (uint8_t byte : kDsmGuidBytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        expected += hex;
    }
    EXPECT_EQ(std::string(line).substr(0, 32), expected);
}

struct BandCase {
    const char* name;
    const char* vendor;
    AirBand band;
    uint8_t channel;
    uint16_t width;
    uint64_t low, high;
    bool evaluated;
};

class BandReportE2e : public PowerJoinE2e, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BandReportE2e, LinkUpReportsTheChannelsRangeAndLinkDownWithdrawsIt) {
    const BandCase& c = GetParam();
    os::ScopedCpuVendor vendor(c.vendor);
    Open();
    ASSERT_FALSE(HasFailure());
    sim::BssDescription bss;
    bss.channel = sim::MakeChannel(c.band, c.channel, c.width);
    StartAp(bss);
    ScanAndConnect();
    ASSERT_FALSE(HasFailure());
    const SarPlatformTables& store = adapter_->SarTables;
    ASSERT_EQ(store.RfimRangeCount, 1u);
    EXPECT_EQ(store.RfimRanges[0][0], c.low);
    EXPECT_EQ(store.RfimRanges[0][1], c.high);
    auto inputs = os::acpi::ArgumentInputs(&slot_->Function(), "_DSM");
    if (!c.evaluated) {
        EXPECT_TRUE(inputs.empty());
    } else {
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], DsmInput(0, {{c.low, c.high}}));
    }

    WdiDisconnectParameters p{};
    std::copy(kAp.begin(), kAp.end(), p.PeerMacAddress);
    p.ReasonCode = 3;
    ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DISCONNECT, Header(0x78), kWdiMsgTaskDisconnect, &p)
                  .Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_TRUE(RunUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) != 0;
    }));
    EXPECT_EQ(store.RfimRangeCount, 0u);
    inputs = os::acpi::ArgumentInputs(&slot_->Function(), "_DSM");
    if (!c.evaluated) {
        EXPECT_TRUE(inputs.empty());
    } else {
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_EQ(inputs[1], DsmInput(1, {{c.low, c.high}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    , BandReportE2e,
    ::testing::Values(
        // Centre 42 (5,210 MHz), 80 MHz wide.
        BandCase{"Amd5GhzCh36Width80", "AuthenticAMD", AirBand::Band5G, 36, 80, 5170000000ull,
                 5250000000ull, true},
        BandCase{"Amd24GhzCh6", "AuthenticAMD", AirBand::Band2G4, 6, 20, 2427000000ull,
                 2447000000ull, true},
        BandCase{"Amd5GhzCh149Width20", "AuthenticAMD", AirBand::Band5G, 149, 20, 5735000000ull,
                 5755000000ull, true},
        BandCase{"IntelGetsNoEvaluation", "GenuineIntel", AirBand::Band5G, 36, 80, 5170000000ull,
                 5250000000ull, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
