// The TIM element of the access point's beacon: the partial virtual bitmap
// starts at the first byte pair with a dozing client's bit and runs to the
// last non-zero byte; the group bit rides in the bitmap control; and the
// DTIM count of successive beacons cycles down from period - 1.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/Common/ap/ap_beacon.h"

namespace {

struct TimCase {
    std::vector<uint8_t> dozing;  // WLAN indexes with buffered frames
    bool group;
    std::vector<uint8_t> body;  // after DTIM count and period
    const char* name;
};

class ApTimTest : public ::testing::TestWithParam<TimCase> {};

TEST_P(ApTimTest, BitmapOffsetAndLength) {
    const TimCase& c = GetParam();
    auto port = std::make_unique<PortContext>();
    port->DtimPeriod = 3;
    uint32_t words[2] = {c.group ? 1u : 0u, 0};
    for (uint8_t index : c.dozing) words[index / 32] |= 1u << (index % 32);
    port->TimBitmap[0] = words[0];
    port->TimBitmap[1] = words[1];
    uint8_t out[AP_TIM_BODY_MAX] = {};
    const size_t n = ApTimBody(port.get(), 1, out);
    ASSERT_GE(n, 4u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(std::vector<uint8_t>(out + 2, out + n), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApTimTest,
    ::testing::Values(TimCase{{9, 17}, false, {0x00, 0x00, 0x02, 0x02}, "Nine_And_Seventeen"},
                      TimCase{{17}, false, {0x02, 0x02}, "SeventeenOnly"},
                      TimCase{{}, true, {0x01, 0x00}, "GroupOnly"},
                      TimCase{{}, false, {0x00, 0x00}, "Nothing"},
                      TimCase{{35}, true, {0x05, 0x08}, "SecondWordWithGroup"},
                      TimCase{{1, 63}, false, {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x80}, "WholeBitmap"}),
    [](const auto& info) { return info.param.name; });

TEST(ApBeaconDtimTest, CountsCycleDownFromPeriodMinusOne) {
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->DtimPeriod = 3;
    port->Band = BAND_5G;
    port->Channel = 36;
    std::vector<uint8_t> counts;
    for (int i = 0; i < 6; ++i) {
        uint8_t frame[AP_BEACON_MAX];
        uint32_t length = 0;
        uint16_t tim = 0;
        ASSERT_TRUE(MgntPktConstructAPBeaconFrame(adapter.get(), port.get(), frame, &length, &tim));
        ASSERT_EQ(frame[tim], 5);
        counts.push_back(frame[tim + 2]);
    }
    EXPECT_EQ(counts, (std::vector<uint8_t>{2, 1, 0, 2, 1, 0}));
}

}  // namespace
