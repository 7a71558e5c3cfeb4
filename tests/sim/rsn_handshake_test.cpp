// The access point's authenticator against the OS's supplicant: the 4-way
// handshake per AKM and cipher, data both ways under the PTK and group data
// under the GTK, the group rekey, PMKID and PMF keys; frames that fail a
// check (wrong PMK, tampered MIC, replayed counter, another ANonce or RSN
// element) change nothing on either side. On the air, tshark given only the
// SSID and passphrase (or the PMK, or the TK) decrypts every data frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/kernel/clock.h"
#include "os/wdi/supplicant.h"
#include "sim/air/access_point.h"
#include "sim/air/ap_rsn.h"
#include "sim/crypto/frame_crypto.h"
#include "tests/support/rsn_station.h"
#include "tests/support/tshark_check.h"

namespace {

using os::crypto::Akm;
using os::crypto::Cipher;
using os::crypto::SecretBytes;
using sim::Mac;

constexpr Mac kBssid = {0x02, 0xAB, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr char kSsid[] = "qvo-lab";
constexpr char kPassphrase[] = "correct horse battery";
// Not the EAPOL EtherType, so these payloads count as data on both sides and never enter the
// handshake code.
constexpr uint16_t kEtherTypeTest = 0x88B5;

// The array size counts the terminating zero, which is not part of an SSID: "qvo-lab" takes 8
// bytes in memory and 7 here. A stray zero would change the PMK, because the SSID is the salt of
// its derivation.
std::vector<uint8_t> SsidBytes() {
    return {kSsid, kSsid + sizeof(kSsid) - 1};
}

SecretBytes Pmk() {
    // The passphrase derivation is slow by design (thousands of hash rounds), so it runs once per
    // process. Callers get their own copy, which they may move from.
    static const SecretBytes pmk = *os::crypto::PassphraseToPmk(kPassphrase, SsidBytes());
    return pmk;
}

std::string HexOf(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        // High nibble first and in lower case, as the tshark results are compared as strings: 0x4F
        // becomes "4f".
        s.push_back(d[v >> 4]);
        s.push_back(d[v & 15]);
    }
    return s;
}

// Byte k is i * 31 + k modulo 256, so numbers that differ by a multiple of 256 give the same
// bytes: Payload(1024) equals Payload(0). Within one receiver of AirRig::Traffic they stay
// distinct: the station gets 0 to 99 and 5000 to 5009 (136 to 145 modulo 256), the AP 1000 to
// 1099.
std::vector<uint8_t> Payload(uint32_t i, size_t n = 64) {
    std::vector<uint8_t> p(n);
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
    return p;
}

// Leaves apRsnElement unset; a test that wants message 3 compared with a beacon's element adds it
// afterwards, as Loop does.
os::wdi::SupplicantConfig StationConfig(Akm akm, Cipher cipher, SecretBytes pmk, bool pmf) {
    os::wdi::SupplicantConfig c;
    c.akm = akm;
    c.pairwise = cipher;
    c.pmf = pmf;
    c.pmk = std::move(pmk);
    c.own = kSta;
    c.bssid = kBssid;
    return c;
}

sim::ApRsnConfig ApConfig(Akm akm, Cipher cipher, bool pmf) {
    sim::ApRsnConfig c;
    c.akm = akm;
    c.pairwise = cipher;
    c.pmf = pmf;
    if (akm == Akm::Psk || akm == Akm::PskSha256) {
        // The AP gets the passphrase instead of the key while the station gets the finished PMK,
        // so a completed handshake also shows that both derivations agree.
        c.passphrase = kPassphrase;
    } else {
        c.pmk = Pmk();  // SAE and OWE: the PMK the test fixes
    }
    return c;
}

// The authenticator and the supplicant wired back to back without the air:
// each frame the AP sends is kept, so a test can feed, drop, tamper with
// or repeat it.
struct Loop {
    // Declared before ap, whose callback appends here through the captured this. A Loop must
    // therefore stay where it was built; a copied or moved one would leave the callback writing to
    // the old object.
    std::vector<std::vector<uint8_t>> sent;  // AP -> station MPDUs
    sim::ApRsn ap;
    os::wdi::Supplicant supplicant;
    uint16_t sequence = 0;

    // The pmk goes to the supplicant alone, since ApConfig always sets up the AP from the fixed
    // passphrase or PMK. Passing another key here is how a test makes the two sides disagree.
    // Likewise apRsne is only what the station believes the beacon said; it does not alter what
    // the AP sends.
    explicit Loop(Akm akm = Akm::Psk, bool pmf = false, SecretBytes pmk = Pmk(),
                  std::vector<uint8_t> apRsne = {})
        : ap(kBssid, SsidBytes(), ApConfig(akm, Cipher::Ccmp128, pmf),
             [this](std::vector<uint8_t> m) { sent.push_back(std::move(m)); }),
          supplicant([&] {
              auto c = StationConfig(akm, Cipher::Ccmp128, std::move(pmk), pmf);
              c.apRsnElement = std::move(apRsne);
              return c;
          }()) {}

    // The EAPOL bytes of the AP's last frame (plaintext frames only).
    std::vector<uint8_t> LastEapol() const {
        // Needs at least one frame in sent. The result is a copy, so a test can spoil it and still
        // fetch the genuine bytes with a second call. A frame that cannot be read or is not EAPOL
        // gives an empty vector.
        const auto v = sim::ReadDataFrame(sent.back());
        if (!v.has_value() || v->etherType != os::crypto::kEtherTypeEapol) return {};
        return {v->payload.begin(), v->payload.end()};
    }
    // Wraps the reply as a data frame from the station, with a fresh sequence number per call, so
    // a repeated EAPOL body still travels in a new MPDU.
    void ToAp(std::span<const uint8_t> eapol) {
        sim::DataFrameSpec s;
        s.a1 = kBssid;
        s.a2 = kSta;
        s.a3 = kBssid;
        s.sequence = sequence++;
        s.etherType = os::crypto::kEtherTypeEapol;
        ap.OnData(sim::BuildDataFrame(s, eapol));
    }
    // Message 1 answered; the AP's message 3 is the last frame sent.
    void UpToMessage3() {
        // sent[0] is message 1 and sent[1] message 3. Message 3 is readable by LastEapol because
        // only its key data is encrypted, under a key from the PTK; the frame around it is
        // plaintext.
        ap.StartHandshake(kSta);
        const auto step = supplicant.OnEapol(LastEapol());
        ASSERT_EQ(step.outcome, os::wdi::EapolOutcome::Answered);
        ToAp(step.reply);
        ASSERT_EQ(sent.size(), 2u);
    }
};

TEST(RsnLoop, FourWayHandshakeGivesBothSidesTheSameKeys) {
    // PMF is on so that an IGTK is handed out too; without it message 3 yields two keys, as the
    // lost message test expects.
    Loop l(Akm::Psk, /*pmf=*/true);
    l.UpToMessage3();
    const auto step = l.supplicant.OnEapol(l.LastEapol());
    ASSERT_EQ(step.outcome, os::wdi::EapolOutcome::Answered);
    ASSERT_EQ(step.keys.size(), 3u);  // PTK, GTK, IGTK in the order they go in
    EXPECT_EQ(step.keys[0].kind, os::wdi::SuppliedKeyKind::Pairwise);
    EXPECT_EQ(step.keys[0].peer, kBssid);
    EXPECT_EQ(step.keys[1].kind, os::wdi::SuppliedKeyKind::Group);
    EXPECT_EQ(step.keys[1].keyId, 1);
    EXPECT_EQ(step.keys[1].receiveSequence, 1u);
    EXPECT_EQ(step.keys[2].kind, os::wdi::SuppliedKeyKind::Management);
    // Management group keys use the indexes 4 and 5, apart from the data group keys, which stay
    // below 4.
    EXPECT_EQ(step.keys[2].keyId, 4);
    const std::vector<uint8_t> gtk(step.keys[1].key.View().begin(), step.keys[1].key.View().end());
    EXPECT_EQ(gtk, l.ap.GroupKey());
    EXPECT_FALSE(l.ap.HandshakeDone(kSta));  // not before message 4
    l.ToAp(step.reply);
    EXPECT_TRUE(l.ap.HandshakeDone(kSta));
    const std::vector<uint8_t> tk(l.supplicant.TemporalKey().begin(),
                                  l.supplicant.TemporalKey().end());
    EXPECT_EQ(tk, l.ap.TemporalKey(kSta));
    EXPECT_EQ(l.ap.RefusedEapol(), 0u);
}

TEST(RsnLoop, WrongPmkNeverGetsPastMessage2) {
    Loop l(Akm::Psk, false, SecretBytes(std::vector<uint8_t>(32, 0x01)));
    l.ap.StartHandshake(kSta);
    // Message 1 carries no MIC, so the supplicant cannot notice the wrong PMK yet and answers. The
    // mismatch shows at the AP, which checks message 2's MIC with a key from its own PMK.
    const auto step = l.supplicant.OnEapol(l.LastEapol());
    ASSERT_EQ(step.outcome, os::wdi::EapolOutcome::Answered);
    l.ToAp(step.reply);
    EXPECT_EQ(l.sent.size(), 1u);  // no message 3
    EXPECT_EQ(l.ap.RefusedEapol(), 1u);
    EXPECT_FALSE(l.ap.HandshakeDone(kSta));
}

// Each way message 3 can be wrong; the supplicant refuses it, installs
// nothing, and the genuine message 3 still completes the handshake after.
struct Message3Fault {
    const char* name;
    // A plain function pointer, so the lambdas in the table below cannot capture anything. They
    // edit the EAPOL bytes in place.
    void (*spoil)(std::vector<uint8_t>& eapol);
};
class SupplicantRefuses : public ::testing::TestWithParam<Message3Fault> {};

TEST_P(SupplicantRefuses, SpoiledMessage3ChangesNothing) {
    // The station is given the same RSN element as the AP's configuration implies, so the element
    // comparison passes and only the spoiled byte can cause the refusal.
    Loop l(Akm::Psk, false, Pmk(), os::crypto::RsnElement(Akm::Psk, Cipher::Ccmp128, false, false));
    l.UpToMessage3();
    std::vector<uint8_t> bad = l.LastEapol();
    GetParam().spoil(bad);
    const auto refused = l.supplicant.OnEapol(bad);
    // Any outcome but Answered will do here; which one a fault leads to is left open.
    EXPECT_NE(refused.outcome, os::wdi::EapolOutcome::Answered);
    EXPECT_TRUE(refused.reply.empty());
    EXPECT_TRUE(refused.keys.empty());
    EXPECT_FALSE(l.supplicant.PairwiseDone());
    // This is the same message 3 with the same replay counter. It is accepted only if the spoiled
    // copy did not advance the supplicant's counter, which must move only after the MIC has been
    // verified.
    const auto good = l.supplicant.OnEapol(l.LastEapol());
    EXPECT_EQ(good.outcome, os::wdi::EapolOutcome::Answered);
    EXPECT_TRUE(l.supplicant.PairwiseDone());
}

// Offsets count from the EAPOL header: key information is at 5-6 (0x40 in byte 6 is Install), the
// replay counter at 9-16, the nonce at 17-48, the IV at 49-64, the MIC at 81-96 and the key data
// length at 97-98. Cutting to 60 bytes ends the frame inside the IV, and 0xFF in byte 98 claims at
// least 255 bytes of key data. The MIC covers the whole frame, so an edit elsewhere invalidates it
// as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, SupplicantRefuses,
    ::testing::Values(Message3Fault{"MicFlipped",
                                    [](auto& e) { e[os::crypto::kKeyMicOffset] ^= 1; }},
                      Message3Fault{"KeyDataFlipped", [](auto& e) { e.back() ^= 1; }},
                      Message3Fault{"OtherAnonce", [](auto& e) { e[17] ^= 1; }},
                      Message3Fault{"NoInstallBit", [](auto& e) { e[6] &= ~0x40; }},
                      Message3Fault{"CutShort", [](auto& e) { e.resize(60); }},
                      Message3Fault{"KeyDataLengthBeyondFrame", [](auto& e) { e[98] = 0xFF; }}),
    [](const auto& info) { return info.param.name; });

TEST(RsnLoop, SupplicantRefusesAnRsnElementOtherThanTheBeaconsAndAReplayedMessage3) {
    // The beacon said PMF capable; message 3 says not: a downgrade.
    Loop l(Akm::Psk, false, Pmk(), os::crypto::RsnElement(Akm::Psk, Cipher::Ccmp128, true, false));
    l.UpToMessage3();
    // The MIC is genuine here, as nothing was altered on the way; the refusal comes from comparing
    // the elements.
    EXPECT_EQ(l.supplicant.OnEapol(l.LastEapol()).outcome, os::wdi::EapolOutcome::Refused);

    Loop r;
    r.UpToMessage3();
    const std::vector<uint8_t> m3 = r.LastEapol();
    ASSERT_EQ(r.supplicant.OnEapol(m3).outcome, os::wdi::EapolOutcome::Answered);
    // Byte for byte the same frame, so its counter is no higher than the one just accepted. A
    // resend from the AP carries a new counter and is answered, as the lost message test shows.
    EXPECT_EQ(r.supplicant.OnEapol(m3).outcome, os::wdi::EapolOutcome::Refused);
}

TEST(RsnLoop, AuthenticatorRefusesStaleCountersForgedMicsAndUnknownStations) {
    Loop l;
    l.ap.StartHandshake(kSta);
    const auto m1 = l.LastEapol();
    const auto step = l.supplicant.OnEapol(m1);
    std::vector<uint8_t> forged = step.reply;
    // Flips one bit inside the MIC; the body it covers stays genuine.
    forged[os::crypto::kKeyMicOffset + 3] ^= 0x80;
    l.ToAp(forged);
    std::vector<uint8_t> stale = step.reply;
    // Byte 16 is the lowest byte of the big-endian replay counter. Message 2 echoes message 1's
    // counter, so 1 becomes 0 here.
    stale[16] ^= 1;  // another replay counter (the MIC then fails too)
    l.ToAp(stale);
    EXPECT_EQ(l.sent.size(), 1u);
    EXPECT_EQ(l.ap.RefusedEapol(), 2u);
    // The genuine message 2 still goes through.
    l.ToAp(step.reply);
    EXPECT_EQ(l.sent.size(), 2u);
    // A station the AP never started a handshake with.
    sim::DataFrameSpec s;
    s.a1 = kBssid;
    s.a2 = {0x02, 0, 0, 0, 0, 0x77};
    s.a3 = kBssid;
    s.etherType = os::crypto::kEtherTypeEapol;
    // OnData returns true although the EAPOL is refused, so its result does not tell acceptance;
    // the counter does.
    EXPECT_TRUE(l.ap.OnData(sim::BuildDataFrame(s, step.reply)));
    EXPECT_EQ(l.ap.RefusedEapol(), 3u);
}

TEST(RsnLoop, LostMessagesAreResentWithTheNextCounterAndKeysGoInOnce) {
    Loop l;
    l.ap.StartHandshake(kSta);  // message 1 lost
    const int64_t t0 = os::Clock::SystemTime();
    // Pins the exact boundary, measured from the clock reading above: one tick short sends
    // nothing, and kRetryTicks itself resends.
    l.ap.Tick(t0 + sim::ApRsn::kRetryTicks - 1);
    ASSERT_EQ(l.sent.size(), 1u);  // not yet
    l.ap.Tick(t0 + sim::ApRsn::kRetryTicks);
    ASSERT_EQ(l.sent.size(), 2u);
    const auto m1 = os::crypto::ParseEapolKey(l.LastEapol());
    ASSERT_TRUE(m1.has_value());
    // A resend is a new frame, not a copy: the first message 1 had counter 1, this one has 2. The
    // supplicant's reply must echo the newer value.
    EXPECT_EQ(m1->replayCounter, 2u);
    auto step = l.supplicant.OnEapol(l.LastEapol());
    l.ToAp(step.reply);
    ASSERT_EQ(l.sent.size(), 3u);  // message 3
    const auto m3 = l.LastEapol();
    step = l.supplicant.OnEapol(m3);
    // PTK and GTK only, since PMF is off. The reply is deliberately not passed to the AP, which
    // therefore still waits for message 4.
    EXPECT_EQ(step.keys.size(), 2u);  // message 4 lost on its way
    l.ap.Tick(os::Clock::SystemTime() + sim::ApRsn::kRetryTicks);
    ASSERT_EQ(l.sent.size(), 4u);
    // The supplicant must answer again or the AP would never finish, yet must hand out no keys:
    // installing the same PTK again would restart its packet numbers and reuse nonces under one
    // key.
    step = l.supplicant.OnEapol(l.LastEapol());
    ASSERT_EQ(step.outcome, os::wdi::EapolOutcome::Answered);
    EXPECT_TRUE(step.keys.empty());  // the PTK in use is not installed twice
    l.ToAp(step.reply);
    EXPECT_TRUE(l.ap.HandshakeDone(kSta));
    l.ap.Tick(os::Clock::SystemTime() + 10 * sim::ApRsn::kRetryTicks);
    EXPECT_EQ(l.sent.size(), 4u);  // nothing pending any more
}

TEST(RsnLoop, SilentStationFailsAfterThreeResends) {
    Loop l;
    l.ap.StartHandshake(kSta);
    int64_t t = os::Clock::SystemTime();
    // Runs one round more than kMaxRetries. With the three resends of the test's name, rounds 0 to
    // 2 each send message 1 again, which makes four frames with the first, and round 3 gives up
    // and counts the timeout.
    for (uint32_t i = 0; i <= sim::ApRsn::kMaxRetries; ++i) {
        t += sim::ApRsn::kRetryTicks;
        l.ap.Tick(t);
    }
    EXPECT_EQ(l.sent.size(), 1u + sim::ApRsn::kMaxRetries);
    EXPECT_EQ(l.ap.HandshakeTimeouts(), 1u);
    // A late answer to the last message 1 finds no handshake.
    const auto step = l.supplicant.OnEapol(l.LastEapol());
    l.ToAp(step.reply);
    EXPECT_EQ(l.sent.size(), 1u + sim::ApRsn::kMaxRetries);
    EXPECT_FALSE(l.ap.HandshakeDone(kSta));
}

TEST(RsnLoop, PmkidInMessage1IsTheHashOfThePmkAndBothAddresses) {
    // Must outlive the AP, whose callback refers to it. Loop is not used because its configuration
    // has no way to ask for the PMKID.
    std::vector<std::vector<uint8_t>> sent;
    auto config = ApConfig(Akm::Sae, Cipher::Ccmp128, true);
    config.pmkidInMessage1 = true;
    sim::ApRsn ap(kBssid, SsidBytes(), std::move(config),
                  [&](std::vector<uint8_t> m) { sent.push_back(std::move(m)); });
    ap.StartHandshake(kSta);
    ASSERT_EQ(sent.size(), 1u);
    const auto v = sim::ReadDataFrame(sent[0]);
    ASSERT_TRUE(v.has_value());
    const auto m1 = os::crypto::ParseEapolKey(v->payload);
    ASSERT_TRUE(m1.has_value());
    EXPECT_EQ(m1->keyInfo & os::crypto::kKeyInfoVersionMask, 0);  // AKM-defined for SAE
    // Message 1 is sent before there is a PTK, so its key data is in the clear and can be searched
    // directly.
    const auto pmkid = os::crypto::FindKde(m1->keyData, os::crypto::kKdePmkid);
    ASSERT_TRUE(pmkid.has_value());
    // The order matters: the AP's address goes into the hash before the station's.
    const auto expected = os::crypto::Pmkid(Akm::Sae, Pmk().View(), kBssid, kSta);
    // The form with both end iterators also compares the lengths, so a truncated PMKID fails.
    EXPECT_TRUE(std::equal(pmkid->begin(), pmkid->end(), expected.begin(), expected.end()));
}

// On the air: an AP and a station with the supplicant.
struct AirRig {
    // Member order matters. The AP and the station are built on air and must be destroyed before
    // it, and channel must be set before ap, whose initializer calls Bss() and reads it.
    sim::Air air;
    sim::AirChannel channel = sim::MakeChannel(sim::AirBand::Band5G, 36);
    sim::AccessPoint ap;
    rsntest::RsnStation sta;

    AirRig(Akm akm, Cipher cipher, bool pmf)
        : ap(air, Bss(akm, pmf)), sta(air, channel, StationConfig(akm, cipher, Pmk(), pmf)) {
        ap.EnableRsn(ApConfig(akm, cipher, pmf));
    }
    sim::BssDescription Bss(Akm akm, bool pmf) const {
        sim::BssDescription b;
        b.bssid = kBssid;
        b.ssid = kSsid;
        b.channel = channel;
        b.security = akm == Akm::Sae ? sim::ApSecurity::Wpa3Sae : sim::ApSecurity::Wpa2Psk;
        b.pmfRequired = pmf;
        return b;
    }
    // Frames each way with distinct payloads, then group frames.
    void Traffic(uint32_t each, uint32_t group) {
        // Down and up alternate, so the capture holds Payload(0), Payload(1000), Payload(1) and so
        // on, which the tshark check relies on. The last argument cycles through 0 to 7, so the
        // packet numbers and replay checks are exercised with mixed priorities.
        for (uint32_t i = 0; i < each; ++i) {
            ASSERT_TRUE(ap.Rsn()->SendData(kSta, kEtherTypeTest, Payload(i), true, i % 8));
            sta.Send(kEtherTypeTest, Payload(1000 + i), static_cast<uint8_t>(i % 8));
        }
        // Sent after the unicast frames, so the last payload the station receives is the last
        // group frame.
        for (uint32_t i = 0; i < group; ++i) {
            ASSERT_TRUE(ap.Rsn()->SendGroupData(kEtherTypeTest, Payload(5000 + i)));
        }
    }
};

struct Suite {
    // Becomes the test's name suffix, so it must be unique and made of letters and digits.
    const char* name;
    Akm akm;
    Cipher cipher;
    bool pmf;
};
class RsnOnAir : public ::testing::TestWithParam<Suite> {};

TEST_P(RsnOnAir, HandshakeThenDataBothWaysDeliveredByteEqualAndDecryptedByTshark) {
    const Suite& s = GetParam();
    AirRig rig(s.akm, s.cipher, s.pmf);
    // No wait follows: the test relies on the four messages having been exchanged by the time this
    // call returns.
    rig.ap.Rsn()->StartHandshake(kSta);
    ASSERT_TRUE(rig.sta.PairwiseDone());
    ASSERT_TRUE(rig.ap.Rsn()->HandshakeDone(kSta));
    constexpr uint32_t kEach = 100, kGroup = 10;
    rig.Traffic(kEach, kGroup);

    const auto atAp = rig.ap.Rsn()->ReceivedData();
    ASSERT_EQ(atAp.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(atAp[i].payload, Payload(1000 + i));
        EXPECT_TRUE(atAp[i].wasProtected);
    }
    const auto atSta = rig.sta.Received();
    ASSERT_EQ(atSta.size(), kEach + kGroup);
    // Group frames count as protected too: 100 unicast and 10 group frames make 110.
    EXPECT_EQ(rig.sta.ReceivedProtected(), kEach + kGroup);
    EXPECT_EQ(atSta[0], Payload(0));
    EXPECT_EQ(atSta.back(), Payload(5000 + kGroup - 1));
    EXPECT_EQ(rig.sta.Dropped(), 0u);
    EXPECT_EQ(rig.ap.Rsn()->DroppedData(), 0u);

    // Independent check: tshark with the TK (this cipher and this frame
    // layout), and for AKM 2 with nothing but the SSID and passphrase (the
    // whole key hierarchy).
    const std::string tk = HexOf(rig.ap.Rsn()->TemporalKey(kSta));
    const auto byTk = tsharkcheck::Decrypt(rig.air, "rsn_tk", "tk", tk);
    // Skips only the independent check; the delivery checks above have already run, and a failure
    // there still fails the test.
    if (!byTk.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(byTk->malformed, 0u);
    // The four handshake messages, which are sent in the clear.
    EXPECT_EQ(byTk->eapol, 4u);
    // Unicast data both ways decrypts with the TK; group frames need the GTK.
    EXPECT_EQ(byTk->decrypted, 2 * kEach);
    if (s.akm == Akm::Psk) {
        // The key has the form passphrase:SSID. From it tshark derives the PMK, takes the nonces
        // from the captured handshake for the PTK, and unwraps the GTK from message 3. That is why
        // the group frames now decrypt as well: 2 * 100 + 10 = 210, against 200 with the TK alone.
        const auto byPassphrase = tsharkcheck::Decrypt(rig.air, "rsn_pwd", "wpa-pwd",
                                                       std::string(kPassphrase) + ":" + kSsid);
        ASSERT_TRUE(byPassphrase.has_value());
        EXPECT_EQ(byPassphrase->malformed, 0u);
        EXPECT_EQ(byPassphrase->undecryptable, 0u);
        EXPECT_EQ(byPassphrase->decrypted, 2 * kEach + kGroup);
        ASSERT_EQ(byPassphrase->payloads.size(), 2 * kEach + kGroup);
        EXPECT_EQ(byPassphrase->payloads[0], HexOf(Payload(0)));
        EXPECT_EQ(byPassphrase->payloads[1], HexOf(Payload(1000)));
    }
}

// The GCMP-256 row differs in frame layout too: a 32-byte key and a 16-byte MIC, where CCMP-128
// has 16 and 8. Only the two Psk rows reach the passphrase check.
INSTANTIATE_TEST_SUITE_P(Suites, RsnOnAir,
                         ::testing::Values(Suite{"PskCcmp", Akm::Psk, Cipher::Ccmp128, false},
                                           Suite{"PskCcmpPmf", Akm::Psk, Cipher::Ccmp128, true},
                                           Suite{"PskSha256Ccmp", Akm::PskSha256, Cipher::Ccmp128,
                                                 true},
                                           Suite{"SaeCcmp", Akm::Sae, Cipher::Ccmp128, true},
                                           Suite{"SaeGcmp256", Akm::Sae, Cipher::Gcmp256, true},
                                           Suite{"OweCcmp", Akm::Owe, Cipher::Ccmp128, true}),
                         [](const auto& info) { return info.param.name; });

TEST(RsnOnAirRekey, NewGroupKeyReachesTheStationAndGroupTrafficContinues) {
    AirRig rig(Akm::Psk, Cipher::Ccmp128, false);
    rig.ap.Rsn()->StartHandshake(kSta);
    ASSERT_TRUE(rig.sta.PairwiseDone());
    // Kept by value to compare with the new key after the rekey.
    const auto first = rig.sta.Key(true, 1);
    ASSERT_TRUE(first.has_value());
    rig.ap.Rsn()->RekeyGroup();
    EXPECT_EQ(rig.sta.GroupRekeys(), 1u);
    EXPECT_TRUE(rig.ap.Rsn()->GroupAcknowledged(kSta));
    // The new key takes another index than the old one, so a receiver can tell from a frame's key
    // index which of the two protects it.
    EXPECT_EQ(rig.ap.Rsn()->GroupKeyId(), 2);
    const auto second = rig.sta.Key(true, 2);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    EXPECT_EQ(*second, rig.ap.Rsn()->GroupKey());
    ASSERT_TRUE(rig.ap.Rsn()->SendGroupData(kEtherTypeTest, Payload(7)));
    ASSERT_EQ(rig.sta.Received().size(), 1u);
    EXPECT_EQ(rig.sta.Received()[0], Payload(7));
    // The group handshake went under the PTK: tshark sees it decrypted.
    const auto r = tsharkcheck::Decrypt(rig.air, "rsn_rekey", "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->malformed, 0u);
    // Four messages of the first handshake and two of the group handshake.
    EXPECT_EQ(r->eapol, 6u);
}

TEST(RsnOnAirFaults, ReplayedAndPlaintextDataAreDroppedByTheAccessPoint) {
    AirRig rig(Akm::Psk, Cipher::Ccmp128, false);
    rig.ap.Rsn()->StartHandshake(kSta);
    ASSERT_TRUE(rig.sta.PairwiseDone());
    rig.sta.Send(kEtherTypeTest, Payload(1));
    // Copied before anything else is sent, because the capture grows with later frames. The
    // station's data frame has to be the last one captured at this point.
    const sim::AirFrame last = rig.air.Captured().back();
    rig.air.Send(last, &rig);  // the same protected frame again
    sim::DataFrameSpec spec;
    spec.a1 = kBssid;
    spec.a2 = kSta;
    spec.a3 = kBssid;
    spec.etherType = kEtherTypeTest;
    sim::AirFrame plain;
    plain.channel = rig.channel;
    // Addresses and EtherType are those of honest data; the missing protection is the only reason
    // to drop it.
    plain.mpdu = sim::BuildDataFrame(spec, Payload(2));
    rig.air.Send(plain, &rig);
    // Only the first, genuine frame is delivered. The two drops are the replay, whose packet
    // number is not new, and the plaintext frame.
    EXPECT_EQ(rig.ap.Rsn()->ReceivedData().size(), 1u);
    EXPECT_EQ(rig.ap.Rsn()->DroppedData(), 2u);
}

TEST(RsnOnAirPmf, ManagementFramesAreProtectedWithThePtkAndTheIgtk) {
    AirRig rig(Akm::Psk, Cipher::Ccmp128, true);
    rig.ap.Rsn()->StartHandshake(kSta);
    ASSERT_TRUE(rig.sta.PairwiseDone());
    // The IGTK sits among the group keys, told apart by its index 4.
    const auto igtk = rig.sta.Key(true, 4);
    ASSERT_TRUE(igtk.has_value());
    // Deauthentication, reason 7, to everyone and to the station.
    std::vector<uint8_t> deauth = {0xC0, 0x00, 0x00, 0x00};
    // Address 1 starts at offset 4, behind frame control and duration. The copies further down
    // overwrite these six bytes to aim the same frame at one station.
    deauth.insert(deauth.end(), sim::kBroadcastMac.begin(), sim::kBroadcastMac.end());
    deauth.insert(deauth.end(), kBssid.begin(), kBssid.end());
    deauth.insert(deauth.end(), kBssid.begin(), kBssid.end());
    // Sequence control 0x0010 (sequence 1, fragment 0), then the reason code 7, both with the low
    // byte first.
    deauth.insert(deauth.end(), {0x10, 0x00, 0x07, 0x00});
    const auto group = rig.ap.Rsn()->ProtectManagement(deauth);
    ASSERT_TRUE(group.has_value());
    // A broadcast management frame is not encrypted under BIP: it gains an element with a MIC at
    // its end, which the station checks with the IGTK.
    EXPECT_TRUE(sim::CheckMmie(sim::BipCipher::Cmac128, *igtk, *group).has_value());
    std::copy(kSta.begin(), kSta.end(), deauth.begin() + 4);
    const auto unicast = rig.ap.Rsn()->ProtectManagement(deauth);
    ASSERT_TRUE(unicast.has_value());
    const auto ptk = rig.sta.Key(false, 0);
    // A unicast management frame is encrypted with the pairwise key like data, so decrypting it
    // must give back the whole original frame, header included.
    const auto back = sim::DecryptMpdu(sim::FrameCipher::Ccmp128, *ptk, *unicast);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->mpdu, deauth);
    // Nothing to protect toward a station without keys.
    const Mac stranger = {0x02, 0, 0, 0, 0, 0x99};
    std::copy(stranger.begin(), stranger.end(), deauth.begin() + 4);
    EXPECT_FALSE(rig.ap.Rsn()->ProtectManagement(deauth).has_value());
}

}  // namespace
