// The kernel's cryptographic provider as the driver sees it: algorithm
// providers opened by name ("AES", "SHA1"), their properties, hashes and
// symmetric keys over object buffers the caller owns, and block decryption.
// Built on OpenSSL's libcrypto.
//
// The AES provider's default chaining is CBC. A decryption called without
// an initialisation vector continues from the key's own feedback register,
// which starts at zero when the key is generated: a file deciphered block by
// block in calls that follow each other on one key reads as one CBC stream
// with a zero IV. No padding is removed; the input must be whole blocks.
//
// Nothing here traces or keeps key material beyond the key's lifetime; a
// destroyed key and a finished hash wipe their state.
#pragma once
#include <cstdint>

#include "os/status.h"

namespace os::crypto {

inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = MakeStatus(0xC0000206);

struct AlgorithmProvider;
struct HashObject;
struct KeyObject;

// Property names.
inline constexpr char16_t kPropertyBlockLength[] = u"BlockLength";
inline constexpr char16_t kPropertyObjectLength[] = u"ObjectLength";
inline constexpr char16_t kPropertyHashLength[] = u"HashDigestLength";

NTSTATUS OpenAlgorithmProvider(AlgorithmProvider** provider, const char16_t* algorithm);
NTSTATUS CloseAlgorithmProvider(AlgorithmProvider* provider);
// A u32 property of a provider; resultLength gets the bytes written (4).
NTSTATUS GetProperty(AlgorithmProvider* provider, const char16_t* property, uint8_t* output,
                     uint32_t outputLength, uint32_t* resultLength);

// The hash lives in the caller's object buffer of at least ObjectLength bytes.
NTSTATUS CreateHash(AlgorithmProvider* provider, HashObject** hash, uint8_t* object,
                    uint32_t objectLength);
NTSTATUS HashData(HashObject* hash, const uint8_t* input, uint32_t inputLength);
// The digest length must be the algorithm's (20 for SHA-1).
NTSTATUS FinishHash(HashObject* hash, uint8_t* output, uint32_t outputLength);
NTSTATUS DestroyHash(HashObject* hash);

// An AES key from 16, 24 or 32 secret bytes, in the caller's object buffer.
NTSTATUS GenerateSymmetricKey(AlgorithmProvider* provider, KeyObject** key, uint8_t* object,
                              uint32_t objectLength, const uint8_t* secret, uint32_t secretLength);
// Deciphers whole blocks; iv null continues the key's own chaining.
NTSTATUS Decrypt(KeyObject* key, const uint8_t* input, uint32_t inputLength, uint8_t* iv,
                 uint32_t ivLength, uint8_t* output, uint32_t outputLength, uint32_t* written,
                 uint32_t flags);
NTSTATUS DestroyKey(KeyObject* key);

// Fault injection: the named step fails on its (skip + 1)th call from now.
enum class CryptoStep : uint8_t {
    OpenAes,
    OpenSha1,
    GetBlockLength,
    GetObjectLength,
    CreateHash,
    HashData,
    FinishHash,
    GenerateKey,
    Decrypt,
    Count,
};
void FailCryptoStep(CryptoStep step, uint32_t skip = 0);
void ClearCryptoFaults();
// Providers, hashes and keys open now (a leak check for tests).
uint32_t OpenCryptoObjects();

}  // namespace os::crypto
