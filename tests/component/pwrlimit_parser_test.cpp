// The power-limit text parser: the table version, the section of a country,
// the rate-group blocks and their channel lines, the lowering of each value,
// bounded walks over bad text, and the raw-line query.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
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

// A section with every block of a list, in order: the lines given for a
// keyword, an empty block for the others (a block without lines is there;
// its values keep "no limit").
const std::vector<std::string> kV2Blocks = {"cck",   "ofdm",  "ht20",   "ht40",  "vht20",
                                            "vht40", "vht80", "vht160", "ru26",  "ru52",
                                            "ru106", "ru242", "ru484",  "ru996", "ru996x2"};
const std::vector<std::string> kV3Blocks = {
    "cck",        "ofdm",           "ofdm40",       "ofdm80",   "ofdm160",     "ofdm320",
    "ht20",       "ht40",           "vht20",        "vht40",    "vht80",       "vht160",
    "ru26",       "ru52",           "ru106",        "ru242",    "ru484",       "ru996",
    "ru996x2",    "eht26",          "eht52",        "eht106",   "eht242",      "eht484",
    "eht996",     "eht996x2",       "eht996x4",     "eht26_52", "eht26_106",   "eht484_242",
    "eht996_484", "eht996_484_242", "eht996x2_484", "eht996x3", "eht996x3_484"};
const std::vector<std::string> kLegacyBlocks = {"lg_cck", "lg_ofdm", "lg_ht20", "lg_ht40"};

std::string Whole(const std::string& head, const std::map<std::string, std::string>& lines,
                  const std::vector<std::string>& blocks = kV2Blocks) {
    std::string out = head + "\n";
    for (const std::string& b : blocks) {
        const auto it = lines.find(b);
        out += "<" + b + "\n" + (it == lines.end() ? "" : it->second) + "</" + b + ">\n";
    }
    return out;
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
    ASSERT_EQ(
        Parse("<Ver:02>\n" + Whole("[US-0]", {{"cck", "ch001 30 x -2 20\n"},
                                              {"ofdm", "  ch040 30\nch036\t1,2,,3 4 5 6 7 8\n"}})),
        STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{30, 63, -2, 20}));
    EXPECT_EQ(Group(40, 1, 8), (std::vector<int>{30, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Group(36, 1, 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Untouched groups and channels keep "no limit".
    EXPECT_EQ(Group(1, 1, 8), std::vector<int>(8, 63));
    EXPECT_EQ(Group(36, 2, 8), std::vector<int>(8, 63));
}

// The offset and the power level never wrap a value round: a number beyond
// what a command carries stops at 127 or -128, and lowering stops at -128
// (the 8-bit arithmetic the source text gives would turn -127 - 2 into 127).
TEST_F(PwrLimitParser, ValuesAreLoweredByOffsetAndPowerLevelWithoutWrapping) {
    adapter_->PlatformQuirk0 = 2;
    adapter_->Registry.TxPowerLevel = 2;
    ASSERT_EQ(Parse("<Ver:02>\n" + Whole("[US-0]", {{"cck", "ch001 30 x -2 127\n"}})),
              STATUS_SUCCESS);
    // +2 then -4; "x" is never lowered; 127 + 2 stops at 127.
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{28, 63, -4, 123}));
    adapter_->Registry.TxPowerLevel = 1;
    ASSERT_EQ(Parse("<Ver:02>\n" + Whole("[US-0]", {{"cck", "ch001 300 0 0 -300\n"}})),
              STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{125, 0, 0, -128}));
    adapter_->PlatformQuirk0 = 0;
    ASSERT_EQ(Parse("<Ver:02>\n" + Whole("[US-0]", {{"cck", "ch001 -127 -128 -126 0\n"}})),
              STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), (std::vector<int>{-128, -128, -128, -2}));
}

TEST_F(PwrLimitParser, BlocksFollowTheListOrderAndComparePrefixes) {
    // ofdm takes the ofdm40 block when that comes next.
    std::string text = "<Ver:02>\n" + Whole("[US-0]", {{"ofdm", "ch001 5 5 5 5 5 5 5 5\n"}});
    const size_t at = text.find("<ofdm\n");
    text.replace(at, 6, "<ofdm40\n");
    ASSERT_EQ(Parse(text), STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 1, 8), std::vector<int>(8, 5));
    // ht20 before ofdm: ofdm's search passes it and ht20's search, which
    // starts behind ofdm, finds nothing: a missing block refuses the table.
    std::vector<std::string> swapped = kV2Blocks;
    std::swap(swapped[1], swapped[2]);
    EXPECT_EQ(Parse("<Ver:02>\n" + Whole("[US-0]", {}, swapped)), STATUS_UNSUCCESSFUL);
}

TEST_F(PwrLimitParser, OtherCountriesAndUnknownChannelsAreSkipped) {
    ASSERT_EQ(
        Parse("<Ver:02>\n" + Whole("[DE-0]", {{"cck", "ch001 9 9 9 9\n"}}) +
              Whole("[US-0]", {{"cck", "ch015 7 7 7 7\nnot a channel line\nch002 8 8 8 8\n"}})),
        STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 63));
    EXPECT_EQ(Group(2, 0, 4), std::vector<int>(4, 8));
}

TEST_F(PwrLimitParser, NoSectionForTheCountryTakesTheDefaultOrFails) {
    EXPECT_EQ(Parse("<Ver:02>\n" + Whole("[00-0]", {{"cck", "ch001 4 4 4 4\n"}})), STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 4));
    EXPECT_EQ(Parse("<Ver:02>\n" + Whole("[DE-0]", {{"cck", "ch001 4 4 4 4\n"}})),
              STATUS_UNSUCCESSFUL);
}

// A country section that cannot be read gives way to the default section,
// with nothing of the refused one left in the records; without a default
// section the table fails with every value at "no limit".
TEST_F(PwrLimitParser, AnUnreadableSectionTakesTheDefaultSection) {
    const std::string us = "[US-0]\n<cck\nch001 9 9 9 9\n</cck>\n";  // no other block
    EXPECT_EQ(Parse("<Ver:02>\n" + us + Whole("[00-0]", {{"ofdm", "ch001 4 4 4 4 4 4 4 4\n"}})),
              STATUS_SUCCESS);
    EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 63));
    EXPECT_EQ(Group(1, 1, 8), std::vector<int>(8, 4));
    EXPECT_EQ(Parse("<Ver:02>\n" + us), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 63));
}

// Text that ends inside a block: a line that starts within 5 characters of
// the section's end, or values that run into it, fail the whole table, and
// so does a section without every block; the walk never reads past the
// text.
TEST_F(PwrLimitParser, TruncatedOrMissingBlocksFailTheTable) {
    std::string crOnly = "<Ver:02>\n" + Whole("[US-0]", {{"cck", "ch001 1 2 3 4\n"}});
    for (char& ch : crOnly) {
        if (ch == '\n') ch = '\r';
    }
    const std::string cases[] = {
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2",
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\nch00",
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n   \n",
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n[DE-0]\n",
        // Cut between blocks.
        "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n</cck>\n",
        // A head without blocks never takes the next head's.
        "<Ver:02>\n[US-0]\n" + Whole("[CA-0]", {{"cck", "ch001 1 2 3 4\n"}}),
        // Lines that end in carriage returns alone never end.
        crOnly,
        // A zero byte ends the text.
        "<Ver:02>\n[US-0]\n<cck\nch001 1" + std::string(1, '\0') + " 3 4\n</cck>\n" +
            Whole("[00-0]", {}).substr(7),
    };
    for (const std::string& c : cases) {
        const std::string& text = c;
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
        EXPECT_EQ(Group(1, 0, 4), std::vector<int>(4, 63)) << c;
    }
}

TEST_F(PwrLimitParser, V3XAndLegacyReaders) {
    adapter_->PlatformQuirk0 = 2;
    const std::string text =
        "<Ver:00>\n" + Whole("[US-0]", {{"cck", "ch001 x 10 x 10\n"}}, kV3Blocks) +
        Whole("[US-0]", {{"lg_cck", "ch001 10 x 3 4 5 6 7 8\n"}}, kLegacyBlocks).substr(7);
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
    const std::string text = "<Ver:02>\n" + Whole("[US00]", {{"cck", "ch001 1 1 1 1\n"}}) +
                             Whole("[US20]", {{"cck", "ch001 2 2 2 2\n"}});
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
