// Time-averaged SAR end to end: the platform's tables answered through
// ACPI, the open, and the text lines the simulated firmware received for
// every power-limit send: the switch, the ten range limits taken from the
// SAR set of the sensor mode under the country's geographic cap, and the
// fall-back when a range has no limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "sim/firmware/startup.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"

namespace {

using Acpi = std::vector<std::pair<const char*, std::vector<uint32_t>>>;

// Long-form tables (ZQCL present): two SAR sets and three geographic sets.
Acpi Tables(uint32_t zqdsEnable, uint32_t zqasBits) {
    std::vector<uint32_t> zqds = {0, 0, 0, 0, zqdsEnable, 0, 0};
    const std::vector<uint32_t> set1 = {0, 20, 21, 0, 22, 23, 30, 31, 32, 33, 34, 35};
    const std::vector<uint32_t> set2 = {0, 10, 11, 0, 12, 13, 14, 15, 16, 17, 18, 19};
    zqds.insert(zqds.end(), set1.begin(), set1.end());
    zqds.insert(zqds.end(), set2.begin(), set2.end());
    // Version 4: US in set 1; DE in set 2.
    std::vector<uint32_t> zqgs = {0, 0, 0, 0, 4, 0, 0};
    const std::vector<uint32_t> geo1 = {0, 40, 2, 22, 1, 33, 0};
    const std::vector<uint32_t> geo2 = {0, 15, 0, 15, 0, 15, 0};
    zqgs.insert(zqgs.end(), geo1.begin(), geo1.end());
    zqgs.insert(zqgs.end(), geo2.begin(), geo2.end());
    zqgs.insert(zqgs.end(), geo2.begin(), geo2.end());
    return {{"ZQCL", std::vector<uint32_t>(12, 0)},
            {"ZQDS", zqds},
            {"ZQGS", zqgs},
            {"ZQAS", {0, 0, 0, 0, 0, 1, zqasBits, 0, 0, 0, 0, 0}}};
}

std::vector<std::string> Ranges(const std::vector<int>& limits) {
    const int ranges[10][3] = {{0, 1, 14},    {1, 36, 64},   {1, 100, 144}, {1, 149, 177},
                               {2, 1, 41},    {2, 45, 93},   {2, 97, 113},  {2, 117, 149},
                               {2, 153, 185}, {2, 189, 233}};
    std::vector<std::string> out = {"coex tasar_set 0 1"};
    for (int i = 0; i < 10; ++i) {
        out.push_back("coex tasar_set 12 " + std::to_string(i) + " " + std::to_string(ranges[i][0]) +
                      " " + std::to_string(ranges[i][1]) + " " + std::to_string(ranges[i][2]) + " " +
                      std::to_string(limits[i]));
    }
    return out;
}

// Set 1 under the US cap: 2.4 GHz 20 + 2 under 40, 5 GHz + 1 under 22,
// 6 GHz under 33.
const std::vector<int> kUsSet1 = {22, 22, 22, 22, 30, 31, 32, 33, 33, 33};
// Set 2 under the same cap.
const std::vector<int> kUsSet2 = {12, 12, 13, 14, 14, 15, 16, 17, 18, 19};

class TaSar : public OpenedSimFixture<> {
protected:
    void TearDown() override {
        OpenedSimFixture::TearDown();
        os::acpi::ResetAll();
    }
    AdapterContext* Open(uint16_t chip, const Acpi& acpi, const char* country, uint32_t biosSarMode,
                         uint32_t tasEnable) {
        AdapterContext* adapter = Plug(chip);
        // The power limits are sent only with the chip's files in place.
        if (chip == 0x3A43) {
            pwrlimit::WriteDriverFile("qvowl3.dat", pwrlimit::ReadData("qvowl_v2.txt"));
            pwrlimit::WriteDriverFile("qvowl3_2.dat", pwrlimit::ReadData("qvowl_v2_6g.txt"));
        } else {
            pwrlimit::WriteDriverFile("qvowl4.dat", pwrlimit::ReadData("qvowl_v2.txt"));
        }
        // The platform names the country.
        os::acpi::SetPackage(&slot_->Function(), "ZQCC",
                             os::acpi::Integers({0, 0, 0, 0, 0, static_cast<uint32_t>(country[0]),
                                                 static_cast<uint32_t>(country[1])}));
        for (const auto& [method, values] : acpi) {
            os::acpi::SetPackage(&slot_->Function(), method, os::acpi::Integers(values));
        }
        os::ConfigStore& config = os::AdapterConfig(host_.MiniportAdapterHandle());
        config.Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
        config.Set(u"BiosSarMode", os::ConfigValue::Int(biosSarMode));
        config.Set(u"TASEnable", os::ConfigValue::Int(tasEnable));
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        return adapter;
    }
    // The time-averaged SAR lines the firmware received since the last call.
    std::vector<std::string> Lines() {
        const auto texts =
            slot_->Fw().WithStartup([](sim::fw::StartupModel& m) { return m.TextSettings(); });
        std::vector<std::string> out;
        for (size_t i = seen_; i < texts.size(); ++i) {
            if (texts[i].rfind("coex tasar_set", 0) == 0) out.push_back(texts[i]);
        }
        seen_ = texts.size();
        return out;
    }
    size_t seen_ = 0;
};

struct Case {
    const char* name;
    uint16_t chip;
    const char* country;
    uint32_t zqdsEnable, zqasBits, biosSarMode, tasEnable;
    std::vector<std::string> lines;
    uint8_t state;
};
const std::vector<std::string> kOff = {"coex tasar_set 0 0"};
const Case kCases[] = {
    {"PlatformEnablesUs", 0x3A44, "US", 1, 0x20, 1, 0, Ranges(kUsSet1), 2},
    {"PlatformLeavesDeOut", 0x3A44, "DE", 1, 0x20, 1, 0, kOff, 1},
    {"ModeTwoNotChosenKeepsTwo", 0x3A44, "DE", 1, 0x20, 2, 0, kOff, 2},
    {"TasEnableWithoutTheCapability", 0x3A43, "DE", 1, 0x00, 1, 1,
     Ranges({15, 15, 15, 15, 15, 15, 15, 15, 15, 15}), 2},
    {"NoChipCapability", 0x3A43, "US", 1, 0x20, 1, 0, kOff, 1},
    // Without a limit for any range the switch-on fails: off again, and the
    // host caps the limits itself.
    {"SarTableDisabledFallsBack", 0x3A44, "US", 0, 0x20, 1, 0,
     {"coex tasar_set 0 1", "coex tasar_set 0 0"}, 1},
    {"BiosSarModeZeroSendsNothing", 0x3A44, "US", 1, 0x20, 0, 0, {}, 0},
};

class TaSarCases : public TaSar, public ::testing::WithParamInterface<Case> {};
INSTANTIATE_TEST_SUITE_P(Platforms, TaSarCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TaSarCases, EachPowerLimitSendSwitchesAndSendsTheRanges) {
    const Case& c = GetParam();
    AdapterContext* adapter = Open(c.chip, Tables(c.zqdsEnable, c.zqasBits), c.country,
                                   c.biosSarMode, c.tasEnable);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Lines(), c.lines);  // the open's send
    EXPECT_EQ(adapter->SarTables.SarState, c.state);
    rlmDomainApplyCountryPwrLimits(adapter);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(adapter->SarTables.SarState, c.state);
}

TEST_F(TaSar, ASensorModeChangeSendsTheLimitsOfItsSet) {
    AdapterContext* adapter = Open(0x3A44, Tables(1, 0x20), "US", 1, 0);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Lines(), Ranges(kUsSet1));  // the open's send
    adapter->SarTables.SensorMode = 2;
    rlmDomainApplyCountryPwrLimits(adapter);
    EXPECT_EQ(Lines(), Ranges(kUsSet2));
}

}  // namespace
