// Software WEP of the shared-key third frame: RC4 and CRC-32 against
// published values, and the frame routines' stream, header and ICV rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/ap/apwep.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Decrypts what the routines produced with a fresh schedule over the IV
// the header carries and the key: data then ICV.
std::vector<uint8_t> Decrypt(const uint8_t header[4], const std::vector<uint8_t>& key,
                             const std::vector<uint8_t>& cipher) {
    std::vector<uint8_t> seed(header, header + 3);
    seed.insert(seed.end(), key.begin(), key.end());
    WepRc4State state;
    WepRc4KeySchedule(&state, seed);
    std::vector<uint8_t> plain(cipher.size());
    WepRc4Crypt(&state, plain.data(), cipher.data(), static_cast<uint32_t>(cipher.size()));
    return plain;
}

uint32_t IcvOf(const std::vector<uint8_t>& plain) {
    const size_t n = plain.size() - 4;
    return plain[n] | (plain[n + 1] << 8) | (plain[n + 2] << 16) | (static_cast<uint32_t>(plain[n + 3]) << 24);
}

class ApWep : public AdapterFixture {};

}  // namespace

TEST(ApWepPrimitives, Rc4AndCrcMatchPublishedValues) {
    // RFC 6229, 40-bit key 0x0102030405, keystream bytes 0-15.
    const uint8_t key[] = {1, 2, 3, 4, 5};
    const uint8_t expected[] = {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27,
                                0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8};
    WepRc4State state;
    WepRc4KeySchedule(&state, key);
    uint8_t zeros[16] = {};
    uint8_t stream[16];
    WepRc4Crypt(&state, stream, zeros, 16);
    EXPECT_EQ(0, std::memcmp(stream, expected, 16));

    const char* check = "123456789";
    EXPECT_EQ(~WepCrc32Update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

// A body encrypted in pieces equals the body in one piece: one RC4 stream
// and one CRC across the calls; the ICV is the CRC of the plaintext.
TEST_F(ApWep, PiecesFormOneStreamAndTheIcvCoversThemAll) {
    const std::vector<uint8_t> key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
    std::vector<uint8_t> body(140);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);

    uint8_t header[4];
    ASSERT_TRUE(WepInitIvAndKey(adapter_, key, 3, header));
    EXPECT_EQ(header[3], 0xC0);  // key index 3 in bits 6-7
    std::vector<uint8_t> cipher(body.size() + 4);
    WepEncryptData(adapter_, body.data(), cipher.data(), 6);
    WepEncryptData(adapter_, body.data() + 6, cipher.data() + 6, 2);
    WepEncryptData(adapter_, body.data() + 8, cipher.data() + 8, 132);
    WepEncryptIcv(adapter_, cipher.data() + body.size());

    const std::vector<uint8_t> plain = Decrypt(header, key, cipher);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), plain.begin()));
    EXPECT_EQ(IcvOf(plain), ~WepCrc32Update(0xFFFFFFFF, body.data(), 140));
}

TEST_F(ApWep, EmptyBodyIcvAndKeyLimits) {
    const std::vector<uint8_t> key40 = {1, 2, 3, 4, 5};
    uint8_t header[4];
    ASSERT_TRUE(WepInitIvAndKey(adapter_, key40, 0, header));
    EXPECT_EQ(header[3], 0x00);
    std::vector<uint8_t> icv(4);
    WepEncryptIcv(adapter_, icv.data());
    EXPECT_EQ(IcvOf(Decrypt(header, key40, icv)), 0u);  // CRC of nothing, complemented

    const std::vector<uint8_t> tooLong(14, 1);
    EXPECT_FALSE(WepInitIvAndKey(adapter_, tooLong, 0, header));
    EXPECT_FALSE(WepInitIvAndKey(adapter_, {}, 0, header));
}

// Two frames with the same key start from different IVs (the IV comes from
// the system's random source, not a predictable sequence).
TEST_F(ApWep, IvsDifferBetweenFrames) {
    const std::vector<uint8_t> key = {1, 2, 3, 4, 5};
    uint8_t a[4], b[4];
    int same = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(WepInitIvAndKey(adapter_, key, 0, a));
        ASSERT_TRUE(WepInitIvAndKey(adapter_, key, 0, b));
        if (std::memcmp(a, b, 3) == 0) ++same;
    }
    EXPECT_LT(same, 4);
}
