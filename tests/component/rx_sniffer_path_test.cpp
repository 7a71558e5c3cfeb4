// Ring 0 in monitor mode on both descriptor generations: every frame the
// simulated radio hears (for this station or not, any type, an A-MSDU
// whole) goes to the capture as record header, radiotap header and the
// frame byte for byte, is counted by its 802.11 type, never reaches the
// OS, and its buffer is back in the pool; a buffer without the receive
// vector is dropped from the capture and given back all the same.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/hal/common/hal_rx_sniffer.h"
#include "os/kernel/trace.h"
#include "sim/device/chip_models.h"
#include "tests/support/rx_path_fixture.h"

namespace {

using airtest::Mac;

constexpr Mac kOtherSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

class RxSnifferPath : public RxPathFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        RxPathFixture::SetUp();
        Start(GetParam());
    }
    void TearDown() override {
        if (adapter_ != nullptr) adapter_->SnifferModeOn = 0;
        RxPathFixture::TearDown();
    }
    // Monitor mode in the driver; the radio sets the receive vector only
    // when asked.
    void Monitor(bool receiveVector) {
        sim::RadioRxOptions o = Device().Radio().Options();
        o.monitor = receiveVector;
        Device().Radio().SetOptions(o);
        adapter_->SnifferModeOn = 1;
    }
    void HearAll(const std::vector<sim::AirFrame>& frames) {
        for (const auto& f : frames) Device().Hear(f);
        Pass();
    }

    os::TraceBinaryConsumer capture_{SNIFFER_TRACE_PROVIDER, SNIFFER_TRACE_FLAG,
                                     SNIFFER_TRACE_LEVEL};
};

INSTANTIATE_TEST_SUITE_P(, RxSnifferPath, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(RxSnifferPath, EveryFrameHeardIsCapturedWholeCountedAndGivenBack) {
    Monitor(true);
    SnifferCaptureStart(adapter_);
    airtest::DataSpec toOther;
    toOther.da = kOtherSta;
    toOther.bssid = kOtherAp;
    toOther.sa = kOtherAp;
    toOther.seq = 0x321;
    toOther.payload = airtest::Payload(200, 1);
    airtest::DataSpec amsdu;
    amsdu.da = kSta;
    amsdu.bssid = kAp;
    amsdu.sa = kAp;
    amsdu.qos = true;
    amsdu.amsdu = true;
    amsdu.seq = 9;
    // Two subframes: destination, source, length, body (the first padded).
    std::vector<uint8_t> body;
    for (int i = 0; i < 2; ++i) {
        body.insert(body.end(), kSta.begin(), kSta.end());
        body.insert(body.end(), kHost.begin(), kHost.end());
        body.insert(body.end(), {0x00, 0x0A});
        for (int k = 0; k < 10; ++k) body.push_back(static_cast<uint8_t>(i * 16 + k));
        if (i == 0) body.insert(body.end(), {0, 0});
    }
    std::vector<uint8_t> amsduFrame = airtest::DataFrame(amsdu);
    amsduFrame.resize(26);  // header and QoS field; the subframes follow
    amsduFrame.insert(amsduFrame.end(), body.begin(), body.end());
    const std::vector<std::vector<uint8_t>> mpdus = {
        airtest::DataFrame(toOther),
        airtest::MgmtFrame(8, airtest::kBroadcast, kOtherAp, kOtherAp, std::vector<uint8_t>(40, 7),
                           false, 77),
        {0xD4, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x77},  // ACK
        amsduFrame,
        {0x0C, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02},  // type 3
    };
    std::vector<sim::AirFrame> frames;
    for (const auto& m : mpdus) frames.push_back(airtest::OnAir(m, -62));
    frames[1].rate = {sim::AirRateMode::Ofdm, 0, 1, 20, false, 24000};
    frames[2].rate = {sim::AirRateMode::Ht, 5, 1, 40, true, 0};
    frames[2].inAmpdu = true;
    HearAll(frames);

    const auto m = capture_.Messages();
    ASSERT_EQ(m.size(), 1 + 3 * mpdus.size());
    EXPECT_EQ(m[0].id, SNIFFER_MSG_GLOBAL_HEADER);
    for (size_t i = 0; i < mpdus.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& record = m[1 + 3 * i];
        const auto& radiotap = m[2 + 3 * i];
        const auto& frame = m[3 + 3 * i];
        EXPECT_EQ(frame.bytes, mpdus[i]);
        const uint32_t length = static_cast<uint32_t>(radiotap.bytes.size() + mpdus[i].size());
        ASSERT_EQ(record.bytes.size(), 16u);
        uint32_t captured = 0;
        std::memcpy(&captured, record.bytes.data() + 8, 4);
        EXPECT_EQ(captured, length);
        ASSERT_GE(radiotap.bytes.size(), 35u);
        EXPECT_EQ(radiotap.bytes[26] | radiotap.bytes[27] << 8, 5180);
        EXPECT_EQ(static_cast<int8_t>(radiotap.bytes[30]), -62);
    }
    // Layouts by PHY: HE for the defaults, legacy OFDM at 24 Mbit/s, HT in
    // an A-MPDU whose reference is 0 for the ACK (it has no sequence field).
    EXPECT_EQ(m[2].bytes.size(), 48u);
    EXPECT_EQ(m[5].bytes.size(), 35u);
    EXPECT_EQ(m[5].bytes[25], 48);
    ASSERT_EQ(m[8].bytes.size(), 48u);
    EXPECT_EQ(m[8].bytes[4] | m[8].bytes[6] << 16, 0x18002B);
    EXPECT_EQ(m[8].bytes[33], 5);
    EXPECT_EQ(m[8].bytes[36] | m[8].bytes[37] << 8, 0);

    EXPECT_EQ(adapter_->SnifferDataCount.load(), 2u);
    EXPECT_EQ(adapter_->SnifferMgmtCount.load(), 1u);
    EXPECT_EQ(adapter_->SnifferCtrlCount.load(), 1u);
    EXPECT_EQ(os_.FrameCount(), 0u);
    ExpectAllReturned();
}

TEST_P(RxSnifferPath, BuffersWithoutTheReceiveVectorAreDroppedFromTheCaptureAndGivenBack) {
    Monitor(false);
    airtest::DataSpec s;
    s.da = kSta;
    s.bssid = kAp;
    s.sa = kHost;
    s.payload = airtest::Payload(64, 3);
    HearAll({airtest::OnAir(airtest::DataFrame(s)), airtest::OnAir(airtest::DataFrame(s))});
    EXPECT_EQ(capture_.Count(), 0u);
    EXPECT_EQ(adapter_->SnifferDataCount.load(), 0u);
    EXPECT_EQ(os_.FrameCount(), 0u);
    ExpectAllReturned();
}

}  // namespace
