/*
 * Reads a chip's power-limit files from the driver directory and leaves their text in the
 * adapter's SkuText and SkuLength slots, from which rlmDomainFreeSkuFile later releases it.
 * LoadOne takes a file from its raw image through a work buffer of the same length to a copy cut
 * to the text. In between, ReadExternalPowerTable sets up a crypto context, deciphers the first
 * block and compares it with the marker: a match sends the remaining blocks through the cipher,
 * anything else is copied as plain text. A context serves one file, and FreeCryptoContext must
 * follow DecryptDATfile even when that failed.
 */
#include "driver/Common/skudecrypt.h"

#include <cstring>
#include <new>

#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "os/ndis/ndis.h"

#ifndef QVO_PWRLIMIT_PASSPHRASE
#error "QVO_PWRLIMIT_PASSPHRASE (8 upper-case letters) is a build setting"
#endif
#ifndef QVO_PWRLIMIT_MARKER
#error "QVO_PWRLIMIT_MARKER (16 ASCII characters) is a build setting"
#endif

namespace {

constexpr char kPassPhrase[] = QVO_PWRLIMIT_PASSPHRASE;
constexpr char kMarker[] = QVO_PWRLIMIT_MARKER;
// The array size counts the closing NUL, hence 9 for 8 characters; DecryptDATfile leaves that NUL
// out of the hash.
static_assert(sizeof(kPassPhrase) == 9, "the pass phrase has 8 characters");
static_assert(sizeof(kMarker) == 17, "the marker has 16 characters");

// Serves twice: as the block length when the provider gives no usable one, and as the file size
// below which the cipher is not set up at all.
constexpr uint32_t kDefaultBlockLength = 16;
// A provider that reports a block length outside this is not used as it says.
constexpr uint32_t kMaxBlockLength = 64;
constexpr uint32_t kSha1DigestLength = 20;
constexpr uint32_t kAesKeyLength = 16;
// LoadDataFromPath leaves the size alone when the file did not open.
constexpr uint32_t kNotOpened = 0xFFFFFFFF;

constexpr char kHeronVariantName[] = "qvowl2s.dat";
constexpr char kHeronVariantName2[] = "qvowl2_2s.dat";

// Gives zeroed memory, or null both for a length of 0 and when memory runs out, so callers treat a
// zero length as an allocation failure.
uint8_t* Allocate(uint32_t length) {
    if (length == 0) return nullptr;
    auto* p = static_cast<uint8_t*>(
        NdisAllocateMemoryWithTagPriority(nullptr, length, kSkuTag, NormalPoolPriority));
    if (p != nullptr) std::memset(p, 0, length);
    return p;
}

// The length must be the one given to Allocate, which is why buffers here travel together with
// their lengths.
void Free(uint8_t* p, uint32_t length) {
    if (p != nullptr) NdisFreeMemory(p, length, 0);
}

// Leaves *value untouched on failure or when the property is not exactly four bytes, so a caller's
// initial 0 survives.
NTSTATUS ReadU32Property(os::crypto::AlgorithmProvider* provider, const char16_t* name,
                         uint32_t* value) {
    uint8_t bytes[4] = {};
    uint32_t got = 0;
    const NTSTATUS status = os::crypto::GetProperty(provider, name, bytes, sizeof(bytes), &got);
    if (status != STATUS_SUCCESS) return status;
    if (got != sizeof(bytes)) return STATUS_UNSUCCESSFUL;
    std::memcpy(value, bytes, sizeof(bytes));
    return STATUS_SUCCESS;
}

// Reads one file of the drivers directory whole; null when it is missing,
// empty, too long or unreadable.
uint8_t* ReadFile(AdapterContext* adapter, const char* name, uint32_t* length) {
    char16_t path[FW_PATH_CHARS] = {};
    GetFirmwareFilePath(adapter->FwDirectory, name, path);
    // Preset so that the trace below can tell a file that did not open from one that opened but
    // gave no image.
    uint32_t size = kNotOpened;
    uint8_t* image = LoadDataFromPath(path, &size, SKU_FILE_MAX);
    if (image == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file \"%s\": %s", name,
                 size == kNotOpened ? "not found" : "empty, too long or unreadable");
        return nullptr;
    }
    *length = size;
    return image;
}

// One file into its slot. Returns false when the file was missing; *status
// becomes STATUS_UNSUCCESSFUL when it could not be used.
enum class FileResult { Missing, NoBuffer, Refused, Loaded };

// Fills the slot only when the result is Loaded; on the other results the slot stays as the caller
// left it. The raw image is released on every path that obtained one.
FileResult LoadOne(AdapterContext* adapter, uint32_t slot, const char* name) {
    uint32_t length = 0;
    uint8_t* image = ReadFile(adapter, name, &length);
    if (image == nullptr) return FileResult::Missing;
    // The file's length is enough for the output in both forms, since deciphering drops the marker
    // block and never lengthens the text.
    uint8_t* text = Allocate(length);
    if (text == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file \"%s\": no memory for %u bytes", name,
                 length);
        NdisFreeMemory(image, length, 0);
        return FileResult::NoBuffer;
    }
    FileResult result = FileResult::Loaded;
    uint32_t textLength = 0;
    if (!ReadExternalPowerTable(adapter, text, image, length, SKU_TEXT_OFFSET, &textLength)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file \"%s\" refused", name);
        Free(text, length);
        result = FileResult::Refused;
    } else if (textLength == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file \"%s\" holds no text", name);
        Free(text, length);
        result = FileResult::Refused;
    } else {
        // The text is kept at its own length (a deciphered text is shorter
        // than its file): the parser never reads the zero bytes behind it.
        uint8_t* kept = text;
        // When the text fills the whole buffer, as a plain file without a zero byte does, the
        // buffer itself is kept and no copy is made. Otherwise the copy has exactly textLength
        // bytes, so SkuLength is also the right size for freeing it.
        if (textLength < length) {
            kept = Allocate(textLength);
            if (kept != nullptr) std::memcpy(kept, text, textLength);
            Free(text, length);
        }
        if (kept == nullptr) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file \"%s\": no memory for %u bytes",
                     name, textLength);
            result = FileResult::NoBuffer;
        } else {
            adapter->SkuText[slot] = kept;
            adapter->SkuLength[slot] = textLength;
        }
    }
    NdisFreeMemory(image, length, 0);
    return result;
}

}  // namespace

NTSTATUS rlmDomainReadSingleSkuFile(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    // The slots are cleared without being freed, so texts of an earlier read must go through
    // rlmDomainFreeSkuFile first.
    for (uint32_t i = 0; i < SKU_FILE_COUNT; ++i) {
        adapter->SkuText[i] = nullptr;
        adapter->SkuLength[i] = 0;
    }
    ChipInfo& info = adapter->ChipInfo;
    // A chip that names no file has nothing to load, which counts as success.
    if (info.PwrLimitFileName == nullptr) return STATUS_SUCCESS;
    const uint16_t id = adapter->PciDeviceId;
    // The form-factor hook is optional and is asked only for these two device ids. An answer of 1
    // replaces both file names in the adapter's ChipInfo, so they stay replaced after this call,
    // and selects the matching 6 GHz tables.
    if ((id == PCI_DEVICE_ID_HERON || id == PCI_DEVICE_ID_HERON_B) &&
        adapter->ChipOps.PCIeFormFactor != nullptr && adapter->ChipOps.PCIeFormFactor(adapter) == 1) {
        info.PwrLimitFileName = kHeronVariantName;
        info.PwrLimitFileName2 = kHeronVariantName2;
        adapter->Heron6gVariant = 1;
    }
    // A file that cannot be used leaves CountryRoamingEn as configured: the
    // applications of a country still send the platform's SAR to the
    // firmware (the power-limit entry caps "no limit" by it), so deleting
    // or spoiling a file never switches SAR off.
    NTSTATUS status = STATUS_SUCCESS;
    // The outcome of the first file decides whether the second is tried: a missing file or a lack
    // of memory ends the load here, while a refused file is remembered in status and the 6 GHz
    // file is still read.
    switch (LoadOne(adapter, SKU_FILE_2G5G, info.PwrLimitFileName)) {
        case FileResult::Missing:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                     "no power-limit file: the firmware keeps its own limits");
            return STATUS_UNSUCCESSFUL;
        case FileResult::NoBuffer:
            return STATUS_SUCCESS;
        case FileResult::Refused:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                     "power-limit file refused: the firmware keeps its own limits");
            status = STATUS_UNSUCCESSFUL;
            break;
        case FileResult::Loaded:
            break;
    }
    if (info.PwrLimitFileName2 == nullptr) return status;
    switch (LoadOne(adapter, SKU_FILE_6G, info.PwrLimitFileName2)) {
        case FileResult::Missing:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                     "no 6 GHz power-limit file: the firmware keeps its own limits");
            return STATUS_UNSUCCESSFUL;
        // Lack of memory is not reported as a failure of its own; the result is whatever the first
        // file left in status.
        case FileResult::NoBuffer:
            return status;
        case FileResult::Refused:
            return STATUS_UNSUCCESSFUL;
        case FileResult::Loaded:
            break;
    }
    return status;
}

// Clearing pointer and length after the release lets a second call find nothing to free.
void rlmDomainFreeSkuFile(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    for (uint32_t i = 0; i < SKU_FILE_COUNT; ++i) {
        Free(adapter->SkuText[i], adapter->SkuLength[i]);
        adapter->SkuText[i] = nullptr;
        adapter->SkuLength[i] = 0;
    }
}

namespace {

// The text's length: up to its first zero byte, which ends it.
uint32_t UpToZero(const uint8_t* text, uint32_t length) {
    const void* zero = std::memchr(text, 0, length);
    return zero == nullptr ? length
                           : static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - text);
}

}  // namespace

// Expects out to hold fileLength bytes. The file is judged by its first block alone: only an exact
// marker match makes it enciphered, so a plain file passes through the same cipher set-up and is
// then copied from the original bytes, not from the deciphered ones.
bool ReadExternalPowerTable(AdapterContext*, uint8_t* out, const uint8_t* file, uint32_t fileLength,
                            uint32_t textOffset, uint32_t* textLength) {
    if (textLength != nullptr) *textLength = 0;
    if (out == nullptr || file == nullptr || fileLength == 0) return false;
    // A file shorter than one block cannot hold the marker: it is plain
    // text, and no partial block is ever handed to the cipher.
    if (fileLength < kDefaultBlockLength) {
        std::memcpy(out, file, fileLength);
        if (textLength != nullptr) *textLength = UpToZero(out, fileLength);
        return true;
    }
    PwrLimitCryptoContext* context = nullptr;
    if (!DecryptDATfile(&context)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file: the cipher could not be set up");
        // The context may be null or half built at this point; FreeCryptoContext copes with both.
        FreeCryptoContext(context);
        return false;
    }
    context->FileLength = fileLength;
    const uint32_t block = context->BlockLength;
    // The extra byte holds the NUL that lets strcmp treat a full block as a string.
    uint8_t* chunk = Allocate(block + 1);
    uint8_t* body = Allocate(fileLength);
    bool ok = chunk != nullptr && body != nullptr;
    if (!ok) DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file: no memory to decipher");

    uint32_t bodyLength = 0;
    bool enciphered = false;
    // The provider may report blocks longer than 16 bytes; a file shorter than such a block is
    // taken as plain text.
    if (ok && fileLength >= block) {
        uint32_t written = 0;
        if (!ReadCryptoChunkSize(context, chunk, file, block, &written)) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file: the first block did not decipher");
            ok = false;
        } else {
            chunk[block] = 0;
            enciphered = std::strcmp(reinterpret_cast<const char*>(chunk), kMarker) == 0;
        }
    }
    // Checked before the walk, which would otherwise leave the odd bytes at the end unread: 100
    // bytes in 16-byte blocks leave 4 over, and the file is refused.
    if (ok && enciphered && fileLength % block != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                 "power-limit file: enciphered, but %u bytes are not whole %u-byte blocks",
                 fileLength, block);
        ok = false;
    }
    // The walk always moves by one block, whatever the provider wrote, and
    // ends at the first block that fails: a file is used whole or not at all.
    for (uint32_t at = block; ok && enciphered && at + block <= fileLength; at += block) {
        std::memset(chunk, 0, block + 1);
        uint32_t written = 0;
        if (!ReadCryptoChunkSize(context, chunk, file + at, block, &written) || written != block) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-limit file: block at %u did not decipher", at);
            ok = false;
            break;
        }
        std::memcpy(body + bodyLength, chunk, block);
        bodyLength += block;
    }
    if (ok) {
        // With 16-byte blocks, a 96-byte file gives 80 body bytes after the marker block. If the
        // last 5 are spaces, 75 remain, and an offset of 32 leaves 43 bytes of text. Spaces are
        // trimmed before the offset is taken off.
        if (enciphered) {
            while (bodyLength > 0 && body[bodyLength - 1] == ' ') --bodyLength;
            // A body no longer than the offset yields an empty text; the comparison keeps the
            // unsigned subtraction from wrapping. The function still returns true then, and
            // LoadOne refuses the file for its zero length.
            const uint32_t kept = bodyLength > textOffset ? bodyLength - textOffset : 0;
            if (kept != 0) std::memcpy(out, body + textOffset, kept);
            if (textLength != nullptr) *textLength = UpToZero(out, kept);
        } else {
            std::memcpy(out, file, fileLength);
            if (textLength != nullptr) *textLength = UpToZero(out, fileLength);
        }
    }
    if (chunk != nullptr) {
        // The chunk held deciphered bytes, so it is wiped before its memory goes back.
        std::memset(chunk, 0, block + 1);
        Free(chunk, block + 1);
    }
    Free(body, fileLength);
    FreeCryptoContext(context);
    return ok;
}

// Stores the new context in *context before anything can fail, so the caller can hand it to
// FreeCryptoContext whatever the result.
bool DecryptDATfile(PwrLimitCryptoContext** context) {
    if (context == nullptr) return false;
    auto* c = static_cast<PwrLimitCryptoContext*>(NdisAllocateMemoryWithTagPriority(
        nullptr, sizeof(PwrLimitCryptoContext), kSkuTag, NormalPoolPriority));
    *context = c;
    if (c == nullptr) return false;
    // The allocator returns raw memory; the constructor sets the pointers to null, and
    // FreeCryptoContext relies on that to tell what was created.
    new (c) PwrLimitCryptoContext();
    if (os::crypto::OpenAlgorithmProvider(&c->AesProvider, u"AES") != STATUS_SUCCESS) return false;
    return CreateSymmetricKey_SHA1_Hash(c, reinterpret_cast<const uint8_t*>(kPassPhrase),
                                        sizeof(kPassPhrase) - 1) == STATUS_SUCCESS;
}

// Hashes the pass phrase with SHA-1 and makes the AES key from the digest. AesProvider must
// already be open. On failure it returns at once and leaves what it created in the context for
// FreeCryptoContext.
NTSTATUS CreateSymmetricKey_SHA1_Hash(PwrLimitCryptoContext* c, const uint8_t* passPhrase,
                                      uint32_t length) {
    if (c == nullptr || passPhrase == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = os::crypto::OpenAlgorithmProvider(&c->Sha1Provider, u"SHA1");
    if (status != STATUS_SUCCESS) return status;
    uint32_t block = 0;
    // An unreadable, zero or oversized block length is replaced by 16 instead of failing the
    // set-up, which also bounds the chunk buffer allocated from it.
    if (ReadU32Property(c->AesProvider, os::crypto::kPropertyBlockLength, &block) != STATUS_SUCCESS ||
        block == 0 || block > kMaxBlockLength) {
        block = kDefaultBlockLength;
    }
    c->BlockLength = block;
    status = ReadU32Property(c->AesProvider, os::crypto::kPropertyObjectLength, &c->KeyObjectLength);
    if (status != STATUS_SUCCESS) return status;
    // The object lengths come from the providers; a reported 0 makes Allocate return null and ends
    // here as a lack of resources.
    c->KeyObjectBuffer = Allocate(c->KeyObjectLength);
    if (c->KeyObjectBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status =
        ReadU32Property(c->Sha1Provider, os::crypto::kPropertyObjectLength, &c->HashObjectLength);
    if (status != STATUS_SUCCESS) return status;
    c->HashObjectBuffer = Allocate(c->HashObjectLength);
    if (c->HashObjectBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = os::crypto::CreateHash(c->Sha1Provider, &c->Hash, c->HashObjectBuffer,
                                    c->HashObjectLength);
    if (status != STATUS_SUCCESS) return status;
    status = os::crypto::HashData(c->Hash, passPhrase, length);
    if (status != STATUS_SUCCESS) return status;
    uint8_t digest[kSha1DigestLength] = {};
    status = os::crypto::FinishHash(c->Hash, digest, sizeof(digest));
    if (status == STATUS_SUCCESS) {
        // SHA-1 gives 20 bytes and AES-128 takes 16, so the last 4 bytes of the digest are not
        // used.
        status = os::crypto::GenerateSymmetricKey(c->AesProvider, &c->Key, c->KeyObjectBuffer,
                                                  c->KeyObjectLength, digest, kAesKeyLength);
    }
    // Runs whether or not the key was made, so the key bytes do not stay on the stack.
    std::memset(digest, 0, sizeof(digest));
    return status;
}

bool ReadCryptoChunkSize(PwrLimitCryptoContext* c, uint8_t* out, const uint8_t* in,
                         uint32_t blockLength, uint32_t* written) {
    *written = 0;
    // Key stays null until CreateSymmetricKey_SHA1_Hash has got to its last step, so a half-built
    // context is turned down here.
    if (c == nullptr || c->Key == nullptr) return false;
    return os::crypto::Decrypt(c->Key, in, blockLength, nullptr, 0, out, blockLength, written, 0) ==
           STATUS_SUCCESS;
}

void FreeCryptoContext(PwrLimitCryptoContext* c) {
    if (c == nullptr) return;
    // Order matters: the hash and the key go before their providers are closed and before the
    // buffers they were created with are wiped and freed.
    if (c->Hash != nullptr) os::crypto::DestroyHash(c->Hash);
    if (c->Key != nullptr) os::crypto::DestroyKey(c->Key);
    if (c->Sha1Provider != nullptr) os::crypto::CloseAlgorithmProvider(c->Sha1Provider);
    if (c->AesProvider != nullptr) os::crypto::CloseAlgorithmProvider(c->AesProvider);
    if (c->KeyObjectBuffer != nullptr) {
        // This buffer was handed over for the key's own state, so it is cleared before release;
        // the length is needed for both the wipe and the free.
        std::memset(c->KeyObjectBuffer, 0, c->KeyObjectLength);
        Free(c->KeyObjectBuffer, c->KeyObjectLength);
    }
    if (c->HashObjectBuffer != nullptr) {
        std::memset(c->HashObjectBuffer, 0, c->HashObjectLength);
        Free(c->HashObjectBuffer, c->HashObjectLength);
    }
    // The object was built by placement new in NDIS memory, so its destructor is called by hand
    // and the memory is returned separately.
    c->~PwrLimitCryptoContext();
    NdisFreeMemory(c, sizeof(PwrLimitCryptoContext), 0);
}
