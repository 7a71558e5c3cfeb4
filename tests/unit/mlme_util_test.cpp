// The MLME's frame and table utilities: frame assembly with its capacity,
// the management header, the cheap random sequence, the TIM reader, SSID
// checks and the 20/40 MHz trigger table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/mlme/mlme.h"

namespace {

// Checks the MLME helpers by fixed inputs and exact results, mostly through tables of named cases.
// Tests that need driver state build a fresh Records, an adapter and a port linked by a plain
// pointer, so seeds and trigger entries do not carry over between them. Where a helper fills
// caller memory, the test first sets it to a marker value, so a byte left unwritten shows up.
struct Records {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    // Declared after the adapter, so it is destroyed first and its Adapter pointer does not
    // outlive the target.
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    Records() { port->Adapter = adapter.get(); }
};

}  // namespace

TEST(MlmeRandom, GaloisRegisterFromAKnownStateAndAZeroSeed) {
    Records r;
    SetRandomSeed(r.adapter.get(), 1);
    EXPECT_EQ(NextRandomByte(r.adapter.get()), 0xD3);
    // A zero seed would leave the register stuck at zero.
    SetRandomSeed(r.adapter.get(), 0);
    // Seed 0 is stored as 1, so the next byte repeats the 0xD3 that seed 1 gave above.
    EXPECT_EQ(r.adapter->RandomState.load(), 1u);
    EXPECT_EQ(NextRandomByte(r.adapter.get()), 0xD3);
}

TEST(MlmeRandom, SecureBytesComeFromTheSystemSource) {
    // Both start zeroed: a source that reported success without writing would leave them equal and
    // fail the comparison below.
    std::array<uint8_t, 16> a{}, b{};
    ASSERT_TRUE(MlmeSecureRandomBytes(a));
    ASSERT_TRUE(MlmeSecureRandomBytes(b));
    EXPECT_NE(a, b);
}

TEST(MlmeFrame, PiecesAreJoinedAndAFrameThatDoesNotFitIsRefusedWhole) {
    const uint8_t header[3] = {1, 2, 3};
    const uint8_t body[2] = {4, 5};
    struct Case {
        const char* name;
        size_t capacity;
        std::vector<FramePiece> pieces;
        std::vector<uint8_t> expected;  // empty: refused or nothing
    };
    const Case cases[] = {
        {"OnlyTheEnd", 8, {}, {}},
        {"ZeroLengthPieceCopiesNothing",
         8,
         {{3, header}, {0, nullptr}, {2, body}},
         {1, 2, 3, 4, 5}},
        {"ExactFit", 5, {{3, header}, {2, body}}, {1, 2, 3, 4, 5}},
        {"OneByteOver", 4, {{3, header}, {2, body}}, {}},
        {"LengthWithoutData", 8, {{3, nullptr}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.capacity, 0xEE);
        // Starts nonzero because a refusal must also write it, as 0.
        uint32_t total = 0xFFFF;
        uint32_t returned = 0;
        // Each call needs a braced list whose length is fixed in the source, so the case's piece
        // count selects the call.
        switch (c.pieces.size()) {
            case 0:
                returned = BuildFrameFromPieces(buffer, &total, {});
                break;
            case 1:
                returned = BuildFrameFromPieces(buffer, &total, {c.pieces[0]});
                break;
            case 2:
                returned = BuildFrameFromPieces(buffer, &total, {c.pieces[0], c.pieces[1]});
                break;
            default:
                returned =
                    BuildFrameFromPieces(buffer, &total, {c.pieces[0], c.pieces[1], c.pieces[2]});
        }
        EXPECT_EQ(returned, c.expected.size());
        // An empty build and a refusal both give 0 here. In OneByteOver, 3 + 2 = 5 exceeds 4, and
        // even the first piece, which would fit alone, must not remain in the buffer.
        EXPECT_EQ(total, c.expected.size());
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), buffer.begin()));
        // A refusal leaves the block as it was.
        for (size_t i = c.expected.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
    }
}

TEST(MlmeFrame, ManagementHeaderGoldenBytes) {
    Records r;
    const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(r.port->MacAddress, own, 6);
    const uint8_t a1[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    const uint8_t a3[6] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35};
    std::array<uint8_t, MGMT_HEADER_LENGTH> header;
    header.fill(0xAA);
    // Subtype 12 goes in the upper four bits of the first byte (12 << 4 = 0xC0), and the 1 after
    // it becomes the to-DS bit in the second. Address 2 is not passed in; it comes from the port's
    // MacAddress.
    FillMgmtMacHeader(r.adapter.get(), r.port.get(), header, 12, 1, a1, a3);
    const std::array<uint8_t, MGMT_HEADER_LENGTH> golden = {
        0xC0, 0x01, 0x00, 0x00,              // deauthentication, to-DS; duration
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15,  // address 1
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // own address
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35,  // address 3
        0x00, 0x00};                         // sequence control
    EXPECT_EQ(header, golden);
}

TEST(MlmeTim, BitmapRangeGroupTrafficAndShortElements) {
    struct Case {
        const char* name;
        // Id, length, DTIM count, DTIM period, bitmap control, then the bitmap. Control bit 0
        // flags group traffic, which counts only when the DTIM count is 0; the other control bits
        // give the bitmap's offset. In OffsetBitmap, control 0x02 skips 2 bytes, and id 25 is byte
        // 3, bit 1, so the second bitmap byte, 0x02, marks it.
        std::vector<uint8_t> element;
        uint16_t aid;
        bool ok;
        uint8_t group, own;
    };
    const Case cases[] = {
        {"Aid2Set", {5, 4, 0, 3, 0x01, 0x04}, 2, true, 1, 1},
        {"Aid8OutsideBitmap", {5, 4, 0, 3, 0x01, 0x04}, 8, true, 1, 0},
        {"NoGroupWhenNotDtim", {5, 4, 1, 3, 0x01, 0x04}, 2, true, 0, 1},
        // Offset 2 bytes: the bitmap starts at association id 16.
        {"OffsetBitmap", {5, 5, 0, 1, 0x02, 0x00, 0x02}, 25, true, 0, 1},
        {"BelowOffset", {5, 5, 0, 1, 0x02, 0xFF, 0xFF}, 3, true, 0, 0},
        {"LengthBelowFour", {5, 3, 0, 1, 0x00}, 0, false, 0, 0},
        {"TruncatedBitmap", {5, 6, 0, 1, 0x00, 0xFF}, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t length = 0xEE, group = 0xEE, count = 0xEE, period = 0xEE, own = 0xEE;
        EXPECT_EQ(ParseTimElement(c.element, c.aid, &length, &group, &count, &period, &own), c.ok);
        // Checked for refused elements too: both flags must then be 0, not the 0xEE they started
        // with.
        EXPECT_EQ(group, c.group);
        EXPECT_EQ(own, c.own);
        if (c.ok) {
            EXPECT_EQ(length, c.element[1]);
            EXPECT_EQ(period, c.element[3]);
        }
    }
}

TEST(MlmeSsid, LengthAndControlBytes) {
    std::vector<uint8_t> printable(32, 'a');
    std::vector<uint8_t> tooLong(33, 'a');
    const uint8_t control[] = {'a', 0x1F};
    // Read as signed chars these would be negative and fall below the control-character limit, so
    // the check must treat bytes as unsigned.
    const uint8_t high[] = {0x80, 0xFF};
    EXPECT_TRUE(MlmeValidateSsid(printable.data(), 32));
    // A zero length is valid, and the null pointer must not be read.
    EXPECT_TRUE(MlmeValidateSsid(nullptr, 0));
    EXPECT_TRUE(MlmeValidateSsid(high, 2));
    EXPECT_FALSE(MlmeValidateSsid(tooLong.data(), 33));
    EXPECT_FALSE(MlmeValidateSsid(control, 2));
}

TEST(MlmeTriEvents, DistinctEventsUpToThirtyTwoAndTheProtectedScanWord) {
    Records r;
    TriEventTable& t = r.port->TriEvents;
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t b[6] = {9, 9, 9, 9, 9, 9};
    // Values 0 to 32 make 33 distinct events; the last finds the table full and is dropped.
    for (uint8_t v = 0; v < 33; ++v)
        TriEventTableSetEntry(r.adapter.get(), r.port.get(), &t, a, 0, 0, v, 1);
    EXPECT_EQ(t.Count, 32);
    TriEventTableReset(r.adapter.get(), r.port.get());
    TriEventTableSetEntry(r.adapter.get(), r.port.get(), &t, a, 0, 0, 7, 2);
    TriEventTableSetEntry(r.adapter.get(), r.port.get(), &t, b, 0, 0, 7, 2);  // same kind and value
    TriEventTableSetEntry(r.adapter.get(), r.port.get(), &t, b, 0, 0, 7, 3);
    // The address does not make an event distinct: b with 7 and 2 repeats a's entry, while 7 and 3
    // adds the second.
    EXPECT_EQ(t.Count, 2);
    r.port->ObssScanParmWord = 1234;
    // With 1 in the fifth argument no entry is added. The port's scan word is copied to ExtraWord
    // only if the capability has 0x4000 set, so this call leaves it 0 and the next one stores
    // 1234.
    TriEventTableSetEntry(r.adapter.get(), r.port.get(), &t, a, 0x0000, 1, 0, 0);
    EXPECT_EQ(t.ExtraWord, 0u);
    TriEventTableSetEntry(r.adapter.get(), r.port.get(), &t, a, 0x4000, 1, 0, 0);
    EXPECT_EQ(t.ExtraWord, 1234u);
    EXPECT_EQ(t.Count, 2);
}
