// The power-limit text parser: the table version, the section of a country,
// the rate-group blocks and their channel lines, the lowering of each value,
// bounded walks over bad text, and the raw-line query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "tests/support/adapter_fixture.h"

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Length(const std::string& s) { return static_cast<uint32_t>(s.size()); }

TEST(PwrLimitVersion, FirstTagDecides) {
    struct Case {
        const char* text;
        uint32_t version;
    };
    const Case cases[] = {
        {"<Ver:02>\n[US-0]", 2},
        {"# x\n<Ver:01>", 1},
        {"<Ver:00>", 0},
        {"<Ver:03>\n", 0},
        {"[US-0]\n<ofdm\n<Ver:02>", 0},  // the first tag opens a rate block
        {"<Ver:2>  ", 0},
        {"<Ver:", 0},  // no tag before the last 7 bytes
        {"", 0},
    };
    for (const Case& c : cases) {
        const std::string t = c.text;
        EXPECT_EQ(rlmDomainTxPwrLimitGetTableVersion(Bytes(t), Length(t)), c.version) << c.text;
    }
}

class PwrLimitParser : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        adapter_->PwrLimitCountry[0] = 'U';
        adapter_->PwrLimitCountry[1] = 'S';
    }
    void TearDown() override {
        if (records_ != nullptr) rlmDomainFreePwrLimitRecords(records_, bytes_);
        AdapterFixture::TearDown();
    }
    // Parses a version-2 per-rate table of the text for the adapter's country.
    NTSTATUS Parse(const std::string& text, bool sixG = false) {
        if (records_ == nullptr) {
            records_ = sixG ? rlmDomainInitTxPwrLimitData_6G(adapter_)
                            : rlmDomainInitTxPwrLimitData(adapter_);
            bytes_ = (sixG ? PWR_LIMIT_CHANNELS_6G : kRecords) * sizeof(TxPwrLimitRecord);
        }
        uint32_t version = 0;
        return rlmDomainParsePerRate(adapter_, Bytes(text), Length(text), sixG, &version, records_,
                                     sixG ? PWR_LIMIT_CHANNELS_6G : PWR_LIMIT_CHANNELS_2G5G);
    }
    std::vector<int> Group(uint8_t channel, uint32_t group, uint32_t count) {
        const uint32_t i = rlmDomainTxPwrLimitGetChIdx(records_, kRecords, channel);
        EXPECT_LT(i, kRecords);
        std::vector<int> out;
        for (uint32_t k = 0; k < count && i < kRecords; ++k) out.push_back(records_[i].Values[group][k]);
        return out;
    }
    bool Section(const std::string& text, const char* country, std::string* body) {
        uint32_t start = 0, end = 0;
        if (!rlmDomainTxPwrLimitGetCountryRange(adapter_, false, country, Bytes(text), Length(text),
                                                &start, &end)) {
            return false;
        }
        *body = text.substr(start, end - start);
        return true;
    }

    static constexpr uint32_t kRecords = PWR_LIMIT_CHANNELS_2G5G;
    TxPwrLimitRecord* records_ = nullptr;
    uint32_t bytes_ = 0;
};

TEST_F(PwrLimitParser, SectionsByKeyLetterAndDefault) {
    const std::string text =
        "<Ver:02>\n[US-0,CA-0]\n<a>\n[USA0]\n<b>\n[US-M]\n<c>\n[DE-0]\n<d>\n[WWWW]\n[00-0]\n<e>\n";
    std::string body;
    ASSERT_TRUE(Section(text, "CA", &body));
    EXPECT_EQ(body, "<a>\n");
    ASSERT_TRUE(Section(text, "US", &body));
    EXPECT_EQ(body, "<a>\n");  // [USA0] never matches US
    ASSERT_TRUE(Section(text, "WW", &body));
    EXPECT_EQ(body, "<e>\n");  // WW is looked up as 00
    EXPECT_FALSE(Section(text, "JP", &body));

    adapter_->PwrLimitSectionLetter = 'M';
    ASSERT_TRUE(Section(text, "US", &body));
    EXPECT_EQ(body, "<c>\n");
    ASSERT_TRUE(Section(text, "DE", &body));  // no M section: its -0 section
    EXPECT_EQ(body, "<d>\n");
}

TEST_F(PwrLimitParser, HeadsThatAreNotClosedOrTooLongNeverMatch) {
    const std::string text = "[US-0\n<a>\n[US-0X,US-0]\n<b>\n[CA-0";
    std::string body;
    ASSERT_TRUE(Section(text, "US", &body));
    EXPECT_EQ(body, "<b>\n");
    EXPECT_FALSE(Section(text, "CA", &body));
}

TEST_F(PwrLimitParser, ChannelLinesStoreValuesXAndMissingOnes) {
    ASSERT_EQ(Parse("<Ver:02>\n[US-0]\n<cck\nch001 30 x -2 20\n</cck>\n"
                    "<ofdm\n  ch040 30\nch036\t1,2,,3 4 5 6 7 8\n</ofdm>\n"),
              STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{30, 63, -2, 20}));
    EXPECT_EQ(Group(40, 1, 8), (std::vector<int>{30, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Group(36, 1, 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Untouched groups and channels keep "no limit".
    EXPECT_EQ(Group(1, 1, 8), std::vector<int>(8, 63));
    EXPECT_EQ(Group(36, 2, 8), std::vector<int>(8, 63));
}

TEST_F(PwrLimitParser, ValuesAreLoweredByOffsetAndPowerLevel) {
    adapter_->PlatformQuirk0 = 2;
    adapter_->Registry.TxPowerLevel = 2;
    ASSERT_EQ(Parse("<Ver:02>\n[US-0]\n<cck\nch001 30 x -2 127\n</cck>\n"), STATUS_SUCCESS);
    // +2 then -4; "x" is never lowered; the arithmetic wraps at 8 bits.
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{28, 63, -4, 125}));
    adapter_->Registry.TxPowerLevel = 1;
    ASSERT_EQ(Parse("<Ver:02>\n[US-0]\n<cck\nch001 300 0 0 0\n</cck>\n"), STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{44, 0, 0, 0}));  // 300 wraps to 44, +2-2
}

TEST_F(PwrLimitParser, BlocksFollowTheListOrderAndComparePrefixes) {
    // ht20 comes before ofdm: ofdm's search passes it and ht20's search,
    // which starts behind ofdm, finds nothing. ofdm takes the ofdm40 block.
    ASSERT_EQ(Parse("<Ver:02>\n[US-0]\n<ht20\nch001 1 1 1 1 1 1 1 1\n</ht20>\n"
                    "<ofdm40\nch001 5 5 5 5 5 5 5 5\n</ofdm40>\n"),
              STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 1, 8), std::vector<int>(8, 5));
    EXPECT_EQ(Group(1, 2, 8), std::vector<int>(8, 63));
}

TEST_F(PwrLimitParser, OtherCountriesAndUnknownChannelsAreSkipped) {
    ASSERT_EQ(Parse("<Ver:02>\n[DE-0]\n<cck\nch001 9 9 9 9\n</cck>\n[US-0]\n<cck\n"
                    "ch015 7 7 7 7\nnot a channel line\nch002 8 8 8 8\n</cck>\n"),
              STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 63));
    EXPECT_EQ(Group(2, 0, 4), std::vector<int>(4, 8));
}

TEST_F(PwrLimitParser, NoSectionForTheCountryTakesTheDefaultOrFails) {
    EXPECT_EQ(Parse("<Ver:02>\n[00-0]\n<cck\nch001 4 4 4 4\n</cck>\n"), STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 4));
    EXPECT_EQ(Parse("<Ver:02>\n[DE-0]\n<cck\nch001 4 4 4 4\n</cck>\n"), STATUS_UNSUCCESSFUL);
}

// Text that ends inside a block: a line that starts within 5 characters of
// the section's end, or values that run into it, fail the whole table; the
// walk never reads past the text.
TEST_F(PwrLimitParser, TruncatedBlocksFailTheTable) {
    const char* cases[] = {
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2",
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\nch00",
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n   \n",
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n[DE-0]\n",
    };
    for (const char* c : cases) {
        const std::string text = c;
        // An exact-size copy, so that a read past the text is an ASan error.
        std::vector<uint8_t> exact(text.begin(), text.end());
        uint32_t version = 0;
        if (records_ == nullptr) {
            records_ = rlmDomainInitTxPwrLimitData(adapter_);
            bytes_ = kRecords * sizeof(TxPwrLimitRecord);
        }
        EXPECT_EQ(rlmDomainParsePerRate(adapter_, exact.data(), Length(text), false, &version,
                                        records_, kRecords),
                  STATUS_UNSUCCESSFUL)
            << c;
    }
}

TEST_F(PwrLimitParser, V3XAndLegacyReaders) {
    adapter_->PlatformQuirk0 = 2;
    const std::string text =
        "<Ver:00>\n[US-0]\n<cck\nch001 x 10 x 10\n</cck>\n<lg_cck\nch001 10 x 3 4 5 6 7 8\n</lg_cck>\n";
    auto* v3 = rlmDomainInitTxPwrLimitData_V3(adapter_);
    auto* legacy = rlmDomainInitTxPwrLegacyLimitData(adapter_);
    ASSERT_NE(v3, nullptr);
    ASSERT_NE(legacy, nullptr);
    uint32_t version = 9;
    EXPECT_EQ(rlmDomainParseV3(adapter_, Bytes(text), Length(text), &version, v3, kRecords),
              STATUS_SUCCESS);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(v3[0].Values[0][0], PWR_LIMIT_V3_X);
    EXPECT_EQ(v3[0].Values[0][1], 12);  // lowered: the platform offset
    EXPECT_EQ(rlmDomainParseLegacy(adapter_, Bytes(text), Length(text), false, &version, legacy,
                                   kRecords),
              STATUS_SUCCESS);
    EXPECT_EQ(legacy[0].Values[0][0], 10);  // the legacy reader adds no offset
    EXPECT_EQ(legacy[0].Values[0][1], PWR_LIMIT_NONE);
    EXPECT_EQ(legacy[0].Values[0][7], 8);
    rlmDomainFreePwrLimitRecords(v3, kRecords * sizeof(TxPwrLimitRecordV3));
    rlmDomainFreePwrLimitRecords(legacy, kRecords * sizeof(TxPwrLegacyLimitRecord));
}

TEST_F(PwrLimitParser, SixGhzSectionsCarryThePowerMode) {
    const std::string text = "<Ver:02>\n[US00]\n<cck\nch001 1 1 1 1\n</cck>\n"
                             "[US20]\n<cck\nch001 2 2 2 2\n</cck>\n";
    ASSERT_EQ(Parse(text, true), STATUS_SUCCESS);
    EXPECT_EQ(records_[0].Values[0][0], 1);
    adapter_->Registry.Default6GTxPower = 2;
    ASSERT_EQ(Parse(text, true), STATUS_SUCCESS);
    EXPECT_EQ(records_[0].Values[0][0], 2);
}

TEST_F(PwrLimitParser, RawLineQueryCutsLongLines) {
    std::string longLine = "ch036 " + std::string(300, '7');
    std::string text = "<Ver:02>\n[US-0]\n<ofdm, dBm\nch001 1\n" + longLine + "\n</ofdm>\n";
    std::vector<uint8_t> buffer(text.begin(), text.end());
    adapter_->SkuText[SKU_FILE_2G5G] = buffer.data();
    adapter_->SkuLength[SKU_FILE_2G5G] = Length(text);
    char keyword[200] = "ofdm";
    char line[200] = {};
    EXPECT_EQ(rlmDomainGetTxPwrLimitFString(adapter_, "US", 36, keyword, line, sizeof(line)),
              STATUS_SUCCESS);
    EXPECT_STREQ(keyword, "<ofdm, dBm");
    EXPECT_EQ(std::string(line), longLine.substr(0, 199));
    std::strcpy(keyword, "ofdm");
    EXPECT_EQ(rlmDomainGetTxPwrLimitFString(adapter_, "US", 40, keyword, line, sizeof(line)),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rlmDomainGetTxPwrLimitFString(adapter_, "DE", 36, keyword, line, sizeof(line)),
              STATUS_UNSUCCESSFUL);
    adapter_->SkuText[SKU_FILE_2G5G] = nullptr;
    adapter_->SkuLength[SKU_FILE_2G5G] = 0;
}

}  // namespace
