// The power-limit files: the two per-chip text files (2.4/5 GHz and 6 GHz
// limits) read whole from the drivers directory at bring-up, deciphered
// when they are stored enciphered, and kept as text for the life of the
// adapter.
//
// The enciphered form is an AES-128 encoding whose key comes from a pass
// phrase built into the driver. It hides the tables from a casual reader;
// it is no protection and says nothing about integrity, so the deciphered
// text is parsed as untrusted input like the plain one. The pass phrase and
// the marker are build settings (QVO_PWRLIMIT_PASSPHRASE,
// QVO_PWRLIMIT_MARKER) and are never traced.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/crypto/provider.h"

// The deciphered body starts with this many bytes before the text.
inline constexpr uint32_t SKU_TEXT_OFFSET = 32;
// The most a power-limit file may hold; a longer one is not read.
inline constexpr uint32_t SKU_FILE_MAX = 4u * 1024 * 1024;
inline constexpr uint32_t kSkuTag = os::PoolTag("49ZQ");

// The crypto state of one deciphering.
struct PwrLimitCryptoContext {
    os::crypto::AlgorithmProvider* AesProvider = nullptr;
    os::crypto::KeyObject* Key = nullptr;
    os::crypto::AlgorithmProvider* Sha1Provider = nullptr;
    uint8_t* KeyObjectBuffer = nullptr;
    uint32_t KeyObjectLength = 0;
    uint32_t HashObjectLength = 0;
    uint8_t* HashObjectBuffer = nullptr;
    os::crypto::HashObject* Hash = nullptr;
    uint32_t FileLength = 0;
    uint32_t BlockLength = 0;
};

// Reads both files of the chip (see the file comment); STATUS_UNSUCCESSFUL
// when a file is missing or refused. A failure never fails the open and
// leaves CountryRoamingEn alone: the firmware then keeps the limits it has,
// under the platform's SAR caps.
NTSTATUS rlmDomainReadSingleSkuFile(AdapterContext* adapter);
// Frees both texts; both lengths become 0.
void rlmDomainFreeSkuFile(AdapterContext* adapter);

// Deciphers or copies one file image into out (as long as the file): an
// enciphered file gives its text from textOffset of the deciphered body to
// its last non-space byte; any other file is copied whole. textLength (when
// given) gets the text's own length: up to that end, or up to its first
// zero byte, which ends a text. False when the crypto set-up fails or an
// enciphered file cannot be read to its end.
bool ReadExternalPowerTable(AdapterContext* adapter, uint8_t* out, const uint8_t* file,
                            uint32_t fileLength, uint32_t textOffset,
                            uint32_t* textLength = nullptr);
// Opens the providers and derives the key into a new context (*context,
// which FreeCryptoContext releases also after a failure).
bool DecryptDATfile(PwrLimitCryptoContext** context);
NTSTATUS CreateSymmetricKey_SHA1_Hash(PwrLimitCryptoContext* context, const uint8_t* passPhrase,
                                      uint32_t length);
// Deciphers one block; written gets the bytes the provider wrote.
bool ReadCryptoChunkSize(PwrLimitCryptoContext* context, uint8_t* out, const uint8_t* in,
                         uint32_t blockLength, uint32_t* written);
void FreeCryptoContext(PwrLimitCryptoContext* context);
