// The 6 GHz enhancement settings of a Heron chip in the United States: the
// texts the firmware receives before the power limits for each mode, the
// power-limit section letter the mode picks, and the offset lowered when
// the platform's SAR limit of the joined 6 GHz channel is tight.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "sim/firmware/firmware.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"

namespace {

struct ModeCase {
    const char* name;
    uint16_t chip;
    const char* country;
    int mode;                 // Enable6GEnhance; -1 leaves the default
    int oneSs, ofdmOnly, offsetEn, offset;  // Ra1ss1t6g... in mode 2; -1 default
    std::vector<std::string> texts;
    char letter;
};

// The platform answers each test installs are cleared after it; Texts()
// lists the 6 GHz enhancement texts the firmware received, in order.
template <class Base = ::testing::Test>
class Enhance6gFixture : public OpenedSimFixture<Base> {
  protected:
    void TearDown() override {
        OpenedSimFixture<Base>::TearDown();
        os::acpi::ResetAll();
    }
    std::vector<std::string> Texts() {
        const auto texts = this->slot_->Fw().WithStartup(
            [](sim::fw::StartupModel& m) { return m.TextSettings(); });
        std::vector<std::string> out;
        for (const std::string& t : texts) {
            if (t.rfind("ra1ss1t6g", 0) == 0) out.push_back(t);
        }
        return out;
    }
};

class Enhance6gE2e : public Enhance6gFixture<::testing::TestWithParam<ModeCase>> {};
class Enhance6gStandardPowerE2e : public Enhance6gFixture<> {};

TEST_P(Enhance6gE2e, OpenSendsTheModesTextsBeforeThePowerLimits) {
    const ModeCase& c = GetParam();
    AdapterContext* adapter = Plug(c.chip);
    ASSERT_FALSE(HasFailure());
    if (c.chip == 0x3A42) {
        pwrlimit::WriteDriverFile("qvowl2.dat", pwrlimit::ReadData("qvowl_v2.txt"));
        pwrlimit::WriteDriverFile("qvowl2_2.dat", pwrlimit::ReadData("qvowl_v2_6g.txt"));
    } else {
        pwrlimit::WriteDriverFile("qvowl4.dat", pwrlimit::ReadData("qvowl_v2.txt"));
    }
    os::acpi::SetPackage(&slot_->Function(), "ZQCC",
                         os::acpi::Integers({0, 0, 0, 0, 0, static_cast<uint32_t>(c.country[0]),
                                             static_cast<uint32_t>(c.country[1])}));
    os::ConfigStore& config = os::AdapterConfig(host_.MiniportAdapterHandle());
    config.Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
    const std::pair<const char16_t*, int> settings[] = {{u"Enable6GEnhance", c.mode},
                                                        {u"Ra1ss1t6g", c.oneSs},
                                                        {u"Ra1ss1t6gOfdmOnly", c.ofdmOnly},
                                                        {u"Ra1ss1t6gPwrOfstEn", c.offsetEn},
                                                        {u"Ra1ss1t6gPwrOfst", c.offset}};
    for (const auto& [name, value] : settings) {
        if (value >= 0) config.Set(name, os::ConfigValue::Int(static_cast<uint32_t>(value)));
    }
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    opened_ = true;
    EXPECT_EQ(Texts(), c.texts);
    EXPECT_EQ(adapter->PwrLimitSectionLetter, static_cast<uint16_t>(c.letter));
    // The texts go before the power limits: the firmware took limits after them.
    if (!c.texts.empty()) {
        bool textSeen = false, limitAfter = false;
        for (const auto& cmd : slot_->Fw().Commands()) {
            if (cmd.id == 0xCA) textSeen = true;
            if (cmd.id == 0x5D && textSeen) limitAfter = true;
        }
        EXPECT_TRUE(limitAfter);
    }
}

const std::vector<std::string> kMode1 = {"ra1ss1t6g 1", "ra1ss1t6gOfdmOnly 0",
                                         "ra1ss1t6gPwrOfstEn 1", "ra1ss1t6gPwrOfst 5"};
const std::vector<std::string> kMode0 = {"ra1ss1t6g 1", "ra1ss1t6gOfdmOnly 1",
                                         "ra1ss1t6gPwrOfstEn 0", "ra1ss1t6gPwrOfst 0"};

// Joined to a standard-power access point, mode 1 turns every setting off:
// the next send is the first text alone.
TEST_F(Enhance6gStandardPowerE2e, StandardPowerJoinSendsOnlyTheSwitchOff) {
    AdapterContext* adapter = Plug(0x3A42);
    ASSERT_FALSE(HasFailure());
    os::acpi::SetPackage(&slot_->Function(), "ZQCC",
                         os::acpi::Integers({0, 0, 0, 0, 0, 'U', 'S'}));
    os::AdapterConfig(host_.MiniportAdapterHandle())
        .Set(u"Enable6GEnhance", os::ConfigValue::Int(1));
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    opened_ = true;
    PortContext* port = adapter->Ports[0];
    ASSERT_NE(port, nullptr);
    const size_t before = Texts().size();
    port->RegulatoryInfo = 1;
    rlmConfig6GEnhanceRegistry(adapter);
    rlmRefine6GEnhanceUnderSar(adapter, port);
    EXPECT_EQ(rlmControl6GRaTestMode(adapter), STATUS_SUCCESS);
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_EQ(texts.back(), "ra1ss1t6g 0");
}

INSTANTIATE_TEST_SUITE_P(
    , Enhance6gE2e,
    ::testing::Values(
        ModeCase{"HeronMode1", 0x3A42, "US", 1, -1, -1, -1, -1, kMode1, 'M'},
        ModeCase{"HeronMode0", 0x3A42, "US", 0, -1, -1, -1, -1, kMode0, '0'},
        ModeCase{"HeronOutsideUs", 0x3A42, "DE", 1, -1, -1, -1, -1, {}, '0'},
        ModeCase{"FinchInUs", 0x3A44, "US", 1, -1, -1, -1, -1, {}, '0'}),
    [](const auto& info) { return std::string(info.param.name); });

// The refine on a bare adapter record: an indoor or standard-power access
// point on a Heron chip in the United States, and the platform's 6 GHz
// SAR limit of the channel.
class Enhance6gRefine : public ::testing::Test {
  protected:
    void SetUp() override {
        adapter_->PciDeviceId = 0x3A42;
        adapter_->CountryCode[0] = 'U';
        adapter_->CountryCode[1] = 'S';
        adapter_->Registry.Enable6GEnhance = 1;
        rlmConfig6GEnhanceRegistry(adapter_.get());
        SarPlatformTables& t = adapter_->SarTables;
        t.ZqdsEnable = 1;
        t.ZqclValid = 1;
        t.ZqdsCount = 7 + 12;
        port_->Channel = 37;
        port_->PortCentralChannel = 37;
        port_->RegulatoryInfo = 0;
    }
    void SarLimit(uint8_t limit) { adapter_->SarTables.Zqds[7 + 6] = limit; }
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();
};

TEST_F(Enhance6gRefine, TightSarLimitLowersTheOffset) {
    struct Case {
        uint8_t sar, zqdsEnable;
        uint16_t offset;
    };
    // 20 MHz on channel 37 without a secondary offset: threshold 11.
    const Case cases[] = {{9, 1, 3}, {4, 1, 0}, {11, 1, 5}, {13, 1, 5},
                          // the getter takes 6 off in this platform mode; the
                          // threshold compares with the platform's own 9
                          {9, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sar) + " enable " + std::to_string(c.zqdsEnable));
        rlmConfig6GEnhanceRegistry(adapter_.get());
        adapter_->SarTables.ZqdsEnable = c.zqdsEnable;
        SarLimit(c.sar);
        rlmRefine6GEnhanceUnderSar(adapter_.get(), port_.get());
        EXPECT_EQ(adapter_->Enhance6gPwrOfst, c.offset);
        EXPECT_EQ(adapter_->Enhance6gOneSs, 1);
    }
}

TEST_F(Enhance6gRefine, StandardPowerTurnsEverythingOffAndOtherCasesChangeNothing) {
    SarLimit(4);
    port_->RegulatoryInfo = 1;
    rlmRefine6GEnhanceUnderSar(adapter_.get(), port_.get());
    EXPECT_EQ(adapter_->Enhance6gOneSs, 0);
    EXPECT_EQ(adapter_->Enhance6gOfdmOnly, 0);
    EXPECT_EQ(adapter_->Enhance6gPwrOfstEn, 0);
    EXPECT_EQ(adapter_->Enhance6gPwrOfst, 0);

    struct Case {
        const char* name;
        void (*change)(AdapterContext*, PortContext*);
    };
    const Case unchanged[] = {
        {"other chip", [](AdapterContext* a, PortContext*) { a->PciDeviceId = 0x3A43; }},
        {"mode 0", [](AdapterContext* a, PortContext*) { a->Registry.Enable6GEnhance = 0; }},
        {"other country", [](AdapterContext* a, PortContext*) { a->CountryCode[0] = 'C'; }},
        {"regulatory 2", [](AdapterContext*, PortContext* p) { p->RegulatoryInfo = 2; }},
        {"no platform SAR", [](AdapterContext* a, PortContext*) { a->SarTables.ZqdsEnable = 0; }},
        {"variant 2", [](AdapterContext* a, PortContext*) { a->Heron6gVariant = 2; }},
    };
    for (const Case& c : unchanged) {
        SCOPED_TRACE(c.name);
        SetUp();
        SarLimit(4);
        c.change(adapter_.get(), port_.get());
        rlmRefine6GEnhanceUnderSar(adapter_.get(), port_.get());
        EXPECT_EQ(adapter_->Enhance6gPwrOfst, 5);
        EXPECT_EQ(adapter_->Enhance6gOneSs, 1);
    }
}

// Modes above 1 take the four settings from their registry values (the
// registry's range stops at 1: a platform feature code or a later setting
// gives them).
TEST_F(Enhance6gRefine, ModeTwoTakesTheRegistryValues) {
    RegistrySettings& r = adapter_->Registry;
    r.Enable6GEnhance = 2;
    r.Ra1ss1t6g = 1;
    r.Ra1ss1t6gOfdmOnly = 0;
    r.Ra1ss1t6gPwrOfstEn = 1;
    r.Ra1ss1t6gPwrOfst = 17;
    adapter_->Defaults.CustomerCode = 'B';
    rlmConfig6GEnhanceRegistry(adapter_.get());
    EXPECT_EQ(adapter_->Enhance6gOneSs, 1);
    EXPECT_EQ(adapter_->Enhance6gOfdmOnly, 0);
    EXPECT_EQ(adapter_->Enhance6gPwrOfstEn, 1);
    EXPECT_EQ(adapter_->Enhance6gPwrOfst, 17);
    EXPECT_EQ(adapter_->PwrLimitSectionLetter, 'B');
}

TEST(Enhance6gThreshold, FollowsWidthChannelOffsetAndVariant) {
    struct Case {
        uint8_t width, centre;
        uint32_t secondary;
        uint8_t variant, threshold;
    };
    const Case cases[] = {
        {0, 37, 0, 0, 11},   {0, 105, 0, 0, 12},  {0, 229, 0, 0, 12}, {0, 189, 0, 0, 0},
        {0, 3, 1, 0, 15},    {0, 99, 1, 0, 16},   {0, 187, 1, 0, 17}, {0, 95, 1, 0, 0},
        {1, 7, 0, 0, 22},    {1, 199, 0, 0, 23},  {1, 191, 0, 0, 0},  {1, 215, 0, 1, 22},
        {2, 15, 0, 0, 22},   {2, 143, 0, 0, 22},  {2, 111, 0, 0, 23}, {2, 207, 0, 0, 23},
        {2, 95, 0, 0, 0},    {2, 207, 0, 1, 22},  {2, 223, 0, 1, 0},  {3, 15, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rlm6GEnhanceSarThreshold(c.width, c.centre, c.secondary, c.variant), c.threshold)
            << int{c.width} << " " << int{c.centre} << " " << c.secondary << " " << int{c.variant};
    }
}

}  // namespace
