// Protected data from the access point on a really opened adapter of both
// register generations, with the pairwise key in the device's key table:
// the device decrypts, the driver reads the packet number from the
// descriptor, and the OS receives the plaintext byte-equal; a frame failing
// its MIC never reaches the driver, and a replayed one (same packet number)
// is refused by the driver's replay check.
#include <gtest/gtest.h>

#include "sim/crypto/frame_crypto.h"
#include "tests/support/air_sender.h"
#include "tests/support/opened_chip_fixture.h"

namespace {

using simtest::WaitFor;

constexpr airtest::Mac kSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr airtest::Mac kAp = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

class LinkKeysRxE2e : public simtest::RxStationFixture {
  protected:
    // A connected station with the AP's pairwise key in the device's key
    // table under the AP's WLAN index.
    void Connect() {
        MacTableEntry* ap = ConnectForRx(kSta, kAp);
        ASSERT_NE(ap, nullptr);
        ASSERT_TRUE(slot_->Dev().LinkKeys().SetPairwise(ap->WlanIndex, sim::LinkCipher::Ccmp128, tk_));
    }

    std::vector<uint8_t> Protected(uint16_t seq, uint64_t pn, const std::vector<uint8_t>& payload) {
        airtest::DataSpec s;
        s.da = kSta;
        s.bssid = kAp;
        s.sa = kAp;
        s.qos = true;
        s.tid = 0;
        s.seq = seq;
        s.payload = payload;
        return *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, tk_, 0, pn, airtest::DataFrame(s));
    }

    const std::vector<uint8_t> tk_ = std::vector<uint8_t>(16, 0x6B);
};

INSTANTIATE_TEST_SUITE_P(, LinkKeysRxE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(LinkKeysRxE2e, DecryptedByTheDeviceDeliveredPlainAndReplaysRefused) {
    Connect();
    sim::Device& dev = slot_->Dev();
    const auto first = airtest::Payload(200, 1);
    const auto second = airtest::Payload(700, 2);
    auto tampered = Protected(2, 11, airtest::Payload(64, 3));
    tampered[tampered.size() - 20] ^= 1;
    dev.Hear(airtest::OnAir(Protected(0, 10, first)));
    dev.Hear(airtest::OnAir(tampered));
    dev.Hear(airtest::OnAir(Protected(3, 10, airtest::Payload(64, 4))));  // packet number again
    dev.Hear(airtest::OnAir(Protected(4, 12, second)));
    ASSERT_TRUE(WaitFor([&] { return os_.FrameCount() >= 2; }));
    EXPECT_EQ(dev.LinkKeys().MicFailures(), 1u);
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // 24-byte header and LLC/SNAP ahead of the payload, nothing behind it.
    ASSERT_EQ(frames[0].Bytes.size(), 32 + first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), frames[0].Bytes.begin() + 32));
    ASSERT_EQ(frames[1].Bytes.size(), 32 + second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), frames[1].Bytes.begin() + 32));
    EXPECT_EQ(os_.ReturnAll(), 2u);
}

}  // namespace
