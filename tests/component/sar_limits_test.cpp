// The platform's limit getters over the tables bring-up kept: the SAR set
// of the sensor mode, capped and offset by the country's geographic set,
// ZQPL lookups, antenna-gain compensation and the per-country switches.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "driver/hal/common/biossar_limits.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Fills an adapter's platform limit tables by hand and checks what the limit getters return for
// them. The helpers write raw table bytes at the offsets the getters read, with set n holding 10n
// plus the element index, so a returned number tells which set and element was used. Country
// letters and the sensor mode select the sets, and Sar and Sar6 turn a getter's refusal into an
// empty optional. ZqclValid picks the short or long layout for both the power and the geographic
// table, so a test has to choose the power table form before it builds a geographic one.
class SarLimits : public AdapterFixture {
protected:
    SarPlatformTables& T() { return adapter_->SarTables; }
    void Country(const char* cc) {
        adapter_->CountryCode[0] = cc[0];
        adapter_->CountryCode[1] = cc[1];
    }
    // ZQDS short form (no ZQCL) with `sets` sets; set n holds 10n + element.
    void ShortZqds(uint32_t sets, uint8_t enable = 1) {
        // The enable value goes both into the field and into byte 4 of the table. Sets start after
        // a 6-byte head, so element 2 of set 3 lies at 6 + 12 + 2 = 20 and holds 32.
        T().ZqdsEnable = enable;
        T().Zqds[4] = enable;
        T().ZqdsCount = static_cast<uint16_t>(6 + 6 * sets);
        for (uint32_t n = 1; n <= sets; ++n) {
            for (uint32_t e = 0; e < 6; ++e) T().Zqds[6 + 6 * (n - 1) + e] = static_cast<uint8_t>(10 * n + e);
        }
    }
    // ZQDS long form (ZQCL valid) with `sets` sets; set n holds 10n + element.
    void LongZqds(uint32_t sets) {
        T().ZqclValid = 1;
        T().ZqdsEnable = 1;
        T().Zqds[4] = 1;
        // The long form has a 7-byte head and 12 elements a set, the last six of them for 6 GHz.
        // Two sets make a count of 7 + 24 = 31.
        T().ZqdsCount = static_cast<uint16_t>(7 + 12 * sets);
        for (uint32_t n = 1; n <= sets; ++n) {
            for (uint32_t e = 0; e < 12; ++e) T().Zqds[7 + 12 * (n - 1) + e] = static_cast<uint8_t>(10 * n + e);
        }
    }
    // A geographic table of the form ZQCL selects, `sets` sets all zero.
    uint8_t* Geo(uint8_t version, uint32_t sets) {
        // The layout is read from ZqclValid at this moment, so LongZqds has to run first if a long
        // geographic table is wanted. The limits themselves are left as they are, and the caller
        // writes them through GeoSetAt.
        const bool longForm = T().ZqclValid != 0;
        T().ZqgsValid = 1;
        T().Zqgs[4] = version;
        T().ZqgsCount = static_cast<uint16_t>(longForm ? 7 + 7 * sets : 6 + 5 * sets);
        return T().Zqgs;
    }
    uint8_t* GeoSetAt(uint32_t n) {
        // Sets count from 1. The long form has a 7-byte head and 7-byte sets, so set n starts at 7
        // + 7(n - 1), which is 7n; the short form has a 6-byte head and 5-byte sets.
        return T().ZqclValid != 0 ? T().Zqgs + 7 * n : T().Zqgs + 6 + 5 * (n - 1);
    }
    std::optional<uint8_t> Sar(uint8_t channel) {
        // 0xEE is a marker no table here holds, so a getter that refuses but still writes its
        // output is noticed.
        uint8_t v = 0xEE;
        if (!SarGetSarTablePowerLimit(adapter_, channel, &v)) {
            EXPECT_EQ(v, 0xEE);  // nothing written on refusal
            return std::nullopt;
        }
        return v;
    }
    std::optional<uint8_t> Sar6(uint8_t channel) {
        uint8_t v = 0xEE;
        if (!SarGetSarTablePowerLimit_6G(adapter_, channel, &v)) return std::nullopt;
        return v;
    }
};

TEST_F(SarLimits, SensorModePicksItsSetAndChannelsTheirBandElement) {
    ShortZqds(3);
    struct Case {
        uint32_t mode;
        uint8_t channel;
        std::optional<uint8_t> limit;
    };
    // Set 3 holds 30 to 35, so channel 6 reads element 1, channels 36 and 64 element 2, 100 and
    // 144 element 4, and 165 element 5. Channels 15, 68 and 178 belong to no band range and are
    // refused. Modes 0 and 9 name no set of this table and read set 1, giving 12.
    const Case cases[] = {
        {3, 6, 31},   {3, 36, 32},  {3, 64, 32}, {3, 100, 34}, {3, 144, 34}, {3, 165, 35},
        {3, 68, std::nullopt},  {3, 15, std::nullopt}, {3, 178, std::nullopt}, {1, 36, 12},
        {2, 149, 25}, {9, 36, 12},  {0, 36, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " channel " + std::to_string(c.channel));
        T().SensorMode = c.mode;
        EXPECT_EQ(Sar(c.channel), c.limit);
    }
}

TEST_F(SarLimits, GeographicSetCapsAndOffsetsTheTableValue) {
    Country("US");
    struct Case {
        bool longForm;
        uint8_t channel;
        uint8_t maximum, offset;
        uint8_t expected;  // table value min-ed with the maximum after the offset
    };
    // Set 1 values: short 2.4 GHz 11, 5 GHz 12; long 2.4 GHz 11, 5 GHz 12,
    // 6 GHz ch 1 16.
    const Case cases[] = {
        {false, 6, 20, 4, 15},   {false, 6, 14, 4, 14},  {false, 36, 20, 8, 20},
        {false, 36, 255, 250, 255},  // the sum is formed in 16 bits, then capped
        {true, 6, 20, 4, 15},    {true, 36, 13, 0, 12},  {true, 1, 20, 2, 18},
        {true, 1, 17, 2, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.longForm ? "long, channel " : "short, channel ") + std::to_string(c.channel));
        // A fresh table record keeps the form and the limits of the previous case from leaking
        // into this one.
        T() = SarPlatformTables{};
        // The power table comes first because it sets ZqclValid, which Geo and GeoSetAt then read
        // to place their bytes.
        if (c.longForm) LongZqds(1); else ShortZqds(1);
        Geo(1, 3);
        uint8_t* set = GeoSetAt(1);
        // Channel 1 exists in both 2.4 GHz and 6 GHz. In this table of cases a long form with
        // channel 1 stands for the 6 GHz one and goes through the other getter.
        const bool sixG = c.longForm && c.channel == 1;
        const bool band24 = c.channel <= 14 && !sixG;
        // Within a geographic set the pairs of maximum and offset are at bytes 1 and 2 for 2.4
        // GHz, 3 and 4 for 5 GHz, and 5 and 6 for 6 GHz. For example 11 + 4 under a maximum of 14
        // gives 14, while 12 + 250 = 262 is capped at 255 instead of wrapping to 6.
        set[sixG ? 5 : band24 ? 1 : 3] = c.maximum;
        set[sixG ? 6 : band24 ? 2 : 4] = c.offset;
        EXPECT_EQ(sixG ? Sar6(c.channel) : Sar(c.channel), c.expected);
        EXPECT_EQ(T().GeoSetIndex, 1);
    }
    // The table's value 18 with an offset 4 under a maximum 20 gives 20.
    T() = SarPlatformTables{};
    ShortZqds(1);
    T().Zqds[6 + 2] = 18;
    Geo(1, 3);
    GeoSetAt(1)[3] = 20;
    GeoSetAt(1)[4] = 4;
    EXPECT_EQ(Sar(40), 20);
}

TEST_F(SarLimits, GeographicSetFollowsVersionAndCountry) {
    struct Case {
        uint8_t version;
        const char* country;
        uint8_t set;
    };
    // Versions 1 to 6 each group the countries differently, and a country outside the named groups
    // gets the version's highest set, as BR shows with 3, 5, 4, 6 and 7. Versions 0 and 9 are not
    // known to the mapping and give set 1 whatever the country.
    const Case cases[] = {
        {1, "US", 1}, {1, "TW", 1}, {1, "FR", 2}, {1, "JP", 2}, {1, "KR", 2}, {1, "AU", 2},
        {1, "BR", 3}, {2, "KR", 3}, {2, "JP", 4}, {2, "BR", 5}, {3, "AU", 3}, {3, "DE", 2},
        {3, "KR", 2}, {3, "BR", 4}, {4, "TW", 5}, {4, "CA", 1}, {4, "BR", 6}, {5, "CA", 3},
        {5, "TW", 1}, {5, "JP", 5}, {6, "TW", 6}, {6, "FR", 2}, {6, "BR", 7}, {6, "MT", 2},
        {6, "NZ", 2}, {9, "US", 1}, {9, "BR", 1}, {0, "FR", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.country) + " version " + std::to_string(c.version));
        Country(c.country);
        T().Zqgs[4] = c.version;
        SarVersionCountryMapping(adapter_);
        EXPECT_EQ(T().GeoSetIndex, c.set);
    }
}

// A sensor mode or geographic set the platform's tables do not carry would
// read zeros and force the transmit power to 0; set 1 is used instead.
TEST_F(SarLimits, MissingSetFallsBackToSetOne_DepartureNeverZero) {
    ShortZqds(3);
    // The table has three sets, so mode 5 falls back to set 1 and its 5 GHz element 12.
    T().SensorMode = 5;
    EXPECT_EQ(Sar(36), 12);
    Country("BR");  // version 6 gives set 7 of a three-set table
    Geo(6, 3);
    GeoSetAt(1)[3] = 40;
    GeoSetAt(1)[4] = 1;
    T().SensorMode = 2;
    // Sensor mode 2 gives 22. The geographic set falls back to set 1 with offset 1 and maximum 40,
    // so the result is 23.
    EXPECT_EQ(Sar(36), 23);
    // The fallback happens only when the set is read: the index keeps the mapped value 7. Nothing
    // here calls the mapping directly, so the getter must have run it.
    EXPECT_EQ(T().GeoSetIndex, 7);
}

TEST_F(SarLimits, EnableTwoLowersEveryLimitExceptOnWren) {
    struct Case {
        uint16_t device;
        uint8_t value;
        uint8_t expected;
    };
    // The reduction is 6 and stops at 0, so 4 and 6 both become 0 and 30 becomes 24. Without the
    // stop, 4 - 6 would wrap to a very high limit in an unsigned byte.
    const Case cases[] = {{0x3A44, 4, 0}, {0x3A44, 6, 0}, {0x3A44, 30, 24}, {PCI_DEVICE_ID_WREN, 4, 4},
                          {PCI_DEVICE_ID_WREN, 30, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + " " + std::to_string(c.value));
        T() = SarPlatformTables{};
        adapter_->PciDeviceId = c.device;
        LongZqds(1);
        // This has to follow LongZqds, which writes 1. Byte 4 of the table stays 1, so the
        // reduction depends on the field and not on the table byte.
        T().ZqdsEnable = 2;
        T().Zqds[7 + 2] = c.value;
        T().Zqds[7 + 11] = c.value;
        EXPECT_EQ(Sar(36), c.expected);
        EXPECT_EQ(Sar6(233), c.expected);
    }
}

TEST_F(SarLimits, SixGhzRangesAndRefusals) {
    LongZqds(2);
    T().SensorMode = 2;
    // Set 2 holds 20 to 31, and the six 6 GHz ranges read elements 6 to 11. Channels 41 and 45, or
    // 93 and 97, are neighbours on either side of a range boundary; 43 and 235 are not channel
    // numbers the getter accepts.
    const std::pair<uint8_t, std::optional<uint8_t>> cases[] = {
        {1, 26}, {41, 26}, {45, 27}, {93, 27}, {97, 28}, {117, 29}, {149, 29},
        {153, 30}, {185, 30}, {189, 31}, {233, 31}, {235, std::nullopt}, {43, std::nullopt},
    };
    for (const auto& [channel, limit] : cases) EXPECT_EQ(Sar6(channel), limit) << int{channel};
    // Neither table enabled, or no long form: no limit.
    T().ZqclValid = 0;
    EXPECT_EQ(Sar6(1), std::nullopt);
    T().ZqclValid = 1;
    T().ZqdsEnable = 0;
    EXPECT_EQ(Sar6(1), std::nullopt);
    EXPECT_EQ(Sar(36), std::nullopt);
}

TEST_F(SarLimits, ShortTableOfZqssWhenZqdsIsOff) {
    T().ZqssEnable = 1;
    T().ZqssCount = 6 + 11 * 2;
    // The second set starts after the 6-byte head and one set of 11 elements. Channel 6 reads
    // element 1 and channel 120 element 4, the same positions as in the short ZQDS form.
    for (uint32_t e = 0; e < 11; ++e) T().Zqss[6 + 11 + e] = static_cast<uint8_t>(50 + e);
    T().SensorMode = 2;
    EXPECT_EQ(Sar(6), 51);
    EXPECT_EQ(Sar(120), 54);
}

TEST_F(SarLimits, ZqplLookupsByChannelAndSection) {
    uint8_t* p = T().Zqpl;
    p[5] = 4;
    // The count is at byte 5 and entries of four bytes start at byte 8, with the channel at [1],
    // the section at [2] and the limit at [3]. Channel 36 appears three times, so a match on the
    // channel alone would return the wrong section's limit.
    const uint8_t entries[][4] = {{0, 36, 2, 20}, {0, 36, 1, 11}, {0, 36, 3, 30}, {0, 40, 1, 9}};
    for (size_t i = 0; i < 4; ++i) std::copy(entries[i], entries[i] + 4, p + 8 + 4 * i);
    // Entries beyond the count are never read.
    const uint8_t hidden[4] = {0, 44, 2, 7};
    std::copy(hidden, hidden + 4, p + 8 + 16);
    struct Case {
        uint8_t channel;
        uint32_t section;
        uint8_t sixG;
        std::optional<uint8_t> ex;
    };
    // Section 1 answers only with the 6 GHz argument set, and the other sections only without it:
    // channel 36 in section 1 gives 11 with it and nothing without it.
    const Case cases[] = {{36, 2, 0, 20}, {36, 3, 0, 30}, {36, 1, 0, std::nullopt}, {36, 1, 1, 11},
                          {36, 2, 1, std::nullopt}, {40, 1, 1, 9}, {44, 2, 0, std::nullopt}};
    for (const Case& c : cases) {
        uint8_t v = 0;
        const bool got = SarGetTablePwrLimitEx(adapter_, c.channel, c.section, c.sixG, &v);
        EXPECT_EQ(got ? std::optional<uint8_t>(v) : std::nullopt, c.ex)
            << int{c.channel} << " " << c.section << " " << int{c.sixG};
    }
    uint8_t v = 0;
    ASSERT_TRUE(SarGetTablePwrLimit(adapter_, 36, &v));
    EXPECT_EQ(v, 2);  // mode 0: the first entry's [2]
    EXPECT_FALSE(SarGetTablePwrLimit(adapter_, 44, &v));
}

TEST_F(SarLimits, AntennaGainRaisesByTheChipsExcessGain) {
    struct Case {
        int8_t platform;
        int16_t chip;
        bool applied;
        uint8_t expected;
    };
    // The limit rises by the chip's gain less the platform's: 9 - 3 adds 6, and 5 - (-10) adds 15.
    // A chip gain at or below the platform's leaves 20 unchanged but still counts as applied.
    // Platform gains outside -10 to 10 are refused.
    const Case cases[] = {{3, 9, true, 26}, {12, 9, false, 20}, {-11, 9, false, 20}, {9, 9, true, 20},
                          {10, 9, true, 20}, {-10, 5, true, 35}, {0, -3, true, 20}};
    T().ZqagValid = 1;
    T().Zqag[4] = 1;
    Country("FR");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.platform) + " vs chip " + std::to_string(c.chip));
        // The gains are signed but stored in unsigned fields, so -10 goes in as 0xF6 and has to be
        // read back as a signed number. Both bands get the same pair and must give the same
        // result.
        T().Zqag[15] = static_cast<uint8_t>(c.platform);
        T().Zqag[21] = static_cast<uint8_t>(c.platform);
        adapter_->ChipInfo.AntennaGain[1] = static_cast<uint16_t>(c.chip);
        adapter_->ChipInfo.AntennaGain[7] = static_cast<uint16_t>(c.chip);
        uint8_t v = 20;
        EXPECT_EQ(AnntenaGainGetPwrLimit(adapter_, 48, &v), c.applied);
        EXPECT_EQ(v, c.expected);
        v = 20;
        EXPECT_EQ(AnntenaGainGetPwrLimit_6G(adapter_, 150, &v), c.applied);
        EXPECT_EQ(v, c.expected);
    }
    uint8_t v = 20;
    EXPECT_FALSE(AnntenaGainGetPwrLimit(adapter_, 68, &v));
    EXPECT_FALSE(AnntenaGainGetPwrLimit_6G(adapter_, 95, &v));
    EXPECT_FALSE(AnntenaGainGetPwrLimit(adapter_, 48, nullptr));
    // Byte 4 switches the compensation off, although the valid flag and the gains are still there.
    // The refusals above and this one leave the limit at 20.
    T().Zqag[4] = 0;
    EXPECT_FALSE(AnntenaGainGetPwrLimit(adapter_, 48, &v));
    EXPECT_EQ(v, 20);
}

TEST_F(SarLimits, PerCountrySwitches) {
    T().ZqagValid = 1;
    struct Ag {
        uint8_t mode, bits;
        const char* country;
        bool on;
    };
    // Mode 0 has a fixed answer per country, mode 1 takes bit 6 for CN and bit 7 for FR and
    // refuses US even with both bits set, and mode 2 refuses FR with every bit set.
    const Ag ag[] = {{0, 0, "FR", true}, {0, 0, "CN", true}, {0, 0, "US", false}, {0, 0, "AU", false},
                     {1, 0x40, "CN", true}, {1, 0x40, "FR", false}, {1, 0x80, "FR", true},
                     {1, 0x80, "CN", false}, {1, 0xC0, "US", false}, {2, 0xFF, "FR", false}};
    for (const Ag& c : ag) {
        Country(c.country);
        T().Zqag[6] = c.mode;
        T().Zqag[8] = c.bits;
        EXPECT_EQ(AnntenaGainSupportOrNot(adapter_), c.on) << c.country << " mode " << int{c.mode};
    }
    // Standard power and time-averaged SAR read the same bit order: other
    // countries bit 7, CA bit 6, US bit 5.
    struct Bit {
        uint8_t enable, bits;
        const char* country;
        bool on;
    };
    const Bit bits[] = {{1, 0x80, "DE", true}, {1, 0x80, "CA", false}, {1, 0x80, "US", false},
                        {1, 0x40, "CA", true}, {1, 0x40, "DE", false}, {1, 0x20, "US", true},
                        {0, 0xFF, "US", false}};
    for (const Bit& c : bits) {
        SCOPED_TRACE(std::string(c.country) + " " + std::to_string(c.bits));
        Country(c.country);
        // The country code holds the first letter in the high byte, so "DE" is 0x4445.
        // TASarSupportOrNot gets no code and relies on the adapter's country set just above.
        const uint16_t code = static_cast<uint16_t>(c.country[0] * 256 + c.country[1]);
        T().ZqspValid = 1;
        T().ZqasValid = 1;
        T().Zqsp[5] = T().Zqas[5] = c.enable;
        T().Zqsp[6] = T().Zqas[6] = c.bits;
        EXPECT_EQ(StandardPowerSupportOrNot(adapter_, code), c.on);
        EXPECT_EQ(TASarSupportOrNot(adapter_), c.on);
        // The enable byte and the bits stay in place, so a table that is not valid has to be
        // ignored whatever it contains.
        T().ZqspValid = T().ZqasValid = 0;
        EXPECT_FALSE(StandardPowerSupportOrNot(adapter_, code));
        EXPECT_FALSE(TASarSupportOrNot(adapter_));
    }
}

}  // namespace
