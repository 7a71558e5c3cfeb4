// Firmware image formats: the ROM patch (big-endian header and sections),
// the Bluetooth patch (the same offsets, little-endian, with a marker), the
// RAM code image (region data, region descriptors, trailer) and the EEPROM
// image sent in pieces. The images are files from outside the driver: every
// parser checks each offset, length and count against the file size before
// anything is read through it, and refuses an image that does not hold
// together with STATUS_INVALID_IMAGE_FORMAT.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "os/status.h"

// ---------------------------------------------------------------- layouts
// The structures give the byte layout only; numbers are read through
// ByteReader in the image's byte order.

struct PatchHeader {
    char BuildDate[16];
    char Platform[4];
    uint32_t Version0;
    uint32_t Version1;
    uint32_t Reserved0;
    uint32_t Version2;
    uint32_t Version3;
    uint32_t Reserved1;
    uint32_t SectionCount;
    uint8_t Reserved2[48];
};
static_assert(sizeof(PatchHeader) == 96);
static_assert(offsetof(PatchHeader, Version1) == 24);  // the Bluetooth patch's marker
static_assert(offsetof(PatchHeader, SectionCount) == 44);

struct PatchSection {
    uint32_t Type;  // low 16 bits 2: downloaded
    uint32_t DataOffset;
    uint32_t FileSize;
    uint32_t TargetAddress;
    uint32_t Length;
    uint32_t SecurityInfo;
    uint32_t Reserved0;
    uint32_t SecondType;  // Bluetooth patch only: 2 for the section the Wi-Fi side loads
    uint8_t Reserved1[32];
};
static_assert(sizeof(PatchSection) == 64);
static_assert(offsetof(PatchSection, SecurityInfo) == 20);
static_assert(offsetof(PatchSection, SecondType) == 28);

struct FwTrailer {
    uint8_t ChipId;
    uint8_t EcoVersion;
    uint8_t RegionCount;
    uint8_t Reserved[4];
    char Version[10];
    char BuildDate[19];
};
static_assert(sizeof(FwTrailer) == 36);
static_assert(offsetof(FwTrailer, Version) == 7);
static_assert(offsetof(FwTrailer, BuildDate) == 17);

struct FwRegion {
    uint32_t Traced[3];
    uint32_t Reserved0;
    uint32_t TargetAddress;
    uint32_t Length;
    uint8_t Flags;
    uint8_t Reserved1[15];
};
static_assert(sizeof(FwRegion) == 40);
static_assert(offsetof(FwRegion, TargetAddress) == 16);
static_assert(offsetof(FwRegion, Flags) == 24);

inline constexpr uint32_t PATCH_SECTION_MAX = 1024;
inline constexpr uint16_t PATCH_SECTION_TYPE_DOWNLOAD = 2;
inline constexpr uint32_t BT_PATCH_MARKER = 0xFFFFFFFF;
inline constexpr uint32_t BT_PATCH_SECOND_TYPE_WIFI = 2;

// Files no longer than these are refused before they are looked at.
inline constexpr uint32_t FW_PATCH_IMAGE_MIN_REFUSED = 30;
inline constexpr uint32_t FW_RAM_IMAGE_MIN_REFUSED = 32;

// Region flags.
inline constexpr uint8_t FW_REGION_MODE_BITS = 0x01;
inline constexpr uint8_t FW_REGION_MODE_PASS = 0x06;
inline constexpr uint8_t FW_REGION_MODE_VARIANT = 0x10;
inline constexpr uint8_t FW_REGION_START_ADDRESS = 0x20;
inline constexpr uint8_t FW_REGION_SKIP = 0x80;
inline constexpr uint32_t FW_RAM_REGION_MAX = 10;

// Where the RAM image keeps its version text.
inline constexpr uint32_t FW_RAM_VERSION_TEXT_OFFSET = 0x98698;

inline constexpr uint32_t FW_DL_MODE_PLAIN = 0x80000000;

// ---------------------------------------------------------------- parsed forms

// One piece of an image to place at a chip address. Data lies inside the
// image it was parsed from.
struct FwSection {
    std::span<const uint8_t> Data;
    uint32_t TargetAddress = 0;
    uint8_t Download = 0;  // 0: a section the download skips
};

// A checked ROM patch image: its descriptor table and download mode.
struct FwPatchInfo {
    std::span<const uint8_t> Image;
    uint32_t SectionCount = 0;       // descriptors in the image
    uint32_t DownloadCount = 0;      // of which are downloaded
    uint32_t ModeWord = 0;
};

// A checked Bluetooth patch image: the one section the Wi-Fi side sends.
struct FwBtPatchInfo {
    FwSection Section;
    uint32_t ModeWord = 0;
};

struct FwRamRegionInfo {
    uint32_t TargetAddress = 0;
    uint32_t Length = 0;
    uint32_t DataOffset = 0;
    uint8_t Flags = 0;
};

// A checked RAM code image.
struct FwRamImageInfo {
    uint32_t TrailerOffset = 0;
    uint8_t ChipId = 0;
    uint8_t EcoVersion = 0;
    uint32_t RegionCount = 0;
    FwRamRegionInfo Regions[FW_RAM_REGION_MAX];
    uint8_t StartAddressValid = 0;
    uint32_t StartAddress = 0;  // the last region marked as the start
};

// ---------------------------------------------------------------- parsers

// The download mode word for a section's security information.
uint32_t AsicVarna2xwlanGetPatchDataModeV2(uint32_t securityInfo);

// Checks a ROM patch: the whole header and descriptor table lie in the file,
// at most 1024 sections, and every downloaded section's data lies in the
// file. The mode word comes from the last downloaded section.
NTSTATUS AsicVarna2xwlanImageSectionGetPatchInfoV2(std::span<const uint8_t> image,
                                                   FwPatchInfo* out);
// The same check with the generation's own mode mapping.
using FwPatchModeFn = uint32_t (*)(uint32_t securityInfo);
NTSTATUS HalFwPatchInfoParse(std::span<const uint8_t> image, FwPatchModeFn modeOf,
                             FwPatchInfo* out);
// Descriptor k (< SectionCount) of a checked patch; Download is 0 for a
// section that is not downloaded.
FwSection FwPatchSectionAt(const FwPatchInfo& info, uint32_t k);

// Checks a Bluetooth patch: the marker, the descriptor table, and the data of
// the last section of type 2 and second type 2, which is the one chosen.
NTSTATUS AsicVarna2xwlanImageSectionGetBtPatchInfo(std::span<const uint8_t> image,
                                                   FwBtPatchInfo* out);

// Checks a RAM code image: the trailer, at most ten descriptors in front of
// it, and the regions' data (one after another from offset 0) before the
// descriptors; at least one region is downloaded.
NTSTATUS HalFwRamImageParse(std::span<const uint8_t> image, FwRamImageInfo* out);
// The download mode word for a region's flags.
uint32_t HalFwRegionMode(uint8_t flags);

// ---------------------------------------------------------------- EEPROM pieces

inline constexpr uint32_t FW_EEPROM_IMAGE_MAX = 3584;
inline constexpr uint32_t FW_EEPROM_PIECE_DATA = 1024;
inline constexpr uint32_t FW_EEPROM_PIECE_HEAD = 4;
inline constexpr uint32_t FW_EEPROM_PIECE_SIZE = FW_EEPROM_PIECE_HEAD + FW_EEPROM_PIECE_DATA;

// The number of pieces an EEPROM image goes in (buffer mode); refuses an
// empty image and one longer than 3,584 bytes.
NTSTATUS HalFwEepromPieceCount(std::span<const uint8_t> image, uint32_t* count);
// Payload of piece `index` of `count`: in buffer mode 1,028 bytes {1, piece
// information, u16 length, the piece's data zero-filled to 1,024}; without
// buffer mode the single 4-byte piece {0, 1, 0, 0}. Returns the payload
// length, 0 when the piece does not exist.
uint32_t HalFwEepromPiece(std::span<const uint8_t> image, bool bufferMode, uint32_t index,
                          uint32_t count, std::span<uint8_t, FW_EEPROM_PIECE_SIZE> out);
