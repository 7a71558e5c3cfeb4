// The add-cipher-keys message the OS sends for each key its supplicant
// derived: golden TLV bytes of a pairwise CCMP entry, the presence bits and
// key arrays per cipher read back by the TLV library, and a malformed
// entry refused by the parse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/wdi/cipher_keys.h"
#include "tests/support/hex.h"

namespace {

using namespace os::wdi;
using os::crypto::Cipher;

// Turns supplied keys into add-cipher-keys messages and checks them as raw bytes and as structures
// parsed back. Key makes a predictable key whose bytes all equal the fill value, CipherKeyEntryOf
// converts it to a WDI entry, and Generate serializes a message holding that one entry. The golden
// test compares the bytes directly, the parameterized test hands them to TlvParse, and the refusal
// test parses an incomplete container and a truncated message. Memory from a successful parse goes
// back through TlvCleanup once the checks are done.
SuppliedKey Key(SuppliedKeyKind kind, Cipher cipher, uint8_t id, uint8_t fill) {
    SuppliedKey k;
    k.kind = kind;
    k.cipher = cipher;
    k.keyId = id;
    k.key =
        os::crypto::SecretBytes(std::vector<uint8_t>(os::crypto::CipherKeyLength(cipher), fill));
    k.peer = kind == SuppliedKeyKind::Pairwise
                 ? os::crypto::Mac{0x0a, 0, 0, 0, 0, 1}
                 : os::crypto::Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    k.receiveSequence = kind == SuppliedKeyKind::Pairwise ? 0 : 0x0102;
    return k;
}

// The bytes are copied into a vector before the generated buffer is released, so callers own the
// result. ASSERT_EQ cannot be used here because it returns without a value, so a failure is
// recorded and the function goes on.
std::vector<uint8_t> Generate(const WdiCipherKeyEntry& entry) {
    WdiCipherKeyEntry copy = entry;
    WdiSetCipherKeysParameters p{{1, &copy}};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(TlvGenerate(kWdiMsgSetAddCipherKeys, &p, nullptr, &out, &length), STATUS_SUCCESS);
    std::vector<uint8_t> bytes(out, out + length);
    TlvFreeGenerated(out);
    return bytes;
}

TEST(WdiCipherKeys, PairwiseCcmpEntryGoldenBytes) {
    const SuppliedKey k = Key(SuppliedKeyKind::Pairwise, Cipher::Ccmp128, 0, 0x11);
    const std::vector<uint8_t> bytes = Generate(CipherKeyEntryOf(k));
    // Types and lengths are 16-bit little-endian. The container's 0x51 = 81 is the sum of its
    // elements with their 4-byte headers: 10 + 8 + 8 + 5 + 8 + 12 + 10 + 20.
    EXPECT_EQ(bytes, Hex("9000 5100"                   // key entry container, 81 bytes
                         "9100 0600 0a0000000001"      // peer address
                         "9200 0400 00000000"          // key id
                         "9300 0400 04000000"          // CCMP
                         "9400 0100 01"                // direction
                         "9500 0400 01000000"          // pairwise
                         "9600 0800 0000000000000000"  // receive sequence count
                         "9700 0600 0a0000000001"      // key address
                         "9800 1000 11111111111111111111111111111111"));
}

struct CipherCase {
    const char* name;
    SuppliedKeyKind kind;
    Cipher cipher;
    uint8_t id;
    uint32_t presenceBit;
    uint32_t algorithm;
    // Points to the member that should hold the key, so one test body can check a different array
    // for each cipher.
    TlvArray WdiCipherKeyEntry::*array;
};
class WdiCipherKeyEntries : public ::testing::TestWithParam<CipherCase> {};

TEST_P(WdiCipherKeyEntries, ReadBackWithTheirPresenceBitAndKeyBytes) {
    const CipherCase& c = GetParam();
    const SuppliedKey k = Key(c.kind, c.cipher, c.id, 0x5C);
    const std::vector<uint8_t> bytes = Generate(CipherKeyEntryOf(k));
    WdiSetCipherKeysParameters parsed{};
    ASSERT_EQ(TlvParse(kWdiMsgSetAddCipherKeys, bytes, nullptr, &parsed, sizeof(parsed)),
              STATUS_SUCCESS);
    ASSERT_EQ(parsed.Keys.Count, 1u);
    // The array is untyped, so the cast must match the element type of this message; the count was
    // asserted first.
    const auto* e = static_cast<const WdiCipherKeyEntry*>(parsed.Keys.Elements);
    EXPECT_NE(e->Presence & c.presenceBit, 0u);
    EXPECT_EQ(e->CipherAlgorithm, c.algorithm);
    EXPECT_EQ(e->KeyId, c.id);
    // Management keys share the value 2 with group keys.
    EXPECT_EQ(e->KeyType, c.kind == SuppliedKeyKind::Pairwise ? 1u : 2u);
    // The key address: the AP's for a pairwise key, broadcast otherwise.
    ASSERT_NE(e->Presence & WDI_CIPHER_KEY_ADDRESS_PRESENT, 0u);
    const os::crypto::Mac address = c.kind == SuppliedKeyKind::Pairwise
                                        ? os::crypto::Mac{0x0a, 0, 0, 0, 0, 1}
                                        : os::crypto::Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(0, std::memcmp(e->KeyAddress, address.data(), 6));
    // The member access binds first, so this is e->*(c.array).
    const TlvArray& a = e->*c.array;
    ASSERT_EQ(a.Count, os::crypto::CipherKeyLength(c.cipher));
    EXPECT_EQ(0, std::memcmp(a.Elements, k.key.data(), a.Count));
    // 0x0102 for group and management keys has two different bytes, so a swapped byte order would
    // show; pairwise keys use 0.
    EXPECT_EQ(e->ReceiveSequenceCount, k.receiveSequence);
    // Comes last because e and a still refer to memory held by parsed.
    TlvCleanup(kWdiMsgSetAddCipherKeys, &parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, WdiCipherKeyEntries,
    ::testing::Values(CipherCase{"PairwiseCcmp", SuppliedKeyKind::Pairwise, Cipher::Ccmp128, 0,
                                 WDI_CIPHER_KEY_CCMP_PRESENT, 4, &WdiCipherKeyEntry::CcmpKey},
                      CipherCase{"PairwiseGcmp256", SuppliedKeyKind::Pairwise, Cipher::Gcmp256, 0,
                                 WDI_CIPHER_KEY_GCMP_256_PRESENT, 9,
                                 &WdiCipherKeyEntry::Gcmp256Key},
                      CipherCase{"GroupCcmp", SuppliedKeyKind::Group, Cipher::Ccmp128, 2,
                                 WDI_CIPHER_KEY_CCMP_PRESENT, 4, &WdiCipherKeyEntry::CcmpKey},
                      CipherCase{"Igtk", SuppliedKeyKind::Management, Cipher::BipCmac128, 4,
                                 WDI_CIPHER_KEY_BIP_PRESENT, 6, &WdiCipherKeyEntry::BipKey},
                      CipherCase{"IgtkGmac256", SuppliedKeyKind::Management, Cipher::BipGmac256, 5,
                                 WDI_CIPHER_KEY_BIP_GMAC_256_PRESENT, 12,
                                 &WdiCipherKeyEntry::BipGmac256Key}),
    [](const auto& info) { return info.param.name; });

TEST(WdiCipherKeys, EntryWithoutItsMandatoryFieldsOrOverrunningIsRefused) {
    // Only a peer address inside the container: key id, cipher, direction
    // and type are missing.
    WdiSetCipherKeysParameters parsed{};
    // The container length 0x0a = 10 matches the one address element, 4 + 6 bytes, so the lengths
    // are consistent and only the absent fields can cause the refusal.
    EXPECT_NE(TlvParse(kWdiMsgSetAddCipherKeys, Hex("9000 0a00 9100 0600 0a0000000001"), nullptr,
                       &parsed, sizeof(parsed)),
              STATUS_SUCCESS);
    EXPECT_EQ(parsed.Keys.Count, 0u);
    const std::vector<uint8_t> whole =
        Generate(CipherKeyEntryOf(Key(SuppliedKeyKind::Pairwise, Cipher::Ccmp128, 0, 0x11)));
    // Keeps the unsigned subtraction below from wrapping if generation gave nothing.
    ASSERT_GT(whole.size(), 3u);
    // The whole message is 4 + 81 = 85 bytes. After the cut the container still announces 81 bytes
    // while only 78 follow its header.
    const std::span<const uint8_t> cut(whole.data(), whole.size() - 3);
    EXPECT_NE(TlvParse(kWdiMsgSetAddCipherKeys, cut, nullptr, &parsed, sizeof(parsed)),
              STATUS_SUCCESS);
}

}  // namespace
