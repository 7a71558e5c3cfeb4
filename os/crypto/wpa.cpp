/*
 * Derives the keys of a protected Wi-Fi link and computes the codes and wrappings that use them. A
 * passphrase becomes a PMK through PBKDF2, and DerivePtk expands the PMK with both addresses and
 * nonces into one byte string that it cuts into kck, kek and tk. The AKM picks the hash or MAC in
 * DerivePtk, Pmkid and EapolMic, so both ends of a handshake must pass the same one. The functions
 * share no mutable state, and those that can refuse their input mostly return an empty optional.
 */
#include "os/crypto/wpa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace os::crypto {

// The old bytes are wiped first because vector assignment may free or overwrite its storage
// without zeroing it. Without the self test, that wipe would destroy the source.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        Clear();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Move assignment would release the old buffer with its bytes intact, so it is wiped
        // beforehand.
        Clear();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

void SecretBytes::Clear() {
    // Has to run before clear(), after which the size is zero and there would be nothing left to
    // wipe.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// There is no default case, so a number cast to Cipher that matches no enumerator falls through to
// 0, which DerivePtk treats as a refusal.
size_t CipherKeyLength(Cipher cipher) {
    switch (cipher) {
        case Cipher::Ccmp128:
        case Cipher::BipCmac128:
            return 16;
        case Cipher::Gcmp256:
        case Cipher::BipGmac256:
            return 32;
    }
    return 0;
}

bool KnownAkm(uint8_t akm) {
    return akm == static_cast<uint8_t>(Akm::Psk) || akm == static_cast<uint8_t>(Akm::PskSha256) ||
           akm == static_cast<uint8_t>(Akm::Sae) || akm == static_cast<uint8_t>(Akm::Owe);
}

bool Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                std::span<uint8_t> out) {
    // OpenSSL takes these lengths and the count as int, so each is bounded before its cast. An
    // empty password or salt passes.
    if (out.empty() || out.size() > INT_MAX || salt.size() > INT_MAX || password.size() > INT_MAX ||
        iterations == 0 || iterations > INT_MAX) {
        return false;
    }
    return PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                  static_cast<int>(salt.size()), static_cast<int>(iterations),
                                  static_cast<int>(out.size()), out.data()) == 1;
}

std::optional<SecretBytes> PassphraseToPmk(std::string_view passphrase,
                                           std::span<const uint8_t> ssid) {
    // The limits count bytes, not characters. A 64-digit hex key is too long and is refused, not
    // decoded.
    if (passphrase.size() < 8 || passphrase.size() > 63 || ssid.empty() || ssid.size() > 32) {
        return std::nullopt;
    }
    SecretBytes pmk(32);
    // The SSID is the salt and 4096 the iteration count that WPA fixes; changing either gives a
    // PMK the other side won't share. The 32 bytes span two SHA-1 blocks, 20 bytes and then 12.
    if (!Pbkdf2Sha1(passphrase, ssid, 4096, pmk.Span())) return std::nullopt;
    return pmk;
}

namespace {

// N must equal the digest size of md, since OpenSSL writes the whole digest into out: 20 for
// SHA-1, 32 for SHA-256.
template <size_t N>
std::array<uint8_t, N> Hmac(const EVP_MD* md, std::span<const uint8_t> key,
                            std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    unsigned int length = 0;
    // An empty span may carry a null pointer, so this address is passed with length zero in its
    // place; the byte is not read.
    static const uint8_t kEmpty = 0;
    HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
         data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &length);
    return out;
}

struct MacDeleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One AES block operation in ECB mode (the building block of the key wrap).
class AesEcb {
  public:
    // The constructor reports failure only through Ok(), so callers must test it before Block. The
    // checks stop at the first failure, which keeps a null context or cipher out of OpenSSL. A
    // 24-byte key is refused.
    AesEcb(std::span<const uint8_t> key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                                   : key.size() == 32 ? EVP_aes_256_ecb()
                                                      : nullptr;
        ok_ = ctx_ != nullptr && cipher != nullptr &&
              EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
    }
    bool Ok() const { return ok_; }
    // The input and output may be the same 16 bytes; the key wrap loops rely on that.
    bool Block(const uint8_t in[16], uint8_t out[16]) {
        int n = 0;
        return EVP_CipherUpdate(ctx_.get(), out, &n, in, 16) == 1 && n == 16;
    }

  private:
    std::unique_ptr<EVP_CIPHER_CTX, MacDeleter> ctx_;
    bool ok_ = false;
};

void AppendLabel(std::vector<uint8_t>& v, std::string_view label) {
    v.insert(v.end(), label.begin(), label.end());
}

// min || max of two equal-length byte strings, compared as big numbers.
template <typename T>
void AppendOrdered(std::vector<uint8_t>& v, const T& a, const T& b) {
    // For equal lengths, comparing unsigned bytes from the front is the same as comparing
    // big-endian numbers. Both ends therefore build the same string whichever value they pass as
    // a, and for equal values the order makes no difference.
    const bool aFirst = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    const T& lo = aFirst ? a : b;
    const T& hi = aFirst ? b : a;
    v.insert(v.end(), lo.begin(), lo.end());
    v.insert(v.end(), hi.begin(), hi.end());
}

}  // namespace

std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    return Hmac<20>(EVP_sha1(), key, data);
}

std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    return Hmac<32>(EVP_sha256(), key, data);
}

std::optional<std::array<uint8_t, 16>> AesCmac(std::span<const uint8_t> key,
                                               std::span<const uint8_t> data) {
    // CMAC is told its block cipher by the name of the CBC variant, and the key length picks
    // between the two.
    const char* cipher = key.size() == 16   ? "AES-128-CBC"
                         : key.size() == 32 ? "AES-256-CBC"
                                            : nullptr;
    if (cipher == nullptr) return std::nullopt;
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac) return std::nullopt;
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return std::nullopt;
    // The parameter stores a pointer to the name, not a copy, and length 0 makes OpenSSL measure
    // the string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
        OSSL_PARAM_construct_end()};
    std::array<uint8_t, 16> out{};
    size_t length = 0;
    // With empty data the update is skipped, and the result is the MAC of the empty message.
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) ||
        EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != 16) {
        return std::nullopt;
    }
    return out;
}

// Bits are rounded up to whole bytes. For 384 bits, 48 bytes come from three HMAC blocks with
// counters 0, 1 and 2, giving 20, 20 and 8 bytes. The length isn't hashed, so a shorter output is
// a prefix of a longer one.
SecretBytes Prf(std::span<const uint8_t> key, std::string_view label, std::span<const uint8_t> data,
                size_t bits) {
    const size_t bytes = (bits + 7) / 8;
    std::vector<uint8_t> input;
    AppendLabel(input, label);
    input.push_back(0);
    input.insert(input.end(), data.begin(), data.end());
    input.push_back(0);  // the counter
    SecretBytes out(bytes);
    for (size_t at = 0, i = 0; at < bytes; ++i, at += 20) {
        input.back() = static_cast<uint8_t>(i);
        std::array<uint8_t, 20> block = HmacSha1(key, input);
        std::memcpy(out.data() + at, block.data(), std::min<size_t>(20, bytes - at));
        OPENSSL_cleanse(block.data(), block.size());
    }
    return out;
}

// The counter starts at 1 here, not at 0 as in Prf. For 384 bits, two blocks give 32 and 16 bytes.
SecretBytes KdfSha256(std::span<const uint8_t> key, std::string_view label,
                      std::span<const uint8_t> context, size_t bits) {
    const size_t bytes = (bits + 7) / 8;
    std::vector<uint8_t> input(2, 0);
    AppendLabel(input, label);
    input.insert(input.end(), context.begin(), context.end());
    // The requested length is hashed too: 384 is 0x180, stored as 80 01. Asking for a different
    // length thus changes all the output and doesn't merely cut it.
    input.push_back(static_cast<uint8_t>(bits));
    input.push_back(static_cast<uint8_t>(bits >> 8));
    SecretBytes out(bytes);
    for (size_t at = 0, i = 1; at < bytes; ++i, at += 32) {
        input[0] = static_cast<uint8_t>(i);
        input[1] = static_cast<uint8_t>(i >> 8);
        std::array<uint8_t, 32> block = HmacSha256(key, input);
        std::memcpy(out.data() + at, block.data(), std::min<size_t>(32, bytes - at));
        OPENSSL_cleanse(block.data(), block.size());
    }
    return out;
}

std::optional<Ptk> DerivePtk(Akm akm, Cipher cipher, std::span<const uint8_t> pmk, const Mac& aa,
                             const Mac& spa, const Nonce& anonce, const Nonce& snonce) {
    const size_t tkLength = CipherKeyLength(cipher);
    // The BIP suites have a key length but protect group management frames, so they can't be the
    // cipher of a pairwise key.
    if (tkLength == 0 || cipher == Cipher::BipCmac128 || cipher == Cipher::BipGmac256 ||
        !KnownAkm(static_cast<uint8_t>(akm)) || pmk.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> context;
    // Addresses go before nonces, and each pair is sorted, so neither end needs to know which role
    // it plays.
    AppendOrdered(context, aa, spa);
    AppendOrdered(context, anonce, snonce);
    // CCMP-128 needs 48 bytes, or 384 bits; GCMP-256 needs 64 bytes, or 512 bits.
    const size_t bits = (16 + 16 + tkLength) * 8;
    constexpr std::string_view kLabel = "Pairwise key expansion";
    SecretBytes all =
        akm == Akm::Psk ? Prf(pmk, kLabel, context, bits) : KdfSha256(pmk, kLabel, context, bits);
    Ptk ptk;
    // The parts are copies; the joined string wipes itself when it leaves scope.
    ptk.kck = SecretBytes(all.Sub(0, 16));
    ptk.kek = SecretBytes(all.Sub(16, 16));
    ptk.tk = SecretBytes(all.Sub(32, tkLength));
    return ptk;
}

// Unlike in DerivePtk the addresses are not sorted, so swapping aa and spa gives another
// identifier. The 20- or 32-byte HMAC is cut to its first 16 bytes.
std::array<uint8_t, 16> Pmkid(Akm akm, std::span<const uint8_t> pmk, const Mac& aa,
                              const Mac& spa) {
    std::vector<uint8_t> data;
    AppendLabel(data, "PMK Name");
    data.insert(data.end(), aa.begin(), aa.end());
    data.insert(data.end(), spa.begin(), spa.end());
    std::array<uint8_t, 16> out{};
    if (akm == Akm::Psk) {
        const auto h = HmacSha1(pmk, data);
        std::copy_n(h.begin(), 16, out.begin());
    } else {
        const auto h = HmacSha256(pmk, data);
        std::copy_n(h.begin(), 16, out.begin());
    }
    return out;
}

std::optional<std::array<uint8_t, 16>> EapolMic(Akm akm, std::span<const uint8_t> kck,
                                                std::span<const uint8_t> frame) {
    std::array<uint8_t, 16> out{};
    switch (akm) {
        case Akm::Psk: {
            const auto h = HmacSha1(kck, frame);
            std::copy_n(h.begin(), 16, out.begin());
            return out;
        }
        case Akm::PskSha256:
        case Akm::Sae:
            // AesCmac would also take 32 bytes and switch to AES-256, so the length is pinned to
            // 16 here. The HMAC cases accept other lengths.
            if (kck.size() != 16) return std::nullopt;
            return AesCmac(kck, frame);
        case Akm::Owe: {
            const auto h = HmacSha256(kck, frame);
            std::copy_n(h.begin(), 16, out.begin());
            return out;
        }
    }
    return std::nullopt;
}

namespace {
// The wrap starts from this value, and the unwrap must arrive back at it; that is the whole
// integrity check.
constexpr uint8_t kWrapIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
}

std::optional<std::vector<uint8_t>> AesKeyWrap(std::span<const uint8_t> kek,
                                               std::span<const uint8_t> plain) {
    if (plain.size() < 16 || plain.size() % 8 != 0) return std::nullopt;
    AesEcb aes(kek, true);
    if (!aes.Ok()) return std::nullopt;
    const size_t n = plain.size() / 8;
    // The first 8 bytes are the running register and block i sits at offset 8 * i, so 16 bytes of
    // key data wrap to 24.
    std::vector<uint8_t> out(8 + plain.size());
    std::memcpy(out.data(), kWrapIv, 8);
    std::memcpy(out.data() + 8, plain.data(), plain.size());
    uint8_t b[16];
    for (size_t j = 0; j < 6; ++j) {
        for (size_t i = 1; i <= n; ++i) {
            std::memcpy(b, out.data(), 8);
            std::memcpy(b + 8, out.data() + 8 * i, 8);
            if (!aes.Block(b, b)) return std::nullopt;
            // The step number runs from 1 to 6n across all passes: with n = 2, pass j = 1 and
            // block i = 1 give 3. It is XORed into the register big-endian, its lowest byte going
            // to b[7].
            const uint64_t t = n * j + i;
            for (size_t k = 0; k < 8; ++k) b[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
            std::memcpy(out.data(), b, 8);
            std::memcpy(out.data() + 8 * i, b + 8, 8);
        }
    }
    OPENSSL_cleanse(b, sizeof(b));
    return out;
}

// Undoes AesKeyWrap by running its steps backwards, from 6n down to 1. The step number is XORed in
// before the block operation, because the wrap did so after it.
std::optional<SecretBytes> AesKeyUnwrap(std::span<const uint8_t> kek,
                                        std::span<const uint8_t> wrapped) {
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
    AesEcb aes(kek, false);
    if (!aes.Ok()) return std::nullopt;
    // One 8-byte block is the register, so 24 wrapped bytes hold n = 2 key blocks.
    const size_t n = wrapped.size() / 8 - 1;
    uint8_t a[8];
    std::memcpy(a, wrapped.data(), 8);
    SecretBytes r(wrapped.subspan(8));
    uint8_t b[16];
    // The test reads j before lowering it, so the body sees 5 down to 0 and the unsigned counter
    // stops correctly.
    for (size_t j = 6; j-- > 0;) {
        for (size_t i = n; i >= 1; --i) {
            const uint64_t t = n * j + i;
            std::memcpy(b, a, 8);
            for (size_t k = 0; k < 8; ++k) b[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
            std::memcpy(b + 8, r.data() + 8 * (i - 1), 8);
            if (!aes.Block(b, b)) return std::nullopt;
            std::memcpy(a, b, 8);
            std::memcpy(r.data() + 8 * (i - 1), b + 8, 8);
        }
    }
    OPENSSL_cleanse(b, sizeof(b));
    // Compared in constant time. On a mismatch r wipes itself on return, and the caller can't tell
    // a wrong key from altered data.
    if (CRYPTO_memcmp(a, kWrapIv, 8) != 0) return std::nullopt;
    return r;
}

}  // namespace os::crypto
