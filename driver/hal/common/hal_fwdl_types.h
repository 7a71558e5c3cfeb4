// Records of the firmware download: the image cache and the firmware version
// record, both held per adapter in the chip region.
#pragma once
#include <cstdint>

#include "os/status.h"

// The kinds of image the download reads from files.
enum FwImageKind : uint32_t {
    FW_IMAGE_ROM_PATCH = 0,
    FW_IMAGE_BT_PATCH = 1,
    FW_IMAGE_RAM_CODE = 2,
    FW_IMAGE_KIND_COUNT = 3,
};

// Longest image name the cache keeps (with its terminator).
inline constexpr uint32_t FW_IMAGE_NAME_SIZE = 64;

// One cached image file. The entry remembers the name it was read from: a
// request under another name (another revision's image) reads the file
// again instead of reusing a different image.
struct FwImageCacheEntry {
    char Name[FW_IMAGE_NAME_SIZE] = {};
    uint8_t Loaded = 0;  // download succeeded (ROM patch, RAM code) or file cached (Bluetooth)
    uint8_t* Buffer = nullptr;  // the whole file, pool tag "99ZQ"
    uint32_t Size = 0;
};

inline constexpr uint32_t FW_VERSION_COPY_SIZE = 32;
inline constexpr uint32_t FW_TRAILER_SIZE = 36;
inline constexpr uint32_t FW_VERSION_TEXT_BODY = 81;
inline constexpr uint32_t FW_VERSION_TEXT_SIZE = FW_VERSION_TEXT_BODY + 2;  // ';' text '\n'

// What the downloads learnt about the images they sent; read by the
// firmware-version request and the assert dump.
struct FwVersionInfo {
    uint32_t PatchInfoState = 0;  // 1 once a patch download started
    uint8_t PatchCopy[2][FW_VERSION_COPY_SIZE] = {};
    uint8_t BtPatchCopy[FW_VERSION_COPY_SIZE] = {};
    uint8_t Trailer[FW_TRAILER_SIZE] = {};
    uint8_t VersionText[FW_VERSION_TEXT_SIZE] = {};
    uint8_t VersionTextValid = 0;
};

// FwDownloadState values of the downloads.
inline constexpr uint32_t FW_DL_STATE_PATCH_REQUIRED = 2;
inline constexpr uint32_t FW_DL_STATE_PATCH_SENT = 4;
inline constexpr uint32_t FW_DL_STATE_PATCH_DONE = 5;
inline constexpr uint32_t FW_DL_STATE_RAM_LOADING = 6;
inline constexpr uint32_t FW_DL_STATE_RAM_RUNNING = 18;

// The download area of the chip region.
struct FwDownloadRegion {
    FwImageCacheEntry FwImageCache[FW_IMAGE_KIND_COUNT];
    ::FwVersionInfo FwVersionInfo;
    uint8_t WowFwKept = 0;  // the firmware stayed alive through a low-power state
    // The status of the step that failed the last download sequence (0 when
    // it succeeded); the sequence itself answers STATUS_UNSUCCESSFUL.
    NTSTATUS FwDownloadError = STATUS_SUCCESS;
};
