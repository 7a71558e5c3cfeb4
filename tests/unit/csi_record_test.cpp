// The CSI log record: the firmware's TLV walk and its checks, the record's
// exact bytes, its length with and without the optional entries, and the
// clean-up and re-ordering of the samples into sub-carrier order.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "driver/Common/diagcapture_csi.h"
#include "tests/support/hex.h"

namespace {

void Tlv(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& value) {
    for (uint32_t word : {tag, static_cast<uint32_t>(value.size())}) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(word >> (8 * k)));
    }
    out.insert(out.end(), value.begin(), value.end());
}
std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
void Word(std::vector<uint8_t>& out, uint32_t tag, uint32_t v) { Tlv(out, tag, Le32(v)); }

// Every tag once, two samples, lists of two words, an unknown tag between.
std::vector<uint8_t> FullEvent() {
    std::vector<uint8_t> e;
    Word(e, 0, 0x11);
    Word(e, 1, 0);  // 20 MHz
    Word(e, 2, 0x22);
    Word(e, 3, 0x33);
    Word(e, 4, 0x44);  // kept, never written
    Word(e, 5, 2);
    Tlv(e, 6, Hex("0100 FEFF"));  // 1, -2
    Tlv(e, 7, Hex("0300 FCFF"));  // 3, -4
    Word(e, 8, 0x55);
    Word(e, 9, 0x66);
    Tlv(e, 30, Hex("AABBCC"));  // unknown: skipped
    Tlv(e, 10, Hex("021122334455 0000"));
    Word(e, 11, 0x01020304);
    Word(e, 12, 0x0789u << 16 | 2);  // G 0x789, F 2
    Tlv(e, 13, Hex("A1000000 A2000000"));
    Tlv(e, 14, Hex("B1000000 B2000000"));
    Word(e, 15, 0xC1C2C3C4);
    Word(e, 16, 0x77);
    Word(e, 17, 0xD1D2D3D4);
    Word(e, 18, 0x00AB00CD);
    Word(e, 19, 0x88);
    Word(e, 20, 0x99);
    return e;
}

}  // namespace

TEST(CsiRecord, GoldenRecordWithEveryEntry) {
    CsiWorkRecord work;
    ASSERT_EQ(CsiParseEvent(FullEvent(), &work), STATUS_SUCCESS);
    std::vector<uint8_t> out(CSI_RECORD_MAX, 0xEE);
    uint32_t written = 0;
    ASSERT_EQ(CsiBuildRecord(work, CSI_OPTION_LISTS | CSI_OPTION_TAG14, 0x0102030405060708, out,
                             &written),
              STATUS_SUCCESS);
    const std::vector<uint8_t> golden = Hex(
        "AC 81000000"
        "00 0100 11  01 0100 01  02 0800 0807060504030201  03 0100 22  04 0100 33"
        "05 0100 55  06 0100 66  07 0600 021122334455  0A 0400 04030201"
        "08 0400 0100FEFF  09 0400 0300FCFF"
        "0B 0800 A1000000A2000000  0C 0800 B1000000B2000000  0D 0400 C4C3C2C1"
        "0E 0100 77"
        "0F 0100 AB  10 0100 CD  11 0100 02  12 0400 D4D3D2D1  13 0100 89  14 0100 88  15 0100 99");
    ASSERT_EQ(written, golden.size());  // 5 + T: the head and every entry
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + written), golden);
    EXPECT_EQ(out[written], 0xEE);

    // One byte short of the record is refused, not overrun.
    EXPECT_EQ(CsiBuildRecord(work, 3, 0, std::span(out).first(written - 1), &written),
              STATUS_BUFFER_TOO_SMALL);
}

TEST(CsiRecord, OptionalEntriesGrowTheLengthAsCounted) {
    CsiWorkRecord work;
    work.SampleCount = 3;
    work.ListCount = 3;
    std::vector<uint8_t> out(CSI_RECORD_MAX);
    uint32_t plain = 0, lists = 0, all = 0;
    ASSERT_EQ(CsiBuildRecord(work, 0, 0, out, &plain), STATUS_SUCCESS);
    ASSERT_EQ(CsiBuildRecord(work, CSI_OPTION_LISTS, 0, out, &lists), STATUS_SUCCESS);
    ASSERT_EQ(CsiBuildRecord(work, CSI_OPTION_LISTS | CSI_OPTION_TAG14, 0, out, &all),
              STATUS_SUCCESS);
    EXPECT_EQ(plain, 5u + 4 * 3 + 57 + 31);
    EXPECT_EQ(lists - plain, 37u);
    EXPECT_EQ(all - lists, 4u);
    EXPECT_EQ(out[1] | out[2] << 8, static_cast<int>(all - 5));  // T leaves the head out
}

// A value that fails its check, or runs past the event, discards the whole
// record; the walk ends at tag 20 and ignores what follows it.
struct WalkCase {
    const char* name;
    std::vector<uint8_t> event;
    bool accepted;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class CsiWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(CsiWalk, ChecksDecideTheRecord) {
    CsiWorkRecord work;
    work.Value[0] = 0x5A;  // anything from an earlier event
    const NTSTATUS status = CsiParseEvent(GetParam().event, &work);
    EXPECT_EQ(status == STATUS_SUCCESS, GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_EQ(work.Value[0], 0u);  // the working record is cleared
        EXPECT_EQ(work.SampleCount, 0u);
    }
}

std::vector<WalkCase> WalkCases() {
    auto with = [](auto build) {
        std::vector<uint8_t> e;
        build(e);
        return e;
    };
    return {
        {"SingleWordTagOfThreeBytes", with([](auto& e) { Tlv(e, 0, Hex("010203")); }), false},
        {"SixHundredSamplesDeclared",
         with([](auto& e) { Word(e, 5, 600); Tlv(e, 6, Hex("01000200")); }), false},
        {"SampleCountAloneBeyondTheArrays", with([](auto& e) { Word(e, 5, 513); }), false},
        {"SamplesOver1024Bytes",
         with([](auto& e) { Word(e, 5, 4); Tlv(e, 7, std::vector<uint8_t>(1026)); }), false},
        {"AddressOfSixBytes", with([](auto& e) { Tlv(e, 10, Hex("021122334455")); }), false},
        {"ListOfElevenWords", with([](auto& e) { Tlv(e, 13, std::vector<uint8_t>(44)); }), false},
        {"ValueRunsPastTheEvent",
         with([](auto& e) { Word(e, 0, 1); e.erase(e.end() - 2, e.end()); }), false},
        {"LengthNearFourGigabytes",
         with([](auto& e) { Tlv(e, 30, {}); e[4] = e[5] = e[6] = e[7] = 0xFF; }), false},
        {"FullEvent", FullEvent(), true},
        {"TrailingBytesShorterThanATlvHead",
         with([](auto& e) { Word(e, 0, 1); e.insert(e.end(), {1, 2, 3, 4, 5, 6, 7}); }), true},
        {"NothingReadAfterTheLastTag",
         with([](auto& e) { Word(e, 20, 1); Tlv(e, 0, Hex("01")); }), true},
        {"EmptyEvent", {}, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Events, CsiWalk, ::testing::ValuesIn(WalkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CsiSubcarriers, MaskClearsDcAndGuardPositionsByFormat) {
    auto masked = [](uint8_t format) {
        CsiWorkRecord work;
        work.Value[CSI_TLV_BANDWIDTH] = 0;
        work.Format = format;
        for (int k = 0; k < 64; ++k) work.I[k] = work.Q[k] = 1;
        ProcessCsiSubcarrierMask(&work);
        std::string cleared;
        for (int k = 0; k < 64; ++k) cleared += work.I[k] == 0 && work.Q[k] == 0 ? '0' : '1';
        return cleared;
    };
    // Legacy frames: DC and 27..37; the others: DC and 29..35.
    EXPECT_EQ(masked(1), "0" + std::string(26, '1') + std::string(11, '0') + std::string(26, '1'));
    EXPECT_EQ(masked(2), "0" + std::string(28, '1') + std::string(7, '0') + std::string(28, '1'));
    EXPECT_EQ(masked(0), std::string(64, '1'));  // no format: left alone
}

TEST(CsiSubcarriers, OrderPutsTheLowestSubcarrierFirstAndTakesTheOutputSize) {
    CsiWorkRecord work;
    for (int k = 0; k < 128; ++k) work.I[k] = work.Q[k] = static_cast<int16_t>(k);
    work.SampleCount = 128;
    work.Value[CSI_TLV_OUTPUT_SIZE] = 0;  // 64 out
    ProcessCsiSubcarrierOrder(&work);
    EXPECT_EQ(work.SampleCount, 64u);
    EXPECT_EQ(work.I[0], 32);   // sub-carrier -32
    EXPECT_EQ(work.I[31], 63);  // -1
    EXPECT_EQ(work.I[32], 0);   // DC
    EXPECT_EQ(work.Q[63], 31);  // +31
    // An output size without a meaning leaves the samples as they are.
    work.Value[CSI_TLV_OUTPUT_SIZE] = 4;
    ProcessCsiSubcarrierOrder(&work);
    EXPECT_EQ(work.SampleCount, 64u);
    EXPECT_EQ(work.I[0], 32);
}

TEST(CsiRecord, BandwidthCodes) {
    EXPECT_EQ(CsiBandwidthCode(0, 0), 0);
    EXPECT_EQ(CsiBandwidthCode(0, 3), 1);
    EXPECT_EQ(CsiBandwidthCode(1, 0), 2);
    EXPECT_EQ(CsiBandwidthCode(3, 1), 4);
    EXPECT_EQ(CsiBandwidthCode(4, 1), 0);
}
