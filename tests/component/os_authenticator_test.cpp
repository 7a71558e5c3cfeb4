// The OS's authenticator of its soft access point against the OS's
// supplicant: the 4-way handshake installs the same PTK on both sides and
// hands out the GTK; a group rekey moves both to a new GTK. Frames that
// fail a check (another passphrase, another RSN element than the client
// associated with, a replayed or tampered frame, bytes that are no EAPOL-Key
// frame) change nothing and get no answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/wdi/authenticator.h"
#include "os/wdi/supplicant.h"

namespace {

using os::crypto::Akm;
using os::crypto::Cipher;
using os::crypto::SecretBytes;
using os::wdi::EapolOutcome;

// A first octet of 0x02 sets the locally administered bit and leaves the group bit clear, so both
// addresses are valid unicast ones.
constexpr os::crypto::Mac kAp = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr os::crypto::Mac kClient = {0x02, 0x5C, 0x00, 0x00, 0x00, 0x07};

// The SSID salts the derivation and is the same for both sides, so two PMKs match when their
// passphrases do. The result is dereferenced unchecked: pass only a passphrase the derivation
// accepts (WPA wants 8 to 63 characters).
SecretBytes PmkOf(const char* passphrase) {
    const std::string ssid = "qvo-softap";
    return *os::crypto::PassphraseToPmk(
        passphrase, std::vector<uint8_t>(ssid.begin(), ssid.end()));
}

std::vector<uint8_t> RsnElement() { return os::crypto::RsnElement(Akm::Psk, Cipher::Ccmp128, false, false); }

// Both ends of one link without a transport: a test carries each reply to the other side by hand,
// so it can alter, repeat or cut a frame on the way. clientRsn reaches the authenticator's
// configuration alone; changing it makes the element expected from the client differ while the
// supplicant is set up as usual.
struct Pair {
    os::wdi::Authenticator ap;
    os::wdi::Supplicant sta;
    Pair(const char* apPass, const char* staPass, std::vector<uint8_t> clientRsn = RsnElement())
        : ap([&] {
              os::wdi::AuthenticatorConfig c;
              c.pmk = PmkOf(apPass);
              c.own = kAp;
              c.client = kClient;
              c.apRsnElement = RsnElement();
              c.clientRsnElement = std::move(clientRsn);
              c.gtk = SecretBytes(std::vector<uint8_t>(16, 0x5A));
              c.gtkId = 1;
              return c;
          }()),
          sta([&] {
              os::wdi::SupplicantConfig c;
              c.pmk = PmkOf(staPass);
              c.own = kClient;
              c.bssid = kAp;
              c.apRsnElement = RsnElement();
              return c;
          }()) {}
};

TEST(OsAuthenticatorTest, FourWayHandshakeGivesBothSidesTheSameKeysAndARekeyMovesBoth) {
    Pair p("correct horse battery", "correct horse battery");
    const auto m1 = p.ap.Start();
    ASSERT_FALSE(m1.empty());
    const auto s2 = p.sta.OnEapol(m1);
    ASSERT_EQ(s2.outcome, EapolOutcome::Answered);
    // Message 2 proves the client's PMK to the access point, yet the keys are held back until
    // message 4 confirms the client has the GTK too.
    const auto a3 = p.ap.OnEapol(s2.reply);
    ASSERT_EQ(a3.outcome, EapolOutcome::Answered);
    EXPECT_TRUE(a3.keys.empty()) << "no key before message 4";
    const auto s4 = p.sta.OnEapol(a3.reply);
    ASSERT_EQ(s4.outcome, EapolOutcome::Answered);
    const auto done = p.ap.OnEapol(s4.reply);
    ASSERT_EQ(done.outcome, EapolOutcome::Answered);
    EXPECT_TRUE(p.ap.PairwiseDone());
    EXPECT_TRUE(p.sta.PairwiseDone());
    // An ASSERT, since the lines below index both entries: the pairwise key first, the group key
    // second.
    ASSERT_EQ(done.keys.size(), 2u);
    EXPECT_EQ(done.keys[0].kind, os::wdi::SuppliedKeyKind::Pairwise);
    EXPECT_EQ(done.keys[0].peer, kClient);
    // With both end iterators given, std::equal also fails on keys of different length.
    EXPECT_TRUE(std::equal(done.keys[0].key.View().begin(), done.keys[0].key.View().end(),
                           p.sta.TemporalKey().begin(), p.sta.TemporalKey().end()));
    ASSERT_EQ(s4.keys.size(), 2u);
    EXPECT_EQ(s4.keys[1].kind, os::wdi::SuppliedKeyKind::Group);
    EXPECT_EQ(s4.keys[1].key, done.keys[1].key);
    // A message 4 again is a replay now.
    EXPECT_EQ(p.ap.OnEapol(s4.reply).outcome, EapolOutcome::Refused);

    // Differs from the first GTK in value and in id (2 after 1), so a side still holding the old
    // key fails the checks below.
    const SecretBytes next(std::vector<uint8_t>(16, 0xC3));
    const auto g1 = p.ap.Rekey(next, 2);
    ASSERT_FALSE(g1.empty());
    const auto g2 = p.sta.OnEapol(g1);
    ASSERT_EQ(g2.outcome, EapolOutcome::Answered);
    ASSERT_EQ(g2.keys.size(), 1u);
    EXPECT_EQ(g2.keys[0].keyId, 2);
    EXPECT_EQ(g2.keys[0].key, next);
    // The client hands out the new key with its answer, the access point only once that answer has
    // arrived.
    const auto installed = p.ap.OnEapol(g2.reply);
    ASSERT_EQ(installed.outcome, EapolOutcome::Answered);
    ASSERT_EQ(installed.keys.size(), 1u);
    EXPECT_EQ(installed.keys[0].key, next);
}

TEST(OsAuthenticatorTest, FramesThatFailACheckChangeNothing) {
    struct Case {
        const char* name;
        const char* staPass;
        bool otherClientRsn;
        bool tamper;
    };
    const Case cases[] = {
        {"another passphrase", "wrong horse battery", false, false},
        {"another RSN element than associated", "correct horse battery", true, false},
        {"a tampered MIC", "correct horse battery", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> clientRsn = RsnElement();
        // Flipping a bit of the last byte keeps the element's length, so only its content can
        // cause the refusal.
        if (c.otherClientRsn) clientRsn[clientRsn.size() - 1] ^= 0x01;
        Pair p("correct horse battery", c.staPass, clientRsn);
        const auto s2 = p.sta.OnEapol(p.ap.Start());
        // Message 1 carries no MIC, so the supplicant answers even with the wrong passphrase; the
        // mismatch first shows at the access point.
        ASSERT_EQ(s2.outcome, EapolOutcome::Answered);
        std::vector<uint8_t> m2 = s2.reply;
        // XOR changes the byte whatever its value, which storing a constant would not guarantee.
        if (c.tamper) m2[os::crypto::kKeyMicOffset] ^= 0x80;
        const auto a = p.ap.OnEapol(m2);
        EXPECT_EQ(a.outcome, EapolOutcome::Refused);
        EXPECT_TRUE(a.reply.empty());
        EXPECT_FALSE(p.ap.PairwiseDone());
    }
    // Bytes that are no EAPOL-Key frame, cut anywhere.
    Pair p("correct horse battery", "correct horse battery");
    const auto s2 = p.sta.OnEapol(p.ap.Start());
    // Prefixes of 0, 7, 14 and so on bytes, always shorter than the frame. All go to the same
    // authenticator, so any state they disturbed would make the whole frame fail at the end.
    for (size_t n = 0; n < s2.reply.size(); n += 7) {
        const auto a = p.ap.OnEapol(std::span<const uint8_t>(s2.reply.data(), n));
        EXPECT_NE(a.outcome, EapolOutcome::Answered) << n;
    }
    // The whole frame still works afterwards.
    EXPECT_EQ(p.ap.OnEapol(s2.reply).outcome, EapolOutcome::Answered);
}

}  // namespace
