// The WDI wire formats and the TLV library.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "os/bytes.h"
#include "os/kernel/pool.h"
#include "os/wdi/message.h"
#include "os/wdi/tlv.h"
#include "tests/support/tlv_shape.h"

namespace {

using namespace os::wdi;

// Each field has distinct bytes, so a swapped field or byte order shows up: 0x11223344 must appear
// as 44 33 22 11 at offset 8. The golden bytes are also read back, which checks the reader
// independently of the writer.
TEST(WdiWire, MessageAndTlvHeadersMatchTheirGoldenBytes) {
    WdiMessageHeader h;
    h.PortId = 0x0102;
    h.Reserved = 0;
    h.Status = 0xC0010015;
    h.TransactionId = 0x11223344;
    h.IhvSpecificId = 0xA0B0C0D0;
    uint8_t bytes[16] = {};
    ASSERT_TRUE(WriteMessageHeader(bytes, h));
    const uint8_t golden[16] = {0x02, 0x01, 0x00, 0x00, 0x15, 0x00, 0x01, 0xC0,
                                0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(std::memcmp(bytes, golden, 16), 0);
    WdiMessageHeader back;
    ASSERT_TRUE(ReadMessageHeader(golden, &back));
    EXPECT_EQ(back.TransactionId, h.TransactionId);
    EXPECT_EQ(back.Status, h.Status);
    // One byte short of the 16-byte header is enough for a refusal.
    EXPECT_FALSE(ReadMessageHeader(std::span<const uint8_t>(golden, 15), &back));

    // The value is 4 + 4 + 2 = 10 bytes, the 0x0A in the TLV header, and 14 bytes with that
    // header.
    WdiCancelParameters cancel{0xE4400004, 0x55, 3, {}};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TlvGenerate(kWdiMsgAbortTask, &cancel, nullptr, &out, &length), STATUS_SUCCESS);
    const uint8_t tlv[] = {WDI_TLV_CANCEL_PARAMETERS, 0x00, 0x0A, 0x00, 0x04, 0x00, 0x40,
                           0xE4, 0x55, 0x00, 0x00, 0x00, 0x03, 0x00};
    ASSERT_EQ(length, sizeof(tlv));
    EXPECT_EQ(std::memcmp(out, tlv, sizeof(tlv)), 0);
    TlvFreeGenerated(out);
}

// After the two-byte read one byte is left, so the four-byte read fails. The later one-byte read
// would fit but fails too: callers can do several reads and check Ok() once.
TEST(WdiWire, ByteReaderRefusesToLeaveItsBuffer) {
    const uint8_t b[3] = {1, 2, 3};
    os::ByteReader r(b);
    uint16_t v = 0;
    uint32_t w = 0;
    EXPECT_TRUE(r.U16(&v));
    EXPECT_EQ(v, 0x0201);
    EXPECT_FALSE(r.U32(&w));
    EXPECT_FALSE(r.Ok());
    uint8_t x = 0;
    EXPECT_FALSE(r.U8(&x));  // stays failed
}

using tlvshape::kShape;
using tlvshape::Shape;

// The length is taken from the value, so this helper makes consistent TLVs; the cases with a wrong
// length spell their bytes out by hand.
std::vector<uint8_t> Tlv(uint16_t type, std::vector<uint8_t> value) {
    std::vector<uint8_t> t = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(value.size()),
                              static_cast<uint8_t>(value.size() >> 8)};
    for (uint8_t b : value) t.push_back(b);
    return t;
}
// Joins the parts in the order given, which lets a test choose an order other than the message's
// own.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        for (uint8_t b : p) out.push_back(b);
    }
    return out;
}

TEST(WdiTlv, ParsesOptionalArraysIntoPresenceBitsAndRoundTrips) {
    // The mandatory 0x10 comes last and an unknown 0x99 sits in between, so the parse must depend
    // neither on order nor on knowing each type.
    auto bytes = Cat({Tlv(0x12, {1, 0, 0, 0, 2, 0, 0, 0}), Tlv(0x99, {7, 7}),
                      Tlv(0x10, {0x34, 0x12})});
    Shape s;
    // Filled with a pattern so that the zero count and null pointer of the absent array must have
    // been written by the parser.
    std::memset(&s, 0xAB, sizeof(s));
    ASSERT_EQ(TlvParse(kShape, bytes, nullptr, &s, sizeof(s)), STATUS_SUCCESS);
    EXPECT_EQ(s.Presence, 0x2u);  // the second optional field only
    EXPECT_EQ(s.Fixed, 0x1234);
    EXPECT_EQ(s.Bytes.Count, 0u);
    EXPECT_EQ(s.Bytes.Elements, nullptr);
    ASSERT_EQ(s.Words.Count, 2u);
    EXPECT_EQ(static_cast<uint32_t*>(s.Words.Elements)[1], 2u);

    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TlvGenerate(kShape, &s, nullptr, &out, &length), STATUS_SUCCESS);
    // Message order, unknown TLV gone.
    auto expected = Cat({Tlv(0x10, {0x34, 0x12}), Tlv(0x12, {1, 0, 0, 0, 2, 0, 0, 0})});
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), expected);
    TlvFreeGenerated(out);
    // The generated buffer and the parsed lists are separate allocations with separate release
    // calls; both must be done before the pool count can be zero.
    TlvCleanup(kShape, &s);
    EXPECT_EQ(s.Words.Elements, nullptr);
    EXPECT_EQ(os::PoolOutstanding().count(os::PoolTag(kTlvPoolTag)), 0u);
}

struct Refusal {
    const char* name;
    std::vector<uint8_t> bytes;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class WdiTlvRefusal : public ::testing::TestWithParam<Refusal> {};

// The record starts as 0xAB bytes and must end as zeros, so a refused parse leaves no half-filled
// field or dangling list pointer behind.
TEST_P(WdiTlvRefusal, RefusesWithInvalidDataAndKeepsNothing) {
    Shape s;
    std::memset(&s, 0xAB, sizeof(s));
    EXPECT_EQ(TlvParse(kShape, GetParam().bytes, nullptr, &s, sizeof(s)), MakeStatus(0xC0010015));
    Shape zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof(s)), 0);
    EXPECT_EQ(os::PoolOutstanding().count(os::PoolTag(kTlvPoolTag)), 0u);
}

// The two AfterAnArray cases put a good array before the bad TLV, so a parser that has already
// allocated must give the memory back. PartialArrayElement offers three bytes to an array of
// four-byte elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, WdiTlvRefusal,
    ::testing::Values(
        Refusal{"Empty", {}},
        Refusal{"MandatoryMissing", Tlv(0x11, {1, 2, 3})},
        Refusal{"ValueOverrunsBuffer", {0x10, 0x00, 0x02, 0x00, 0x34}},
        Refusal{"TruncatedHeader", Cat({Tlv(0x10, {1, 2}), {0x11, 0x00}})},
        Refusal{"WrongValueSize", Tlv(0x10, {1, 2, 3})},
        Refusal{"PartialArrayElement", Cat({Tlv(0x10, {1, 2}), Tlv(0x12, {1, 2, 3})})},
        Refusal{"RepeatedTlvAfterAnArray",
                Cat({Tlv(0x11, {9, 9}), Tlv(0x10, {1, 2}), Tlv(0x11, {8})})},
        Refusal{"OverrunAfterAnArray",
                Cat({Tlv(0x12, {1, 0, 0, 0}), {0x10, 0x00, 0xFF, 0xFF, 0x00}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WdiTlv, AllocationFailureIsReportedAndLeavesNothing) {
    os::ClearPoolFaults();
    // The fault stays set until cleared, so it is cleared again right after the parse; otherwise
    // later tests in this process would meet it.
    os::FailTag(os::PoolTag(kTlvPoolTag));
    Shape s{};
    auto bytes = Cat({Tlv(0x10, {1, 2}), Tlv(0x11, {5})});
    EXPECT_EQ(TlvParse(kShape, bytes, nullptr, &s, sizeof(s)), STATUS_INSUFFICIENT_RESOURCES);
    os::ClearPoolFaults();
    EXPECT_EQ(s.Bytes.Elements, nullptr);
}

TEST(WdiTlv, GenerateRefusesAnArrayItCannotDescribe) {
    Shape s{};
    // The presence bit and a count of 3 announce an array while the element pointer is still null,
    // which has to be refused rather than read.
    s.Presence = 0x1;
    s.Bytes.Count = 3;  // elements missing
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(TlvGenerate(kShape, &s, nullptr, &out, &length), MakeStatus(0xC0010015));
    EXPECT_EQ(out, nullptr);
    // 70,000 elements need at least as many bytes, more than the 65,535 a 16-bit TLV length can
    // state.
    std::vector<uint8_t> big(70000);
    s.Bytes = {70000, big.data()};
    EXPECT_EQ(TlvGenerate(kShape, &s, nullptr, &out, &length), MakeStatus(0xC0010015));
}

TEST(WdiTlv, Dot11ResetCarriesTheMacOnlyWhenPresent) {
    WdiDot11ResetParameters reset{};
    reset.ResetType = 1;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TlvGenerate(kWdiMsgTaskDot11Reset, &reset, nullptr, &out, &length), STATUS_SUCCESS);
    // A four-byte header and the one-byte type: with Presence zero no address TLV follows.
    EXPECT_EQ(length, 5u);
    WdiDot11ResetParameters back{};
    ASSERT_EQ(TlvParse(kWdiMsgTaskDot11Reset, std::span<const uint8_t>(out, length), nullptr,
                       &back, sizeof(back)),
              STATUS_SUCCESS);
    EXPECT_EQ(back.Presence, 0u);
    EXPECT_EQ(back.ResetType, 1);
    // Freed last because the span given to the parser views this buffer.
    TlvFreeGenerated(out);
}

}  // namespace
