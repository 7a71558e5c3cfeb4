// Software WEP for the third frame of a shared-key authentication: the
// frame is encrypted before any key is in the hardware, so RC4 and the
// CRC-32 integrity check run here. A frame is one RC4 stream: start it with
// WepInitIvAndKey, encrypt the body in pieces in frame order, then append
// the ICV.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/ap/ap_types.h"

struct AdapterContext;

inline constexpr uint32_t WEP_HEADER_LENGTH = 4;  // IV (3 bytes) and key index
inline constexpr uint32_t WEP_ICV_LENGTH = 4;
inline constexpr uint32_t WEP_MAX_KEY_LENGTH = 13;  // 104-bit WEP

void WepRc4KeySchedule(WepRc4State* state, std::span<const uint8_t> seed);
void WepRc4Crypt(WepRc4State* state, uint8_t* output, const uint8_t* input, uint32_t length);
uint32_t WepCrc32Update(uint32_t crc, const uint8_t* data, uint32_t length);

// Starts a frame: the IV from the system's random source, the key schedule
// over IV and key, and the 4-byte WEP header written to the output. False,
// with nothing written, for a key longer than 13 bytes or an empty one, or
// when no random IV could be had.
bool WepInitIvAndKey(AdapterContext* adapter, std::span<const uint8_t> key, uint8_t keyIndex,
                     uint8_t output[WEP_HEADER_LENGTH]);
void WepEncryptData(AdapterContext* adapter, const uint8_t* plaintext, uint8_t* output,
                    uint32_t length);
void WepEncryptIcv(AdapterContext* adapter, uint8_t output[WEP_ICV_LENGTH]);

// Decrypts a WEP-protected body (IV, key index, data, ICV) with the key into
// plain; its length comes back. False, with nothing usable, for a body too
// short to hold the WEP header and ICV, a plaintext longer than plain, or
// an ICV that does not match (a wrong key or a changed frame).
bool WepDecryptBody(std::span<const uint8_t> key, std::span<const uint8_t> body,
                    std::span<uint8_t> plain, uint32_t* plainLength);
