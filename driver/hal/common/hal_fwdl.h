// The firmware download sequence and what its loaders share: image paths,
// the adapter's image cache and its release.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Brings the chip's firmware up: decides whether a download is needed, runs
// the chip's download operations in order (pre-download step, ROM patch,
// Bluetooth patch, RAM code) and the post-download configuration, then sends
// the firmware log setting. Returns 0; STATUS_UNSUCCESSFUL when a fatal step
// failed (its own status is kept in FwDownloadError); otherwise the status of
// the post-download configuration, STATUS_NOT_SUPPORTED for a chip without
// one. Runs at PASSIVE_LEVEL; downloads of one adapter are serialised by
// their callers.
NTSTATUS HalDownloadPatchFirmware(AdapterContext* adapter);

inline constexpr uint32_t FW_PATH_CHARS = 256;

// "<directory>\<name>" into path (FW_PATH_CHARS wide characters, cleared by
// the caller), cut to fit and always terminated. The ANSI name is widened
// byte for byte.
void GetFirmwareFilePath(const char16_t* directory, const char* imageName,
                         std::span<char16_t, FW_PATH_CHARS> path);

// Reads a whole image file for a download. Downloaded code runs on a
// bus-master device, so it is taken only from the drivers directory (or a
// directory below it) and only under a plain file name; anything else is
// refused with STATUS_ACCESS_DENIED before a path is built. A missing file
// gives STATUS_OBJECT_NAME_NOT_FOUND; an empty or unreadable one
// STATUS_INVALID_IMAGE_FORMAT. The buffer (pool tag "53ZQ") is the caller's
// to free with NdisFreeMemory.
NTSTATUS HalFwReadImageFile(const char16_t* directory, const char* imageName, uint8_t** buffer,
                            uint32_t* size);

// Whether the cache holds the image of a kind under this name, marked loaded.
bool HalFwImageCached(const AdapterContext* adapter, FwImageKind kind, const char* imageName);

// The cached image of a kind under a name. An entry that holds this name
// and is marked loaded is used as it is; otherwise the file is read again
// (an entry left by a failed attempt, or one of another name, is released
// first). A file of minRefused bytes or less is refused with
// STATUS_INVALID_IMAGE_FORMAT. The loader marks the entry loaded.
NTSTATUS HalFwImageLoad(AdapterContext* adapter, FwImageKind kind, const char* imageName,
                        const char16_t* directory, uint32_t minRefused,
                        FwImageCacheEntry** entry);
inline std::span<const uint8_t> HalFwImageBytes(const FwImageCacheEntry* entry) {
    return {entry->Buffer, entry->Size};
}

// Releases every cached image of the adapter. Called by both halt paths and
// when the adapter record is released; returns 0.
NTSTATUS AsicVarna2xFreeFwImageCache(AdapterContext* adapter);
