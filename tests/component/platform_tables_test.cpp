// The platform's power tables: each method's answer is checked against
// its rule and against the bytes the ACPI driver returned, and bring-up
// reads the tables in their order with the country, the decisions, the
// feature codes and the long forms they select.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_domain.h"
#include "driver/hal/common/biossar.h"
#include "os/ndis/ndis_pci.h"
#include "os/pci/pci.h"
#include "os/platform/acpi.h"
#include "tests/support/adapter_fixture.h"

namespace {

// The package has n elements that all hold the same integer. Tests that check only counts or
// record layout use it so that the values don't matter.
std::vector<os::acpi::Element> Count(size_t n, uint32_t fill = 1) {
    return os::acpi::Integers(std::vector<uint32_t>(n, fill));
}

// Runs the parser on one answer with a destination of exactly `buffer` bytes. The destination is
// filled with 0xEE first, so a byte the parser neither copied nor cleared shows up as 0xEE instead
// of passing for a zero. Without `out` the bytes go to a local vector and only the status, and the
// count if asked for, come back.
NTSTATUS Parse(std::string_view method, uint8_t zqcl, const std::vector<uint8_t>& answer,
               size_t buffer, std::vector<uint8_t>* out = nullptr, uint32_t* count = nullptr) {
    std::vector<uint8_t> local(buffer, 0xEE);
    std::vector<uint8_t>& b = out != nullptr ? *out : local;
    b.assign(buffer, 0xEE);
    uint32_t n = 0;
    const NTSTATUS s = SarParseAcpiAnswer(method, zqcl, answer, b, &n);
    if (count != nullptr) *count = n;
    return s;
}

TEST(PlatformTableRules, EachMethodTakesTheElementCountsItsRuleAllows) {
    // `zqcl` says whether a valid ZQCL was read before, which selects the long or short form of
    // ZQDS and ZQGS. `elements` is the size of the answer and `buffer` the size of the
    // destination, varied separately because either one can cause a refusal.
    struct Case {
        const char* method;
        uint8_t zqcl;
        size_t elements;
        size_t buffer;
        bool accepted;
    };
    // With ZQCL, ZQDS counts fit 7 + 12 per set: 19 is one set, 103 is eight, 20 is no whole
    // number, 7 has no set and 115 would be a ninth. Without it they fit 6 + 6 per set, so 12 and
    // 54 pass. ZQSS fits 6 + 11 per set. ZQGS passes with three and eight sets but not with two or
    // ten, even where the buffer could hold ten. ZQDS and ZQCL also need room for their largest
    // form: 19 elements into 102 bytes is refused although they would fit.
    const Case cases[] = {
        {"ZQDS", 1, 103, 103, true},  {"ZQDS", 1, 19, 103, true},   {"ZQDS", 1, 20, 103, false},
        {"ZQDS", 1, 115, 103, false}, {"ZQDS", 1, 7, 103, false},   {"ZQDS", 1, 19, 102, false},
        {"ZQDS", 0, 54, 54, true},    {"ZQDS", 0, 12, 54, true},    {"ZQDS", 0, 55, 54, false},
        {"ZQDS", 0, 3, 54, false},    {"ZQSS", 0, 94, 94, true},    {"ZQSS", 0, 17, 94, true},
        {"ZQSS", 0, 18, 94, false},   {"ZQGS", 0, 6 + 5 * 2, 56, false},
        {"ZQGS", 0, 6 + 5 * 3, 56, true}, {"ZQGS", 0, 6 + 5 * 8, 56, true},
        {"ZQGS", 0, 56, 56, false},       {"ZQGS", 1, 7 + 7 * 3, 77, true},
        {"ZQGS", 1, 7 + 7 * 8, 77, true}, {"ZQGS", 1, 77, 77, false},
        {"ZQCC", 0, 7, 7, true},      {"ZQCC", 0, 6, 7, false},     {"ZQCC", 0, 8, 8, false},
        {"ZQPL", 0, 328, 328, true},  {"ZQPL", 0, 0, 328, true},    {"ZQPL", 0, 329, 328, false},
        {"ZQCL", 0, 12, 26, true},    {"ZQCL", 0, 19, 26, true},    {"ZQCL", 0, 26, 26, true},
        {"ZQCL", 0, 13, 26, false},   {"ZQCL", 0, 12, 25, false},   {"ZQFG", 0, 88, 88, true},
        {"ZQFG", 0, 89, 88, false},   {"ZQAG", 0, 23, 23, true},    {"ZQAG", 0, 22, 23, false},
        {"ZQAS", 0, 12, 12, true},    {"ZQSP", 0, 11, 12, false},   {"AD3C", 0, 9, 4, true},
        {"AD3C", 0, 0, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.elements) + " in " +
                     std::to_string(c.buffer) + (c.zqcl ? " with ZQCL" : ""));
        std::vector<os::acpi::Element> package = Count(c.elements);
        // Each element carries its own index as its low byte, so a skipped, repeated or shifted
        // element is seen in the output. Past 255 the index wraps, and the comparison below wraps
        // in the same way.
        for (size_t i = 0; i < package.size(); ++i) package[i].Data[0] = static_cast<uint8_t>(i);
        std::vector<uint8_t> out;
        uint32_t n = 0;
        const NTSTATUS s = Parse(c.method, c.zqcl, os::acpi::OutputRecord(package), c.buffer, &out, &n);
        EXPECT_EQ(s, c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        if (!c.accepted) continue;
        // The count is that of the answer, not of the bytes stored: AD3C with 9 elements and a
        // 4-byte buffer reports 9 and stores 4.
        EXPECT_EQ(n, c.elements);
        // One low byte per element, never past the buffer.
        for (size_t i = 0; i < out.size(); ++i) {
            // Bytes after the last element must be cleared to zero, not left at the 0xEE fill. An
            // empty ZQPL package therefore yields 328 zero bytes.
            EXPECT_EQ(out[i], i < c.elements ? static_cast<uint8_t>(i) : 0) << i;
        }
    }
}

TEST(PlatformTableRules, AnswersThatLieAreRefusedWithoutReadingPastThem) {
    // The record is a 12-byte head, with the signature at offset 0 and the element count at offset
    // 8, followed by 8 bytes per element: type, data length at offset 2, then 4 data bytes. Seven
    // elements make 12 + 7 * 8 = 68 bytes. The edits below rely on these offsets.
    const std::vector<uint8_t> good = os::acpi::OutputRecord(Count(7));
    struct Case {
        const char* name;
        std::string method;
        std::vector<uint8_t> answer;
        NTSTATUS expected;
    };
    std::vector<uint8_t> badSignature = good;
    badSignature[3] = 'X';
    std::vector<uint8_t> longElement = good;
    // Offset 12 + 6 * 8 + 2 = 62 is the low byte of the seventh element's length. Its data starts
    // at 64, so a length of 5 would end at 69, one byte past the 68-byte answer.
    longElement[12 + 6 * 8 + 2] = 5;  // the last element says 5 data bytes, 4 follow
    std::vector<uint8_t> countTooHigh = good;
    countTooHigh[8] = 8;  // ZQCC must be 7; and only 7 are there
    std::vector<uint8_t> afd = os::acpi::OutputRecord(Count(9));
    afd[8] = 10;  // AD3C has no count rule: the tenth element is missing
    std::vector<uint8_t> emptyElement = os::acpi::OutputRecord(Count(7));
    emptyElement[12 + 2] = 0;
    emptyElement[12 + 3] = 0;
    // A bad head gives STATUS_ACPI_INVALID_DATA, while a bad count or element gives
    // STATUS_INVALID_PARAMETER. An unlisted method gives STATUS_UNSUCCESSFUL even with a
    // well-formed answer.
    const Case cases[] = {
        {"a wrong output signature", "ZQCC", badSignature, STATUS_ACPI_INVALID_DATA},
        {"shorter than the output head", "ZQCC", std::vector<uint8_t>(good.begin(), good.begin() + 11),
         STATUS_ACPI_INVALID_DATA},
        {"the last element's data runs past the answer", "ZQCC", longElement,
         STATUS_INVALID_PARAMETER},
        {"the answer cut inside an element", "ZQCC",
         std::vector<uint8_t>(good.begin(), good.end() - 2), STATUS_INVALID_PARAMETER},
        {"an element count the elements do not reach", "AD3C", afd, STATUS_INVALID_PARAMETER},
        {"an element without data", "ZQCC", emptyElement, STATUS_INVALID_PARAMETER},
        {"a count outside the rule", "ZQCC", countTooHigh, STATUS_INVALID_PARAMETER},
        {"a method not in the list", "ZQXX", good, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer in a buffer of its own size: a read past it is caught.
        std::vector<uint8_t> exact(c.answer);
        // 64 bytes is more than any of these answers needs, so a refusal comes from the answer or
        // the method and not from a short destination.
        EXPECT_EQ(Parse(c.method, 0, exact, 64), c.expected);
    }
}

// An adapter whose device has an ACPI companion: answers are installed per
// method on the device below it.
class PlatformTables : public AdapterFixture {
protected:
    // The bind needs the handle of the adapter that the base fixture provides, so it comes second.
    // Ethernet detection starts at 0, a setting SarGetBrixEthMode keeps; the test that wants it
    // decided sets 2 itself.
    void SetUp() override {
        AdapterFixture::SetUp();
        NdisBindPciFunction(adapter_->MiniportAdapterHandle, &function_);
        adapter_->Registry.EthernetDetection = 0;
    }
    // The handle is read through adapter_, so the unbind must come before the base teardown.
    // Resetting the ACPI state keeps answers and the pending mode from reaching the next test.
    void TearDown() override {
        NdisUnbindPciFunction(adapter_->MiniportAdapterHandle);
        os::acpi::ResetAll();
        AdapterFixture::TearDown();
    }
    // Answers are keyed by this address, which is also the one bound to the adapter. Using another
    // object here would install answers the driver never finds.
    void* Device() { return &function_; }
    void Set(const char* method, std::vector<uint32_t> values) {
        os::acpi::SetPackage(Device(), method, os::acpi::Integers(values));
    }
    os::PciFunction function_;
};

// Builds an answer of n zeros with a few elements set, since the length chooses the form and only
// some elements matter. Indexes are not checked, so each must be below n.
std::vector<uint32_t> Sized(size_t n, std::initializer_list<std::pair<size_t, uint32_t>> at) {
    std::vector<uint32_t> v(n, 0);
    for (const auto& [i, value] : at) v[i] = value;
    return v;
}

TEST_F(PlatformTables, BringUpReadsEveryTableAndActsOnTheCountryAndTheFeatureCodes) {
    // These three start at the opposite of what is expected afterwards, so the checks prove that
    // bring-up wrote them.
    adapter_->Registry.DynamicCountryDecisionEn = 1;
    adapter_->Registry.SmartCountryDecisionEn = 1;
    adapter_->Registry.Enable6GEnhance = 0;
    Set("ZQCC", {0, 0, 0, 0, 1, 'D', 'E'});
    Set("ZQPL", Sized(8 + 4 * 2, {{4, 1}, {5, 2}}));
    Set("ZQAG", Sized(23, {{4, 1}}));
    Set("ZQAS", Sized(12, {{5, 1}}));
    Set("ZQSP", Sized(12, {{5, 1}, {6, 0x20}}));
    // Distinct values show where each field comes from: element 5 is the 6G mode, element 12 the
    // 5.9G mode and element 13 the first 5.9G bitmap byte.
    Set("ZQCL", Sized(19, {{5, 2}, {12, 1}, {13, 0x80}}));
    // Ten codes announced, four present: the count is bounded by the answer.
    Set("ZQFG", {0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 4, 8});
    Set("AD3C", {1, 0, 0, 0, 9});
    // 7 + 12 * 2 = 31 fits only the long form, since 31 - 6 is no multiple of 6. It is accepted
    // only if ZQCL was read and found valid before ZQDS.
    Set("ZQDS", Sized(7 + 12 * 2, {{4, 2}}));
    // This answer has a valid size and would be accepted if read, so the zero evaluation count
    // below shows that the method was skipped.
    Set("ZQSS", Sized(17, {{4, 1}}));
    Set("ZQGS", Sized(7 + 7 * 3, {{4, 3}}));

    EXPECT_EQ(SarGetSarPwrTbl(adapter_), STATUS_SUCCESS);
    const SarPlatformTables& t = adapter_->SarTables;
    EXPECT_EQ(std::string(adapter_->CountryCode, 2), "DE");
    EXPECT_EQ(adapter_->Registry.DynamicCountryDecisionEn, 0);
    EXPECT_EQ(adapter_->Registry.SmartCountryDecisionEn, 0);
    EXPECT_EQ(t.ZqccFixedCountry, 1);
    EXPECT_EQ(t.ZqplValid, 1);
    EXPECT_EQ(t.ZqagValid, 1);
    EXPECT_EQ(t.ZqasValid, 1);
    EXPECT_EQ(t.ZqspValid, 1);
    EXPECT_EQ(t.ZqclValid, 1);
    EXPECT_EQ(t.ZqfgCode0, 1);
    EXPECT_EQ(t.ZqfgCode4, 1);
    EXPECT_EQ(t.ZqfgCode8, 1);
    EXPECT_EQ(adapter_->Registry.Enable6GEnhance, 1u);
    EXPECT_EQ(t.Ad3c[0], 1);
    // The long forms with a valid ZQCL; ZQSS is never read then.
    EXPECT_EQ(t.ZqdsEnable, 2);
    EXPECT_EQ(t.ZqgsValid, 1);
    EXPECT_EQ(os::acpi::EvaluationCount(Device(), "ZQSS"), 0u);
    // The channel plan reads ZQCL's modes and bitmaps and ZQFG's code 0.
    EXPECT_EQ(adapter_->PlatformRegulatory.ZqclValid, 1);
    EXPECT_EQ(adapter_->PlatformRegulatory.Mode6G, 2);
    EXPECT_EQ(adapter_->PlatformRegulatory.Mode59G, 1);
    EXPECT_EQ(adapter_->PlatformRegulatory.Bitmap59G[0], 0x80);
    EXPECT_EQ(adapter_->PlatformRegulatory.ZqfgHasZero, 1);
    uint8_t ad3c = 0, features[8] = {};
    uint32_t n = 0;
    AcpiReadD3Switches(adapter_, &ad3c, features, &n, 8);
    EXPECT_EQ(ad3c, 1);
    // A fatal check, because the next line uses n as the end of a range in the 8-byte array.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::vector<uint8_t>(features, features + n), (std::vector<uint8_t>{0, 1, 4, 8}));
}

TEST_F(PlatformTables, WithoutZqclTheShortFormsAndZqssFollowAndTheConfiguredCountryStays) {
    adapter_->CountryConfigured = 1;
    rlmDomainSetCountry(adapter_, 'J', 'P');
    // Element 4 is zero, so the country is not fixed, and the letters DE must not replace the
    // configured JP.
    Set("ZQCC", {0, 0, 0, 0, 0, 'D', 'E'});
    Set("ZQDS", Sized(20, {{4, 1}}));  // not a whole number of sets: refused
    Set("ZQSS", Sized(6 + 11, {{4, 1}}));
    Set("ZQGS", Sized(6 + 5 * 3, {{4, 1}}));
    os::acpi::SetPending(Device(), true);  // every answer completes late
    // Taken after the answers are installed, so the comparison at the end covers only what
    // bring-up allocates and must free, including on the late completions and the refused ZQDS.
    const size_t blocks = os::PoolOutstandingBlocks();
    EXPECT_EQ(SarGetSarPwrTbl(adapter_), STATUS_SUCCESS);
    const SarPlatformTables& t = adapter_->SarTables;
    EXPECT_EQ(std::string(adapter_->CountryCode, 2), "JP");
    EXPECT_EQ(t.ZqclValid, 0);
    EXPECT_EQ(t.ZqdsEnable, 0);
    EXPECT_EQ(t.ZqssEnable, 1);
    EXPECT_EQ(t.ZqgsValid, 1);
    EXPECT_EQ(adapter_->PlatformRegulatory.ZqclValid, 0);
    EXPECT_EQ(os::PoolOutstandingBlocks(), blocks) << "an evaluation buffer was left";
}

TEST_F(PlatformTables, AbsentOrMalformedTablesStayInvalidAndTheCountryStays) {
    rlmDomainSetCountry(adapter_, 'U', 'S');
    // Element 4 and the letters act separately: the fixed-country byte still switches the dynamic
    // decision off, while the unusable letters leave US in place.
    Set("ZQCC", {0, 0, 0, 0, 1, 0x01, 0xFF});  // not two letters
    // Only a head, with a wrong fourth signature byte. Its count of 12 is one ZQCL allows, so the
    // count rule is not what refuses it.
    os::acpi::SetRawOutput(Device(), "ZQCL", {'A', 'e', 'o', 'X', 0, 0, 0, 0, 12, 0, 0, 0});
    // One element more than the 88 that ZQFG allows, so none of its codes may take effect.
    Set("ZQFG", std::vector<uint32_t>(89, 0));
    adapter_->Registry.DynamicCountryDecisionEn = 1;
    EXPECT_EQ(SarGetSarPwrTbl(adapter_), STATUS_SUCCESS);
    const SarPlatformTables& t = adapter_->SarTables;
    EXPECT_EQ(std::string(adapter_->CountryCode, 2), "US");
    EXPECT_EQ(adapter_->Registry.DynamicCountryDecisionEn, 0) << "the fixed-country byte was read";
    EXPECT_EQ(t.ZqclValid + t.ZqplValid + t.ZqagValid + t.ZqasValid + t.ZqspValid + t.ZqgsValid, 0);
    EXPECT_EQ(t.ZqfgCode0, 0);
    // Without a device below, nothing is evaluated.
    NdisUnbindPciFunction(adapter_->MiniportAdapterHandle);
    uint8_t buffer[ZQCC_LEN];
    EXPECT_EQ(SarACPIGetPowerTable(adapter_, "ZQCC", ZQCC_LEN, buffer), STATUS_SAR_NO_LOWER_DEVICE);
    // The device is bound again so that the next two calls get past the lower-device check, and so
    // that TearDown has a binding to undo.
    NdisBindPciFunction(adapter_->MiniportAdapterHandle, &function_);
    EXPECT_EQ(SarACPIGetPowerTable(adapter_, "ZQCC", ZQCC_LEN, nullptr), STATUS_SAR_NO_MEMORY);
    // Makes pool allocations with this tag fail, so the evaluation can't get its buffer. A null
    // destination and a failed allocation report the same status. The fault must be cleared
    // afterwards or it would outlast this check.
    os::FailTag(os::PoolTag("52ZQ"));
    EXPECT_EQ(SarACPIGetPowerTable(adapter_, "ZQCC", ZQCC_LEN, buffer), STATUS_SAR_NO_MEMORY);
    os::ClearPoolFaults();
}

TEST_F(PlatformTables, AutomaticEthernetDetectionFollowsCodeNineOnFinchOnly) {
    Set("ZQFG", {0, 0, 0, 0, 0, 0, 2, 0, 1, 9});
    struct Case {
        uint16_t device;
        uint8_t setting;
        uint8_t expected;
    };
    // With code 9 listed, setting 2 becomes 1 on both device ids. Settings 0 and 3 are explicit
    // choices and come back unchanged.
    for (const Case& c : {Case{0x3A44, 2, 1}, Case{0x3A42, 2, 1}, Case{0x3A44, 0, 0},
                          Case{0x3A44, 3, 3}}) {
        adapter_->PciDeviceId = c.device;
        adapter_->Registry.EthernetDetection = c.setting;
        // Set again on each pass, because the call leaves 1 behind and a stale 1 would hide a
        // missing write.
        adapter_->SarTables.SensorMode = 5;
        EXPECT_EQ(SarGetBrixEthMode(adapter_), 0);
        EXPECT_EQ(adapter_->Registry.EthernetDetection, c.expected);
        EXPECT_EQ(adapter_->SarTables.SensorMode, 1u);
    }
    // The same device and setting as the first case, but the list holds only code 1. Without code
    // 9, setting 2 resolves to 0.
    Set("ZQFG", {0, 0, 0, 0, 0, 0, 1, 0, 1});
    adapter_->PciDeviceId = 0x3A44;
    adapter_->Registry.EthernetDetection = 2;
    SarGetBrixEthMode(adapter_);
    EXPECT_EQ(adapter_->Registry.EthernetDetection, 0);
}

}  // namespace
