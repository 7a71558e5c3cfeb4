// The join's probe request, element by element for the channel and band
// of the join, with one frame pinned byte for byte; and the 6 GHz
// enhancement value of a join.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "driver/Common/mlme/mlmesync_joinbeacon.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "tests/support/wdi_fixture.h"

namespace {

// Each frame test sets up the port and the connect attempt, has the driver build a probe request
// into a buffer, and checks either the exact bytes or the ordered id and length pairs of its
// elements. The fixture leaves a 2.4 GHz, channel 6 join with four basic rates, and a test
// overwrites the port fields it cares about before it builds. The last table test stands apart: it
// calls a lookup with plain numbers and uses no adapter.
constexpr uint8_t kTarget[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kOwn[6] = {0x00, 0x0C, 0x43, 0x01, 0x02, 0x03};
constexpr uint8_t kSupRates[8] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
constexpr uint8_t kExtRates[4] = {0x30, 0x48, 0x60, 0x6C};

class JoinProbe : public WdiFixture {
protected:
    void SetUp() override {
        WdiFixture::SetUp();
        // A fatal failure in the base only returns from the base, so without this check the next
        // lines would use an adapter that may not be there.
        if (HasFatalFailure()) return;
        port_ = adapter_->Ports[0];
        std::memcpy(port_->MacAddress, kOwn, 6);
        std::memcpy(adapter_->ConnectAttempt.TargetBssid, kTarget, 6);
        // Type 1 puts the target's own address into the frame; type 2 gives the broadcast address
        // instead.
        adapter_->ConnectAttempt.TargetBssType = 1;
        port_->DesiredSsidLength = 8;
        std::memcpy(port_->DesiredSsid, "join-net", 8);
        std::memcpy(port_->RateSets.SupRate, kSupRates, 4);
        port_->RateSets.SupRateLen = 4;
        std::memcpy(port_->RateSets.ExtRate, kExtRates, 4);
        port_->RateSets.ExtRateLen = 4;
        port_->Band = BAND_24G;
        port_->JoinChannel = 6;
    }
    std::vector<uint8_t> Build() {
        // The buffer starts at the full message size and is cut to the length the builder reports,
        // so a refused build comes back as an empty vector.
        std::vector<uint8_t> buffer(MAX_MLME_MSG_LEN);
        uint32_t length = 0;
        MgntPktConstructProbeReqFrame(port_, buffer, &length);
        buffer.resize(length);
        return buffer;
    }
    // (id, length) of each element behind the header.
    static std::vector<std::pair<uint8_t, uint8_t>> Elements(const std::vector<uint8_t>& frame) {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        // The header takes 24 bytes (2 control, 2 duration, 18 addresses, 2 sequence). Each step
        // skips the two leading bytes plus the body: the SSID at 24 with length 8 leads to 34.
        for (size_t at = 24; at + 2 <= frame.size(); at += 2 + frame[at + 1]) {
            out.emplace_back(frame[at], frame[at + 1]);
        }
        return out;
    }
    PortContext* port_ = nullptr;
};

TEST_F(JoinProbe, TwoGhzStationFrameIsPinned) {
    // 24 header bytes plus elements of 10, 6, 6, 12 and 9 make 67. Comparing vectors also compares
    // their sizes, so an extra element at the end fails too.
    const std::vector<uint8_t> expected = {
        0x40, 0x00, 0x00, 0x00,                          // probe request, duration 0
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // address 1: the target
        0x00, 0x0C, 0x43, 0x01, 0x02, 0x03,              // address 2: the port
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // address 3: the target
        0x00, 0x00,                                      // sequence: the hardware's
        0x00, 0x08, 'j', 'o', 'i', 'n', '-', 'n', 'e', 't',
        0x01, 0x04, 0x82, 0x84, 0x8B, 0x96,              // the port's rates
        0x32, 0x04, 0x30, 0x48, 0x60, 0x6C,              // and its extended rates
        0x7F, 0x0A, 0x04, 0x00, 0x08, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
        0xDD, 0x07, 0x50, 0x6F, 0x9A, 0x16, 0x03, 0x01, 0x03,  // MBO-OCE
    };
    EXPECT_EQ(Build(), expected);
}

struct ProbeCase {
    const char* name;
    uint32_t band;
    uint8_t channel;
    // Matters on channel 14: with 1 the rates shrink to four and the extended rates go away.
    uint8_t cckOnly14;
    uint8_t phyMode;
    // Adds element 191 on 5 GHz only; the 2.4 GHz case sets it and expects no such element.
    uint8_t vht;
    uint8_t interworking;
    std::vector<std::pair<uint8_t, uint8_t>> elements;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class JoinProbeCases : public JoinProbe, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(JoinProbeCases, CarriesTheElementsOfItsBand) {
    const ProbeCase& c = GetParam();
    // All eight rates are loaded, so a list cut to four shows up as length 4 instead of 8.
    std::memcpy(port_->RateSets.SupRate, kSupRates, 8);
    port_->RateSets.SupRateLen = 8;
    port_->Band = c.band;
    port_->JoinChannel = c.channel;
    port_->Channel14Rule = c.cckOnly14;
    port_->PhyMode = c.phyMode;
    port_->VhtEnable = c.vht;
    port_->InterworkingEnable = c.interworking;
    // The order counts as well: 107 must come before the vendor element 221, and 191 after it.
    EXPECT_EQ(Elements(Build()), c.elements);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinProbeCases,
    ::testing::Values(
        ProbeCase{"Channel14CckOnlyFourRatesNoExtended", BAND_24G, 14, 1, 0, 0, 0,
                  {{0, 8}, {1, 4}, {127, 10}, {221, 7}}},
        ProbeCase{"Channel14WithoutTheRule", BAND_24G, 14, 0, 0, 0, 0,
                  {{0, 8}, {1, 8}, {50, 4}, {127, 10}, {221, 7}}},
        ProbeCase{"FiveGhzDefaultRates", BAND_5G, 36, 0, 0, 0, 0,
                  {{0, 8}, {1, 8}, {127, 10}, {221, 7}}},
        ProbeCase{"FiveGhzHtAndVht", BAND_5G, 36, 0, 11, 1, 0,
                  {{0, 8}, {1, 8}, {45, 26}, {127, 10}, {221, 7}, {191, 12}}},
        ProbeCase{"TwoGhzHtNoVht", BAND_24G, 6, 0, 11, 1, 0,
                  {{0, 8}, {1, 8}, {50, 4}, {45, 26}, {127, 10}, {221, 7}}},
        ProbeCase{"Interworking", BAND_5G, 40, 0, 0, 0, 1,
                  {{0, 8}, {1, 8}, {127, 10}, {107, 7}, {221, 7}}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(JoinProbe, IndependentTargetIsProbedByBroadcast) {
    adapter_->ConnectAttempt.TargetBssType = 2;
    const std::vector<uint8_t> frame = Build();
    ASSERT_GE(frame.size(), 24u);
    // Addresses 1 and 3 start at offsets 4 and 16; address 2, at 10, stays the port's.
    for (size_t at : {4u, 16u}) {
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + at, frame.begin() + at + 6),
                  std::vector<uint8_t>(6, 0xFF));
    }
}

TEST_F(JoinProbe, FrameThatDoesNotFitIsNotBuilt) {
    // Header, SSID and supported rates fill exactly 40 bytes (24 + 10 + 6), so the extended rates
    // are the first element without room.
    std::vector<uint8_t> small(40);
    // The start value is not 0, so the 0 expected below must have been written by the call.
    uint32_t length = 99;
    MgntPktConstructProbeReqFrame(port_, small, &length);
    EXPECT_EQ(length, 0u);
}

struct EnhanceCase {
    uint8_t mode, bandwidthClass, subBand, centre, expected;
};
class Enhance6g : public ::testing::TestWithParam<EnhanceCase> {};

TEST_P(Enhance6g, FollowsTheTable) {
    const EnhanceCase& c = GetParam();
    // 0xEE is the fallback handed in, and it comes back when no row matches: in the first group
    // centre 117 gives 5, 113 gives 6 and 115 gives 0xEE.
    EXPECT_EQ(Mlme6gEnhanceValue(c.mode, c.bandwidthClass, c.subBand, c.centre, 0xEE), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Enhance6g,
    ::testing::Values(EnhanceCase{0, 0, 0, 117, 5}, EnhanceCase{0, 0, 0, 185, 5},
                      EnhanceCase{0, 0, 0, 113, 6}, EnhanceCase{0, 0, 0, 213, 6},
                      EnhanceCase{0, 0, 0, 115, 0xEE}, EnhanceCase{0, 0, 1, 91, 5},
                      EnhanceCase{0, 0, 1, 99, 6}, EnhanceCase{0, 0, 1, 95, 0xEE},
                      EnhanceCase{0, 1, 0, 103, 6}, EnhanceCase{0, 1, 1, 7, 7},
                      EnhanceCase{0, 1, 0, 199, 7}, EnhanceCase{0, 1, 0, 95, 0xEE},
                      EnhanceCase{0, 2, 0, 15, 6}, EnhanceCase{0, 2, 0, 209, 0xEE},
                      EnhanceCase{1, 0, 0, 233, 6}, EnhanceCase{1, 0, 1, 179, 5},
                      EnhanceCase{1, 0, 1, 187, 6}, EnhanceCase{1, 0, 1, 183, 0xEE},
                      EnhanceCase{1, 1, 0, 215, 6}, EnhanceCase{1, 2, 1, 207, 6},
                      EnhanceCase{0, 3, 0, 100, 0xEE}, EnhanceCase{2, 0, 0, 100, 0xEE}));

}  // namespace
