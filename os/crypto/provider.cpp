/*
 * Opens AES and SHA-1 providers by name and runs hashing and block decryption for them on OpenSSL.
 * The provider's kind decides which calls accept it: a SHA-1 provider leads to CreateHash,
 * HashData, FinishHash and DestroyHash, an AES one to GenerateSymmetricKey, Decrypt and
 * DestroyKey. Hashes and keys keep no link back to their provider. Each successful open or create
 * raises gOpen, and the matching close or destroy lowers it. Many steps ask Fails first, so that
 * an armed fault makes the call return an error before its real work starts.
 */
#include "os/crypto/provider.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

namespace os::crypto {

enum class Algorithm : uint8_t { Aes, Sha1 };

struct AlgorithmProvider {
    Algorithm kind;
};

// A null ctx marks a finished hash: HashData and FinishHash then refuse it, while DestroyHash
// still accepts it.
struct HashObject {
    EVP_MD_CTX* ctx = nullptr;
};

struct KeyObject {
    // Sized for the longest AES key; only the first secretLength bytes are key, the rest stay
    // zero.
    std::array<uint8_t, 32> secret{};
    uint32_t secretLength = 0;
    std::array<uint8_t, 16> feedback{};  // the chaining register, zero at generation
};

namespace {

constexpr uint32_t kAesBlock = 16;
constexpr uint32_t kSha1Digest = 20;
// What the object buffers must hold: the state the handles stand for.
constexpr uint32_t kAesObjectLength = 618;
constexpr uint32_t kSha1ObjectLength = 318;

// A one-shot fault: skip counts the calls that still pass before the failing one.
struct Fault {
    bool armed = false;
    uint32_t skip = 0;
};
std::mutex gFaultLock;
// Indexed by CryptoStep and guarded by gFaultLock; Count gives the size and is not itself a valid
// index.
std::array<Fault, static_cast<size_t>(CryptoStep::Count)> gFaults;
std::atomic<uint32_t> gOpen{0};

// Counts down and fires once. With skip 2, the first two calls take skip to 1 and then 0 and pass,
// the third returns true and disarms, and the fourth passes again.
bool Fails(CryptoStep step) {
    std::lock_guard lock(gFaultLock);
    Fault& f = gFaults[static_cast<size_t>(step)];
    if (!f.armed) return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    f.armed = false;
    return true;
}

// The null test must come first, because building a string_view from a null pointer is undefined.
// The match is exact, including case.
bool Named(const char16_t* name, std::u16string_view want) {
    return name != nullptr && std::u16string_view(name) == want;
}

// Also serves as the key length check: GenerateSymmetricKey rejects a length that gives null here,
// so Decrypt can use the result for a stored key without testing it.
const EVP_CIPHER* AesEcb(uint32_t length) {
    switch (length) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

}  // namespace

// The out pointer is cleared before the name is looked at, so an unknown name or an injected fault
// leaves the caller with null, not a stale handle.
NTSTATUS OpenAlgorithmProvider(AlgorithmProvider** provider, const char16_t* algorithm) {
    if (provider == nullptr) return STATUS_INVALID_PARAMETER;
    *provider = nullptr;
    Algorithm kind;
    if (Named(algorithm, u"AES")) {
        if (Fails(CryptoStep::OpenAes)) return STATUS_NOT_FOUND;
        kind = Algorithm::Aes;
    } else if (Named(algorithm, u"SHA1")) {
        if (Fails(CryptoStep::OpenSha1)) return STATUS_NOT_FOUND;
        kind = Algorithm::Sha1;
    } else {
        return STATUS_NOT_FOUND;
    }
    *provider = new AlgorithmProvider{kind};
    ++gOpen;
    return STATUS_SUCCESS;
}

NTSTATUS CloseAlgorithmProvider(AlgorithmProvider* provider) {
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    delete provider;
    --gOpen;
    return STATUS_SUCCESS;
}

// Block length exists only for AES and digest length only for SHA-1, while object length answers
// for both. A name that doesn't fit the provider's kind ends in STATUS_NOT_SUPPORTED, like an
// unknown one.
NTSTATUS GetProperty(AlgorithmProvider* provider, const char16_t* property, uint8_t* output,
                     uint32_t outputLength, uint32_t* resultLength) {
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    if (output == nullptr || resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    uint32_t value = 0;
    if (Named(property, kPropertyBlockLength) && provider->kind == Algorithm::Aes) {
        if (Fails(CryptoStep::GetBlockLength)) return STATUS_NOT_SUPPORTED;
        value = kAesBlock;
    } else if (Named(property, kPropertyObjectLength)) {
        if (Fails(CryptoStep::GetObjectLength)) return STATUS_NOT_SUPPORTED;
        value = provider->kind == Algorithm::Aes ? kAesObjectLength : kSha1ObjectLength;
    } else if (Named(property, kPropertyHashLength) && provider->kind == Algorithm::Sha1) {
        value = kSha1Digest;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    // A larger buffer is fine. When it is too small, neither output nor resultLength is written.
    if (outputLength < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
    // Copied as bytes, since a uint8_t pointer promises no alignment for a 32-bit store.
    std::memcpy(output, &value, sizeof(value));
    *resultLength = sizeof(value);
    return STATUS_SUCCESS;
}

NTSTATUS CreateHash(AlgorithmProvider* provider, HashObject** hash, uint8_t* object,
                    uint32_t objectLength) {
    if (provider == nullptr || provider->kind != Algorithm::Sha1) return STATUS_INVALID_HANDLE;
    if (hash == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
    *hash = nullptr;
    if (objectLength < kSha1ObjectLength) return STATUS_BUFFER_TOO_SMALL;
    if (Fails(CryptoStep::CreateHash)) return STATUS_INSUFFICIENT_RESOURCES;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) {
        // Freeing a null context does nothing, so a failed allocation and a failed init share this
        // path.
        EVP_MD_CTX_free(ctx);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *hash = new HashObject{ctx};
    ++gOpen;
    return STATUS_SUCCESS;
}

NTSTATUS HashData(HashObject* hash, const uint8_t* input, uint32_t inputLength) {
    if (hash == nullptr || hash->ctx == nullptr) return STATUS_INVALID_HANDLE;
    // A null input with length zero is a valid empty update.
    if (input == nullptr && inputLength != 0) return STATUS_INVALID_PARAMETER;
    if (Fails(CryptoStep::HashData)) return STATUS_UNSUCCESSFUL;
    return EVP_DigestUpdate(hash->ctx, input, inputLength) == 1 ? STATUS_SUCCESS
                                                                  : STATUS_UNSUCCESSFUL;
}

// Once the digest has been attempted the context is gone, even if OpenSSL reported failure. A
// wrong output length or an injected fault returns earlier and leaves the hash usable.
NTSTATUS FinishHash(HashObject* hash, uint8_t* output, uint32_t outputLength) {
    if (hash == nullptr || hash->ctx == nullptr) return STATUS_INVALID_HANDLE;
    if (output == nullptr || outputLength != kSha1Digest) return STATUS_INVALID_PARAMETER;
    if (Fails(CryptoStep::FinishHash)) return STATUS_UNSUCCESSFUL;
    unsigned int n = 0;
    const bool ok = EVP_DigestFinal_ex(hash->ctx, output, &n) == 1 && n == kSha1Digest;
    // A finished hash is spent.
    EVP_MD_CTX_free(hash->ctx);
    hash->ctx = nullptr;
    return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS DestroyHash(HashObject* hash) {
    if (hash == nullptr) return STATUS_INVALID_HANDLE;
    EVP_MD_CTX_free(hash->ctx);
    delete hash;
    --gOpen;
    return STATUS_SUCCESS;
}

NTSTATUS GenerateSymmetricKey(AlgorithmProvider* provider, KeyObject** key, uint8_t* object,
                              uint32_t objectLength, const uint8_t* secret, uint32_t secretLength) {
    if (provider == nullptr || provider->kind != Algorithm::Aes) return STATUS_INVALID_HANDLE;
    if (key == nullptr || object == nullptr || secret == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    if (objectLength < kAesObjectLength) return STATUS_BUFFER_TOO_SMALL;
    // Must precede the copy below: only 16, 24 or 32 pass, so the copy cannot overrun the 32-byte
    // secret array.
    if (AesEcb(secretLength) == nullptr) return STATUS_INVALID_PARAMETER;
    if (Fails(CryptoStep::GenerateKey)) return STATUS_UNSUCCESSFUL;
    auto* k = new KeyObject;
    std::memcpy(k->secret.data(), secret, secretLength);
    k->secretLength = secretLength;
    *key = k;
    ++gOpen;
    return STATUS_SUCCESS;
}

// Does CBC by hand over ECB, so the chaining value can outlive the call. For 32 bytes of input,
// block 0 is XORed with the feedback and block 1 with cipher block 0; afterwards the feedback
// holds cipher block 1, ready for the next call.
NTSTATUS Decrypt(KeyObject* key, const uint8_t* input, uint32_t inputLength, uint8_t* iv,
                 uint32_t ivLength, uint8_t* output, uint32_t outputLength, uint32_t* written,
                 uint32_t flags) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (written == nullptr || (input == nullptr && inputLength != 0) || flags != 0 ||
        (iv != nullptr && ivLength != kAesBlock)) {
        return STATUS_INVALID_PARAMETER;
    }
    *written = 0;
    // Zero is a whole number of blocks: an empty input succeeds with nothing written and the
    // feedback unchanged, though output must still be non-null.
    if (inputLength % kAesBlock != 0) return STATUS_INVALID_BUFFER_SIZE;
    if (output == nullptr || outputLength < inputLength) return STATUS_BUFFER_TOO_SMALL;
    if (Fails(CryptoStep::Decrypt)) return STATUS_UNSUCCESSFUL;
    // A caller's iv is updated in place and the key's own register is left alone, so the two
    // chains don't disturb each other.
    uint8_t* feedback = iv != nullptr ? iv : key->feedback.data();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding must be off: otherwise OpenSSL holds back the latest block while decrypting, and the
    // check for 16 bytes out per block would fail.
    if (ctx == nullptr ||
        EVP_DecryptInit_ex(ctx, AesEcb(key->secretLength), nullptr, key->secret.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t at = 0; at < inputLength; at += kAesBlock) {
        uint8_t plain[kAesBlock];
        int n = 0;
        if (EVP_DecryptUpdate(ctx, plain, &n, input + at, kAesBlock) != 1 ||
            n != static_cast<int>(kAesBlock)) {
            // Blocks already deciphered stay in output and are counted in written; the feedback
            // still matches the last good one.
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        for (uint32_t i = 0; i < kAesBlock; ++i) plain[i] ^= feedback[i];
        // The cipher block is the next block's feedback; input and output
        // may be the same buffer, so it is kept before the output is written.
        std::memcpy(feedback, input + at, kAesBlock);
        std::memcpy(output + at, plain, kAesBlock);
        OPENSSL_cleanse(plain, sizeof(plain));
        *written += kAesBlock;
    }
    EVP_CIPHER_CTX_free(ctx);
    return status;
}

// The wipe has to come before delete, and OPENSSL_cleanse is used because a plain memset on dying
// memory may be optimised away.
NTSTATUS DestroyKey(KeyObject* key) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    OPENSSL_cleanse(key->secret.data(), key->secret.size());
    OPENSSL_cleanse(key->feedback.data(), key->feedback.size());
    delete key;
    --gOpen;
    return STATUS_SUCCESS;
}

void FailCryptoStep(CryptoStep step, uint32_t skip) {
    // Rejects Count and anything above it, which would index past the table.
    if (step >= CryptoStep::Count) return;
    std::lock_guard lock(gFaultLock);
    // Arming a step again replaces its earlier fault and restarts the skip count.
    gFaults[static_cast<size_t>(step)] = Fault{true, skip};
}

void ClearCryptoFaults() {
    std::lock_guard lock(gFaultLock);
    gFaults.fill(Fault{});
}

uint32_t OpenCryptoObjects() { return gOpen.load(); }

}  // namespace os::crypto
