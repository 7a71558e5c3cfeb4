/*
 * Runs the firmware download sequence of a chip through the adapter's ChipOps table and supplies
 * the image bytes through a per-adapter cache. HalDownloadPatchFirmware decides between keeping,
 * erasing and downloading, then calls the chip's operations in a fixed order. HalFwImageLoad
 * answers from FwImageCache when it can; otherwise it goes through HalFwReadImageFile, which
 * checks directory and name before GetFirmwareFilePath joins them. A cache entry owns its buffer
 * and starts with Loaded at 0, so until a loader marks it, the next request reads the file again.
 * FwRunningFlag and FwDownloadError carry the outcome of the sequence on the adapter.
 */
#include "driver/hal/common/hal_fwdl.h"

#include <cstring>
#include <string_view>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"

namespace {

constexpr uint32_t kImageTag = os::PoolTag("99ZQ");
// LoadDataFromPath leaves the size alone when the file did not open.
constexpr uint32_t kNotOpened = 0xFFFFFFFF;

// A step fails unless it answers 0 or STATUS_NOT_SUPPORTED.
bool StepFailed(NTSTATUS status) {
    return status != STATUS_SUCCESS && status != STATUS_NOT_SUPPORTED;
}

NTSTATUS FailSequence(AdapterContext* adapter, const char* step, NTSTATUS status, int line) {
    adapter->FwDownloadError = status;
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "HalDownloadPatchFirmware: %s failed 0x%08x (line %d)", step,
             static_cast<uint32_t>(status), line);
    return STATUS_UNSUCCESSFUL;
}

// A file name without any path part: the directory alone says where images
// come from.
bool IsPlainFileName(std::string_view name) {
    // The two dot names hold no separator and would pass the loop below, yet they name
    // directories.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // The colon is refused because on Windows it can introduce a drive or an alternate stream.
        // The cast keeps bytes from 0x80 up from turning negative where char is signed, which
        // would make them look like control characters.
        if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// Measures the text without reading past capacity; with no terminator inside it, the view covers
// the whole capacity.
std::u16string_view WideText(const char16_t* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n] != u'\0') ++n;
    return {text, n};
}

// Frees the buffer with the size it was allocated with and resets the entry to empty, so releasing
// the same entry twice frees nothing the second time.
void ReleaseEntry(FwImageCacheEntry* entry) {
    if (entry->Buffer != nullptr) NdisFreeMemory(entry->Buffer, entry->Size, 0);
    *entry = FwImageCacheEntry{};
}

}  // namespace

void GetFirmwareFilePath(const char16_t* directory, const char* imageName,
                         std::span<char16_t, FW_PATH_CHARS> path) {
    size_t at = 0;
    auto put = [&](char16_t c) {
        // Characters that no longer fit are dropped. The index stops at 255 in a path of 256,
        // which leaves room for the terminator written at the end.
        if (at + 1 < path.size()) path[at++] = c;
    };
    for (size_t i = 0; directory != nullptr && i < FW_PATH_CHARS && directory[i] != u'\0'; ++i) {
        put(directory[i]);
    }
    put(u'\\');
    // The name is widened into at most 255 characters (510 bytes).
    for (size_t i = 0; imageName != nullptr && i < FW_PATH_CHARS - 1 && imageName[i] != '\0'; ++i) {
        // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        put(static_cast<char16_t>(static_cast<unsigned char>(imageName[i])));
    }
    path[at] = u'\0';
}

NTSTATUS HalFwReadImageFile(const char16_t* directory, const char* imageName, uint8_t** buffer,
                            uint32_t* size) {
    *buffer = nullptr;
    *size = 0;
    // The null tests must stay in front, since both checks after them read the strings. Lengths
    // are bounded at 256, so an unterminated argument is not read beyond that.
    if (directory == nullptr || imageName == nullptr ||
        !NdisCommonIsDriversDirectory(WideText(directory, FW_PATH_CHARS)) ||
        !IsPlainFileName(std::string_view(imageName, strnlen(imageName, FW_PATH_CHARS)))) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware image \"%s\" refused: not in the drivers directory",
                 imageName != nullptr ? imageName : "");
        return STATUS_ACCESS_DENIED;
    }
    char16_t path[FW_PATH_CHARS] = {};
    GetFirmwareFilePath(directory, imageName, path);
    // A preset that separates the two null results below: a length still at 0xFFFFFFFF means the
    // file did not open, while a changed one means it opened but gave no data.
    uint32_t length = kNotOpened;
    // The image formats set no limit of their own; their checks bound what
    // is used of the bytes.
    uint8_t* data = LoadDataFromPath(path, &length, UINT32_MAX);
    if (data == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware image \"%s\": %s", imageName,
                 length == kNotOpened ? "not found" : "empty or unreadable");
        return length == kNotOpened ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_INVALID_IMAGE_FORMAT;
    }
    *buffer = data;
    *size = length;
    return STATUS_SUCCESS;
}

bool HalFwImageCached(const AdapterContext* adapter, FwImageKind kind, const char* imageName) {
    if (kind >= FW_IMAGE_KIND_COUNT || imageName == nullptr) return false;
    const FwImageCacheEntry& entry = adapter->FwImageCache[kind];
    // Loaded is part of the test, so an entry with the right name whose download has not been
    // marked as done counts as a miss.
    return entry.Loaded != 0 && entry.Buffer != nullptr && entry.Size != 0 &&
           strncmp(entry.Name, imageName, FW_IMAGE_NAME_SIZE) == 0;
}

NTSTATUS HalFwImageLoad(AdapterContext* adapter, FwImageKind kind, const char* imageName,
                        const char16_t* directory, uint32_t minRefused,
                        FwImageCacheEntry** entry) {
    *entry = nullptr;
    // The name must fit the entry's 64 bytes with its terminator: 63 characters pass, 64 are
    // refused. The copy into Name further down relies on this.
    if (kind >= FW_IMAGE_KIND_COUNT || imageName == nullptr ||
        strnlen(imageName, FW_IMAGE_NAME_SIZE) >= FW_IMAGE_NAME_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    FwImageCacheEntry* cached = &adapter->FwImageCache[kind];
    if (HalFwImageCached(adapter, kind, imageName)) {
        *entry = cached;
        return STATUS_SUCCESS;
    }

    uint8_t* file = nullptr;
    uint32_t size = 0;
    NTSTATUS status = HalFwReadImageFile(directory, imageName, &file, &size);
    if (status != STATUS_SUCCESS) return status;
    // The limit itself is refused too: with minRefused at 30, a file of 30 bytes fails and one of
    // 31 passes.
    if (size <= minRefused) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware image \"%s\": %u bytes is too short", imageName,
                 size);
        NdisFreeMemory(file, size, 0);
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    // Released once the new file is in hand, so a failed read or a short file leaves the previous
    // entry as it was. If the allocation below fails, the entry stays empty.
    ReleaseEntry(cached);
    auto* buffer = static_cast<uint8_t*>(
        NdisAllocateMemoryWithTagPriority(nullptr, size, kImageTag, NormalPoolPriority));
    if (buffer == nullptr) {
        NdisFreeMemory(file, size, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The cache keeps its own copy under its own pool tag; the buffer from the file read is freed
    // on success and on both failures above.
    std::memcpy(buffer, file, size);
    NdisFreeMemory(file, size, 0);
    std::memcpy(cached->Name, imageName, std::strlen(imageName) + 1);
    cached->Buffer = buffer;
    cached->Size = size;
    // Stays 0 until the loader sets it, so an image whose download fails is read from the file
    // again on the next attempt.
    cached->Loaded = 0;
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "firmware image \"%s\" cached, %u bytes", imageName, size);
    *entry = cached;
    return STATUS_SUCCESS;
}

NTSTATUS AsicVarna2xFreeFwImageCache(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_SUCCESS;
    for (FwImageCacheEntry& entry : adapter->FwImageCache) ReleaseEntry(&entry);
    return STATUS_SUCCESS;
}

NTSTATUS HalDownloadPatchFirmware(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    ChipOps& ops = adapter->ChipOps;
    adapter->FwDownloadError = STATUS_SUCCESS;

    // A chip without IsFwRunning counts as not running and takes the download path.
    bool running = ops.IsFwRunning != nullptr && ops.IsFwRunning(adapter);
    if (running) {
        if (adapter->WowFwKept == 1) {
            DBGPRINT(DBG_INIT, DBG_LVL_INFO, "firmware kept through low power: no download");
            return STATUS_SUCCESS;
        }
        adapter->FwRunningFlag.store(1);
        // Three outcomes: success clears running and leads to a fresh download;
        // STATUS_NOT_SUPPORTED leaves it set, so the downloads are skipped but the steps before
        // and after them still run; anything else ends the sequence.
        const NTSTATUS erase =
            ops.EraseFirmware != nullptr ? ops.EraseFirmware(adapter) : STATUS_NOT_SUPPORTED;
        if (erase == STATUS_SUCCESS) {
            running = false;
        } else if (erase != STATUS_NOT_SUPPORTED) {
            return FailSequence(adapter, "EraseFirmware", erase, __LINE__);
        }
    }

    if (ops.PreFirmwareDownloadInit != nullptr) {
        const NTSTATUS status = ops.PreFirmwareDownloadInit(adapter);
        if (StepFailed(status)) {
            return FailSequence(adapter, "PreFirmwareDownloadInit", status, __LINE__);
        }
    }

    if (!running) {
        // Cleared before the first image goes out and set again after the RAM code step, so a
        // failed ROM patch or RAM code leaves the flag at 0.
        adapter->FwRunningFlag.store(0);
        adapter->WowFwKept = 0;
        if (ops.LoadRomPatch != nullptr) {
            const NTSTATUS status = ops.LoadRomPatch(adapter);
            if (StepFailed(status)) return FailSequence(adapter, "LoadRomPatch", status, __LINE__);
        }
        if (ops.LoadBtRomPatch != nullptr) {
            const NTSTATUS status = ops.LoadBtRomPatch(adapter);
            // A Bluetooth patch failure is logged and passed over: it neither stops the Wi-Fi
            // firmware nor touches FwDownloadError.
            if (StepFailed(status)) {
                DBGPRINT(DBG_INIT, DBG_LVL_WARN, "Bluetooth patch failed 0x%08x, going on",
                         static_cast<uint32_t>(status));
            }
        }
        if (ops.LoadFirmware != nullptr) {
            const NTSTATUS status = ops.LoadFirmware(adapter);
            if (StepFailed(status)) return FailSequence(adapter, "LoadFirmware", status, __LINE__);
        }
        adapter->FwRunningFlag.store(1);
        MlmeStopFwCmdTimeOutRcvyCheck(adapter);
    }

    // Runs after a download and also when running firmware could not be erased. A failure here is
    // returned as it is, without going into FwDownloadError, and the log setting is still sent.
    const NTSTATUS result = ops.PostFwDownloadInit != nullptr ? ops.PostFwDownloadInit(adapter)
                                                              : STATUS_NOT_SUPPORTED;
    if (result != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "post-download configuration: 0x%08x",
                 static_cast<uint32_t>(result));
    }
    ZqCmdSetFWLog(adapter);
    return result;
}
