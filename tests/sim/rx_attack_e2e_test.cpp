// Attacks on the receive path of a WPA2 station, end to end over the
// simulated air on both register generations: the station connects to a
// simulated access point and holds the keys the OS installed, and an
// attacker on the channel sends frames the OS must never see as data:
// aggregation tricks on frames the access point protected (an A-MSDU whose
// first subframe is empty, a replayed A-MSDU), group frames recorded before
// the station joined, forged protection under a group key index it does
// not hold, plaintext with an EAPOL EtherType, replays hidden behind another
// HT control field, and frames with distribution-system bits a station
// never takes. Every attack carries a marker; an honest frame from the
// access point sent after it arrives first, so that the attack frame has
// been judged when the test looks for its marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/crypto/frame_crypto.h"
#include "tests/support/protected_link_fixture.h"

namespace {

using simtest::kEtherTypeTest;
using simtest::WaitFor;

constexpr char kSsid[] = "rxguard";
constexpr char kPassphrase[] = "correct horse battery";
constexpr sim::Mac kServer = simtest::kLinkServer;
constexpr sim::Mac kIntruder = {0x02, 0x66, 0x00, 0x00, 0x00, 0x66};

// A data MPDU built field by field (never with the AP's or the driver's
// builders): frame control flags, addresses (a fourth when both DS bits are
// set), QoS control with an HT control field on request, and the body.
struct Mpdu {
    uint8_t dsBits = 0x02;  // From-DS
    bool qos = true;
    uint8_t tid = 5;
    bool amsdu = false;
    std::vector<uint8_t> htc;  // 4 bytes: +HTC (order bit)
    sim::Mac a1{}, a2{}, a3{}, a4{};
    uint16_t seq = 0;
    std::vector<uint8_t> body;

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b = {static_cast<uint8_t>(qos ? 0x88 : 0x08),
                                  static_cast<uint8_t>(dsBits | (htc.empty() ? 0 : 0x80)), 0, 0};
        for (const sim::Mac* a : {&a1, &a2, &a3}) b.insert(b.end(), a->begin(), a->end());
        b.push_back(static_cast<uint8_t>(seq << 4));
        b.push_back(static_cast<uint8_t>(seq >> 4));
        if (dsBits == 0x03) b.insert(b.end(), a4.begin(), a4.end());
        if (qos) {
            b.push_back(static_cast<uint8_t>(tid | (amsdu ? 0x80 : 0)));
            b.push_back(0);
            b.insert(b.end(), htc.begin(), htc.end());
        }
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

// LLC/SNAP with the test's EtherType, then the bytes.
std::vector<uint8_t> TestMsdu(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00,
                              static_cast<uint8_t>(kEtherTypeTest >> 8),
                              static_cast<uint8_t>(kEtherTypeTest & 0xFF)};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

// A marker the OS's frames are searched for.
std::vector<uint8_t> Marker(uint8_t n) {
    return {0x4D, 0x41, 0x52, 0x4B, n, static_cast<uint8_t>(~n), 0x5A, 0xA5, n};
}

// One A-MSDU subframe: destination, source, length, body, padded to four
// bytes unless it is the last.
void PutSubframe(std::vector<uint8_t>& b, const sim::Mac& da, const sim::Mac& sa,
                 const std::vector<uint8_t>& msdu, bool last) {
    const size_t start = b.size();
    b.insert(b.end(), da.begin(), da.end());
    b.insert(b.end(), sa.begin(), sa.end());
    b.push_back(static_cast<uint8_t>(msdu.size() >> 8));
    b.push_back(static_cast<uint8_t>(msdu.size()));
    b.insert(b.end(), msdu.begin(), msdu.end());
    while (!last && (b.size() - start) % 4 != 0) b.push_back(0);
}

class RxAttackE2e : public simtest::ProtectedLinkFixture {
  protected:
    void SetUp() override {
        ProtectedLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        ap_ = MakeWpa2Ap(Bss(kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
        ASSERT_FALSE(HasFailure());
        os::wdi::SupplicantConfig config;
        config.pmk = *os::crypto::PassphraseToPmk(
            kPassphrase, std::span(reinterpret_cast<const uint8_t*>(kSsid), sizeof kSsid - 1));
        MakeSupplicant(std::move(config));
    }

    void ConnectAndHandshake() {
        ConnectRetryingOnce(kSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
    }

    // A frame from the access point to the station, From-DS.
    Mpdu FromAp(std::vector<uint8_t> body) const {
        Mpdu m;
        m.a1 = sta_;
        m.a2 = bssid_;
        m.a3 = kServer;
        m.seq = seq_++;
        m.body = std::move(body);
        return m;
    }
    // What the access point would put on the air for it: protected under
    // the station's pairwise key with the packet number given (the
    // attacker intercepted it, or the access point sent it).
    std::vector<uint8_t> Protect(const Mpdu& m, uint64_t pn) const {
        const auto p = sim::EncryptMpdu(sim::FrameCipher::Ccmp128, ap_->Rsn()->TemporalKey(sta_),
                                        0, pn, m.Bytes());
        EXPECT_TRUE(p.has_value());
        return p.value_or(std::vector<uint8_t>{});
    }
    void OnAir(std::vector<uint8_t> mpdu) {
        sim::AirFrame f;
        f.channel = channel_;
        f.rate = {sim::AirRateMode::Ofdm, 0, 1, 20, false, 24000};
        f.mpdu = std::move(mpdu);
        air_.Send(std::move(f), &kIntruder);
    }

    // How many frames the OS got that hold these bytes.
    size_t Seen(const std::vector<uint8_t>& bytes) const {
        size_t n = 0;
        for (const auto& f : rx_.Frames()) {
            n += std::search(f.Bytes.begin(), f.Bytes.end(), bytes.begin(), bytes.end()) !=
                 f.Bytes.end();
        }
        return n;
    }
    // The access point's honest frame with this marker, until the OS has it:
    // whatever was on the air before it has been judged.
    void Honest(uint8_t n) {
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Marker(n), true, 0));
        ASSERT_TRUE(WaitFor([&] { return Seen(Marker(n)) >= 1; })) << Diagnose();
    }

    mutable uint16_t seq_ = 100;
};

INSTANTIATE_TEST_SUITE_P(, RxAttackE2e, simtest::BothGenerations(),
                         [](const auto& info) { return simtest::ChipName(info.param.chip); });

// The A-MSDU bit is outside the MIC. An attacker who sets it on a frame the
// access point protected (an IPv4 packet whose identification field became
// the first subframe's length, here 0) makes the body an A-MSDU whose first
// subframe is empty and whose later subframes are the attacker's. The
// first subframe does not match the link, so none of it may be delivered.
TEST_P(RxAttackE2e, AmsduWithAnEmptyFirstSubframeIsRefusedWhole) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> body;
    // LLC/SNAP and the IPv4 header's first bytes read as destination and
    // source; identification 0 as the length.
    PutSubframe(body, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}, {0x08, 0x00, 0x45, 0x00, 0x00, 0x54},
                {}, false);
    PutSubframe(body, sta_, kIntruder, TestMsdu(Marker(1)), false);
    PutSubframe(body, sta_, kIntruder, TestMsdu(Marker(2)), true);
    Mpdu m = FromAp(body);
    std::vector<uint8_t> air = Protect(m, 5000);
    ASSERT_GT(air.size(), 24u);
    air[24] |= 0x80;  // A-MSDU present, set after the access point protected it
    OnAir(air);
    Honest(9);
    EXPECT_EQ(Seen(Marker(1)), 0u);
    EXPECT_EQ(Seen(Marker(2)), 0u);
}

// An honest A-MSDU of three subframes is delivered once; replayed as it
// was, its first part is a replay and so are the parts behind it.
TEST_P(RxAttackE2e, ReplayedAmsduDeliversNothingAgain) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> body;
    PutSubframe(body, sta_, kServer, TestMsdu(Marker(1)), false);
    PutSubframe(body, sta_, kServer, TestMsdu(Marker(2)), false);
    PutSubframe(body, sta_, kServer, TestMsdu(Marker(3)), true);
    Mpdu m = FromAp(body);
    m.amsdu = true;
    const std::vector<uint8_t> air = Protect(m, 6000);
    OnAir(air);
    ASSERT_TRUE(WaitFor([&] { return Seen(Marker(3)) >= 1; })) << Diagnose();
    OnAir(air);
    Honest(9);
    for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(Seen(Marker(n)), 1u) << +n;
}

// Group frames the access point sent before the station joined were
// recorded by anyone on the channel; the group key the station gets in the
// handshake comes with the packet number it starts at, and the recordings
// played back afterwards are replays. Fresh group traffic still arrives.
TEST_P(RxAttackE2e, GroupFramesRecordedBeforeTheStationJoinedAreReplays) {
    const size_t first = air_.CapturedCount();
    for (uint8_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Marker(n)));
    }
    std::vector<sim::AirFrame> recorded;
    for (const sim::AirFrame& f : air_.CapturedSince(first)) {
        if (f.mpdu.size() > 24 && f.mpdu[4] == 0xFF && ((f.mpdu[0] >> 2) & 3) == 2) {
            recorded.push_back(f);
        }
    }
    ASSERT_EQ(recorded.size(), 3u);
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    for (const sim::AirFrame& f : recorded) OnAir(f.mpdu);
    ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Marker(8)));
    ASSERT_TRUE(WaitFor([&] { return Seen(Marker(8)) >= 1; })) << Diagnose();
    Honest(9);
    for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(Seen(Marker(n)), 0u) << +n;
}

// Once the pairwise key is in place, only the whole LLC/SNAP header of
// EAPOL lets a plaintext frame through: 88 8E at bytes 6-7 behind anything
// else is plaintext data, and is refused.
TEST_P(RxAttackE2e, PlaintextWithAnEapolEtherTypeBehindAnotherHeaderIsRefused) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> body = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x88, 0x8E};
    const auto marker = Marker(1);
    body.insert(body.end(), marker.begin(), marker.end());
    OnAir(FromAp(body).Bytes());
    Honest(9);
    EXPECT_EQ(Seen(Marker(1)), 0u);
}

// Protection forged under a group key index the station holds no key of:
// the device cannot decrypt the frame (a key miss), and the driver does not
// take it for decrypted.
TEST_P(RxAttackE2e, GroupFrameUnderAKeyIndexNotHeldIsRefused) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const uint8_t held = ap_->Rsn()->GroupKeyId();
    const uint8_t other = held == 3 ? 2 : 3;
    Mpdu m = FromAp({});
    m.a1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    m.qos = false;
    std::vector<uint8_t> air = m.Bytes();
    air[1] |= 0x40;
    // A CCMP header of the other key index, the plaintext behind it and a
    // MIC of zeros.
    air.insert(air.end(), {0x01, 0x00, 0x00, static_cast<uint8_t>(0x20 | (other << 6)), 0, 0, 0, 0});
    const auto msdu = TestMsdu(Marker(1));
    air.insert(air.end(), msdu.begin(), msdu.end());
    air.resize(air.size() + 8, 0);
    OnAir(air);
    ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Marker(8)));
    ASSERT_TRUE(WaitFor([&] { return Seen(Marker(8)) >= 1; })) << Diagnose();
    EXPECT_EQ(Seen(Marker(1)), 0u);
}

// The packet number sits behind the HT control field of a +HTC frame. Read
// from the right bytes, honest +HTC frames pass in order, a replay with
// other HT control bytes is refused, and frames without the field that
// follow still pass.
TEST_P(RxAttackE2e, HtControlFramesKeepTheirPacketNumber) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    Mpdu a = FromAp(TestMsdu(Marker(1)));
    a.htc = {0x00, 0x00, 0x00, 0x00};
    Mpdu b = FromAp(TestMsdu(Marker(2)));
    b.htc = {0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> second = Protect(b, 21);
    OnAir(Protect(a, 20));
    OnAir(second);
    ASSERT_TRUE(WaitFor([&] { return Seen(Marker(2)) >= 1; })) << Diagnose();
    // The HT control field is outside the MIC: the replay still decrypts.
    std::fill(second.begin() + 26, second.begin() + 30, uint8_t{0xFF});
    OnAir(second);
    Mpdu c = FromAp(TestMsdu(Marker(3)));
    OnAir(Protect(c, 22));
    ASSERT_TRUE(WaitFor([&] { return Seen(Marker(3)) >= 1; })) << Diagnose();
    Honest(9);
    EXPECT_EQ(Seen(Marker(1)), 1u);
    EXPECT_EQ(Seen(Marker(2)), 1u);
}

// Frames for the distribution system (To-DS) and four-address frames are
// never data for a station, even protected by its access point: their
// header is not the one every check reads.
TEST_P(RxAttackE2e, ToDsAndFourAddressFramesAreRefused) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    Mpdu toDs = FromAp(TestMsdu(Marker(1)));
    toDs.dsBits = 0x01;
    Mpdu wds = FromAp(TestMsdu(Marker(2)));
    wds.dsBits = 0x03;
    wds.a4 = kIntruder;
    OnAir(Protect(toDs, 30));
    OnAir(Protect(wds, 31));
    Honest(9);
    EXPECT_EQ(Seen(Marker(1)), 0u);
    EXPECT_EQ(Seen(Marker(2)), 0u);
}

// A plaintext four-address frame whose body starts with 88 8E: read with a
// 24-byte header, 88 8E lands where the EAPOL EtherType is looked for.
// Anyone can send it from the access point's address; it must not reach
// the OS once the pairwise key is installed.
TEST_P(RxAttackE2e, PlaintextFourAddressFrameLookingLikeEapolIsRefused) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> body = {0x88, 0x8E};
    const auto marker = Marker(1);
    body.insert(body.end(), marker.begin(), marker.end());
    Mpdu m = FromAp(body);
    m.qos = false;
    m.dsBits = 0x03;
    m.a4 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    OnAir(m.Bytes());
    Honest(9);
    EXPECT_EQ(Seen(Marker(1)), 0u);
}

}  // namespace
