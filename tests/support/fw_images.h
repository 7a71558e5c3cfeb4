// Test-side builder of firmware image files in their exact formats, written
// from the format description with explicit offsets (not the driver's
// structures): ROM patch (big-endian header, 64-byte sections from offset
// 96), Bluetooth patch (the same offsets little-endian, marker at 24, second
// type at 28), RAM code (region data, 40-byte region descriptors, 36-byte
// trailer). Overrides let a test write an image that lies about itself.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fwimage {

using Bytes = std::vector<uint8_t>;

// Deterministic filler: a different byte sequence per seed.
Bytes Pattern(size_t length, uint32_t seed);

struct PatchSectionSpec {
    uint32_t type = 2;
    uint32_t secondType = 2;  // Bluetooth patch only
    uint32_t targetAddress = 0;
    uint32_t securityInfo = 0;
    Bytes data;
    std::optional<uint32_t> dataOffset;  // default: where the builder puts the data
    std::optional<uint32_t> length;      // default: data.size()
};

// A section of `length` pattern bytes (seeded) for `target`.
PatchSectionSpec Section(uint32_t type, uint32_t target, size_t length, uint32_t seed,
                         uint32_t securityInfo = 0);

struct PatchSpec {
    bool bluetooth = false;
    std::string buildDate = "20260314093000ab";  // 16 characters
    std::string platform = "QVWF";
    uint32_t marker = 0xFFFFFFFF;  // Bluetooth patch only
    std::vector<PatchSectionSpec> sections;
    std::optional<uint32_t> count;  // default: sections.size()
};
Bytes BuildPatch(const PatchSpec& spec);

struct RamRegionSpec {
    uint32_t targetAddress = 0;
    uint8_t flags = 0;
    Bytes data;
    std::optional<uint32_t> length;  // default: data.size()
};

struct RamSpec {
    uint8_t chipId = 0x61;
    uint8_t eco = 0;
    std::string version = "FW-1.2.3";
    std::string buildDate = "20260314093000";
    std::vector<RamRegionSpec> regions;
    std::optional<uint8_t> count;  // default: regions.size()
};
Bytes BuildRam(const RamSpec& spec);

// Writes a file into the drivers directory of the stand-in file sandbox.
void WriteImage(const std::string& name, const Bytes& bytes);
void RemoveImage(const std::string& name);

}  // namespace fwimage
