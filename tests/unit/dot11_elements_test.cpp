// The element walk every frame reader goes through: what it visits, where
// it stops, and what it says about an element that runs past the end.
#include "driver/Common/dot11_elements.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

// One visited element. The body is copied out because the span handed to the visit only views the
// walked bytes. The offset counts from the start of the buffer, not from where the walk began: an
// element at byte 2 reached with start 2 has at 2.
struct Seen {
    uint8_t id;
    std::vector<uint8_t> body;
    size_t at;
    bool operator==(const Seen&) const = default;
};

// The visits and the walk's verdict, through the visit that takes the
// offset; the one without it must see the same elements.
std::vector<Seen> Walk(const std::vector<uint8_t>& bytes, size_t start, bool* whole) {
    std::vector<Seen> seen;
    *whole = WalkElements(bytes, start, [&](uint8_t id, std::span<const uint8_t> body, size_t at) {
        seen.push_back({id, {body.begin(), body.end()}, at});
    });
    std::vector<Seen> shortSeen;
    const bool shortWhole =
        WalkElements(bytes, start, [&](uint8_t id, std::span<const uint8_t> body) {
            // This visit gets no offset, so 0 is stored and the comparison below goes field by
            // field instead of using Seen's equality.
            shortSeen.push_back({id, {body.begin(), body.end()}, 0});
        });
    EXPECT_EQ(shortWhole, *whole);
    EXPECT_EQ(shortSeen.size(), seen.size());
    // The size check above does not end the test, so the loop is bounded by both lists to keep the
    // index in range when they differ.
    for (size_t i = 0; i < shortSeen.size() && i < seen.size(); ++i) {
        EXPECT_EQ(shortSeen[i].id, seen[i].id);
        EXPECT_EQ(shortSeen[i].body, seen[i].body);
    }
    return seen;
}

}  // namespace

TEST(Dot11Elements, WalkVisitsWholeElementsAndStopsAtOneRunningPastTheEnd) {
    // 255 is the most a one-byte length can state. With the id and length bytes the element takes
    // 257 bytes, and one case below drops the last of them.
    std::vector<uint8_t> longest = {kEidVendorSpecific, 255};
    longest.resize(2 + 255, 0x5A);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t start;
        bool whole;
        std::vector<Seen> seen;
    };
    // In BodyRunsPastTheEnd the first element fills bytes 0 to 2, then id 48 declares 4 bytes with
    // 3 left, so one visit is expected and the verdict is false. SIZE_MAX is there for the bounds
    // check: adding 2 to it would wrap round to 1.
    const Case cases[] = {
        {"Empty", {}, 0, true, {}},
        {"ExactFit", {0, 2, 'a', 'b', 1, 1, 0x82}, 0, true, {{0, {'a', 'b'}, 0}, {1, {0x82}, 4}}},
        {"ZeroLengthElementsFirstAndLast",
         {3, 0, 5, 1, 9, 221, 0},
         0,
         true,
         {{3, {}, 0}, {5, {9}, 2}, {221, {}, 5}}},
        {"LongestBodyExactFit", longest, 0, true, {{221, std::vector<uint8_t>(255, 0x5A), 0}}},
        {"BodyRunsPastTheEnd", {0, 1, 7, 48, 4, 1, 0, 0}, 0, false, {{0, {7}, 0}}},
        {"LengthByteMissing", {0, 0, 221}, 0, false, {{0, {}, 0}}},
        {"LongestBodyOneByteShort",
         std::vector<uint8_t>(longest.begin(), longest.end() - 1),
         0,
         false,
         {}},
        {"StartSkipsTheFixedFields", {0xAA, 0xBB, 5, 1, 9}, 2, true, {{5, {9}, 2}}},
        {"StartAtTheEnd", {0, 0}, 2, true, {}},
        {"StartBeyondTheEnd", {0, 0}, 5, true, {}},
        {"StartAtTheLargestOffset", {0, 0}, SIZE_MAX, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected verdict, so the check can pass only if the walk
        // wrote its result.
        bool whole = !c.whole;
        EXPECT_EQ(Walk(c.bytes, c.start, &whole), c.seen);
        EXPECT_EQ(whole, c.whole);
    }
}

TEST(Dot11Elements, VisitReturningFalseEndsTheWalkWithoutFailingIt) {
    // The third element runs past the end, but the walk never gets there.
    const std::vector<uint8_t> bytes = {0, 0, kEidRsn, 1, 1, kEidVendorSpecific, 9};
    std::vector<uint8_t> ids;
    const bool whole = WalkElements(bytes, 0, [&](uint8_t id, std::span<const uint8_t>) {
        ids.push_back(id);
        // The id is recorded before the visit refuses to go on, so the refused element still
        // appears in the list.
        return id != kEidRsn;
    });
    EXPECT_TRUE(whole);
    EXPECT_EQ(ids, (std::vector<uint8_t>{0, kEidRsn}));
}

TEST(Dot11Elements, WholeElementsEndCutsBeforeTheFirstElementThatDoesNotFit) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t start;
        size_t end;
    };
    // The result is an offset from the start of the buffer. In LastCutShort the first element ends
    // at 3 and the next declares 4 bytes with 2 left, so the cut is at 3.
    const Case cases[] = {
        {"Empty", {}, 0, 0},
        {"AllWhole", {0, 1, 'x', 221, 0}, 0, 5},
        {"LastCutShort", {0, 1, 'x', 221, 4, 0, 0x50}, 0, 3},
        {"FirstCutShortKeepsTheStart", {0xAA, 0xBB, 0, 9, 'x'}, 2, 2},
        {"TrailingByte", {0, 0, 1}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WholeElementsEnd(c.bytes, c.start), c.end);
    }
}
