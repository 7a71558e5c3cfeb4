// The country decision from the repository's beacons, the 6 GHz rules of a
// country, the chips' 6 GHz country lists, and the application of a
// country: the domain first, then what follows it, nothing after a refused
// domain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "os/kernel/registry.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

// Packs the first letter into the low byte and the second into the high byte: "US" is 0x55, 0x53
// and becomes 0x5355. Going through uint8_t keeps a signed char from spreading its sign bit into
// the other letter.
uint16_t Letters(const char* c) {
    return static_cast<uint16_t>(static_cast<uint8_t>(c[0]) | static_cast<uint8_t>(c[1]) << 8);
}

// A bare adapter whose access-point table is the vector held here. The constructor writes one
// entry per code without a bounds check, so a case may list at most BSS_TABLE_SIZE codes.
struct Repository {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::vector<BssEntry> entries = std::vector<BssEntry>(BSS_TABLE_SIZE);
    // One entry per announced code ("" for an entry without a country
    // element, "00" for an all-zero BSSID).
    explicit Repository(const std::vector<std::string>& codes, uint16_t needed = 1) {
        // The table only points into the vector's storage, so the vector must not be resized once
        // this is set.
        adapter->BssRepositTab.Entries = entries.data();
        adapter->BssRepositTab.Count = static_cast<uint16_t>(codes.size());
        adapter->Registry.CountryDecisionNum = needed;
        for (size_t i = 0; i < codes.size(); ++i) {
            BssEntry& e = entries[i];
            e.Bssid[0] = 0x02;
            e.Bssid[5] = static_cast<uint8_t>(i + 1);
            // "00" is also two characters long, so the next line still gives this entry a country
            // code. Only its zero BSSID can rule it out, which is why two such entries must lose
            // to a single JP.
            if (codes[i] == "00") std::memset(e.Bssid, 0, 6);
            e.CountryLetters = codes[i].size() == 2 ? Letters(codes[i].c_str()) : 0;
        }
    }
    std::string Decide() {
        // Starts from a value that is neither zero nor a pair of letters, so a call that leaves
        // the code unwritten can't pass for "no decision", which is 0.
        uint16_t code = 0xFFFF;
        DomainCountryDecisionByBcn(adapter.get(), &code);
        if (code == 0) return "";
        return {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
    }
};

TEST(CountryDecision, TheMostAnnouncedCountryWinsUnderTheConfiguredThreshold) {
    std::vector<std::string> twentyOne;
    for (char c = 'A'; c < 'A' + 21; ++c) twentyOne.push_back(std::string("X") + c);
    std::vector<std::string> lateWinner = twentyOne;
    // XA to XT are heard once each and XU four times in all. XA still wins: XU gets no counter,
    // and the twenty others tie at one.
    lateWinner.insert(lateWinner.end(), {"XU", "XU", "XU"});  // the 21st code, never counted
    struct Case {
        const char* name;
        std::vector<std::string> codes;
        uint16_t needed;
        std::string expected;
    };
    // The threshold applies once several codes are heard: two US entries out of three fail a
    // threshold of 3, while a lone US passes the same threshold.
    const Case cases[] = {
        {"a tie goes to the first seen", {"DE", "FR", "DE", "FR"}, 1, "DE"},
        {"one access point, once, stands alone", {"US"}, 3, "US"},
        {"below the threshold", {"US", "CA", "US"}, 3, ""},
        {"the count reaches the threshold", {"US", "CA", "US", "US"}, 3, "US"},
        {"no country heard", {"", "", ""}, 1, ""},
        {"entries without a BSSID or a country", {"00", "", "JP", "00"}, 1, "JP"},
        {"only the first twenty codes count", lateWinner, 1, "XA"},
        {"the walk stops at the 21st code", [] {
             // XA to XT fill the twenty counters and ZZ is one too many. The two XT after it would
             // raise XT to three, so the answer XA shows that counting ended at ZZ instead of
             // merely skipping it.
             std::vector<std::string> v;
             for (char c = 'A'; c < 'A' + 20; ++c) v.push_back(std::string("X") + c);
             v.push_back("ZZ");
             v.insert(v.end(), {"XT", "XT"});
             return v;
         }(),
         1, "XA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repository r(c.codes, c.needed);
        EXPECT_EQ(r.Decide(), c.expected);
        // The table lock must be free again on every outcome, including a walk that ends early.
        EXPECT_EQ(r.adapter->BssRepositTab.LockWord.load(), 0u);
    }
}

TEST(CountryRules, StandardAndVeryLowPowerRulesFollowTheSettingsAndTheChip) {
    auto adapter = std::make_unique<AdapterContext>();
    struct Case {
        const char* name;
        uint16_t device;
        uint8_t sp, vlp;
        const char* country;
        uint32_t spEntries;
        // Compared only when spEntries is not zero. The 0 in a row without entries is a filler,
        // while in the forced row it is the action expected.
        uint32_t spAction;  // of the first entry
        uint32_t vlpEntries;
    };
    const Case cases[] = {
        {"Heron in the US: the platform refuses standard power", 0x3A42, 1, 1, "US", 4, 3, 0},
        {"Osprey never takes standard-power rules", 0x3A41, 1, 1, "US", 0, 0, 0},
        {"forced records on any chip", 0x3A41, 2, 2, "US", 1, 0, 0},
        {"Wren in Germany", 0x3A43, 1, 1, "DE", 0, 0, 2},
        {"forced very low power", 0x3A43, 1, 2, "DE", 0, 0, 1},
        {"rules off", 0x3A52, 0, 0, "KR", 0, 0, 0},
        {"the second standard-power record", 0x3A52, 1, 1, "KR", 1, 3, 0},
    };
    // One adapter serves all rows, so the very-low-power count of a row is still there when the
    // next begins. "Rules off" therefore also shows that the 1 left by the row before it is
    // cleared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter->PciDeviceId = c.device;
        adapter->Registry.Country6GSPEn = c.sp;
        adapter->Registry.Country6GVLPEn = c.vlp;
        adapter->Sp6gRuleInfo.EntryCount = 9;  // whatever was there before goes
        const uint16_t code = DomainCountryCode(c.country[0], c.country[1]);
        DomainConfigureSPRuleInfo(adapter.get(), code);
        DomainConfigureVLPRuleInfo(adapter.get(), code);
        EXPECT_EQ(adapter->Sp6gRuleInfo.EntryCount, c.spEntries);
        if (c.spEntries != 0) {
            EXPECT_EQ(adapter->Sp6gRuleInfo.Entries[0].Action, c.spAction);
            for (uint32_t i = 0; i < c.spEntries; ++i) {
                EXPECT_EQ(adapter->Sp6gRuleInfo.Entries[i].Band, RLM_BAND_6G);
            }
        }
        EXPECT_EQ(adapter->Vlp6gRuleInfo.EntryCount, c.vlpEntries);
    }
}

TEST(CountryRules, EachChipReportsItsSixGigahertzCountryLists) {
    auto adapter = std::make_unique<AdapterContext>();
    struct Case {
        uint16_t device;
        uint8_t variant;
        uint8_t category;
        uint8_t count;
        const char* first;
    };
    const Case cases[] = {
        {0x3A41, 0, 0, 8 + 34, "US"},  {0x3A41, 0, 1, 21 + 50, "AS"}, {0x3A42, 0, 0, 36 + 69, "US"},
        {0x3A52, 1, 0, 36 + 66, "US"}, {0x3A43, 0, 1, 71, "AS"},      {0x3A44, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " category " << int(c.category));
        adapter->PciDeviceId = c.device;
        adapter->Heron6gVariant = c.variant;
        // A fresh reply for each row, because the call appends to the codes already counted in it.
        Domain6gCountryList reply;
        reply.Category = c.category;
        DomainGet6gCountryList(adapter.get(), &reply);
        EXPECT_EQ(reply.Count, c.count);
        if (c.count != 0) {
            EXPECT_EQ(std::string(reply.Codes[0], 2), c.first);
        }
    }
    // Appending stops at 200 codes.
    adapter->PciDeviceId = 0x3A42;
    Domain6gCountryList reply;
    // With 150 codes already counted only 50 more fit, so the list has to be cut off at the
    // maximum.
    reply.Count = 150;
    DomainGet6gCountryList(adapter.get(), &reply);
    EXPECT_EQ(reply.Count, DOMAIN_6G_COUNTRY_LIST_MAX);
}

class CountryApplication : public WdiAdapterFixture {
protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        os::Registry::Reset();
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
    }
    // Counts the recorded commands with id 0x0F since recording began, not per step, so callers
    // compare against a count taken beforehand. The lock is the one that guards the shared record.
    size_t DomainCommands() {
        std::lock_guard lock(commandsLock);
        size_t n = 0;
        for (const auto& c : commands) n += c.CommandId == 0x0F ? 1 : 0;
        return n;
    }
    // Returns the first matching write, so the writes must be cleared before each step or an older
    // country would be found. An empty result means none was written since.
    std::vector<uint8_t> BtCountry() {
        for (const auto& w : os::Registry::Writes()) {
            if (w.name == u"country") return w.data;
        }
        return {};
    }
    // Takes the place of the firmware send function and fails each request. It records nothing, so
    // a refused command does not show up in DomainCommands().
    static NTSTATUS Refuse(PortContext*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                           const uint8_t*, uint16_t, FwCmdCallback, void*, uint32_t) {
        return STATUS_DEVICE_REMOVED;
    }
    PortContext* port_ = nullptr;
};

TEST_F(CountryApplication, TheDomainGoesFirstThenTheBluetoothCountryThenThePowerLimits) {
    struct Case {
        const char* country;
        uint8_t roaming;
        bool limits;  // the power limits are sent, and answer for the whole
    };
    // DF has roaming on as JP does, yet expects no power limits: the setting alone does not cause
    // them to be sent.
    const Case cases[] = {{"DE", 0, false}, {"DF", 1, false}, {"JP", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.country);
        os::Registry::ClearWrites();
        adapter_->Registry.CountryRoamingEn = c.roaming;
        // Serves as a marker: if it is still pending after the call, no power-limit send has
        // stored its result.
        adapter_->PwrLimitLastStatus.store(STATUS_PENDING);
        const size_t before = DomainCommands();
        const NTSTATUS status = DomainChangeCountry(adapter_, port_, c.country[0], c.country[1]);
        if (c.limits) {
            EXPECT_NE(adapter_->PwrLimitLastStatus.load(), STATUS_PENDING);
            // The power limits may fail here without failing the test; what counts is that their
            // result is the one returned.
            EXPECT_EQ(status, adapter_->PwrLimitLastStatus.load());
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(adapter_->PwrLimitLastStatus.load(), STATUS_PENDING);
        }
        EXPECT_EQ(DomainCommands(), before + 1);
        // The value is the two letters as 16-bit little-endian characters with a terminating zero:
        // "DE" gives 44 00 45 00 00 00 in hex.
        EXPECT_EQ(BtCountry(), (std::vector<uint8_t>{static_cast<uint8_t>(c.country[0]), 0,
                                                     static_cast<uint8_t>(c.country[1]), 0, 0, 0}));
        EXPECT_EQ(adapter_->Defaults.CountryCode, Letters(c.country));
    }
    // The plan followed: Japan's 2.4 GHz channel 14.
    EXPECT_EQ(DomainGetChannelNumByBand(adapter_, 1), 14);

    // A domain the firmware path refuses leaves the rules and the
    // Bluetooth country as they were.
    adapter_->Registry.Country6GVLPEn = 1;
    // The JP case left roaming on. With it off, DE returns the plain success asserted next, not a
    // power-limit result.
    adapter_->Registry.CountryRoamingEn = 0;
    ASSERT_EQ(DomainChangeCountry(adapter_, port_, 'D', 'E'), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Vlp6gRuleInfo.EntryCount, 2u);
    os::Registry::ClearWrites();
    // Swapped in only for this one call. The recorder is put back before the checks, so the later
    // DomainCommands() comparison works on live recording again.
    gZqCmdSendSetQueryRequest = Refuse;
    EXPECT_EQ(DomainChangeCountry(adapter_, port_, 'U', 'S'), STATUS_DEVICE_REMOVED);
    gZqCmdSendSetQueryRequest = RecordCommand;
    EXPECT_TRUE(BtCountry().empty());
    EXPECT_EQ(adapter_->Vlp6gRuleInfo.EntryCount, 2u);
    // Letters that are no country are refused before anything is sent.
    const size_t before = DomainCommands();
    // The unchanged command count matters as much as the status: the letters have to be checked
    // before the domain is sent.
    EXPECT_EQ(DomainChangeCountry(adapter_, port_, 'd', '1'), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DomainCommands(), before);
}

// A country heard from access points (one forged access point is enough)
// may narrow the upper bands, never open 6 GHz channels the country in
// force keeps closed.
TEST_F(CountryApplication, AHeardCountryNeverOpensBandsTheCountryInForceKeepsClosed) {
    adapter_->Registry.DynamicCountryDecisionEn = 1;
    adapter_->Registry.Country6GEn = 0;  // the fallback groups: US 59 channels, JP and TW 24
    std::vector<BssEntry> entries(BSS_TABLE_SIZE);
    BssRepositTable& table = adapter_->BssRepositTab;
    // The adapter's own entries are kept aside, since the table points at a local vector for the
    // length of this test.
    BssEntry* const savedEntries = table.Entries;
    const uint16_t savedCount = table.Count;
    table.Entries = entries.data();
    table.Count = 1;
    // A BSSID that is not all zero is needed for the entry to count as an access point.
    entries[0].Bssid[0] = 0x02;
    // Rewrites the single entry and decides again, as after a scan. The result is true when the
    // heard country was taken over.
    auto hear = [&](const char* code) {
        entries[0].CountryLetters = Letters(code);
        return DomainCountryDecisionAfterScan(adapter_);
    };
    auto country = [&] { return std::string(adapter_->CountryCode, 2); };
    ASSERT_EQ(DomainChangeCountry(adapter_, port_, 'J', 'P'), STATUS_SUCCESS);
    // US would raise the 6 GHz channels from Japan's 24 to 59, so it is turned down. TW, with 24
    // as well, opens nothing new and is accepted.
    EXPECT_FALSE(hear("US"));
    EXPECT_EQ(country(), "JP");
    EXPECT_TRUE(hear("TW"));  // the same 6 GHz channels
    EXPECT_EQ(country(), "TW");
    // US has to be set directly, since hearing it would be refused. From its 59 channels, JP with
    // 24 is a narrowing and passes.
    ASSERT_EQ(DomainChangeCountry(adapter_, port_, 'U', 'S'), STATUS_SUCCESS);
    EXPECT_TRUE(hear("JP"));  // fewer
    EXPECT_EQ(country(), "JP");
    table.Entries = savedEntries;
    table.Count = savedCount;
}

}  // namespace
