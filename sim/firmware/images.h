// Firmware images of the simulated adapter: the ROM patch, the RAM code, the
// Bluetooth patch and the EEPROM image of each chip model, generated with
// deterministic pseudo-random contents in the layouts the host parses, and
// written into the drivers directory under the names the chip profile asks
// for. The generator also returns what the boot ROM must receive for each
// image (target, length, mode word and file offset of every piece), so the
// ROM can check a download byte for byte.
//
// ROM patch (all numbers big-endian):
//   0 build date text (16)   16 platform text (4)   20, 24, 32, 36 version words
//   44 section count         96 + 64 k: section k {0 type (low 16 bits 2 =
//   download), 4 data offset, 8 size in file, 12 target, 16 length,
//   20 security information}; the sections' data follow the table.
// RAM code (little-endian): the regions' data back to back from offset 0,
//   then the 40-byte region records {16 target, 20 length, 24 flags}, then a
//   36-byte trailer {0 chip id, 1 eco version, 2 region count, 7 version text
//   (10), 17 build date text (19)}. The version text the host quotes is the
//   81 bytes at 0x98698, when the image reaches that far.
// Bluetooth patch: the ROM patch's offsets, little-endian, marker 0xFFFFFFFF
//   at 24 and a second type at section byte 28; only the last section whose
//   two types are both 2 is downloaded.
// EEPROM image: at most 3,584 bytes of raw contents.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::fw {

struct ImageNames {
    std::string ram;
    std::string romPatch;
    std::string btPatch;  // empty: the chip has no Bluetooth patch
    std::string eeprom;
};

// What the chip tells the host about itself, which picks among an Osprey's
// image names.
struct ImageSelect {
    uint8_t romVersionIndex = 0;  // low byte of the ROM version answer
    bool revisionA = false;       // bit 7 of the chip revision word
    bool autoSelect = false;      // the host's automatic image selection setting
};

// The names the chip profile of deviceId uses; empty names for an unknown id.
ImageNames SelectImageNames(uint16_t deviceId, const ImageSelect& select = {});

inline constexpr uint32_t kMaxEepromBytes = 3584;
inline constexpr uint32_t kRamVersionTextAt = 0x98698;
inline constexpr uint32_t kRamVersionTextLength = 81;
inline constexpr uint32_t kRamTrailerLength = 36;
inline constexpr uint32_t kRamRegionLength = 40;
inline constexpr uint32_t kPatchSectionsAt = 96;
inline constexpr uint32_t kPatchSectionLength = 64;
inline constexpr uint32_t kBtMarker = 0xFFFFFFFF;
// region flags
inline constexpr uint8_t kRegionModeBits = 0x01;
inline constexpr uint8_t kRegionModeVariant = 0x10;
inline constexpr uint8_t kRegionStartAddress = 0x20;
inline constexpr uint8_t kRegionSkip = 0x80;

struct ImageOptions {
    uint32_t seed = 1;
    ImageSelect select;
    // Region data of the RAM code in all (at least 16 KB); the default
    // reaches past the version text.
    uint32_t ramBytes = 0x9A000;
    uint32_t eepromBytes = 3000;  // at most kMaxEepromBytes; 0 gives an empty file
};

// One section or region as the boot ROM expects to receive it.
struct DownloadPiece {
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t mode = 0;        // mode word of its target-address command
    uint32_t fileOffset = 0;  // where its data lie in the image
    bool downloaded = true;   // false: described in the image, never sent
};

struct PatchImage {
    std::vector<uint8_t> bytes;
    std::vector<DownloadPiece> sections;  // every descriptor, in image order
};

struct RamImage {
    std::vector<uint8_t> bytes;
    std::vector<DownloadPiece> regions;  // every descriptor, in download order
    bool hasStartAddress = false;
    uint32_t startAddress = 0;
};

struct FirmwareImages {
    uint16_t deviceId = 0;
    ImageNames names;
    PatchImage romPatch;
    RamImage ram;
    std::optional<PatchImage> btPatch;  // chips with a Bluetooth part
    std::vector<uint8_t> eeprom;
};

// Images of the chip model deviceId (an unknown id gets empty images).
FirmwareImages GenerateImages(uint16_t deviceId, const ImageOptions& options = {});

// Writes every image under its name into directory; false when a file
// cannot be written. The Bluetooth patch goes to btDirectory when given.
bool WriteImages(const FirmwareImages& images, const std::filesystem::path& directory,
                 const std::filesystem::path& btDirectory = {});
// The same into the stand-in's drivers directory (the file sandbox root).
bool WriteImagesToDriversDirectory(const FirmwareImages& images);

// Mode word of a patch section's target-address command, from the security
// information of the last downloaded section.
uint32_t PatchModeWord(uint32_t securityInfo);
// Mode word of a RAM region's target-address command, from its flags.
uint32_t RegionModeWord(uint8_t flags);

}  // namespace sim::fw
