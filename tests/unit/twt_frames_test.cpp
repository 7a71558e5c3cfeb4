// The TWT frames and table routines of the driver: the setup frame's exact
// bytes read back by the simulated access point's own element reader, the
// element's refusal of malformed bytes, the information frame's next-TWT
// sizes, and the service-period arithmetic of a resume.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/he/twt_fsm.h"
#include "sim/air/ap_twt.h"

namespace {

// Both addresses have the 0x02 bit set in the first byte, so they are locally administered
// unicast. They differ in the second byte, so a builder that swapped receiver and transmitter
// would fail the address checks.
constexpr uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

// Port and adapter live on the heap and the port points back at the adapter. Members are destroyed
// in reverse order, so the port goes before the adapter it refers to.
struct Records {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    Records() {
        port->Adapter = adapter.get();
        std::memcpy(port->MacAddress, kOwn, 6);
        std::memcpy(port->CurrentBssid, kAp, 6);
    }
};

// The flow id is missing here because the builders take it as a separate argument. FlowType 1 is
// what the access point's reader reports as not announced.
TwtParams Params(uint8_t setup, uint8_t exponent, uint16_t mantissa, uint64_t twt) {
    TwtParams p;
    p.Request = 1;
    p.Trigger = 1;
    p.Protection = 0;
    p.FlowType = 1;
    p.SetupCommand = setup;
    p.Duration = 0x40;
    p.Exponent = exponent;
    p.Mantissa = mantissa;
    p.TargetWakeTime = twt;
    return p;
}

TEST(TwtFrames, SetupFrameBytesAndTheAccessPointsReading) {
    Records r;
    uint8_t out[64] = {};
    const uint32_t n = twtBuildSetupFrame(r.adapter.get(), r.port.get(), 5, 0x9C,
                                          Params(2, 13, 0x1234, 0x0102030405060708ULL), out);
    ASSERT_EQ(n, TWT_SETUP_FRAME_LENGTH);
    // The body starts behind the 24-byte header. The request word below comes to 0x36F5, so it is
    // sent as F5 36, and the mantissa 0x1234 goes out as 34 12.
    const std::vector<uint8_t> body(out + 24, out + n);
    // Request bit, demand (2), trigger, implicit, unannounced, flow 5 in
    // bits 7-9, exponent 13 in bits 10-14.
    const uint16_t request = 0x0001 | 2 << 1 | 0x10 | 0x20 | 0x40 | 5 << 7 | 13 << 10;
    const std::vector<uint8_t> golden = {
        22, 6, 0x9C, 216, 15, 0, static_cast<uint8_t>(request), static_cast<uint8_t>(request >> 8),
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x40, 0x34, 0x12, 0};
    EXPECT_EQ(body, golden);
    // The receiver address at offset 4 is the access point and the transmitter address at offset
    // 10 is the port, both taken from the port record.
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 10), std::vector<uint8_t>(kAp, kAp + 6));
    EXPECT_EQ(std::vector<uint8_t>(out + 10, out + 16), std::vector<uint8_t>(kOwn, kOwn + 6));

    // Offset 27 is the header's 24 bytes plus category, action and dialog token.
    const auto read = sim::ApTwt::ReadElement({out + 27, TWT_ELEMENT_SIZE});
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->request && read->trigger && read->implicit && !read->announced);
    EXPECT_EQ(read->setupCommand, 2);
    EXPECT_EQ(read->flowId, 5);
    EXPECT_EQ(read->exponent, 13);
    EXPECT_EQ(read->mantissa, 0x1234);
    EXPECT_EQ(read->targetWakeTime, 0x0102030405060708ULL);

    // And the driver reads back what the AP's builder writes.
    sim::TwtSchedule answer = *read;
    // Clearing the request bit and changing the command turns the request into an answer. The
    // other fields stay, so flow, time and mantissa must survive the second trip unchanged.
    answer.request = false;
    answer.setupCommand = TWT_SETUP_CMD_ACCEPT;
    const std::vector<uint8_t> element = sim::ApTwt::Element(answer);
    TwtParams parsed;
    uint8_t flow = 0;
    ASSERT_TRUE(twtParseTWTElement(element, &parsed, &flow));
    EXPECT_EQ(flow, 5);
    EXPECT_EQ(parsed.Request, 0);
    EXPECT_EQ(parsed.SetupCommand, TWT_SETUP_CMD_ACCEPT);
    // The braces make a temporary, so EXPECT_EQ binds its reference to a copy and not to the field
    // itself.
    EXPECT_EQ(uint64_t{parsed.TargetWakeTime}, 0x0102030405060708ULL);
    EXPECT_EQ(uint16_t{parsed.Mantissa}, 0x1234);
}

TEST(TwtFrames, MalformedElementsAreRefused) {
    std::vector<uint8_t> good(TWT_ELEMENT_SIZE);
    twtFillTWTElement(std::span<uint8_t, TWT_ELEMENT_SIZE>(good.data(), TWT_ELEMENT_SIZE), 1,
                      Params(0, 1, 1, 1));
    // One byte at `at` is overwritten with `value`, then the element is cut to `keep` bytes.
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        size_t keep;
    };
    // "short" and "empty" write back the 216 that byte 0 already holds, so just their length is
    // wrong. The two length cases disagree with the 15 that a 17-byte element carries.
    for (const Case& c : {Case{"short", 0, 216, TWT_ELEMENT_SIZE - 1}, Case{"id", 0, 217, 17},
                          Case{"length 14", 1, 14, 17}, Case{"length 255", 1, 255, 17},
                          Case{"group control", 2, 0x10, 17}, Case{"empty", 0, 216, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        // The write comes before the resize because "empty" keeps no bytes, and index 0 would then
        // be out of range.
        bad[c.at] = c.value;
        bad.resize(c.keep);
        TwtParams p;
        EXPECT_FALSE(twtParseTWTElement(bad, &p, nullptr));
    }
    TwtParams p;
    // The unchanged element parses, which ties each refusal above to its one change. It also shows
    // that the flow output may be null.
    EXPECT_TRUE(twtParseTWTElement(good, &p, nullptr));
}

TEST(TwtFrames, InformationFramesCarryTheNextTwtOfTheirSizeCode) {
    Records r;
    struct Case {
        uint8_t code;
        uint32_t length;
    };
    // The fixed part is 24 + 3 = 27 bytes, so codes 0 to 3 add a next TWT of 0, 4, 6 or 8 bytes.
    for (const Case& c : {Case{0, 27}, Case{1, 31}, Case{2, 33}, Case{3, 35}}) {
        SCOPED_TRACE(c.code);
        uint8_t out[64] = {};
        const uint32_t n = twtBuildInfoFrame(r.adapter.get(), r.port.get(), 3,
                                             0x1122334455667788ULL, c.code, out);
        ASSERT_EQ(n, c.length);
        EXPECT_EQ(out[24], 22);
        EXPECT_EQ(out[25], TWT_ACTION_INFORMATION);
        // The flow id sits in the low bits and the size code starts at bit 5: code 2 with flow 3
        // gives 0x43.
        EXPECT_EQ(out[26], 3 | c.code << 5);
        // Little-endian, low bytes first: a 4-byte next TWT is the low half.
        for (uint32_t k = 27; k < n; ++k) EXPECT_EQ(out[k], 0x88 - 0x11 * (k - 27)) << k;
    }
    // Size code 3 needs 35 bytes, so a 30-byte buffer is refused with length 0.
    uint8_t small[30] = {};
    EXPECT_EQ(twtBuildInfoFrame(r.adapter.get(), r.port.get(), 3, 1, 3, small), 0u);
}

TEST(TwtFrames, ServicePeriodStartFollowsTheAgreementsGrid) {
    Records r;
    AdapterContext* a = r.adapter.get();
    // A reference into the adapter's own table, so the cases below change the very entry the
    // planner looks up by BSS 1 and flow 2.
    TwtAgrtEntry& e = a->TwtAgrtTbl[0];
    e.Valid = 1;
    e.BssIndex = 1;
    e.FlowId = 2;
    struct Case {
        const char* name;
        uint8_t exponent;
        uint16_t mantissa;
        uint64_t first;
        uint64_t t;
        uint64_t next;
    };
    // The interval is mantissa × 2^exponent, here 512 × 1024 = 524288. The result lies strictly
    // after `t`: asking exactly at the third period gives the fourth. Before the first wake time
    // the answer is that first time, and a zero mantissa gives 0.
    for (const Case& c : {
             Case{"on the grid", 10, 512, 1'000, 1'000 + 3 * 524'288, 1'000 + 4 * 524'288},
             Case{"between periods", 10, 512, 1'000, 1'000 + 100, 1'000 + 524'288},
             Case{"before the first", 10, 512, 5'000'000, 10, 5'000'000},
             Case{"no interval", 5, 0, 1'000, 2'000, 0},
             // 0xFFFF × 2^31 needs 47 bits: in 32 it would wrap.
             Case{"wide_DepartureComputesTheIntervalIn64Bits", 31, 0xFFFF, 0, 1,
                  uint64_t{0xFFFF} << 31},
         }) {
        SCOPED_TRACE(c.name);
        e.Params.Exponent = c.exponent;
        e.Params.Mantissa = c.mantissa;
        e.Params.TargetWakeTime = c.first;
        EXPECT_EQ(twtPlannerAlignSpStart(a, 1, 2, c.t), c.next);
    }
    EXPECT_EQ(twtPlannerAlignSpStart(a, 1, 3, 10), 0u);  // no such agreement
    // A resume's next TWT replaces the target wake time for size codes 1-3.
    EXPECT_EQ(twtPlannerDrvAgrtModify(a, 1, 2, 77, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(twtPlannerDrvAgrtModify(a, 1, 2, 77, 3), STATUS_SUCCESS);
    EXPECT_EQ(uint64_t{e.Params.TargetWakeTime}, 77u);
}

}  // namespace
