// The channel plan of a country and the channel list expanded from it: the
// built-in groups and their per-country rows, the 5.9 GHz addition, the
// per-chip 6 GHz groups with the platform's regulatory data, and the gates
// of 6 GHz channels in the list.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/hal/common/hal.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Channel lists written as "first-last/step" runs of one band and flag.
struct Run {
    uint8_t first, last, step;
    uint32_t band;
    uint16_t flags;
};

std::vector<ChannelListEntry> Expand(std::initializer_list<Run> runs) {
    std::vector<ChannelListEntry> out;
    for (const Run& r : runs) {
        for (uint32_t c = r.first; c <= r.last; c += r.step) {
            ChannelListEntry e;
            e.ChannelNum = static_cast<uint8_t>(c);
            e.Band = r.band;
            e.Flags = r.flags;
            out.push_back(e);
        }
    }
    return out;
}

std::string Describe(const std::vector<ChannelListEntry>& list) {
    std::string s;
    for (const auto& e : list) {
        s += std::to_string(e.ChannelNum) + "/" + std::to_string(e.Band) + "/" +
             std::to_string(e.Flags) + " ";
    }
    return s;
}

constexpr uint16_t P = CHANNEL_FLAG_PASSIVE;
constexpr uint16_t R = CHANNEL_FLAG_RADAR;

struct PlanCase {
    const char* name;
    char country[3];
    uint16_t deviceId;
    uint8_t zqfgZero;
    std::vector<ChannelListEntry> expected;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class ChannelPlan : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        SetUp6g();
    }

    // A dual-band 6 GHz adapter on a recent OS with the shipped settings.
    void SetUp6g() {
        adapter_->SettingsBlock->NdisVersion = 0x00060056;
        adapter_->Registry.Country6GEn = 1;
        adapter_->Registry.Country59GEn = 1;
        adapter_->Registry.Config_6G = 0xA7;
        adapter_->Registry.Win10dis6G = 1;
        adapter_->FwCap6Ghz = 1;
        adapter_->SingleBand = 0;
        adapter_->PciDeviceId = 0x3A51;
    }

    std::vector<ChannelListEntry> Build(const char* country) {
        rlmDomainSetCountry(adapter_, country[0], country[1]);
        EXPECT_EQ(DomainGetDomainInfo(adapter_), &adapter_->CurrentDomain);
        std::vector<ChannelListEntry> list(CHANNEL_LIST_MAX);
        list.resize(DomainCopyChannelList(adapter_, list));
        return list;
    }
};

const std::vector<ChannelListEntry> kWorld = Expand({{1, 11, 1, 1, 0},
                                                     {12, 14, 1, 1, P},
                                                     {36, 48, 4, 2, P},
                                                     {52, 64, 4, 2, R},
                                                     {100, 144, 4, 2, R},
                                                     {149, 165, 4, 2, P}});

const PlanCase kPlanCases[] = {
    // No group names ZZ: the world entry "DF" applies; no 6 GHz group names it.
    {"UnlistedCountryGetsTheWorldPlan", "ZZ", 0x3A51, 0, kWorld},
    {"WorldCodeItself", "DF", 0x3A51, 0, kWorld},
    // US with the platform's feature value 0: the alternate group's US row.
    {"UsAlternateRowWithout12And13", "US", 0x3A41, 1,
     Expand({{1, 11, 1, 1, 0},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 116, 4, 2, R},
             {120, 128, 4, 2, R},
             {132, 144, 4, 2, R},
             {149, 165, 4, 2, 0},
             {1, 233, 4, 3, 0}})},
    // US on the first group (no row for US): every slot, 12 and 13 passive.
    {"UsFirstGroupEverySlot", "US", 0x3A41, 0,
     Expand({{1, 11, 1, 1, 0},
             {12, 13, 1, 1, P},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 116, 4, 2, R},
             {120, 128, 4, 2, R},
             {132, 144, 4, 2, R},
             {149, 165, 4, 2, 0},
             {1, 233, 4, 3, 0}})},
    // TW: every channel once, 144 under radar like the rest of 100-144
    // (the source table lists it twice, once without the radar mark).
    {"TaiwanListsChannel144OnceUnderRadar", "TW", 0x3A42, 0,
     Expand({{1, 13, 1, 1, 0},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 116, 4, 2, R},
             {120, 120, 4, 2, R},
             {124, 128, 4, 2, R},
             {132, 140, 4, 2, R},
             {144, 144, 1, 2, R},
             {149, 161, 4, 2, 0},
             {165, 165, 1, 2, 0},
             {1, 93, 4, 3, 0}})},
    // GB and DE under the European rules: 5150-5350 and 5470-5725 MHz only,
    // so neither 144 (5710-5730 MHz) nor 149-165.
    {"BritainKeepsToTheEuropeanBands", "GB", 0x3A44, 0,
     Expand({{1, 13, 1, 1, 0},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 116, 4, 2, R},
             {120, 120, 4, 2, R},
             {124, 128, 4, 2, R},
             {132, 140, 4, 2, R}})},
    {"GermanyKeepsToTheEuropeanBands", "DE", 0x3A44, 0,
     Expand({{1, 13, 1, 1, 0},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 116, 4, 2, R},
             {120, 120, 4, 2, R},
             {124, 128, 4, 2, R},
             {132, 140, 4, 2, R}})},
    // AU leaves out 5600-5650 MHz (120-128); 144 goes with 149-165.
    {"AustraliaLeavesOutTheWeatherRadarChannels", "AU", 0x3A44, 0,
     Expand({{1, 13, 1, 1, 0},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 116, 4, 2, R},
             {132, 140, 4, 2, R},
             {144, 144, 1, 2, R},
             {149, 161, 4, 2, 0},
             {165, 165, 1, 2, 0}})},
    // JP's 5470 MHz band ends at 5710 MHz: channel 140.
    {"JapanEndsAtChannel140", "JP", 0x3A44, 0,
     Expand({{1, 13, 1, 1, 0},
             {14, 14, 1, 1, P},
             {36, 48, 4, 2, 0},
             {52, 64, 4, 2, R},
             {100, 140, 4, 2, R}})},
    {"MoroccoRow", "MA", 0x3A44, 0,
     Expand({{1, 13, 1, 1, 0}, {36, 48, 4, 2, 0}, {52, 64, 4, 2, R}, {104, 108, 4, 2, R}})},
};

class ChannelPlanCases : public ChannelPlan, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(ChannelPlanCases, ListMatchesThePlan) {
    const PlanCase& c = GetParam();
    adapter_->PciDeviceId = c.deviceId;
    adapter_->PlatformRegulatory.ZqfgHasZero = c.zqfgZero;
    const auto list = Build(c.country);
    EXPECT_EQ(Describe(list), Describe(c.expected));
    EXPECT_LE(list.size(), CHANNEL_LIST_MAX);
    uint32_t b1 = 0, b2 = 0, b3 = 0;
    for (const auto& e : list) (e.Band == 1 ? b1 : e.Band == 2 ? b2 : b3)++;
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 1), b1);
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 2), b2);
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 5), b3);
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 3), 0);
}

INSTANTIATE_TEST_SUITE_P(Countries, ChannelPlanCases, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelPlan, CanadaGetsTheFiveNineGroupInItsEmptySlotAnd6gAfterIt) {
    // The CA row enables an empty slot after 149-165; the chip's 5.9 GHz
    // group, allowed by the platform's bitmap, fills it.
    HalSetBand59Groups(&adapter_->ChipInfo, HalBand59GroupsUsCa());
    adapter_->PlatformRegulatory.ZqclValid = 1;
    adapter_->PlatformRegulatory.Mode59G = 1;
    adapter_->PlatformRegulatory.Bitmap59G[1] = 0x80;  // bit 8: CA
    adapter_->PlatformRegulatory.Mode6G = 2;
    const auto list = Build("CA");
    EXPECT_EQ(Describe(list), Describe(Expand({{1, 11, 1, 1, 0},
                                               {12, 13, 1, 1, P},
                                               {36, 48, 4, 2, 0},
                                               {52, 64, 4, 2, R},
                                               {100, 116, 4, 2, R},
                                               {120, 128, 4, 2, R},
                                               {149, 165, 4, 2, 0},
                                               {169, 177, 4, 2, 0},
                                               {1, 233, 4, 3, 0}})));
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 2), 24);
    // Without the platform's consent the 5.9 GHz group is left out.
    adapter_->PlatformRegulatory.Bitmap59G[1] = 0;
    EXPECT_EQ(Build("CA").size(), list.size() - 3);
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 2), 21);
}

TEST_F(ChannelPlan, SixGhzFollowsThePlatformDataAndTheChip) {
    auto sixCount = [&](const char* country) {
        Build(country);
        return DomainGetChannelNumByBand(adapter_, 5);
    };
    // Heron lists JP in its 24-channel group; without platform data JP and
    // MX are barred, with "allowed everywhere" JP gets channels 1-93.
    adapter_->PciDeviceId = 0x3A42;
    EXPECT_EQ(sixCount("JP"), 0);
    adapter_->PlatformRegulatory.ZqclValid = 1;
    adapter_->PlatformRegulatory.Mode6G = 2;
    EXPECT_EQ(sixCount("JP"), 24);
    // Per the bitmap: JP is bit 12.
    adapter_->PlatformRegulatory.Mode6G = 1;
    EXPECT_EQ(sixCount("JP"), 0);
    adapter_->PlatformRegulatory.Bitmap6G[1] = 0x08;
    EXPECT_EQ(sixCount("JP"), 24);
    adapter_->PlatformRegulatory.Mode6G = 0;
    EXPECT_EQ(sixCount("JP"), 0);
    // Osprey's list B names MX, which the JP/MX rule still bars.
    adapter_->PlatformRegulatory = {};
    adapter_->PciDeviceId = 0x3A41;
    EXPECT_EQ(sixCount("MX"), 0);
    EXPECT_EQ(sixCount("TR"), 24);
    // The Heron variant tables drop IL from the 24-channel group.
    adapter_->PciDeviceId = 0x3A52;
    EXPECT_EQ(sixCount("IL"), 24);
    adapter_->Heron6gVariant = 1;
    EXPECT_EQ(sixCount("IL"), 0);
    // With Country6GEn 0 every chip takes the fallback groups, but the list
    // keeps them only on a 6 GHz chip.
    adapter_->Registry.Country6GEn = 0;
    adapter_->PciDeviceId = 0x3A43;
    EXPECT_EQ(sixCount("KR"), 59);
    adapter_->PciDeviceId = 0x3A44;
    EXPECT_EQ(sixCount("KR"), 0);
    EXPECT_EQ(adapter_->CurrentDomain.Subbands[10].Band, RLM_BAND_6G);  // in the plan, not the list
}

TEST_F(ChannelPlan, SixGhzChannelsNeedEveryGate) {
    struct Gate {
        const char* name;
        void (*Apply)(AdapterContext*);
    };
    const Gate gates[] = {
        {"2.4 GHz-only firmware", [](AdapterContext* a) { a->SingleBand = 1; }},
        {"no 6 GHz capability", [](AdapterContext* a) { a->FwCap6Ghz = 0; }},
        {"Config_6G bit 0 clear", [](AdapterContext* a) { a->Registry.Config_6G = 0xA6; }},
        {"NDIS 6.85 with Win10dis6G", [](AdapterContext* a) {
             a->SettingsBlock->NdisVersion = 0x00060055;
         }},
    };
    EXPECT_EQ(Build("US").back().Band, RLM_BAND_6G);
    for (const Gate& g : gates) {
        SetUp6g();
        g.Apply(adapter_);
        const auto list = Build("US");
        EXPECT_NE(list.back().Band, RLM_BAND_6G) << g.name;
        // The plan still holds the 6 GHz slot.
        EXPECT_EQ(adapter_->CurrentDomain.Subbands[8].Band, RLM_BAND_6G) << g.name;
    }
    SetUp6g();
    adapter_->SettingsBlock->NdisVersion = 0x00060055;
    adapter_->Registry.Win10dis6G = 0;
    EXPECT_EQ(Build("US").back().Band, RLM_BAND_6G);
}

TEST_F(ChannelPlan, NoCountryOnAnyChipExceedsTheListBound) {
    // The longest plans: every country of every group, 5.9 GHz forced and
    // every 6 GHz gate open, on each 6 GHz chip.
    adapter_->Registry.Country59GEn = 2;
    adapter_->PlatformRegulatory.ZqclValid = 1;
    adapter_->PlatformRegulatory.Mode6G = 2;
    size_t longest = 0;
    for (uint16_t id : {0x3A41, 0x3A42, 0x3A43, 0x3A52}) {
        adapter_->PciDeviceId = id;
        for (char a = 'A'; a <= 'Z'; ++a) {
            for (char b = 'A'; b <= 'Z'; ++b) {
                const char code[3] = {a, b, 0};
                const size_t n = Build(code).size();
                ASSERT_LE(n, CHANNEL_LIST_MAX) << code;
                longest = std::max(longest, n);
            }
        }
    }
    // The world plan of a country no 2.4/5 GHz group names, 5.9 GHz, and a
    // 59-channel 6 GHz group that lists it (CD, KN on Heron and Wren).
    EXPECT_EQ(longest, 11u + 3 + 4 + 4 + 12 + 5 + 3 + 59);
}

// Every country lists each channel once (a second entry with other marks
// would let a firmware that keeps the last one drop a radar mark), and no
// country under the European rules lists a 5 GHz channel outside 5150-5350
// and 5470-5725 MHz, nor a 6 GHz channel above 5925-6425 MHz.
TEST_F(ChannelPlan, EachChannelOnceAndEuropeWithinItsBands) {
    const std::string europe =
        "AD AT BE BG CY CZ DK EE FI FR DE GR HU IS IE IT LV LI LT LU MT MC NL NO PL PT SK SE ES SI "
        "CH HR RO GB SM VA GI FO JE ME BA MK TR GF GP MQ AL GE";
    adapter_->PlatformRegulatory.ZqclValid = 1;
    adapter_->PlatformRegulatory.Mode6G = 2;
    for (uint16_t id : {0x3A41, 0x3A42, 0x3A43, 0x3A52}) {
        adapter_->PciDeviceId = id;
        for (char a = 'A'; a <= 'Z'; ++a) {
            for (char b = 'A'; b <= 'Z'; ++b) {
                const char code[3] = {a, b, 0};
                const auto list = Build(code);
                for (size_t i = 0; i < list.size(); ++i) {
                    for (size_t j = i + 1; j < list.size(); ++j) {
                        ASSERT_FALSE(list[i].Band == list[j].Band &&
                                     list[i].ChannelNum == list[j].ChannelNum)
                            << code << " channel " << int{list[i].ChannelNum};
                    }
                }
                if (europe.find(code) == std::string::npos) continue;
                for (const auto& e : list) {
                    const int ch = e.ChannelNum;
                    if (e.Band == RLM_BAND_5G) {
                        ASSERT_TRUE((ch >= 36 && ch <= 64) || (ch >= 100 && ch <= 140))
                            << code << " channel " << ch;
                    }
                    if (e.Band == RLM_BAND_6G) {
                        ASSERT_LE(ch, 93) << code << " on " << id;
                    }
                }
            }
        }
    }
}

TEST_F(ChannelPlan, PlatformBitmapBitsAreCountedFromTheTopOfTheFirstByte) {
    const uint8_t bitmap[4] = {0x80, 0x00, 0x00, 0x01};  // bit 0 and bit 31
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('P', 'Y'), bitmap), 1);
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('Z', 'Z'), bitmap), 1);
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('F', 'R'), bitmap), 0);
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('A', 'R'), bitmap), 0);
    const uint8_t group[4] = {0x40, 0x20, 0x00, 0x00};  // bit 1 (the 33) and bit 10 (CN)
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('F', 'R'), group), 1);
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('C', 'N'), group), 1);
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('U', 'S'), group), 0);
    EXPECT_EQ(DomainGetBiosCountrySupport(adapter_, DomainCountryCode('U', 'S'), nullptr), 0);
}

TEST_F(ChannelPlan, ChannelNumbersForTheAdapterCoreFollowTheList) {
    uint8_t channels[8] = {};
    EXPECT_EQ(rlmDomainGetChannelNumbers(adapter_, channels, 8), 0u);  // nothing built yet
    Build("JP");
    EXPECT_EQ(rlmDomainGetChannelNumbers(adapter_, channels, 8), 8u);
    EXPECT_EQ(channels[7], 8);
    EXPECT_EQ(rlmDomainGetChannelNumbers(adapter_, nullptr, 8), 0u);
}

}  // namespace
