/*
 * Builds firmware image files in memory from specs and writes them to the file sandbox. BuildPatch
 * lays out a header, then a table of section descriptors, then the section data; BuildRam goes the
 * other way, with data first, descriptors next and the trailer last. Both start from zeroed bytes,
 * so a field that is not written reads as zero. An override in a spec changes only the number
 * stored in the image, never the bytes laid out.
 */
#include "tests/support/fw_images.h"

#include <filesystem>
#include <fstream>

#include "os/kernel/files.h"

namespace fwimage {
namespace {

constexpr size_t kPatchHeader = 96;
constexpr size_t kPatchSection = 64;
constexpr size_t kRegion = 40;
constexpr size_t kTrailer = 36;

// Stores four bytes at a fixed place; 0x00010002 becomes 00 01 00 02 big-endian and 02 00 01 00
// little-endian. The buffer must already reach that far, since at() throws instead of growing it.
void Put(Bytes& b, size_t at, uint32_t value, bool bigEndian) {
    for (size_t i = 0; i < 4; ++i) {
        const size_t shift = bigEndian ? 8 * (3 - i) : 8 * i;
        b.at(at + i) = static_cast<uint8_t>(value >> shift);
    }
}

// Longer text is cut at width and shorter text leaves the remaining bytes as they were; no
// terminator is added.
void PutText(Bytes& b, size_t at, const std::string& text, size_t width) {
    for (size_t i = 0; i < width && i < text.size(); ++i) b.at(at + i) = static_cast<uint8_t>(text[i]);
}

}  // namespace

Bytes Pattern(size_t length, uint32_t seed) {
    Bytes b(length);
    // The + 1 gives seed 0 a nonzero start; from a zero state the shifts below would yield only
    // zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return b;
}

PatchSectionSpec Section(uint32_t type, uint32_t target, size_t length, uint32_t seed,
                         uint32_t securityInfo) {
    PatchSectionSpec s;
    s.type = type;
    s.targetAddress = target;
    s.securityInfo = securityInfo;
    s.data = Pattern(length, seed);
    return s;
}

Bytes BuildPatch(const PatchSpec& spec) {
    const bool be = !spec.bluetooth;
    const size_t n = spec.sections.size();
    Bytes b(kPatchHeader + kPatchSection * n, 0);
    PutText(b, 0, spec.buildDate, 16);
    PutText(b, 16, spec.platform, 4);
    Put(b, 20, 0x00010002, be);
    Put(b, 24, spec.bluetooth ? spec.marker : 0x00000003, be);
    Put(b, 32, 0x00000004, be);
    Put(b, 36, 0x00000005, be);
    Put(b, 44, spec.count.value_or(static_cast<uint32_t>(n)), be);
    for (size_t k = 0; k < n; ++k) {
        const PatchSectionSpec& s = spec.sections[k];
        const size_t at = kPatchHeader + kPatchSection * k;
        // Taken before this section's data is appended, so it is where that data will start. With
        // two sections the first offset is 96 + 2 * 64 = 224; if it holds 16 bytes, the second is
        // 240.
        const auto offset = static_cast<uint32_t>(b.size());
        Put(b, at + 0, s.type, be);
        Put(b, at + 4, s.dataOffset.value_or(offset), be);
        Put(b, at + 8, static_cast<uint32_t>(s.data.size()), be);
        Put(b, at + 12, s.targetAddress, be);
        Put(b, at + 16, s.length.value_or(static_cast<uint32_t>(s.data.size())), be);
        Put(b, at + 20, s.securityInfo, be);
        if (spec.bluetooth) Put(b, at + 28, s.secondType, be);
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
}

Bytes BuildRam(const RamSpec& spec) {
    Bytes b;
    // Regions of 100 and 50 bytes put the descriptors at 150 and 190 and the trailer at 230, 266
    // bytes in all.
    for (const RamRegionSpec& r : spec.regions) b.insert(b.end(), r.data.begin(), r.data.end());
    for (const RamRegionSpec& r : spec.regions) {
        const size_t at = b.size();
        b.resize(at + kRegion, 0);
        Put(b, at + 0, 0xA0000000u | r.targetAddress >> 4, false);  // traced words
        Put(b, at + 4, static_cast<uint32_t>(r.data.size()), false);
        Put(b, at + 8, 0x5A5A5A5A, false);
        Put(b, at + 16, r.targetAddress, false);
        Put(b, at + 20, r.length.value_or(static_cast<uint32_t>(r.data.size())), false);
        b[at + 24] = r.flags;
    }
    const size_t at = b.size();
    b.resize(at + kTrailer, 0);
    b[at + 0] = spec.chipId;
    b[at + 1] = spec.eco;
    b[at + 2] = spec.count.value_or(static_cast<uint8_t>(spec.regions.size()));
    PutText(b, at + 7, spec.version, 9);
    PutText(b, at + 17, spec.buildDate, 18);
    return b;
}

void WriteImage(const std::string& name, const Bytes& bytes) {
    std::ofstream out(os::FileSandboxRoot() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that does not exist is no error here; other file system failures throw.
void RemoveImage(const std::string& name) { std::filesystem::remove(os::FileSandboxRoot() / name); }

}  // namespace fwimage
