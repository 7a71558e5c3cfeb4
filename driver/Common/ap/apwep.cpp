/*
 * Encrypts and decrypts WEP bodies in software with RC4 and a table-driven CRC-32. When sending,
 * the RC4 state and the running CRC stay in the adapter's WepWork between calls: WepInitIvAndKey
 * resets both, WepEncryptData advances both and WepEncryptIcv closes the frame, so an adapter can
 * have one outgoing frame in progress at a time. Receiving is a single call, WepDecryptBody, which
 * keeps its state on the stack and leaves WepWork alone.
 */
#include "driver/Common/ap/apwep.h"

#include <array>
#include <cstring>
#include <utility>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320;  // reflected IEEE 802.3

// Entry n is the CRC register after eight shifts of n. For n = 128, seven plain shifts leave 1 and
// the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? kCrcPolynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

void WepRc4KeySchedule(WepRc4State* state, std::span<const uint8_t> seed) {
    if (state == nullptr || seed.empty()) return;
    for (uint32_t i = 0; i < 256; ++i) state->S[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        // A short seed repeats: with 8 seed bytes, i = 8 uses seed[0] again. The cast wraps j at
        // 256, so it stays an index into S.
        j = static_cast<uint8_t>(j + state->S[i] + seed[i % seed.size()]);
        std::swap(state->S[i], state->S[j]);
    }
    state->I = 0;
    state->J = 0;
}

// XORs the input with the key stream, so the same call encrypts and decrypts. I, J and S carry
// over: two pieces processed in order give the same bytes as one call over both. Input and output
// may be the same buffer.
void WepRc4Crypt(WepRc4State* state, uint8_t* output, const uint8_t* input, uint32_t length) {
    if (state == nullptr || output == nullptr || input == nullptr) return;
    for (uint32_t n = 0; n < length; ++n) {
        state->I = static_cast<uint8_t>(state->I + 1);
        state->J = static_cast<uint8_t>(state->J + state->S[state->I]);
        std::swap(state->S[state->I], state->S[state->J]);
        const uint8_t k = state->S[static_cast<uint8_t>(state->S[state->I] + state->S[state->J])];
        output[n] = static_cast<uint8_t>(input[n] ^ k);
    }
}

// Applies neither the initial nor the final inversion, so that calls can be chained; callers start
// from 0xFFFFFFFF and invert the result.
uint32_t WepCrc32Update(uint32_t crc, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return crc;
    for (uint32_t n = 0; n < length; ++n) crc = kCrcTable[(crc ^ data[n]) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool WepInitIvAndKey(AdapterContext* adapter, std::span<const uint8_t> key, uint8_t keyIndex,
                     uint8_t output[WEP_HEADER_LENGTH]) {
    if (adapter == nullptr || output == nullptr || key.empty() ||
        key.size() > WEP_MAX_KEY_LENGTH) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "WEP: key of %zu bytes refused", key.size());
        return false;
    }
    WepWorkState& w = adapter->WepWork;
    w.Crc = 0xFFFFFFFF;
    // The IV is on the air in clear; an IV an observer could predict helps
    // key-recovery attacks, so it comes from the system's random source.
    if (!MlmeSecureRandomBytes(std::span<uint8_t>(w.Seed, 3))) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "WEP: no random IV");
        return false;
    }
    std::memcpy(w.Seed + 3, key.data(), key.size());
    WepRc4KeySchedule(&w.Rc4, std::span<const uint8_t>(w.Seed, key.size() + 3));
    std::memcpy(output, w.Seed, 3);
    // The key index takes the top two bits: index 2 gives 0x80, and index 5 is masked to 1 and
    // gives 0x40.
    output[3] = static_cast<uint8_t>((keyIndex & 0x3) << 6);
    // The key stays in the schedule only; the seed's copy goes at once.
    std::memset(w.Seed + 3, 0, sizeof(w.Seed) - 3);
    return true;
}

void WepEncryptData(AdapterContext* adapter, const uint8_t* plaintext, uint8_t* output,
                    uint32_t length) {
    if (adapter == nullptr || plaintext == nullptr || output == nullptr) return;
    WepWorkState& w = adapter->WepWork;
    // The CRC covers the plaintext and must come first, since encrypting in place overwrites it.
    w.Crc = WepCrc32Update(w.Crc, plaintext, length);
    WepRc4Crypt(&w.Rc4, output, plaintext, length);
}

void WepEncryptIcv(AdapterContext* adapter, uint8_t output[WEP_ICV_LENGTH]) {
    if (adapter == nullptr || output == nullptr) return;
    WepWorkState& w = adapter->WepWork;
    const uint32_t icv = ~w.Crc;
    const uint8_t plain[WEP_ICV_LENGTH] = {static_cast<uint8_t>(icv), static_cast<uint8_t>(icv >> 8),
                                           static_cast<uint8_t>(icv >> 16),
                                           static_cast<uint8_t>(icv >> 24)};
    // The ICV goes out low byte first and continues the body's key stream, so it must follow the
    // last WepEncryptData.
    WepRc4Crypt(&w.Rc4, output, plain, WEP_ICV_LENGTH);
}

bool WepDecryptBody(std::span<const uint8_t> key, std::span<const uint8_t> body,
                    std::span<uint8_t> plain, uint32_t* plainLength) {
    if (plainLength == nullptr) return false;
    *plainLength = 0;
    if (key.empty() || key.size() > WEP_MAX_KEY_LENGTH ||
        body.size() < WEP_HEADER_LENGTH + WEP_ICV_LENGTH) {
        return false;
    }
    // The size check above keeps this from wrapping. A body of exactly 8 bytes gives n = 0, and
    // its ICV is still checked.
    const size_t n = body.size() - WEP_HEADER_LENGTH - WEP_ICV_LENGTH;
    if (n > plain.size()) return false;
    uint8_t seed[3 + WEP_MAX_KEY_LENGTH] = {};
    std::memcpy(seed, body.data(), 3);
    std::memcpy(seed + 3, key.data(), key.size());
    WepRc4State rc4;
    WepRc4KeySchedule(&rc4, std::span<const uint8_t>(seed, key.size() + 3));
    std::memset(seed, 0, sizeof seed);
    WepRc4Crypt(&rc4, plain.data(), body.data() + WEP_HEADER_LENGTH, static_cast<uint32_t>(n));
    uint8_t icv[WEP_ICV_LENGTH];
    WepRc4Crypt(&rc4, icv, body.data() + WEP_HEADER_LENGTH + n, WEP_ICV_LENGTH);
    rc4 = WepRc4State{};
    const uint32_t crc = ~WepCrc32Update(0xFFFFFFFF, plain.data(), static_cast<uint32_t>(n));
    const uint32_t got = static_cast<uint32_t>(icv[0]) | static_cast<uint32_t>(icv[1]) << 8 |
                         static_cast<uint32_t>(icv[2]) << 16 | static_cast<uint32_t>(icv[3]) << 24;
    if (crc != got) {
        // The plaintext had to be written before its CRC could be compared, so a mismatch wipes it
        // again.
        std::memset(plain.data(), 0, n);
        return false;
    }
    *plainLength = static_cast<uint32_t>(n);
    return true;
}
