// The device's security engine: with the keys its key table holds, a
// protected frame heard from the AP reaches the receive descriptor
// decrypted (security header and MIC gone, the packet number in group 1,
// as the driver's parser reads it), group data decrypts under the GTK of
// its key id, a frame failing its MIC is dropped and counted, a BIP-signed
// group frame is checked; on transmit, protection asked is applied under
// the receiver's key. Keys are refused at a wrong length or index.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/hal/common/hal_rx.h"
#include "sim/crypto/frame_crypto.h"
#include "sim/device/link_keys.h"
#include "sim/device/radio_rx.h"
#include "tests/support/air_sender.h"

namespace {

const airtest::Mac kSta = {0x02, 0, 0, 0, 0, 1};
const airtest::Mac kAp = {0x02, 0xAA, 0, 0, 0, 1};
constexpr uint8_t kApIndex = 9;

struct Chip {
    sim::RadioRx radio{sim::Generation::Newer};
    sim::LinkKeyTable keys;
    std::vector<uint8_t> tk = std::vector<uint8_t>(16, 0x3C);
    std::vector<uint8_t> gtk = std::vector<uint8_t>(16, 0x7E);
    Chip() {
        radio.SetOwnAddress(kSta);
        radio.SetPeer(kAp, kApIndex);
        radio.SetOwnBss({kAp});
        EXPECT_TRUE(keys.SetPairwise(kApIndex, sim::LinkCipher::Ccmp128, tk));
        EXPECT_TRUE(keys.SetGroup(1, sim::LinkCipher::Ccmp128, gtk));
    }
    // What the driver's parser reads of the buffer the chip builds.
    struct Read {
        std::vector<uint8_t> frame;
        uint64_t pn = 0;
    };
    std::optional<Read> Receive(const std::vector<uint8_t>& mpdu) {
        const auto heard = sim::ApplyReceiveKeys(keys, radio, airtest::OnAir(mpdu));
        if (!heard.has_value()) return std::nullopt;
        std::vector<uint8_t> buffer = radio.Build(*heard);
        RxDmaqPacket packet;
        packet.DmaBuffer = buffer.data();
        packet.DmaBufferSize = 4096;
        packet.ReceivedBytes = static_cast<uint32_t>(buffer.size());
        if (!RxdMacHdrParser(kRxdLayoutVarna3x, &packet)) return Read{};
        Read r;
        r.frame.assign(packet.Header, packet.Header + packet.FrameLength);
        r.pn = RxdPacketNumber(&packet);
        return r;
    }
};

std::vector<uint8_t> FromAp(const airtest::Mac& da, size_t n, uint8_t seed) {
    airtest::DataSpec s;
    s.da = da;
    s.bssid = kAp;
    s.sa = kAp;
    s.qos = true;
    s.tid = 5;
    s.payload = airtest::Payload(n, seed);
    return airtest::DataFrame(s);
}

TEST(DeviceLinkKeys, UnicastAndGroupFramesArriveDecryptedWithTheirPacketNumber) {
    Chip chip;
    const auto plain = FromAp(kSta, 300, 1);
    const auto air = sim::EncryptMpdu(sim::FrameCipher::Ccmp128, chip.tk, 0, 0x0102030405, plain);
    const auto r = chip.Receive(*air);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pn, 0x0102030405u);
    // The header keeps its protected bit; the body is the plaintext.
    ASSERT_EQ(r->frame.size(), plain.size());
    EXPECT_EQ(r->frame[1], plain[1] | 0x40);
    EXPECT_TRUE(std::equal(plain.begin() + 2, plain.end(), r->frame.begin() + 2));

    const auto group = FromAp(airtest::kBroadcast, 80, 2);
    const auto gAir = sim::EncryptMpdu(sim::FrameCipher::Ccmp128, chip.gtk, 1, 77, group);
    const auto g = chip.Receive(*gAir);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->pn, 77u);
    EXPECT_TRUE(std::equal(group.begin() + 2, group.end(), g->frame.begin() + 2));
    EXPECT_EQ(chip.keys.MicFailures(), 0u);
}

TEST(DeviceLinkKeys, FramesFailingTheirMicAreDroppedAndCounted) {
    Chip chip;
    auto air = *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, chip.tk, 0, 1, FromAp(kSta, 64, 3));
    air[40] ^= 0x20;
    EXPECT_FALSE(chip.Receive(air).has_value());
    // Under another station's key (a stranger in the table's place).
    auto other = *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, std::vector<uint8_t>(16, 1), 0, 2,
                                   FromAp(kSta, 64, 3));
    EXPECT_FALSE(chip.Receive(other).has_value());
    // A group frame under the key id of a GTK the chip holds, another key.
    auto group = *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, std::vector<uint8_t>(16, 2), 1, 3,
                                   FromAp(airtest::kBroadcast, 64, 3));
    EXPECT_FALSE(chip.Receive(group).has_value());
    EXPECT_EQ(chip.keys.MicFailures(), 3u);
}

TEST(DeviceLinkKeys, FramesWithoutAMatchingKeyPassAsBefore) {
    Chip chip;
    // Group key id 2 is not installed: the frame passes undecrypted (the
    // driver's checks decide), as do frames for other stations.
    auto group = *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, chip.gtk, 2, 3,
                                   FromAp(airtest::kBroadcast, 64, 3));
    const auto heard = sim::ApplyReceiveKeys(chip.keys, chip.radio, airtest::OnAir(group));
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->mpdu, group);
    const auto elsewhere = FromAp({0x02, 0, 0, 0, 0, 7}, 64, 3);
    EXPECT_EQ(sim::ApplyReceiveKeys(chip.keys, chip.radio, airtest::OnAir(elsewhere))->mpdu,
              elsewhere);
    EXPECT_EQ(chip.keys.MicFailures(), 0u);
}

TEST(DeviceLinkKeys, GroupManagementFramesAreCheckedUnderTheIgtk) {
    Chip chip;
    const std::vector<uint8_t> igtk(16, 0x44);
    ASSERT_TRUE(chip.keys.SetGroup(4, sim::LinkCipher::BipCmac128, igtk));
    const auto deauth = airtest::MgmtFrame(12, airtest::kBroadcast, kAp, kAp, {7, 0});
    const auto signed_ = *sim::AddMmie(sim::BipCipher::Cmac128, igtk, 4, 9, deauth);
    const auto ok = sim::ApplyReceiveKeys(chip.keys, chip.radio, airtest::OnAir(signed_));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->mpdu, signed_);
    auto forged = signed_;
    forged[24] = 6;
    EXPECT_FALSE(sim::ApplyReceiveKeys(chip.keys, chip.radio, airtest::OnAir(forged)).has_value());
    EXPECT_EQ(chip.keys.MicFailures(), 1u);
}

TEST(DeviceLinkKeys, TransmitProtectsUnderTheReceiversKeyWithRisingPacketNumbers) {
    Chip chip;
    airtest::DataSpec s;
    s.da = kAp;
    s.bssid = kAp;
    s.sa = kSta;
    s.fromDs = false;
    s.qos = true;
    s.payload = airtest::Payload(100, 4);
    const auto plain = airtest::DataFrame(s);
    const auto first = chip.keys.Protect(kApIndex, plain);
    const auto second = chip.keys.Protect(kApIndex, plain);
    ASSERT_TRUE(first.has_value() && second.has_value());
    const auto a = sim::DecryptMpdu(sim::FrameCipher::Ccmp128, chip.tk, *first);
    const auto b = sim::DecryptMpdu(sim::FrameCipher::Ccmp128, chip.tk, *second);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->mpdu, plain);
    EXPECT_EQ(a->packetNumber, 1u);
    EXPECT_EQ(b->packetNumber, 2u);
    EXPECT_FALSE(chip.keys.Protect(3, plain).has_value());  // no key for that entry
    chip.keys.RemovePairwise(kApIndex);
    EXPECT_FALSE(chip.keys.Protect(kApIndex, plain).has_value());
}

TEST(DeviceLinkKeys, TableRefusesWrongLengthsIndexesAndCiphers) {
    sim::LinkKeyTable t;
    EXPECT_FALSE(t.SetPairwise(1, sim::LinkCipher::Ccmp128, std::vector<uint8_t>(32, 1)));
    EXPECT_FALSE(t.SetPairwise(1, sim::LinkCipher::BipCmac128, std::vector<uint8_t>(16, 1)));
    EXPECT_TRUE(t.SetPairwise(1, sim::LinkCipher::Gcmp256, std::vector<uint8_t>(32, 1)));
    EXPECT_FALSE(t.SetGroup(0, sim::LinkCipher::Ccmp128, std::vector<uint8_t>(16, 1)));
    EXPECT_FALSE(t.SetGroup(6, sim::LinkCipher::BipCmac128, std::vector<uint8_t>(16, 1)));
    EXPECT_FALSE(t.SetGroup(4, sim::LinkCipher::Ccmp128, std::vector<uint8_t>(16, 1)));
    EXPECT_FALSE(t.SetGroup(2, sim::LinkCipher::BipGmac256, std::vector<uint8_t>(32, 1)));
    EXPECT_TRUE(t.SetGroup(5, sim::LinkCipher::BipGmac256, std::vector<uint8_t>(32, 1)));
    EXPECT_EQ(t.Count(), 2u);
    t.Clear();
    EXPECT_EQ(t.Count(), 0u);
}

}  // namespace
