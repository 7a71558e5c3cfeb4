// The country end to end: the platform's ACPI tables name the country, the
// open over the WDI host applies it, and the simulated firmware records
// the domain it received byte for byte; its own full scan visits exactly
// the domain's channels. Access points announcing a country move the
// adapter when the dynamic decision is on. Malformed platform data leaves
// the adapter open with a safe plan, and applications racing from several
// threads never mix two countries in one domain command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "os/platform/cpuid.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_format.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/firmware/domain.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"
#include "tools/qvosim/settle.h"

namespace {

using namespace os::wdi;
using sim::fw::DomainChannel;

constexpr uint16_t kWren = 0x3A43;
constexpr uint16_t kFinch = 0x3A44;
constexpr uint16_t kKestrel = 0x3A45;
constexpr uint32_t P = 0x2;  // passive
constexpr uint32_t R = 0x8;  // radar

// A run of channels of one band with its flags: first..last by step.
struct Run {
    // Bands are numbered 1 for 2.4 GHz, 2 for 5 GHz and 3 for 6 GHz. Both ends are included, and
    // step must not be zero or the expansion would never end.
    uint8_t band, first, last, step;
    uint32_t flags;
};
// Expands the runs in the order given, so the result keeps the order the domain bytes and the scan
// visits are compared in. {2, 36, 48, 4, 0} gives 36, 40, 44 and 48 of band 2, each with flags 0.
// The loop counter is an int, so a run ending near 255 cannot wrap round.
std::vector<DomainChannel> Channels(std::initializer_list<Run> runs) {
    std::vector<DomainChannel> out;
    for (const Run& r : runs) {
        for (int c = r.first; c <= r.last; c += r.step) {
            out.push_back({r.band, static_cast<uint8_t>(c), r.flags});
        }
    }
    return out;
}

// The channel list form, as the command format gives it.
std::vector<uint8_t> ListRecord(const char* country, const std::vector<DomainChannel>& channels,
                                bool unified) {
    // One counter per band at index band - 1, so every channel passed in must have a band from 1
    // to 3.
    uint8_t counts[3] = {};
    for (const auto& c : channels) counts[c.band - 1]++;
    // The unified form has four more bytes ahead of the channels, which moves the counts from
    // offset 8 to 12 and the first channel from 12 to 16.
    const size_t head = unified ? 16 : 12;
    std::vector<uint8_t> r(head + 8 * channels.size(), 0);
    r[0] = static_cast<uint8_t>(country[0]);
    r[1] = static_cast<uint8_t>(country[1]);
    const size_t countsAt = unified ? 12 : 8;
    if (unified) {
        // The element's length covers everything from offset 8 to the end: eight bytes of its own
        // head and eight for each channel. Germany's 32 channels give 8 * 33 = 264, or 0x0108,
        // stored low byte first as 08 01.
        const size_t element = 8 * (channels.size() + 1);
        r[8] = 2;
        r[10] = static_cast<uint8_t>(element);
        r[11] = static_cast<uint8_t>(element >> 8);
    }
    for (int b = 0; b < 3; ++b) r[countsAt + b] = counts[b];
    for (size_t i = 0; i < channels.size(); ++i) {
        // Each channel takes eight bytes: the number in the first, three left zero, then the
        // flags.
        uint8_t* e = r.data() + head + 8 * i;
        e[0] = channels[i].number;
        // The flags go out low byte first, whatever the byte order of the host; radar (0x8)
        // becomes 08 00 00 00.
        for (int k = 0; k < 4; ++k) e[4 + k] = static_cast<uint8_t>(channels[i].flags >> (8 * k));
    }
    return r;
}

// The plan form: twelve sub-bands {class, band, step, first, count}.
std::vector<uint8_t> PlanRecord(const char* country,
                                std::initializer_list<std::array<uint8_t, 5>> subbands) {
    // Four bytes of head, twelve slots of eight bytes and four bytes at the end make 104. Slots
    // not given stay zero, so the record has the same size for any plan.
    std::vector<uint8_t> r(104, 0);
    r[0] = static_cast<uint8_t>(country[0]);
    r[1] = static_cast<uint8_t>(country[1]);
    size_t at = 4;
    for (const auto& s : subbands) {
        std::copy(s.begin(), s.end(), r.begin() + static_cast<ptrdiff_t>(at));
        // Five bytes are written and the slot's other three stay zero. The position is not checked
        // against the end, so callers must pass at most twelve sub-bands.
        at += 8;
    }
    return r;
}

// 38 channels in all: 13 at 2.4 GHz and 25 at 5 GHz. Runs with different flags are split even
// where the numbers go on, as at 11 and 12.
const std::vector<DomainChannel> kUs = Channels({{1, 1, 11, 1, 0}, {1, 12, 13, 1, P},
                                                 {2, 36, 48, 4, 0}, {2, 52, 64, 4, R},
                                                 {2, 100, 144, 4, R}, {2, 149, 165, 4, 0}});
// Japan's and Germany's 5470 MHz bands end at 5725 MHz: channel 140; the
// European rules have no 5725-5850 MHz band.
const std::vector<DomainChannel> kJp = Channels({{1, 1, 13, 1, 0},
                                                 {1, 14, 14, 1, P},
                                                 {2, 36, 48, 4, 0},
                                                 {2, 52, 64, 4, R},
                                                 {2, 100, 140, 4, R}});
const std::vector<DomainChannel> kDe =
    Channels({{1, 1, 13, 1, 0}, {2, 36, 48, 4, 0}, {2, 52, 64, 4, R}, {2, 100, 140, 4, R}});
// The preferred scanning channels of 6 GHz: all 59 channels, or 1 to 93.
const std::vector<DomainChannel> kPsc59 = Channels({{3, 5, 229, 16, 0}});
// Six channels: 5, 21, 37, 53, 69 and 85. The next one, 101, would lie past channel 93.
const std::vector<DomainChannel> kPsc24 = Channels({{3, 5, 85, 16, 0}});

// Appends b after a copy of a, leaving both constants untouched. The 6 GHz list goes second, since
// the expected records and scans hold the bands in ascending order.
std::vector<DomainChannel> Join(std::vector<DomainChannel> a, const std::vector<DomainChannel>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Visits of a scan carry no domain flags and Visited() fills in 0, so an expected list must lose
// its flags before the two can be compared.
std::vector<DomainChannel> WithoutFlags(std::vector<DomainChannel> v) {
    for (auto& c : v) c.flags = 0;
    return v;
}

class CountryE2e : public OpenedSimFixture<> {
protected:
    // The platform's answers are global to the process. They are removed after the base class has
    // finished its own teardown, so the next test starts without them.
    void TearDown() override {
        OpenedSimFixture::TearDown();
        os::acpi::ResetAll();
    }
    // Lets pending driver work finish while the access points still exist, then destroys them.
    // Both conditions are needed because Open() can stop at a failed assertion before the adapter
    // is there or open.
    void BeforeClose() override {
        if (adapter_ != nullptr && opened_) Settle();
        aps_.clear();
    }
    // air_ belongs to this class and is destroyed before the base class's members, so the firmware
    // must let go of its pointer to it here.
    void AfterClose() override {
        if (slot_ != nullptr) slot_->Fw().AttachAir(nullptr);
    }

    // Plugs the chip with the platform's answers installed and opens it
    // with the OS's station port.
    void Open(uint16_t chip, const std::vector<std::pair<const char*, std::vector<uint32_t>>>& acpi,
              uint8_t dynamicDecision = 0) {
        // Ties the air to the driver's virtual clock, so both move only when a test advances time.
        // Ten ticks of the system time make one unit of the air's: 50000 ticks after the epoch
        // read as 5000.
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        adapter_ = Plug(chip);
        // A failed assertion inside Plug() only returns from Plug(), so the result has to be asked
        // for before the slot is used.
        ASSERT_FALSE(HasFailure());
        if (countryPowerLimits_) {
            pwrlimit::WriteDriverFile("qvowl2.dat", pwrlimit::ReadData("qvowl_v2.txt"));
            pwrlimit::WriteDriverFile("qvowl2_2.dat", pwrlimit::ReadData("qvowl_v2_6g.txt"));
        }
        // The packages are attached to the plugged function, so this comes after Plug(); it comes
        // before OpenAdapter() because the open takes the country from them.
        for (const auto& [method, values] : acpi) {
            os::acpi::SetPackage(&slot_->Function(), method, os::acpi::Integers(values));
        }
        os::ConfigStore& config = os::AdapterConfig(host_.MiniportAdapterHandle());
        config.Set(u"LastChannel", os::ConfigValue::Int(0));
        // Written on each open, so a test that passes nothing runs with the decision off.
        config.Set(u"DynamicCountryDecisionEn", os::ConfigValue::Int(dynamicDecision));
        if (countryPowerLimits_) {
            config.Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
            // Not forced by configuration: the platform alone decides the CN rule.
            config.Set(u"ForceSRRCNewRulePwr", os::ConfigValue::Int(0));
        }
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        // The air is attached only once the open has succeeded, so the open itself runs without
        // hearing anything.
        slot_->Fw().AttachAir(&air_);
        WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, Header(0x10), kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        // Creating the port is a task that completes later through an indication. Tests use port 0
        // right after Open(), so it must have arrived by then.
        ASSERT_TRUE(RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE) > 0;
        }));
        // Removes the port's indications so a test starts with an empty list.
        host_.ClearIndications();
    }

    // The assertion leaves only this helper, not its caller; the test is marked as failed but goes
    // on unless it checks for a fatal failure.
    void Settle() { ASSERT_TRUE(qvosim::SettleDriver(slot_->Dev(), adapter_)); }
    // The country's power limits (a Heron file) are applied at open.
    bool countryPowerLimits_ = false;
    // Waits in virtual time: settle, test, then advance by one step. A condition already met costs
    // no time. The defaults allow 20000 / 5 = 4000 steps, and the check after the loop covers what
    // the last advance set off. stepMs must be positive.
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

    // A full scan by the OS; the firmware's record of it.
    sim::fw::ScanRecord Scan(uint32_t transactionId) {
        // Old indications and scan records are cleared first; otherwise the completion of an
        // earlier scan would end the wait at once and its record could be returned.
        host_.ClearIndications();
        slot_->Fw().ClearScans();
        WdiScanParameters p{};
        // The all-ones BSSID is the wildcard: the scan is not limited to one access point.
        std::memset(p.Bssid, 0xFF, 6);
        p.ScanMode = {1, 1};
        p.DwellTime = {20, 110, 0};
        host_.SendMessage(OID_WDI_TASK_SCAN, Header(transactionId), kWdiMsgTaskScan, &p);
        os::FlushWorkItems();
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) > 0;
        }));
        const auto scans = slot_->Fw().Scans();
        EXPECT_FALSE(scans.empty());
        // An empty record stands in when nothing was recorded, as back() on an empty vector is
        // undefined; the comparison in the test then fails too.
        return scans.empty() ? sim::fw::ScanRecord{} : scans.back();
    }
    static std::vector<DomainChannel> Visited(const sim::fw::ScanRecord& scan) {
        std::vector<DomainChannel> out;
        // Keeps the order of the visits, so comparing with a list checks order and repeats as well
        // as membership.
        for (const auto& v : scan.visits) out.push_back({v.channel.band, v.channel.number, 0});
        return out;
    }
    // Every domain command received for the country, oldest first. The number of entries tells how
    // often the firmware was given it.
    std::vector<sim::fw::DomainRecord> DomainsOf(const char* country) {
        std::vector<sim::fw::DomainRecord> out;
        for (const auto& d : slot_->Fw().Domains()) {
            if (d.country[0] == country[0] && d.country[1] == country[1]) out.push_back(d);
        }
        return out;
    }
    std::string BtCountry() {
        std::string last;
        for (const auto& w : os::Registry::Writes()) {
            // The value is UTF-16 with the low byte first: "JP" is 4A 00 50 00, so the letters sit
            // at bytes 0 and 2. Shorter data is skipped. Later writes replace earlier ones, and
            // the result is empty if there were none.
            if (w.name == u"country" && w.data.size() >= 4) {
                last = {static_cast<char>(w.data[0]), static_cast<char>(w.data[2])};
            }
        }
        return last;
    }
    // n makes both the BSSID and the SSID unique, so each call must use another one. The objects
    // live on the heap, so the returned reference stays valid while aps_ grows, until
    // BeforeClose() clears it.
    sim::AccessPoint& AddAp(uint8_t n, sim::AirBand band, uint8_t channel, std::string country) {
        sim::BssDescription bss;
        bss.bssid = {0x02, 0x5C, 0xA0, 0x00, 0x01, n};
        bss.ssid = "net" + std::to_string(n);
        bss.channel = sim::MakeChannel(band, channel);
        bss.ht = true;
        bss.vht = band == sim::AirBand::Band5G;
        bss.country = std::move(country);
        aps_.push_back(std::make_unique<sim::AccessPoint>(air_, bss));
        aps_.back()->Start();
        return *aps_.back();
    }

    // Declared before aps_ so that it is destroyed after them; the access points are built on this
    // air.
    sim::Air air_;
    std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
    AdapterContext* adapter_ = nullptr;
};

// A ZQCC package as these tests give it: five zeros, then the two letters as integers at positions
// 5 and 6.
std::vector<uint32_t> Zqcc(const char* country) {
    return {0, 0, 0, 0, 0, static_cast<uint32_t>(country[0]), static_cast<uint32_t>(country[1])};
}

// One adapter opened under one platform country: golden is the first domain command byte for byte,
// scanned the channels a full scan must visit, in order.
struct OpenCase {
    const char* name;
    uint16_t chip;
    const char* country;
    bool zqclSixEverywhere;
    std::vector<uint8_t> golden;
    std::vector<DomainChannel> scanned;
};

// The plan form names channels by first and count, so the US 100 to 144 run is split in three: 100
// by 5 ends at 116, 120 by 3 at 128, 132 by 4 at 144. Together the eight sub-bands cover the same
// channels as kUs, with no flags and no 6 GHz.
std::vector<OpenCase> OpenCases() {
    return {
        {"UsOnWren", kWren, "US", false, ListRecord("US", Join(kUs, kPsc59), false),
         Join(kUs, kPsc59)},
        // No 6 GHz in Japan without the platform's word.
        {"JpOnWren", kWren, "JP", false, ListRecord("JP", kJp, false), kJp},
        // Germany: the lower 6 GHz band.
        {"DeOnWren", kWren, "DE", false, ListRecord("DE", Join(kDe, kPsc24), false),
         Join(kDe, kPsc24)},
        // The platform allows 6 GHz everywhere.
        {"JpOnWrenWithSixGhzEverywhere", kWren, "JP", true,
         ListRecord("JP", Join(kJp, kPsc24), false), Join(kJp, kPsc24)},
        {"DeOnKestrelUnified", kKestrel, "DE", false, ListRecord("DE", kDe, true), kDe},
        {"UsOnFinchPlanForm", kFinch, "US", false,
         PlanRecord("US", {{81, 1, 1, 1, 11}, {81, 1, 1, 12, 2}, {115, 2, 4, 36, 4},
                           {118, 2, 4, 52, 4}, {121, 2, 4, 100, 5}, {121, 2, 4, 120, 3},
                           {121, 2, 4, 132, 4}, {125, 2, 4, 149, 5}}),
         kUs},
    };
}

class CountryAtOpen : public CountryE2e, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(CountryAtOpen, ThePlatformCountryReachesTheFirmwareAndItsScanExactly) {
    const OpenCase& c = GetParam();
    std::vector<std::pair<const char*, std::vector<uint32_t>>> acpi = {{"ZQCC", Zqcc(c.country)}};
    // The 2 at position 5 of twelve values is how this case has the platform allow 6 GHz in every
    // country.
    if (c.zqclSixEverywhere) acpi.push_back({"ZQCL", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}});
    Open(c.chip, acpi);
    // A fatal failure in Open() returns only from Open(); without this check the test would go on
    // with an adapter that may not be open.
    if (HasFatalFailure()) return;
    const auto domains = slot_->Fw().Domains();
    ASSERT_FALSE(domains.empty());
    // The open's domain: the platform's country, its plan, its flags.
    EXPECT_EQ(domains.front().payload, c.golden);
    // Exactly two characters are taken, so the comparison does not depend on a terminator.
    EXPECT_EQ(std::string(adapter_->CountryCode, 2), c.country);
    // The counts the domain carries are the channel list's (6 GHz: the
    // preferred scanning channels among the list's).
    const auto& counts = domains.front().counts;
    EXPECT_EQ(counts[0], DomainGetChannelNumByBand(adapter_, 1));
    EXPECT_EQ(counts[1], DomainGetChannelNumByBand(adapter_, 2));
    // Only presence is compared at 6 GHz, since the two counts differ by design. The driver's call
    // takes 5 for this band, while the record keeps it at index 2. The plan form must report none.
    EXPECT_EQ(counts[2] != 0, DomainGetChannelNumByBand(adapter_, 5) != 0 && !domains.front().planForm);
    // The OS's capability reply lists the plan's 2.4 GHz channels.
    WdiAdapterCapabilities caps{};
    ASSERT_EQ(QueryAdapterCapabilities(host_, &caps), NDIS_STATUS_SUCCESS);
    const auto* bands = static_cast<const WdiBandInfo*>(caps.Bands.Elements);
    ASSERT_NE(bands, nullptr);
    std::vector<uint8_t> os24;
    const auto* ch = static_cast<const WdiChannelMapping*>(bands[0].Channels.Elements);
    for (uint32_t i = 0; i < bands[0].Channels.Count; ++i) {
        os24.push_back(static_cast<uint8_t>(ch[i].ChannelNumber));
    }
    // bands and ch point into caps, so they must not be used after this; os24 holds copies of the
    // numbers.
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
    std::vector<uint8_t> domain24;
    for (const auto& d : domains.front().channels) {
        if (d.band == 1) domain24.push_back(d.number);
    }
    EXPECT_EQ(os24, domain24);
    // A full scan visits exactly the domain's channels, in its order.
    EXPECT_EQ(Visited(Scan(0x51)), WithoutFlags(c.scanned));
}

// gtest builds the test names from these strings, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(, CountryAtOpen, ::testing::ValuesIn(OpenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BeaconCase {
    const char* name;
    bool dynamic;
    bool sixEverywhere;  // the platform allows 6 GHz in every country
    bool moves;
};
class CountryFromBeacons : public CountryE2e, public ::testing::WithParamInterface<BeaconCase> {};

TEST_P(CountryFromBeacons, AccessPointsAnnouncingGermanyMoveTheAdapterOnlyWhenAllowed) {
    const BeaconCase& c = GetParam();
    std::vector<std::pair<const char*, std::vector<uint32_t>>> acpi = {{"ZQCC", Zqcc("JP")}};
    if (c.sixEverywhere) acpi.push_back({"ZQCL", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}});
    // What the adapter may use before any move, and still must use in the cases where it stays.
    const auto jp = c.sixEverywhere ? Join(kJp, kPsc24) : kJp;
    Open(kWren, acpi, c.dynamic ? 1 : 0);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Visited(Scan(0x51)).size(), jp.size());  // the first scan sees nobody yet
    // The starting point: no command for Germany yet, so any counted later comes from the access
    // points.
    ASSERT_EQ(DomainsOf("DE").size(), 0u);
    EXPECT_EQ(BtCountry(), "JP");
    // The announcements disagree on purpose: three name Germany and one France, spread over both
    // bands.
    AddAp(1, sim::AirBand::Band2G4, 1, "DE");
    AddAp(2, sim::AirBand::Band2G4, 6, "DE");
    AddAp(3, sim::AirBand::Band5G, 36, "FR");
    AddAp(4, sim::AirBand::Band5G, 44, "DE");
    // This scan hears the access points, and settling lets a decision taken from it finish. Its
    // own visits are not checked, because only the next scan is sure to start under the new
    // country.
    Scan(0x52);
    Settle();
    const auto second = Visited(Scan(0x53));
    if (c.moves) {
        // Moved once, told to the firmware and the Bluetooth side; the next
        // scan walks Germany's channels.
        EXPECT_EQ(DomainsOf("DE").size(), 1u);
        EXPECT_EQ(std::string(adapter_->CountryCode, 2), "DE");
        EXPECT_EQ(BtCountry(), "DE");
        EXPECT_EQ(second, WithoutFlags(Join(kDe, kPsc24)));
    } else {
        EXPECT_EQ(DomainsOf("DE").size(), 0u);
        EXPECT_EQ(std::string(adapter_->CountryCode, 2), "JP");
        EXPECT_EQ(BtCountry(), "JP");
        // Also shows that hearing Germany did not add or remove a single channel.
        EXPECT_EQ(second, WithoutFlags(jp));
    }
}

INSTANTIATE_TEST_SUITE_P(, CountryFromBeacons,
                         ::testing::Values(BeaconCase{"Fixed", false, true, false},
                                           BeaconCase{"Dynamic", true, true, true},
                                           // Germany would open 6 GHz channels Japan keeps closed:
                                           // what access points announce never does.
                                           BeaconCase{"DynamicNeverOpens6GhzJapanKeepsClosed", true,
                                                      false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The platform's feature list at open: code 8 picks the newer CN power rules
// (section letter "C"), code 4 turns the PCIe switch on for Heron on a
// processor that would not have it otherwise.
struct FeatureCase {
    const char* name;
    std::vector<uint32_t> codes;
    char letter;
    uint32_t pcieSwitch;
};
class PlatformFeatures : public CountryE2e, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(PlatformFeatures, FeatureCodesReachTheCnRuleAndThePcieSwitch) {
    const FeatureCase& c = GetParam();
    // Stays in force until the end of the test, so it covers the whole open.
    os::ScopedCpuVendor vendor("AuthenticAMD");
    // Must be set before Open(), which reads it to write the power limit files and the matching
    // settings.
    countryPowerLimits_ = true;
    std::vector<uint32_t> zqfg(8, 0);
    // The number of codes goes at position 6 and the codes follow from position 8. Codes 1, 4 and
    // 8 give {0, 0, 0, 0, 0, 0, 3, 0, 1, 4, 8}.
    zqfg[6] = static_cast<uint32_t>(c.codes.size());
    zqfg.insert(zqfg.end(), c.codes.begin(), c.codes.end());
    Open(0x3A42, {{"ZQCC", {0, 0, 0, 0, 0, 'C', 'N'}}, {"ZQFG", zqfg}});
    if (HasFatalFailure()) return;
    EXPECT_EQ(std::string(adapter_->CountryCode, 2), "CN");
    // The letter is compared as a character code: without the newer rules it is the character '0',
    // not the number 0.
    EXPECT_EQ(adapter_->PwrLimitSectionLetter, static_cast<uint16_t>(c.letter));
    EXPECT_EQ(adapter_->Registry.EnablePcieSwitch, c.pcieSwitch);
}

INSTANTIATE_TEST_SUITE_P(, PlatformFeatures,
                         ::testing::Values(FeatureCase{"None", {}, '0', 0},
                                           FeatureCase{"NewCnRules", {8}, 'C', 0},
                                           FeatureCase{"PcieSwitch", {4}, '0', 1},
                                           FeatureCase{"Both", {1, 4, 8}, 'C', 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two of the faults show against the well-formed packages above: ZQCC has one letter instead of
// two, and ZQCL has thirteen values instead of twelve.
TEST_F(CountryE2e, MalformedPlatformDataLeavesTheAdapterOpenWithASafePlan) {
    // Every table wrong in its own way.
    Open(kWren, {{"ZQCC", {0, 0, 0, 0, 0, 'D'}},
                 {"ZQCL", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
                 {"ZQFG", std::vector<uint32_t>(89, 0)},
                 {"ZQAG", std::vector<uint32_t>(24, 0)},
                 {"ZQDS", std::vector<uint32_t>(20, 1)},
                 {"ZQGS", std::vector<uint32_t>(6 + 5 * 2, 1)}});
    if (HasFatalFailure()) return;
    // No country could be read, so the adapter is expected on US, with the same domain bytes as in
    // the UsOnWren case.
    EXPECT_EQ(std::string(adapter_->CountryCode, 2), "US");
    // One sum checks all four marks: it is 0 when none of the tables was accepted.
    EXPECT_EQ(adapter_->SarTables.ZqclValid + adapter_->SarTables.ZqagValid +
                  adapter_->SarTables.ZqgsValid + adapter_->SarTables.ZqdsEnable,
              0);
    const auto domains = slot_->Fw().Domains();
    ASSERT_FALSE(domains.empty());
    EXPECT_EQ(domains.front().payload, ListRecord("US", Join(kUs, kPsc59), false));
}

TEST_F(CountryE2e, RacingApplicationsNeverMixTwoCountriesInOneCommand) {
    Open(kWren, {{"ZQCC", Zqcc("JP")}});
    if (HasFatalFailure()) return;
    PortContext* port0 = adapter_->Ports[0];
    ASSERT_NE(port0, nullptr);
    // Drops the commands of the open, so the count below covers only what the threads send.
    slot_->Fw().ClearDomains();
    constexpr int kRounds = 25;
    std::atomic<bool> go{false};
    // Holds each thread until all are created; otherwise the first could finish its rounds before
    // the last one starts.
    auto wait = [&] {
        while (!go.load()) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the OS's country requests
        wait();
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds ask for JP and odd ones for DE, so this thread alone changes the country
            // on every round.
            DomainChangeCountry(adapter_, port0, i % 2 ? 'D' : 'J', i % 2 ? 'E' : 'P');
        }
    });
    threads.emplace_back([&] {  // the country decision
        wait();
        for (int i = 0; i < kRounds; ++i) DomainChangeCountry(adapter_, port0, 'U', 'S');
    });
    threads.emplace_back([&] {  // scans' plain lists
        wait();
        for (int i = 0; i < kRounds; ++i) ZqCmdSendDomainInfoCmd(adapter_, port0, 1);
    });
    threads.emplace_back([&] {  // recovery re-applying the country
        wait();
        for (int i = 0; i < kRounds; ++i) DomainConfigureDomainInfo(adapter_, port0);
    });
    go = true;
    // The threads use locals by reference, so they must end before the test can return; it also
    // means no new requests come while the commands are counted.
    for (auto& t : threads) t.join();
    // Four threads of 25 rounds, one command for each call: 100. The wait accepts more, and the
    // exact check after it catches any extra.
    ASSERT_TRUE(RunUntil([&] { return slot_->Fw().Domains().size() >= 4u * kRounds; }));
    const auto domains = slot_->Fw().Domains();
    EXPECT_EQ(domains.size(), 4u * kRounds);
    // Flags are left out: the question is whether the channels belong to the country named in the
    // same command.
    auto sameChannels = [](const std::vector<DomainChannel>& got,
                           const std::vector<DomainChannel>& expected) {
        return WithoutFlags(got) == WithoutFlags(expected);
    };
    for (const auto& d : domains) {
        // The command's own letters choose the list it must match. JP letters over the US list
        // fail on the channels, and letters torn between two requests, such as "JE", end in the
        // last branch.
        const std::string country(d.country.begin(), d.country.end());
        SCOPED_TRACE(country);
        if (country == "JP") {
            EXPECT_TRUE(sameChannels(d.channels, kJp));
        } else if (country == "DE") {
            EXPECT_TRUE(sameChannels(d.channels, Join(kDe, kPsc24)));
        } else if (country == "US") {
            EXPECT_TRUE(sameChannels(d.channels, Join(kUs, kPsc59)));
        } else {
            ADD_FAILURE() << "a domain of " << country;
        }
    }
}

}  // namespace
