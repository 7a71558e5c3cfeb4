// The key hierarchy and the link ciphers checked against published vectors
// (PBKDF2 of RFC 6070 and the standard's passphrase mapping, the standard's
// PRF, RFC 4493 CMAC, RFC 3394 key wrap, the standard's CCMP MPDU) before
// either side of a handshake trusts them; then what the vectors do not
// cover: tampered frames, short frames, the EAPOL-Key layout and KDE walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/crypto/wpa.h"
#include "sim/crypto/frame_crypto.h"
#include "tests/support/hex.h"

namespace {

using namespace os::crypto;

std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
std::vector<uint8_t> V(std::span<const uint8_t> s) {
    return {s.begin(), s.end()};
}

struct Pbkdf2Case {
    const char* name;
    std::string password;
    std::string salt;
    uint32_t iterations;
    std::string expected;
};

class Pbkdf2Vectors : public ::testing::TestWithParam<Pbkdf2Case> {};

TEST_P(Pbkdf2Vectors, MatchesThePublishedOutput) {
    const Pbkdf2Case& c = GetParam();
    const std::vector<uint8_t> expected = Hex(c.expected);
    std::vector<uint8_t> out(expected.size());
    ASSERT_TRUE(Pbkdf2Sha1(c.password, Bytes(c.salt), c.iterations, out));
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Published, Pbkdf2Vectors,
    ::testing::Values(
        Pbkdf2Case{"Rfc6070One", "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        Pbkdf2Case{"Rfc6070Many", "password", "salt", 4096,
                   "4b007901b765489abead49d926f721d065a429c1"},
        Pbkdf2Case{"PassphraseIeee", "password", "IEEE", 4096,
                   "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
        Pbkdf2Case{"PassphraseThisIsASsid", "ThisIsAPassword", "ThisIsASSID", 4096,
                   "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"}),
    [](const auto& info) { return info.param.name; });

TEST(Passphrase, PmkIsPbkdf2AndOutOfRangeInputsGiveNone) {
    const auto pmk = PassphraseToPmk("password", Bytes("IEEE"));
    ASSERT_TRUE(pmk.has_value());
    EXPECT_EQ(V(pmk->View()),
              Hex("f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"));
    EXPECT_FALSE(PassphraseToPmk("short", Bytes("IEEE")).has_value());
    EXPECT_FALSE(PassphraseToPmk(std::string(64, 'a'), Bytes("IEEE")).has_value());
    EXPECT_FALSE(PassphraseToPmk("password", {}).has_value());
    EXPECT_FALSE(PassphraseToPmk("password", std::vector<uint8_t>(33, 'x')).has_value());
}

TEST(Prf, StandardVectorAtTwoLengths) {
    const std::vector<uint8_t> key(20, 0x0b);
    const std::string prf512 =
        "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f"
        "012120c0862beb67753e7439ae242edb8373698356cf5a";
    EXPECT_EQ(V(Prf(key, "prefix", Bytes("Hi There"), 512).View()), Hex(prf512));
    // A shorter output is the prefix of the longer one (the counter blocks).
    EXPECT_EQ(V(Prf(key, "prefix", Bytes("Hi There"), 192).View()), Hex(prf512.substr(0, 48)));
}

TEST(Kdf, CounterLabelContextAndLengthFeedEachBlock) {
    // KDF-SHA256-n: block i = HMAC(K, i(LE16) || label || context || n(LE16)).
    const std::vector<uint8_t> key(32, 0x42);
    const SecretBytes out = KdfSha256(key, "label", Bytes("ctx"), 384);
    ASSERT_EQ(out.size(), 48u);
    std::vector<uint8_t> in1 = {1, 0};
    for (char c : std::string("labelctx")) in1.push_back(static_cast<uint8_t>(c));
    in1.insert(in1.end(), {0x80, 0x01});
    std::vector<uint8_t> in2 = in1;
    in2[0] = 2;
    const auto b1 = HmacSha256(key, in1);
    const auto b2 = HmacSha256(key, in2);
    EXPECT_EQ(V(out.Sub(0, 32)), V(b1));
    EXPECT_EQ(V(out.Sub(32, 16)), std::vector<uint8_t>(b2.begin(), b2.begin() + 16));
}

struct CmacCase {
    const char* name;
    std::string message;
    std::string mac;
};
class CmacVectors : public ::testing::TestWithParam<CmacCase> {};
TEST_P(CmacVectors, Rfc4493) {
    const auto mac = AesCmac(Hex("2b7e151628aed2a6abf7158809cf4f3c"), Hex(GetParam().message));
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(V(*mac), Hex(GetParam().mac));
}
INSTANTIATE_TEST_SUITE_P(
    Published, CmacVectors,
    ::testing::Values(CmacCase{"Empty", "", "bb1d6929e95937287fa37d129b756746"},
                      CmacCase{"OneBlock", "6bc1bee22e409f96e93d7e117393172a",
                               "070a16b46b4d4144f79bdd9dd04a287c"},
                      CmacCase{"PartialBlock",
                               "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411",
                               "dfa66747de9ae63030ca32611497c827"}),
    [](const auto& info) { return info.param.name; });

TEST(KeyWrap, Rfc3394VectorsRoundTripAndIntegrity) {
    const auto kek128 = Hex("000102030405060708090A0B0C0D0E0F");
    const auto data128 = Hex("00112233445566778899AABBCCDDEEFF");
    const auto wrapped = AesKeyWrap(kek128, data128);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(*wrapped, Hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));
    const auto back = AesKeyUnwrap(kek128, *wrapped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(V(back->View()), data128);

    const auto kek256 = Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const auto data256 = Hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(AesKeyWrap(kek256, data256),
              Hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02"
                  "DD21"));

    // One flipped bit anywhere fails the integrity check.
    std::vector<uint8_t> bad = *wrapped;
    bad[20] ^= 1;
    EXPECT_FALSE(AesKeyUnwrap(kek128, bad).has_value());
    // Lengths outside the scheme are refused, not read past.
    EXPECT_FALSE(AesKeyWrap(kek128, Hex("0011223344556677")).has_value());
    EXPECT_FALSE(AesKeyUnwrap(kek128, Hex("0011223344556677001122334455667700")).has_value());
    EXPECT_FALSE(AesKeyUnwrap(kek128, Hex("00112233445566770011223344556677")).has_value());
    EXPECT_FALSE(AesKeyWrap(Hex("0011"), data128).has_value());
}

// The standard's CCMP test MPDU.
const std::string kCcmpTk = "c97c1f67ce371185514a8a19f2bdd52f";
const std::string kCcmpHeader = "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033";
const std::string kCcmpPlain = "f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050";
const std::string kCcmpProtected =
    "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"  // header
    "0ce70020769703b5"                                  // CCMP header
    "f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"          // ciphertext
    "7845ce0b16f97623";                                 // MIC

TEST(Ccmp, StandardMpduEncryptsAndDecrypts) {
    const auto plain = Hex(kCcmpHeader + kCcmpPlain);
    const auto out =
        sim::EncryptMpdu(sim::FrameCipher::Ccmp128, Hex(kCcmpTk), 0, 0xB5039776E70C, plain);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, Hex(kCcmpProtected));
    const auto back = sim::DecryptMpdu(sim::FrameCipher::Ccmp128, Hex(kCcmpTk), *out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->packetNumber, 0xB5039776E70Cu);
    EXPECT_EQ(back->keyId, 0);
    std::vector<uint8_t> expected = plain;
    expected[1] &= ~0x40;  // the protected bit goes with the security header
    EXPECT_EQ(back->mpdu, expected);
}

struct TamperCase {
    const char* name;
    size_t at;  // byte of the protected MPDU flipped
};
class CcmpTamper : public ::testing::TestWithParam<TamperCase> {};
// Each part the MIC covers: AAD (address, fragment number), nonce (PN),
// body and MIC itself. A retry bit or a sequence number is not covered.
TEST_P(CcmpTamper, AnyCoveredByteFailsTheMic) {
    std::vector<uint8_t> m = Hex(kCcmpProtected);
    m[GetParam().at] ^= 0x01;
    EXPECT_FALSE(sim::DecryptMpdu(sim::FrameCipher::Ccmp128, Hex(kCcmpTk), m).has_value());
}
INSTANTIATE_TEST_SUITE_P(Covered, CcmpTamper,
                         ::testing::Values(TamperCase{"Address2", 12}, TamperCase{"Address3", 18},
                                           TamperCase{"FragmentNumber", 22},
                                           TamperCase{"PacketNumber", 24}, TamperCase{"Body", 40},
                                           TamperCase{"Mic", 58}),
                         [](const auto& info) { return info.param.name; });

TEST(Ccmp, RetryAndSequenceNumberAreOutsideTheMic) {
    std::vector<uint8_t> m = Hex(kCcmpProtected);
    m[1] &= ~0x08;  // retry cleared
    m[23] ^= 0x10;  // another sequence number
    EXPECT_TRUE(sim::DecryptMpdu(sim::FrameCipher::Ccmp128, Hex(kCcmpTk), m).has_value());
}

// The form the simulated chip hands up keeps the header as it came and the
// security header in front of the plaintext; a failed frame gives nothing,
// and what it left of the cipher's state does not reach the next frame
// (whatever its cipher and key), nor does the next frame's key reach a
// repeat of the first.
TEST(Ccmp, ChipFormKeepsTheSecurityHeaderAndAFailureLeavesNothingBehind) {
    const auto tk = Hex(kCcmpTk);
    const std::vector<uint8_t> m = Hex(kCcmpProtected);
    const auto kept = sim::DecryptMpduKeepingSecurityHeader(sim::FrameCipher::Ccmp128, tk, m);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, Hex(kCcmpHeader + "0ce70020769703b5" + kCcmpPlain));
    std::vector<uint8_t> bad = m;
    bad.back() ^= 0x01;
    EXPECT_FALSE(
        sim::DecryptMpduKeepingSecurityHeader(sim::FrameCipher::Ccmp128, tk, bad).has_value());
    const std::vector<uint8_t> otherKey(sim::FrameKeyLength(sim::FrameCipher::Gcmp256), 0x33);
    const auto plain = Hex(kCcmpHeader + kCcmpPlain);
    const auto gcmp = sim::EncryptMpdu(sim::FrameCipher::Gcmp256, otherKey, 2, 9, plain);
    ASSERT_TRUE(gcmp.has_value());
    const auto back = sim::DecryptMpdu(sim::FrameCipher::Gcmp256, otherKey, *gcmp);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->packetNumber, 9u);
    EXPECT_EQ(sim::DecryptMpduKeepingSecurityHeader(sim::FrameCipher::Ccmp128, tk, m), kept);
    EXPECT_FALSE(sim::DecryptMpdu(sim::FrameCipher::Ccmp128, tk, bad).has_value());
}

TEST(Ccmp, ShortOrUnprotectedFramesAndWrongKeysGiveNone) {
    const auto tk = Hex(kCcmpTk);
    std::vector<uint8_t> m = Hex(kCcmpProtected);
    for (size_t n : {0u, 10u, 24u, 31u, 39u}) {
        EXPECT_FALSE(
            sim::DecryptMpdu(sim::FrameCipher::Ccmp128, tk, std::span(m).first(n)).has_value())
            << n;
    }
    std::vector<uint8_t> clear = m;
    clear[1] &= ~0x40;
    EXPECT_FALSE(sim::DecryptMpdu(sim::FrameCipher::Ccmp128, tk, clear).has_value());
    std::vector<uint8_t> noExtIv = m;
    noExtIv[27] &= ~0x20;
    EXPECT_FALSE(sim::DecryptMpdu(sim::FrameCipher::Ccmp128, tk, noExtIv).has_value());
    EXPECT_FALSE(sim::DecryptMpdu(sim::FrameCipher::Gcmp256, tk, m).has_value());
    EXPECT_FALSE(
        sim::EncryptMpdu(sim::FrameCipher::Ccmp128, tk, 4, 1, Hex(kCcmpHeader)).has_value());
}

// A QoS data frame from the AP (FromDS) with a TID, and a four-address
// frame: both ciphers round-trip, and the TID is part of the nonce.
TEST(FrameCiphers, QosAndFourAddressFramesRoundTripUnderBothCiphers) {
    const auto qos =
        Hex("8802 3a01 020000000001 0a0000000001 0a0000000001 1000 0500"
            "aaaa0300000008004500");
    const auto wds =
        Hex("0803 0000 020000000001 0a0000000001 0a0000000002 2000 0b0000000003"
            "aaaa030000000800");
    for (auto cipher : {sim::FrameCipher::Ccmp128, sim::FrameCipher::Gcmp256}) {
        const std::vector<uint8_t> key(sim::FrameKeyLength(cipher), 0x5A);
        for (const auto& plain : {qos, wds}) {
            const auto out = sim::EncryptMpdu(cipher, key, 1, 77, plain);
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->size(), plain.size() + 8 + sim::FrameMicLength(cipher));
            const auto back = sim::DecryptMpdu(cipher, key, *out);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->mpdu, plain);
            EXPECT_EQ(back->keyId, 1);
            EXPECT_EQ(back->packetNumber, 77u);
        }
        auto out = *sim::EncryptMpdu(cipher, key, 0, 5, qos);
        out[24] ^= 0x01;  // another TID
        EXPECT_FALSE(sim::DecryptMpdu(cipher, key, out).has_value());
    }
}

TEST(Bip, BothCiphersVerifyAndRefuseChangesAndOtherKeys) {
    // A broadcast deauthentication, reason 7.
    const auto deauth = Hex("c000 0000 ffffffffffff 0a0000000001 0a0000000001 3000 0700");
    for (auto cipher : {sim::BipCipher::Cmac128, sim::BipCipher::Gmac256}) {
        const std::vector<uint8_t> igtk(sim::BipKeyLength(cipher), 0x33);
        const auto signed_ = sim::AddMmie(cipher, igtk, 4, 0x010203040506, deauth);
        ASSERT_TRUE(signed_.has_value());
        const auto info = sim::CheckMmie(cipher, igtk, *signed_);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->keyId, 4);
        EXPECT_EQ(info->ipn, 0x010203040506u);
        auto retry = *signed_;
        retry[1] |= 0x08;  // retry is masked out of the AAD
        EXPECT_TRUE(sim::CheckMmie(cipher, igtk, retry).has_value());
        auto reason = *signed_;
        reason[24] = 6;
        EXPECT_FALSE(sim::CheckMmie(cipher, igtk, reason).has_value());
        auto ipn = *signed_;
        ipn[30] ^= 1;
        EXPECT_FALSE(sim::CheckMmie(cipher, igtk, ipn).has_value());
        std::vector<uint8_t> other = igtk;
        other[0] ^= 1;
        EXPECT_FALSE(sim::CheckMmie(cipher, other, *signed_).has_value());
        EXPECT_FALSE(sim::CheckMmie(cipher, igtk, deauth).has_value());
        EXPECT_FALSE(sim::CheckMmie(cipher, igtk, std::span(*signed_).first(30)).has_value());
    }
}

// The 4-way handshake's PTK with both PRFs: the KCK of PRF-SHA1 for AKM 2
// and of KDF-SHA256 for AKM 8 differ, the order of the two sides does not
// matter, and GCMP-256 takes a 32-byte TK.
TEST(Ptk, DerivationIsSymmetricAndFollowsTheAkm) {
    const std::vector<uint8_t> pmk(32, 0x11);
    const Mac aa = {0x0a, 0, 0, 0, 0, 1};
    const Mac spa = {0x02, 0, 0, 0, 0, 9};
    Nonce an{}, sn{};
    an.fill(0xA1);
    sn.fill(0x5E);
    const auto p1 = DerivePtk(Akm::Psk, Cipher::Ccmp128, pmk, aa, spa, an, sn);
    const auto p2 = DerivePtk(Akm::Psk, Cipher::Ccmp128, pmk, spa, aa, sn, an);
    ASSERT_TRUE(p1.has_value() && p2.has_value());
    EXPECT_EQ(p1->kck, p2->kck);
    EXPECT_EQ(p1->tk, p2->tk);
    EXPECT_EQ(p1->tk.size(), 16u);
    // PRF-SHA1 by definition.
    std::vector<uint8_t> ctx = {0x02, 0, 0, 0, 0, 9, 0x0a, 0, 0, 0, 0, 1};
    ctx.insert(ctx.end(), sn.begin(), sn.end());
    ctx.insert(ctx.end(), an.begin(), an.end());
    EXPECT_EQ(V(p1->kck.View()), V(Prf(pmk, "Pairwise key expansion", ctx, 384).Sub(0, 16)));
    const auto sae = DerivePtk(Akm::Sae, Cipher::Gcmp256, pmk, aa, spa, an, sn);
    ASSERT_TRUE(sae.has_value());
    EXPECT_EQ(sae->tk.size(), 32u);
    EXPECT_EQ(V(sae->kck.View()), V(KdfSha256(pmk, "Pairwise key expansion", ctx, 512).Sub(0, 16)));
    EXPECT_FALSE(DerivePtk(static_cast<Akm>(1), Cipher::Ccmp128, pmk, aa, spa, an, sn));
    EXPECT_FALSE(DerivePtk(Akm::Psk, Cipher::BipCmac128, pmk, aa, spa, an, sn));
}

TEST(EapolKey, LayoutMicAndBoundedParse) {
    EapolKeyFrame f;
    f.keyInfo = KeyDescriptorVersion(Akm::Psk) | kKeyInfoPairwise | kKeyInfoAck;
    f.keyLength = 16;
    f.replayCounter = 0x0102030405060708;
    f.nonce.fill(0xAB);
    f.keyData = Kde(kKdePmkid, std::vector<uint8_t>(16, 0xC1));
    std::vector<uint8_t> bytes = BuildEapolKey(f);
    // Golden head: version 2, type key, body length 95 + 22, RSN descriptor,
    // key information 0x008a, key length 16, replay counter big-endian.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 17),
              Hex("02 03 0075 02 008a 0010 0102030405060708"));
    EXPECT_EQ(bytes.size(), 99u + 22u);
    EXPECT_EQ(bytes[97], 0);
    EXPECT_EQ(bytes[98], 22);

    const std::vector<uint8_t> kck(16, 0x77);
    ASSERT_TRUE(SignEapolKey(Akm::Psk, kck, bytes));
    EXPECT_TRUE(VerifyEapolKey(Akm::Psk, kck, bytes));
    EXPECT_FALSE(VerifyEapolKey(Akm::PskSha256, kck, bytes));
    auto tampered = bytes;
    tampered[20] ^= 1;
    EXPECT_FALSE(VerifyEapolKey(Akm::Psk, kck, tampered));
    // Trailing padding after the EAPOL body is neither covered nor refused.
    auto padded = bytes;
    padded.insert(padded.end(), 6, 0);
    EXPECT_TRUE(VerifyEapolKey(Akm::Psk, kck, padded));

    const auto parsed = ParseEapolKey(padded);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->replayCounter, f.replayCounter);
    EXPECT_EQ(parsed->keyData, f.keyData);
    const auto pmkid = FindKde(parsed->keyData, kKdePmkid);
    ASSERT_TRUE(pmkid.has_value());
    EXPECT_EQ(V(*pmkid), std::vector<uint8_t>(16, 0xC1));

    // Lengths that claim more than arrived.
    EXPECT_FALSE(ParseEapolKey(std::span(bytes).first(98)).has_value());
    auto longBody = bytes;
    longBody[3] += 1;
    EXPECT_FALSE(ParseEapolKey(longBody).has_value());
    auto longData = bytes;
    longData[98] += 1;
    EXPECT_FALSE(ParseEapolKey(longData).has_value());
    auto notKey = bytes;
    notKey[1] = 0;
    EXPECT_FALSE(ParseEapolKey(notKey).has_value());
}

TEST(EapolKey, RsnElementGoldenBytes) {
    // The same bytes the simulated AP beacons for WPA2-PSK.
    EXPECT_EQ(RsnElement(Akm::Psk, Cipher::Ccmp128, false, false),
              Hex("30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000"));
    // PMF required with BIP-GMAC-256: no PMKIDs, then the group management suite.
    EXPECT_EQ(RsnElement(Akm::Sae, Cipher::Gcmp256, true, true, Cipher::BipGmac256),
              Hex("30 1a 0100 000fac04 0100 000fac09 0100 000fac08 c000 0000 000fac0c"));
}

TEST(EapolKey, KeyDataWrapsWithPaddingAndGroupKdesReadBack) {
    const std::vector<uint8_t> kek(16, 0x21);
    const std::vector<uint8_t> gtk(16, 0x9C);
    const std::vector<uint8_t> igtk(16, 0x4D);
    std::vector<uint8_t> plain = RsnElement(Akm::Psk, Cipher::Ccmp128, true, false);
    const auto g = GtkKde(2, true, gtk);
    const auto i = IgtkKde(4, 0x0000000000A5, igtk);
    plain.insert(plain.end(), g.begin(), g.end());
    plain.insert(plain.end(), i.begin(), i.end());
    const auto wrapped = WrapKeyData(kek, plain);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->size() % 8, 0u);
    const auto back = UnwrapKeyData(kek, *wrapped);
    ASSERT_TRUE(back.has_value());
    const auto gtkKde = ReadGtkKde(*FindKde(back->View(), kKdeGtk));
    ASSERT_TRUE(gtkKde.has_value());
    EXPECT_EQ(gtkKde->keyId, 2);
    EXPECT_EQ(V(gtkKde->key.View()), gtk);
    const auto igtkKde = ReadIgtkKde(*FindKde(back->View(), kKdeIgtk));
    ASSERT_TRUE(igtkKde.has_value());
    EXPECT_EQ(igtkKde->keyId, 4);
    EXPECT_EQ(igtkKde->packetNumber, 0xA5u);
    EXPECT_TRUE(FindKeyDataElement(back->View(), 48).has_value());
    // A KDE cut short ends the walk without a read past the data.
    auto cut = g;
    cut[1] = 40;
    EXPECT_FALSE(FindKde(cut, kKdeGtk).has_value());
    // An IGTK with a key id outside 4 and 5 is refused.
    auto badId = IgtkKde(3, 0, igtk);
    EXPECT_FALSE(ReadIgtkKde(*FindKde(badId, kKdeIgtk)).has_value());
}

}  // namespace
