/*
 * Encrypts and decrypts WEP bodies with a per-frame RC4 key made of the IV and the WEP key. One
 * keystream runs over the data and then the CRC-32, so both directions must consume it in the same
 * order, byte for byte. No state survives a call; the IV is the caller's choice.
 */
#include "sim/air/wep.h"

#include <utility>

namespace sim {
namespace {

struct Rc4 {
    uint8_t s[256];
    uint8_t i = 0, j = 0;
    // The key must not be empty, as its length is a divisor; Seed supplies at least the 3 IV
    // bytes. The span is read only here, so a temporary will do.
    explicit Rc4(std::span<const uint8_t> key) {
        for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
        uint8_t k = 0;
        for (int n = 0; n < 256; ++n) {
            k = static_cast<uint8_t>(k + s[n] + key[n % key.size()]);
            std::swap(s[n], s[k]);
        }
    }
    // The uint8_t casts give the modulo 256 arithmetic that keeps each index inside s.
    uint8_t Next() {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        return s[static_cast<uint8_t>(s[i] + s[j])];
    }
};

// Bitwise, least significant bit first, with the reflected polynomial. Empty data gives 0, the
// complement of the untouched start value.
uint32_t Crc32(std::span<const uint8_t> data) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// The RC4 key: the 3-byte IV, then the WEP key, byte by byte (GCC's
// bounds checks misread an insert after a 3-byte start).
std::vector<uint8_t> Seed(const uint8_t* iv, std::span<const uint8_t> key) {
    std::vector<uint8_t> seed;
    seed.reserve(3 + key.size());
    for (size_t n = 0; n < 3; ++n) seed.push_back(iv[n]);
    for (uint8_t b : key) seed.push_back(b);
    return seed;
}

}  // namespace

std::optional<std::vector<uint8_t>> WepDecrypt(std::span<const uint8_t> body,
                                               std::span<const uint8_t> key) {
    // 8 bytes are the 4-byte IV header plus the 4-byte ICV, so a body of exactly 8 decrypts to
    // empty data.
    if (body.size() < 8 || key.empty()) return std::nullopt;
    Rc4 rc4(Seed(body.data(), key));
    std::vector<uint8_t> plain;
    for (size_t n = 4; n < body.size(); ++n) plain.push_back(static_cast<uint8_t>(body[n] ^ rc4.Next()));
    const size_t dataLength = plain.size() - 4;
    // The ICV is sent least significant byte first, matching the loop at the end of WepEncrypt.
    const uint32_t icv = static_cast<uint32_t>(plain[dataLength]) |
                         (static_cast<uint32_t>(plain[dataLength + 1]) << 8) |
                         (static_cast<uint32_t>(plain[dataLength + 2]) << 16) |
                         (static_cast<uint32_t>(plain[dataLength + 3]) << 24);
    plain.resize(dataLength);
    if (Crc32(plain) != icv) return std::nullopt;
    return plain;
}

std::vector<uint8_t> WepEncrypt(std::span<const uint8_t> plain, std::span<const uint8_t> key,
                                const uint8_t iv[3], uint8_t keyIndex) {
    std::vector<uint8_t> out;
    out.reserve(4 + plain.size() + 4);
    for (size_t n = 0; n < 3; ++n) out.push_back(iv[n]);
    // The key index sits in the top two bits: index 2 gives 0x80.
    out.push_back(static_cast<uint8_t>((keyIndex & 3) << 6));
    if (key.empty()) return out;
    Rc4 rc4(Seed(iv, key));
    for (uint8_t b : plain) out.push_back(static_cast<uint8_t>(b ^ rc4.Next()));
    const uint32_t icv = Crc32(plain);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>((icv >> (8 * k)) ^ rc4.Next()));
    return out;
}

}  // namespace sim
