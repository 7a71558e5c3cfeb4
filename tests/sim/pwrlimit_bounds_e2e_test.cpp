// The limits the simulated firmware receives stay within what the file,
// the platform's SAR table and the access point's AFC envelope allow,
// whatever the file holds: very low limits lowered by the power level, the
// 6 GHz section of the joined access point's power type, rate groups
// without an AFC row, files that cannot be used (SAR still goes), and a
// country whose section cannot be read (its defaults, never another
// country's limits).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/Common/rlm/rlm_afc.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "os/kernel/trace.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "sim/firmware/power_limits.h"
#include "sim/firmware/startup.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"

namespace {

using sim::fw::PowerLimitForm;

// The blocks of a version-2 section and their value counts, written here
// from the file format, not taken from the driver.
const std::vector<std::pair<std::string, int>> kPerRate = {
    {"cck", 4},    {"ofdm", 8},   {"ht20", 8},    {"ht40", 9},   {"vht20", 12},
    {"vht40", 12}, {"vht80", 12}, {"vht160", 12}, {"ru26", 12},  {"ru52", 12},
    {"ru106", 12}, {"ru242", 12}, {"ru484", 12},  {"ru996", 12}, {"ru996x2", 12},
};
const std::vector<std::pair<std::string, int>> kLegacy = {
    {"lg_cck", 8}, {"lg_ofdm", 8}, {"lg_ht20", 8}, {"lg_ht40", 8}};

// One whole section: every block, a line per channel of the bands, each
// value `value`.
std::string Section(const std::string& head, const std::vector<uint8_t>& bands,
                    const std::string& value) {
    std::string out = head + "\n";
    for (const auto* list : {&kPerRate, &kLegacy}) {
        for (const auto& [keyword, count] : *list) {
            out += "<" + keyword + ", dBm x2\n";
            for (uint8_t band : bands) {
                for (uint8_t ch : sim::fw::PowerLimitChannels(band)) {
                    char name[8];
                    std::snprintf(name, sizeof name, "ch%03u", ch);
                    out += name;
                    for (int k = 0; k < count; ++k) out += " " + value;
                    out += "\n";
                }
            }
            out += "</" + keyword + ">\n";
        }
    }
    return out;
}

std::string Text(const std::vector<std::string>& sections) {
    std::string out = "<Ver:02>\n";
    for (const auto& s : sections) out += s;
    return out;
}

const std::vector<uint8_t> k2g5g = {1, 2};
const std::vector<uint8_t> k6g = {3};

// Short-form SAR table (no ZQCL), one set: 2.4 GHz 8, 36-64 9, 100-144 10,
// 149-177 11.
const std::vector<uint32_t> kZqds = {0, 0, 0, 0, 1, 0, 0, 8, 9, 0, 10, 11};
int SarCap(uint8_t channel) {
    if (channel <= 14) return 8;
    if (channel <= 64) return 9;
    if (channel <= 144) return 10;
    return 11;
}

class PwrLimitBounds : public OpenedSimFixture<> {
  protected:
    void TearDown() override {
        OpenedSimFixture::TearDown();
        os::acpi::ResetAll();
    }
    // Plugs the chip, writes the files given (name, bytes), sets the
    // platform's tables and the configuration, and opens for US.
    AdapterContext* Open(uint16_t chip, const std::map<std::string, std::string>& files,
                         const std::map<std::u16string, uint32_t>& config = {},
                         const std::map<std::string, std::vector<uint32_t>>& acpi = {}) {
        AdapterContext* adapter = Plug(chip);
        for (const auto& [name, bytes] : files) pwrlimit::WriteDriverFile(name, bytes);
        for (const auto& [method, values] : acpi) {
            os::acpi::SetPackage(&slot_->Function(), method.c_str(), os::acpi::Integers(values));
        }
        os::ConfigStore& store = os::AdapterConfig(host_.MiniportAdapterHandle());
        store.Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
        for (const auto& [name, value] : config) store.Set(name, os::ConfigValue::Int(value));
        rlmDomainSetCountry(adapter, 'U', 'S');
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        return adapter;
    }
    const sim::fw::PowerLimitBand* Set(PowerLimitForm form, uint8_t band) {
        store_ = slot_->Fw().PowerLimits();
        const auto it = store_.Applied().find({form, band});
        return it == store_.Applied().end() ? nullptr : &it->second;
    }
    // Every value the firmware holds for the form and band passes check
    // (channel, value index, value).
    void ExpectEvery(PowerLimitForm form, uint8_t band,
                     const std::function<void(uint8_t, size_t, int8_t)>& check) {
        const sim::fw::PowerLimitBand* set = Set(form, band);
        ASSERT_NE(set, nullptr) << sim::fw::PowerLimitFormName(form) << " band " << int{band};
        for (const auto& [channel, values] : set->channels) {
            for (size_t i = 0; i < values.size(); ++i) check(channel, i, values[i]);
        }
    }
    // Sends the 6 GHz limits as port 0 joined to a 6 GHz access point of
    // the power type does.
    void Join6g(AdapterContext* adapter, uint8_t powerType) {
        adapter->Ports[0]->Band = BAND_6G;
        adapter->Ports[0]->RegulatoryInfo = powerType;
        adapter->He6gFlag = 1;
        EXPECT_EQ(rlmDomainSendPwrLimitCmd_6GOnly(adapter), STATUS_SUCCESS);
    }
    sim::fw::PowerLimitStore store_;
};

// The power level lowers a very low limit to the lowest value a command
// carries, never round to a near-maximum one; the caps come after it.
TEST_F(PwrLimitBounds, ThePowerLevelNeverWrapsAVeryLowLimitAndTheCapsComeLast) {
    struct Case {
        const char* value;
        uint32_t level;
        int want;  // the platform's SAR cap is `kCapped`
    };
    constexpr int kCapped = 1000;
    const Case cases[] = {{"-128", 1, -128},
                          {"-127", 1, -128},
                          {"-125", 2, -128},
                          {"-100", 2, -104},
                          {"30", 1, kCapped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " at level " + std::to_string(c.level));
        Open(0x3A44, {{"qvowl4.dat", Text({Section("[US-0]", k2g5g, c.value)})}},
             {{u"TxPowerLevel", c.level}}, {{"ZQDS", kZqds}});
        for (PowerLimitForm form : {PowerLimitForm::V2, PowerLimitForm::Legacy}) {
            for (uint8_t band : {1, 2}) {
                ExpectEvery(form, band, [&](uint8_t channel, size_t i, int8_t v) {
                    const int want = c.want == kCapped ? SarCap(channel) : c.want;
                    ASSERT_EQ(v, want) << "channel " << int{channel} << " value " << i;
                });
            }
        }
        ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        opened_ = false;
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        slot_.reset();
        os::acpi::ResetAll();
    }
}

// The 6 GHz section is the one of the joined access point's power type
// while the link is up, not the configured default's.
TEST_F(PwrLimitBounds, TheSixGhzSectionFollowsTheJoinedAccessPointsPowerType) {
    const std::string sixG = Text(
        {Section("[US00]", k6g, "10"), Section("[US10]", k6g, "20"), Section("[US20]", k6g, "5")});
    AdapterContext* adapter = Open(
        0x3A43, {{"qvowl3.dat", Text({Section("[US-0]", k2g5g, "30")})}, {"qvowl3_2.dat", sixG}},
        {{u"Default6GTxPower", 1}});
    ASSERT_TRUE(DomainIs6gUsable(adapter));
    auto expectAll = [&](int want) {
        ExpectEvery(PowerLimitForm::V2, 3, [&](uint8_t, size_t, int8_t v) { ASSERT_EQ(v, want); });
        ExpectEvery(PowerLimitForm::Legacy, 3,
                    [&](uint8_t, size_t, int8_t v) { ASSERT_EQ(v, want); });
    };
    expectAll(20);  // no link: the configured standard power
    Join6g(adapter, 0);
    expectAll(10);  // an indoor access point
    Join6g(adapter, 2);
    expectAll(5);  // a very-low-power one
    Join6g(adapter, 7);
    expectAll(5);  // a type without a section of its own: the lowest
    // A country applied during the link keeps the access point's section.
    ASSERT_EQ(DomainChangeCountry(adapter, adapter->Ports[0], 'U', 'S'), STATUS_SUCCESS);
    expectAll(5);
}

// Every 6 GHz rate group is capped by the access point's envelope, the
// groups without an AFC row (cck, ht, vht) too.
TEST_F(PwrLimitBounds, EveryRateGroupTakesAnAfcCap) {
    AdapterContext* adapter = Open(0x3A43,
                                   {{"qvowl3.dat", Text({Section("[US-0]", k2g5g, "30")})},
                                    {"qvowl3_2.dat", Text({Section("[US00]", k6g, "50")})}},
                                   {{u"AFCEnable", 1}});
    AFCArrayInit(adapter);
    SetAllAFCPwrBuffer(adapter, 20);
    adapter->AfcBasePower = 20;
    adapter->AfcChannel = 37;
    adapter->AfcUnavailable = 0;
    Join6g(adapter, 0);
    uint8_t ofdm = 0;
    ASSERT_TRUE(AFCPowerValuesGetForAMod(adapter, "ofdm", &ofdm));
    uint8_t widest = 0;
    ASSERT_TRUE(AFCPowerValuesGetForAMod(adapter, "ru996x2", &widest));
    ASSERT_LT(widest, 50);
    // cck, ofdm, ht20, ht40 and the four vht groups come first in an entry:
    // 4 + 8 + 8 + 9 + 4 x 12 values, none above the OFDM row's cap.
    constexpr size_t kBeforeRu = 4 + 8 + 8 + 9 + 4 * 12;
    ExpectEvery(PowerLimitForm::V2, 3, [&](uint8_t channel, size_t i, int8_t v) {
        ASSERT_LE(v, i < kBeforeRu ? ofdm : widest) << "channel " << int{channel} << " value " << i;
    });
}

struct Unusable {
    const char* name;
    bool writeFile;
    std::string (*make)();
};
const Unusable kUnusable[] = {
    {"NoFile", false, [] { return std::string(); }},
    {"EmptyFile", true, [] { return std::string(); }},
    {"NoSection", true, [] { return Text({Section("[JP-0]", k2g5g, "30")}); }},
    {"CutBetweenBlocks", true,
     [] {
         const std::string whole = Text({Section("[US-0]", k2g5g, "30")});
         return whole.substr(0, whole.find("<ht20"));
     }},
};

class PwrLimitUnusableFiles : public PwrLimitBounds,
                              public ::testing::WithParamInterface<Unusable> {};
INSTANTIATE_TEST_SUITE_P(Files, PwrLimitUnusableFiles, ::testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the file's state, the platform's SAR reaches the firmware: the
// per-rate and legacy sets as the SAR table's caps, and the time-averaged
// SAR lines where the platform chose those.
TEST_P(PwrLimitUnusableFiles, ThePlatformsSarStillReachesTheFirmware) {
    std::map<std::string, std::string> files;
    if (GetParam().writeFile) files["qvowl4.dat"] = GetParam().make();
    AdapterContext* adapter = Open(0x3A44, files, {}, {{"ZQDS", kZqds}});
    EXPECT_EQ(adapter->Registry.CountryRoamingEn, 1);
    for (PowerLimitForm form : {PowerLimitForm::V2, PowerLimitForm::Legacy}) {
        for (uint8_t band : {1, 2}) {
            ExpectEvery(form, band, [&](uint8_t channel, size_t, int8_t v) {
                ASSERT_EQ(v, SarCap(channel)) << "channel " << int{channel};
            });
        }
    }
    EXPECT_EQ(adapter->PwrLimitApplied.load(), 0u);

    // Time-averaged SAR chosen by the configuration: its lines go too.
    slot_->Fw().ClearCommands();
    adapter->Registry.TASEnable = 1;
    rlmDomainApplyCountryPwrLimits(adapter);
    const auto texts =
        slot_->Fw().WithStartup([](sim::fw::StartupModel& m) { return m.TextSettings(); });
    EXPECT_NE(std::find(texts.begin(), texts.end(), "coex tasar_set 0 1"), texts.end());
}

// A file without a usable section and no platform SAR: nothing goes, the
// firmware keeps its own limits.
TEST_P(PwrLimitUnusableFiles, WithoutSarNothingGoes) {
    std::map<std::string, std::string> files;
    if (GetParam().writeFile) files["qvowl4.dat"] = GetParam().make();
    Open(0x3A44, files);
    EXPECT_TRUE(slot_->Fw().PowerLimits().Applied().empty());
}

// An enciphered file cut in a channel line: the deciphered text ends there
// and the line is refused, rather than read on into zero bytes as 0 and
// "no limit".
TEST_F(PwrLimitBounds, AnEncipheredFileCutInALineIsRefused) {
    if (!pwrlimit::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    const std::string whole = Text({Section("[US-0]", k2g5g, "30")});
    const std::string cut = whole.substr(0, whole.find("ch036 30 30 30") + 9);
    const auto bytes = pwrlimit::Encipher(pwrlimit::EncipheredBody(cut));
    ASSERT_TRUE(bytes.has_value());
    os::TraceCapture trace;
    Plug(0x3A44);
    pwrlimit::WriteDriverFile("qvowl4.dat", *bytes);
    os::AdapterConfig(host_.MiniportAdapterHandle())
        .Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    opened_ = true;
    EXPECT_TRUE(trace.Contains("runs into the end"));
    EXPECT_TRUE(slot_->Fw().PowerLimits().Applied().empty());
}

// A country whose section cannot be read gets the default section under
// its own letters, never the previous country's limits.
TEST_F(PwrLimitBounds, ACountryWhoseSectionCannotBeReadGetsTheDefaults) {
    std::string de = Section("[DE-0]", k2g5g, "20");
    de = de.substr(0, de.find("<ht20"));  // the blocks after ofdm are missing
    AdapterContext* adapter =
        Open(0x3A44, {{"qvowl4.dat",
                       Text({Section("[US-0]", k2g5g, "30"), de, Section("[00-0]", k2g5g, "7")})}});
    ExpectEvery(PowerLimitForm::V2, 2, [](uint8_t, size_t, int8_t v) { ASSERT_EQ(v, 30); });
    EXPECT_EQ(DomainChangeCountry(adapter, adapter->Ports[0], 'D', 'E'), STATUS_SUCCESS);
    for (PowerLimitForm form : {PowerLimitForm::V2, PowerLimitForm::Legacy}) {
        for (uint8_t band : {1, 2}) {
            const sim::fw::PowerLimitBand* set = Set(form, band);
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(set->country[0], 'D');
            EXPECT_EQ(set->country[1], 'E');
            ExpectEvery(form, band, [](uint8_t, size_t, int8_t v) { ASSERT_EQ(v, 7); });
        }
    }
}

}  // namespace
