// The key hierarchy of a protected Wi-Fi link, as the OS's supplicant and
// the simulated access point both need it: the passphrase-to-PMK mapping,
// the two pseudo-random functions (the HMAC-SHA1 PRF and the SHA-256/384
// KDF), pairwise key derivation per AKM, EAPOL-Key MICs, PMKIDs and the AES
// key wrap of RFC 3394. Everything goes through OpenSSL's libcrypto.
//
// Key bytes live in SecretBytes, which zeroes its storage when it goes.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace os::crypto {

// A byte string that wipes itself when destroyed or cleared.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { Clear(); }

    void Clear();
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    std::span<const uint8_t> View() const { return bytes_; }
    std::span<uint8_t> Span() { return bytes_; }
    std::span<const uint8_t> Sub(size_t at, size_t n) const { return View().subspan(at, n); }
    bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

using Mac = std::array<uint8_t, 6>;
using Nonce = std::array<uint8_t, 32>;

// AKM suite types (00-0F-AC:n) this code derives keys for.
enum class Akm : uint8_t {
    Psk = 2,
    PskSha256 = 6,
    Sae = 8,
    Owe = 18,
};
// Pairwise cipher suites (00-0F-AC:n).
enum class Cipher : uint8_t {
    Ccmp128 = 4,
    BipCmac128 = 6,
    Gcmp256 = 9,
    BipGmac256 = 12,
};
// Temporal key length of a cipher; 0 for one this code does not know.
size_t CipherKeyLength(Cipher cipher);
bool KnownAkm(uint8_t akm);

// PBKDF2-HMAC-SHA1; false when OpenSSL refuses (empty output included).
bool Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                std::span<uint8_t> out);
// The 32-byte PMK of a WPA passphrase (8..63 characters) and SSID; none
// when the passphrase or the SSID is out of range.
std::optional<SecretBytes> PassphraseToPmk(std::string_view passphrase,
                                           std::span<const uint8_t> ssid);

std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// AES-CMAC with a 16- or 32-byte key (RFC 4493); none for another length.
std::optional<std::array<uint8_t, 16>> AesCmac(std::span<const uint8_t> key,
                                               std::span<const uint8_t> data);

// PRF-n of the standard: HMAC-SHA1 over label, 0, data, counter.
SecretBytes Prf(std::span<const uint8_t> key, std::string_view label, std::span<const uint8_t> data,
                size_t bits);
// KDF-Hash-n of the standard with HMAC-SHA256 (counter and length
// little-endian around label and context).
SecretBytes KdfSha256(std::span<const uint8_t> key, std::string_view label,
                      std::span<const uint8_t> context, size_t bits);

// The pairwise transient key split into its parts.
struct Ptk {
    SecretBytes kck;
    SecretBytes kek;
    SecretBytes tk;
    void Clear() {
        kck.Clear();
        kek.Clear();
        tk.Clear();
    }
};
// The PTK of a handshake: "Pairwise key expansion" over min/max of the two
// addresses and the two nonces; PRF-SHA1 for AKM 2, KDF-SHA256 for 6, 8
// and 18. None for an unknown AKM or cipher.
std::optional<Ptk> DerivePtk(Akm akm, Cipher cipher, std::span<const uint8_t> pmk, const Mac& aa,
                             const Mac& spa, const Nonce& anonce, const Nonce& snonce);
// "PMK Name" || AA || SPA, HMAC-SHA1 (AKM 2) or HMAC-SHA256 (others), 16 bytes.
std::array<uint8_t, 16> Pmkid(Akm akm, std::span<const uint8_t> pmk, const Mac& aa, const Mac& spa);

// The 16-byte MIC of an EAPOL frame (MIC field zeroed by the caller):
// HMAC-SHA1-128 for AKM 2, AES-128-CMAC for 6 and 8, HMAC-SHA256-128 for 18.
std::optional<std::array<uint8_t, 16>> EapolMic(Akm akm, std::span<const uint8_t> kck,
                                                std::span<const uint8_t> frame);

// RFC 3394 with the default IV; the data is a multiple of 8 bytes, at
// least 16. None on a bad length or (unwrap) an integrity failure.
std::optional<std::vector<uint8_t>> AesKeyWrap(std::span<const uint8_t> kek,
                                               std::span<const uint8_t> plain);
std::optional<SecretBytes> AesKeyUnwrap(std::span<const uint8_t> kek,
                                        std::span<const uint8_t> wrapped);

}  // namespace os::crypto
