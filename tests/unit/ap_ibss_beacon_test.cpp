// The beacon of an independent BSS: its rates follow the channel and the
// AdhocOfdm setting (and the port's rate words with them), the IBSS
// parameter set carries the ATIM window, ERP and extended rates come
// together, the WPA-None or RSN element follows the port's security, HT
// only with the ad hoc HT switch, and nothing is built without the port's
// own entry. The probe response of the same port: addressed to the
// requester, the beacon's elements with ERP 0, the secondary channel offset
// beside HT and VHT above channel 14; tshark reads it whole.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/hal/common/phycfg.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "tests/support/tshark_check.h"

namespace {

// The elements of a beacon body (after the 36 bytes of header and fixed
// fields), by id; a vendor element by its first four bytes' type.
std::map<uint8_t, std::vector<uint8_t>> Elements(const uint8_t* frame, uint32_t length) {
    // Keyed by id alone, so a repeated id keeps only its last body, and an absent id reads as an
    // empty vector through operator[], which also inserts it. Tests therefore call count() before
    // indexing the same id.
    std::map<uint8_t, std::vector<uint8_t>> out;
    // Needs both the id and the length byte inside the frame. A frame shorter than 38 bytes,
    // including a failed build of length 0, gives an empty map.
    for (uint32_t at = 36; at + 2 <= length;) {
        const uint8_t n = frame[at + 1];
        EXPECT_LE(at + 2 + n, length) << "element overruns the frame";
        // EXPECT_LE records the failure but lets the loop go on, so this break is what keeps the
        // copy below from reading past the frame.
        if (at + 2 + n > length) break;
        out[frame[at]] = std::vector<uint8_t>(frame + at + 2, frame + at + 2 + n);
        at += 2 + n;
    }
    return out;
}

// One port on channel 6 whose own entry heads its station list. Tests change single fields before
// calling Build(), so the expected bytes in the tests below depend on the values set here.
class IbssBeacon : public ::testing::Test {
  protected:
    void SetUp() override {
        // The probe response builder is handed only the port; this link ties that port to adapter_
        // and its Registry switches.
        port_->Adapter = adapter_.get();
        own_.RoleType = MAC_ROLE_DEFAULT0;
        port_->MacTabHead = &own_;
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const uint8_t bssid[6] = {0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
        std::memcpy(port_->MacAddress, mac, 6);
        std::memcpy(port_->CurrentBssid, bssid, 6);
        std::memcpy(port_->CurrSsid, "adhoc", 5);
        port_->CurrSsidLen = 5;
        port_->BeaconInterval = 100;
        port_->Channel = 6;
        port_->ApShortPreamble = 0;
        // Two different bytes make the byte order visible: 0x0102 must appear in the frame as 02
        // 01.
        adapter_->AdhocAtimWindow = 0x0102;
    }
    // frame_ is reused between builds, so only the first returned-length bytes belong to the
    // latest frame.
    uint32_t Build() {
        return MgntPktConstructIBSSBeaconFrame(adapter_.get(), port_.get(), frame_);
    }

    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();
    MacTableEntry own_{};
    uint8_t frame_[AP_BEACON_MAX] = {};
};

// Pins the whole frame: 36 bytes of header and fixed fields, then elements of 7, 6, 3 and 4 bytes,
// 56 in total. The capability word is 0x0002, IBSS alone, because the fixture leaves privacy and
// short preamble off.
TEST_F(IbssBeacon, CckBeaconBytesAreExact) {
    const uint32_t n = Build();
    const std::vector<uint8_t> golden = {
        0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // header
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00,
        0, 0, 0, 0, 0, 0, 0, 0,                                       // time stamp
        0x64, 0x00, 0x02, 0x00,                                       // interval, IBSS
        0x00, 0x05, 'a', 'd', 'h', 'o', 'c',                          // SSID
        0x01, 0x04, 0x82, 0x84, 0x8B, 0x96,                           // CCK rates
        0x03, 0x01, 0x06,                                             // DS parameter
        0x06, 0x02, 0x02, 0x01,                                       // ATIM window
    };
    ASSERT_EQ(std::vector<uint8_t>(frame_, frame_ + n), golden);
    // Building a beacon also changes state: the adapter records the beaconing port and the rate
    // lengths, and the port's own entry gets its transmit rate word.
    EXPECT_EQ(adapter_->ApPort, port_.get());
    EXPECT_EQ(adapter_->AdhocRatesLength, 4);
    EXPECT_EQ(adapter_->AdhocExtRatesLength, 0);
    EXPECT_EQ(READ_PHY_CFG_MODE(adapter_.get(), &own_.TxRateCurrent), PHY_CFG_MODE_CCK);
    EXPECT_EQ(READ_PHY_CFG_MCS(adapter_.get(), &own_.TxRateCurrent), 0u);
}

// The first values are inputs; from rates on they are expectations. ownMode and ownMcs are read
// back from the own entry's rate word, basic from the port's BasicRateIndex.
struct RateCase {
    const char* name;
    uint8_t channel;
    uint32_t adhocOfdm;
    uint8_t rule14;
    std::vector<uint8_t> rates;
    std::vector<uint8_t> ext;  // empty: neither ERP nor extended rates
    uint32_t ownMode;
    uint32_t ownMcs;
    uint8_t basic;
};

// WithParamInterface adds only the parameter, since IbssBeacon already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class IbssBeaconRates : public IbssBeacon, public ::testing::WithParamInterface<RateCase> {};

TEST_P(IbssBeaconRates, RatesErpAndRateWordsFollowTheChannel) {
    const RateCase& c = GetParam();
    port_->Channel = c.channel;
    port_->Channel14Rule = c.rule14;
    adapter_->Registry.AdhocOfdm = c.adhocOfdm;
    const uint32_t n = Build();
    ASSERT_GT(n, 0u);
    auto e = Elements(frame_, n);
    EXPECT_EQ(e[1], c.rates);
    if (c.ext.empty()) {
        EXPECT_EQ(e.count(42), 0u);
        EXPECT_EQ(e.count(50), 0u);
    } else {
        // 0x04 is the Barker preamble bit of the ERP element, with the protection bits clear; the
        // fixture has short preamble off.
        EXPECT_EQ(e[42], std::vector<uint8_t>{0x04});
        EXPECT_EQ(e[50], c.ext);
    }
    EXPECT_EQ(adapter_->AdhocRatesLength, c.rates.size());
    EXPECT_EQ(adapter_->AdhocExtRatesLength, c.ext.size());
    EXPECT_EQ(READ_PHY_CFG_MODE(adapter_.get(), &own_.TxRateCurrent), c.ownMode);
    EXPECT_EQ(READ_PHY_CFG_MCS(adapter_.get(), &own_.TxRateCurrent), c.ownMcs);
    EXPECT_EQ(port_->BasicRateIndex, c.basic);
}

// Rates count in units of 500 kb/s with bit 7 marking a basic rate: 0x8B is basic 5.5 Mb/s (11
// units), 0x0C is plain 6 Mb/s (12 units). kOfdm holds the same rates as kExt, with 6, 12 and 24
// Mb/s made basic.
const std::vector<uint8_t> kCck = {0x82, 0x84, 0x8B, 0x96};
const std::vector<uint8_t> kExt = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
const std::vector<uint8_t> kOfdm = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// The channel 14 row keeps AdhocOfdm on, so the rule alone removes the OFDM rates. The channel 36
// row has it off and still expects OFDM, with the eight rates filling one supported rates element
// and no extended element.
INSTANTIATE_TEST_SUITE_P(
    Cases, IbssBeaconRates,
    ::testing::Values(
        RateCase{"CckOnlyWithoutAdhocOfdm", 6, 0, 0, kCck, {}, PHY_CFG_MODE_CCK, 0, 0},
        RateCase{"CckAndOfdmWithAdhocOfdm", 6, 1, 0, kCck, kExt, PHY_CFG_MODE_CCK, 0, 0},
        RateCase{"Channel14CckOnlyRule", 14, 1, 1, kCck, {}, PHY_CFG_MODE_CCK, 0, 0},
        RateCase{"FiveGigahertzOfdm", 36, 0, 0, kOfdm, {}, PHY_CFG_MODE_OFDM, 9, 4}),
    [](const auto& info) { return info.param.name; });

TEST_F(IbssBeacon, SecurityElementsFollowAuthenticationAndCipher) {
    struct Case {
        uint32_t auth;
        uint32_t cipher;
        uint8_t id;  // 0: none
        std::vector<uint8_t> body;
        bool privacy;
    };
    // The cipher value returns as the suite type: cipher 2 gives 00 50 F2 02 and cipher 4 gives 00
    // 50 F2 04, for both group and pairwise. The WPA body ends in key management type 0, the RSN
    // body in type 2 followed by two capability bytes.
    const Case cases[] = {
        {5, 2, 221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01,
                     0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00}, true},
        {5, 4, 221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x04, 0x01,
                     0x00, 0x00, 0x50, 0xF2, 0x04, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00}, true},
        {7, 4, 48, {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                    0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00}, true},
        {7, 2, 0, {}, true},   // RSN only with CCMP
        {1, 1, 0, {}, true},   // WEP: privacy, no element
        {1, 0, 0, {}, false},  // open
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "auth " << c.auth << " cipher " << c.cipher);
        port_->Cipher.AuthAlgorithm = c.auth;
        port_->Cipher.UnicastCipher = c.cipher;
        const uint32_t n = Build();
        ASSERT_GT(n, 0u);
        auto e = Elements(frame_, n);
        // Offset 34 is the low byte of the capability field: 24 header bytes, 8 of time stamp and
        // 2 of interval come before it. Bit 0x10 is privacy.
        EXPECT_EQ((frame_[34] & 0x10) != 0, c.privacy);
        // Summing both ids also catches a frame that carries the wrong element or both at once.
        EXPECT_EQ(e.count(221) + e.count(48), c.id == 0 ? 0u : 1u);
        if (c.id != 0) {
            EXPECT_EQ(e[c.id], c.body);
        }
    }
}

TEST_F(IbssBeacon, HtOnlyWithTheAdhocSwitchAndWithoutGreenfield) {
    port_->PhyMode = 9;  // an HT mode
    // 0x1C includes the greenfield bit 0x10, so the checks below prove that the build clears it,
    // in the frame and in the port's stored capabilities.
    port_->HtCapBody[0] = 0x1C;
    EXPECT_EQ(Elements(frame_, Build()).count(45), 0u);
    adapter_->Registry.AdhocNMode = 1;
    const uint32_t n = Build();
    auto e = Elements(frame_, n);
    // These asserts must come before the byte checks: a missing element would be an empty vector,
    // and indexing it would be out of bounds.
    ASSERT_EQ(e[45].size(), 26u);
    ASSERT_EQ(e[61].size(), 22u);
    EXPECT_EQ(e[45][0] & 0x10, 0) << "greenfield announced";
    EXPECT_EQ(port_->HtCapBody[0] & 0x10, 0);
    EXPECT_NE(port_->ApHtProtection & 0x4, 0);
    EXPECT_EQ(e[61][0], 6);
    // Not on channel 14 under the CCK-only rule.
    port_->Channel = 14;
    // AdhocNMode is still on here, so the missing HT element comes from the channel 14 rule and
    // not from the switch.
    port_->Channel14Rule = 1;
    EXPECT_EQ(Elements(frame_, Build()).count(45), 0u);
}

TEST_F(IbssBeacon, NothingWithoutTheOwnEntryOrRoom) {
    port_->MacTabHead = nullptr;
    EXPECT_EQ(Build(), 0u);
    // Checked before any successful build in this test, since a successful one sets ApPort.
    EXPECT_EQ(adapter_->ApPort, nullptr);
    // Restored so that the next zero length can only come from the small buffer: 36 fixed bytes
    // plus the 7-byte SSID element already exceed 40.
    port_->MacTabHead = &own_;
    uint8_t small[40] = {};
    EXPECT_EQ(MgntPktConstructIBSSBeaconFrame(adapter_.get(), port_.get(), small), 0u);
    // The OS's elements ride at the end.
    const uint8_t extra[5] = {0xDD, 0x03, 0x00, 0x11, 0x22};
    std::memcpy(port_->ApExtraIes, extra, sizeof extra);
    port_->ApExtraIesLength = sizeof extra;
    const uint32_t n = Build();
    // Guards the subtraction below, which would wrap if n were smaller than the extra elements.
    ASSERT_GE(n, sizeof extra);
    EXPECT_EQ(std::memcmp(frame_ + n - sizeof extra, extra, sizeof extra), 0);
}

}  // namespace

// ---------------------------------------------------------------- probe response

class IbssProbeResponse : public IbssBeacon {
  protected:
    static constexpr uint8_t kRequester[6] = {0x02, 0x77, 0x66, 0x55, 0x44, 0x33};
    uint32_t Answer(std::span<uint8_t> out) {
        // Starts at a non-zero value so that a length of 0 proves the builder wrote it.
        uint32_t n = 0xFFFF;
        MgntPktConstructProbRspFrame(port_.get(), kRequester, out, &n);
        return n;
    }
    uint32_t Answer() { return Answer(frame_); }
};

TEST_F(IbssProbeResponse, GoesToTheRequesterWithTheBeaconsFieldsAndChangesNothing) {
    adapter_->Registry.AdhocOfdm = 1;
    port_->ApShortPreamble = 1;
    // The authentication value stays unset, so this cipher brings the privacy bit but no security
    // element. The capability word becomes 0x02 + 0x10 + 0x20 = 0x32.
    port_->Cipher.UnicastCipher = 4;
    const uint32_t n = Answer();
    const std::vector<uint8_t> golden = {
        0x50, 0x00, 0x00, 0x00, 0x02, 0x77, 0x66, 0x55, 0x44, 0x33,  // header
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00,
        0, 0, 0, 0, 0, 0, 0, 0,                                       // time stamp
        0x64, 0x00, 0x32, 0x00,                      // interval; IBSS, privacy, short preamble
        0x00, 0x05, 'a', 'd', 'h', 'o', 'c',         // SSID
        0x01, 0x04, 0x82, 0x84, 0x8B, 0x96,          // CCK rates
        0x03, 0x01, 0x06,                            // DS parameter
        0x06, 0x02, 0x02, 0x01,                      // ATIM window
        0x2A, 0x01, 0x00,                            // ERP: nothing to protect
        0x32, 0x08, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C,
    };
    ASSERT_EQ(std::vector<uint8_t>(frame_, frame_ + n), golden);
    // Answering a probe is no beacon: the adapter's beaconing port and rate
    // records stay as they were.
    EXPECT_EQ(adapter_->ApPort, nullptr);
    EXPECT_EQ(adapter_->AdhocRatesLength, 0);
}

TEST_F(IbssProbeResponse, HtElementsOnlyBehindTheAdhocSwitchWithVhtAboveChannel14) {
    struct Case {
        const char* name;
        uint8_t channel;
        uint32_t adhocN;
        uint8_t vht;
        bool ht;
        bool vhtElements;
    };
    // The first row leaves VHT enabled, showing that it cannot bring in HT or VHT elements while
    // the ad hoc switch is off.
    const Case cases[] = {
        {"switch off", 6, 0, 1, false, false},
        {"2.4 GHz", 6, 1, 1, true, false},
        {"5 GHz without VHT", 36, 1, 0, true, false},
        {"5 GHz with VHT", 36, 1, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_->Channel = c.channel;
        port_->PhyMode = 9;  // an HT mode
        // Set again in every round, because a build may clear the greenfield bit in the port, as
        // the beacon's does.
        port_->HtCapBody[0] = 0x1C;
        port_->VhtEnable = c.vht;
        adapter_->Registry.AdhocNMode = c.adhocN;
        auto e = Elements(frame_, Answer());
        EXPECT_EQ(e.count(45), c.ht ? 1u : 0u);
        EXPECT_EQ(e.count(61), c.ht ? 1u : 0u);
        EXPECT_EQ(e.count(62), c.ht ? 1u : 0u);
        EXPECT_EQ(e.count(191), c.vhtElements ? 1u : 0u);
        EXPECT_EQ(e.count(192), c.vhtElements ? 1u : 0u);
        if (c.ht) {
            EXPECT_EQ(e[45][0] & 0x10, 0) << "greenfield announced";
            EXPECT_EQ(e[61][0], c.channel);
            EXPECT_EQ(e[62], std::vector<uint8_t>{0});  // a 20 MHz network
        }
        // AdhocOfdm stays off in this test, so channel 6 has no extended rates and ERP must be
        // absent with them.
        EXPECT_EQ(e.count(42), 0u) << "ERP without extended rates";
    }
}

TEST_F(IbssProbeResponse, NoRoomGivesLengthZero) {
    uint8_t small[40] = {};
    EXPECT_EQ(Answer(small), 0u);
}

// tshark reads the response of each channel kind as a probe response with
// its IBSS parameter set and no malformed field.
TEST_F(IbssProbeResponse, TsharkReadsItWhole) {
    adapter_->Registry.AdhocNMode = 1;
    adapter_->Registry.AdhocOfdm = 1;
    port_->PhyMode = 9;
    port_->VhtEnable = 1;
    port_->Cipher.AuthAlgorithm = 7;
    port_->Cipher.UnicastCipher = 4;
    sim::Air air;
    for (uint8_t channel : {uint8_t{6}, uint8_t{36}}) {
        port_->Channel = channel;
        const uint32_t n = Answer();
        ASSERT_GT(n, 0u);
        sim::AirFrame f;
        f.channel = sim::MakeChannel(channel > 14 ? sim::AirBand::Band5G : sim::AirBand::Band2G4,
                                     channel);
        // Copies the bytes, as the next round overwrites frame_.
        f.mpdu.assign(frame_, frame_ + n);
        air.Transmit(f);
    }
    const auto lines = tsharkcheck::Fields(air, "ibss_probe_rsp",
                                           {"wlan.fc.type_subtype", "wlan.fixed.capabilities.ibss",
                                            "wlan.ibss.atim_windows", "wlan.ht.capabilities"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(lines->size(), 2u);
    for (const std::string& line : *lines) {
        const auto f = tsharkcheck::Split(line);
        ASSERT_GE(f.size(), 4u) << line;
        // Base 0 accepts decimal or 0x notation. Type 0 with subtype 5 is a probe response,
        // matching the first frame byte 0x50.
        EXPECT_EQ(std::stoi(f[0], nullptr, 0), 5) << line;
        EXPECT_TRUE(f[1] == "1" || f[1] == "True") << line;
        EXPECT_EQ(std::stoi(f[2], nullptr, 0), 0x0102) << line;
        EXPECT_FALSE(f[3].empty()) << line;
        // Four fields were requested; a further column, if there is one, must be empty for the
        // frame to count as well formed.
        EXPECT_TRUE(f.size() < 5 || f[4].empty()) << line;
    }
}
