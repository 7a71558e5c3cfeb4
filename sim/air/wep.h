// WEP as the simulated radio world does it (RC4 over IV and key, CRC-32
// integrity check value), written for the simulator alone: the access
// points check a shared-key third frame with it, the client stations build
// theirs.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Decrypts a WEP body (IV, key index, data, ICV); none when it is too short
// or the ICV does not match.
std::optional<std::vector<uint8_t>> WepDecrypt(std::span<const uint8_t> body,
                                               std::span<const uint8_t> key);
// The WEP body of the plaintext: IV (3 bytes), key index byte, encrypted
// data and ICV.
std::vector<uint8_t> WepEncrypt(std::span<const uint8_t> plain, std::span<const uint8_t> key,
                                const uint8_t iv[3], uint8_t keyIndex);

}  // namespace sim
