/*
 * Generates RAM, patch and EEPROM images for a chip, along with a record of what gets sent from
 * them, and writes them to disk. GenerateImages finds the chip's row, lets SelectImageNames settle
 * the names, and fills each image from its own Random seeded with that name, so the names must be
 * chosen first. BuildPatch and BuildRam lay out tables and data and, in the same pass, list each
 * section or region with its mode word, file offset and whether it is sent. WriteImages stores the
 * result under the chosen names.
 */
#include "sim/firmware/images.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "os/kernel/files.h"
#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

// The image names of each chip profile, as the host's chip records name them.
struct ChipImageRow {
    // Either id selects the row; a chip with a single id has it twice.
    uint16_t ids[2];
    const char* ram;
    const char* romPatch;
    const char* btPatch;  // null: no Bluetooth part
    const char* eeprom;
    const char* platform;
    uint32_t patchSecurity;  // security information of the last patch section
};

// These names apply before any selection, and SelectImageNames can replace them only for 0x3A41
// and 0x3A51. The row of 0x3A44 names 1a images outright and keeps them.
constexpr ChipImageRow kChipImages[] = {
    {{0x3A41, 0x3A51},
     "WIFI_RAM_IMAGE_OSPREY_1.bin",
     "WIFI_OSPREY_rompatch_1_1_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin",
     "EEPROM_OSPREY_1.bin",
     "OSPR",
     0x01000002},
    {{0x3A42, 0x3A52},
     "WIFI_RAM_IMAGE_HERON_1.bin",
     "WIFI_HERON_rompatch_1_1_hdr.bin",
     nullptr,
     "EEPROM_HERON_1.bin",
     "HERN",
     0x02000010},
    {{0x3A43, 0x3A43},
     "WIFI_RAM_IMAGE_WREN_1.bin",
     "WIFI_WREN_rompatch_1_1_hdr.bin",
     nullptr,
     "EEPROM_WREN_1.bin",
     "WREN",
     0xFFFFFFFF},
    {{0x3A44, 0x3A44},
     "WIFI_RAM_IMAGE_OSPREY_1a.bin",
     "WIFI_OSPREY_rompatch_1a_2_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin",
     "EEPROM_FINCH_1.bin",
     "FNCH",
     0x01000003},
    {{0x3A45, 0x3A55},
     "WIFI_RAM_IMAGE_KESTREL_1_1.bin",
     "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin",
     nullptr,
     "EEPROM_KESTREL.bin",
     "KSTR",
     0x02000001},  // signed sections: the ROM takes them in patch-data mode only
};

const ChipImageRow* FindRow(uint16_t deviceId) {
    for (const auto& row : kChipImages) {
        if (row.ids[0] == deviceId || row.ids[1] == deviceId) return &row;
    }
    return nullptr;
}

bool IsOsprey(uint16_t deviceId) {
    return deviceId == 0x3A41 || deviceId == 0x3A51;
}

// Deterministic contents: each image's bytes follow from the seed, the chip
// and the image's name, so two names never carry the same bytes.
class Random {
  public:
    Random(uint32_t seed, uint16_t deviceId, const std::string& name) {
        // Seed and device id occupy separate halves of the state before the name is mixed in. The
        // cast in the loop gives the same value whether char is signed or not.
        state_ = uint64_t{seed} << 32 | deviceId;
        for (char c : name) state_ = (state_ ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL;
    }
    // This is the SplitMix64 generator: a counter stepped by a fixed odd constant and scrambled on
    // output, so the sequence depends only on the starting state.
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Shifting takes the lowest byte first, so the contents do not depend on the host's byte
    // order. The last value may be used in part: 10 bytes consume two values and drop six bytes of
    // the second.
    void Fill(std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); i += 8) {
            const uint64_t v = Next();
            for (size_t k = 0; k < 8 && i + k < out.size(); ++k)
                out[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
    }

  private:
    uint64_t state_;
};

// The width must be at least 1, since width - 1 would wrap at 0, and the field must lie inside the
// image. Clearing it first keeps random bytes from showing behind a shorter text.
void PutText(std::vector<uint8_t>& image, size_t at, size_t width, const std::string& text) {
    const size_t n = std::min(text.size(), width - 1);  // always zero-terminated
    std::memset(image.data() + at, 0, width);
    std::memcpy(image.data() + at, text.data(), n);
}

// A day of at most 28 exists in every month: seed 30 gives month 7, day 3, hour 6, minute 30. The
// text has 14 characters, so it fits its 16-byte and 19-byte fields with the terminator.
std::string BuildDate(uint32_t seed) {
    return Format("2026%02u%02u%02u%02u00", 1 + seed % 12, 1 + seed % 28, seed % 24, seed % 60);
}

struct SectionSpec {
    uint32_t type;
    uint32_t secondType;  // Bluetooth patch only
    uint32_t address;
    uint32_t length;
    uint32_t security;
};

// The patch layout shared by the ROM patch (big-endian) and the Bluetooth
// patch (little-endian, with its marker and second type).
PatchImage BuildPatch(std::span<const SectionSpec> specs, bool bluetooth, const char* platform,
                      uint32_t seed, Random& random) {
    const uint32_t tableEnd =
        kPatchSectionsAt + kPatchSectionLength * static_cast<uint32_t>(specs.size());
    uint32_t dataLength = 0;
    for (const auto& s : specs) dataLength += s.length;
    PatchImage patch;
    patch.bytes.assign(tableEnd + dataLength, 0);
    // Only the data area is random; header and table fields that are not written below stay zero.
    random.Fill(std::span(patch.bytes).subspan(tableEnd));
    ByteWriter w(patch.bytes);
    auto put = [&](size_t at, uint32_t v) {
        if (bluetooth) {
            w.U32(at, v);
        } else {
            w.U32Be(at, v);
        }
    };
    PutText(patch.bytes, 0, 16, BuildDate(seed));
    // Copies exactly four bytes without a terminator, so the platform text must have at least four
    // characters, as each row's does.
    std::memcpy(patch.bytes.data() + 16, platform, 4);
    put(20, 0x00010000 | (seed & 0xFFFF));
    put(24, bluetooth ? kBtMarker : 0x00000002);
    put(32, 0x20260000 | (seed & 0xFF));
    put(36, 0x00000001);
    put(44, static_cast<uint32_t>(specs.size()));

    // The mode word comes from the security information of the last
    // section that is downloaded.
    int last = -1;
    for (size_t k = 0; k < specs.size(); ++k) {
        const bool candidate = (specs[k].type & 0xFFFF) == 2;
        if (candidate && (!bluetooth || specs[k].secondType == 2)) last = static_cast<int>(k);
    }
    // One mode word serves every section that is sent, whatever security value the section itself
    // carries. With 0x01000002 in the last ROM patch section, all three sent sections get
    // 0x8000000D.
    const uint32_t mode = last < 0 ? 0 : PatchModeWord(specs[static_cast<size_t>(last)].security);
    uint32_t offset = tableEnd;
    for (size_t k = 0; k < specs.size(); ++k) {
        const SectionSpec& s = specs[k];
        const size_t at = kPatchSectionsAt + kPatchSectionLength * k;
        put(at + 0, s.type);
        put(at + 4, offset);
        put(at + 8, s.length);
        put(at + 12, s.address);
        put(at + 16, s.length);
        put(at + 20, s.security);
        if (bluetooth) put(at + 28, s.secondType);
        // The ROM patch sends every candidate; the Bluetooth patch only the last.
        const bool sent = bluetooth ? static_cast<int>(k) == last : (s.type & 0xFFFF) == 2;
        // An unsent section is listed too, with mode 0, and still advances the offset because its
        // data is in the file.
        patch.sections.push_back({s.address, s.length, sent ? mode : 0, offset, sent});
        offset += s.length;
    }
    return patch;
}

RamImage BuildRam(uint16_t deviceId, const std::string& name, uint32_t ramBytes, uint32_t seed,
                  Random& random) {
    struct RegionSpec {
        uint32_t address;
        uint32_t length;
        uint8_t flags;
    };
    constexpr uint32_t kSkipped = 4097;
    constexpr uint32_t kEntry = 2049;
    // The floor of 16384 keeps the subtraction of the two fixed lengths, 6146 together, from
    // wrapping. At that size rest is 10238, a is 5115, b is 3069 and the fourth region takes the
    // remaining 2054, so the five regions add up to total again.
    const uint32_t total = std::max<uint32_t>(ramBytes, 16 * 1024);
    const uint32_t rest = total - kSkipped - kEntry;
    const uint32_t a = rest / 10 * 5;
    const uint32_t b = rest / 10 * 3;
    // Two regions carry the start-address flag: the later one is the entry.
    const RegionSpec specs[] = {
        {0x00400000, a, kRegionModeBits | 0x02 | kRegionStartAddress},
        {0x02000000, b, 0},
        {0x00E00000, kSkipped, kRegionModeBits | kRegionSkip},
        {0x0C000000, rest - a - b, kRegionModeBits | 0x04 | kRegionModeVariant},
        {0x00900000, kEntry, kRegionStartAddress},
    };
    constexpr uint32_t count = static_cast<uint32_t>(std::size(specs));

    RamImage ram;
    // The region records and the trailer sit behind the data they describe, so their positions
    // follow from total.
    const uint32_t recordsAt = total;
    const uint32_t trailerAt = recordsAt + kRamRegionLength * count;
    ram.bytes.assign(trailerAt + kRamTrailerLength, 0);
    random.Fill(std::span(ram.bytes).first(total));
    // The text overwrites random data and so must come after the fill; an image too short for the
    // field goes without it.
    if (total >= kRamVersionTextAt + kRamVersionTextLength) {
        const std::string text =
            Format("%s build %s seed %u", name.c_str(), BuildDate(seed).c_str(), seed);
        PutText(ram.bytes, kRamVersionTextAt, kRamVersionTextLength, text);
    }
    ByteWriter w(ram.bytes);
    uint32_t offset = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const RegionSpec& s = specs[k];
        const size_t at = recordsAt + kRamRegionLength * k;
        w.U32(at + 0, 0x10000000 | k);
        w.U32(at + 4, s.length);
        w.U32(at + 8, offset);
        w.U32(at + 16, s.address);
        w.U32(at + 20, s.length);
        w.U8(at + 24, s.flags);
        // A skipped region gets mode 0 but still moves the offset, as its bytes are in the file.
        const bool sent = (s.flags & kRegionSkip) == 0;
        ram.regions.push_back(
            {s.address, s.length, sent ? RegionModeWord(s.flags) : 0, offset, sent});
        // Each flagged region replaces the address before it, so the result is 0x00900000 and not
        // the first region's 0x00400000.
        if ((s.flags & kRegionStartAddress) != 0) {
            ram.hasStartAddress = true;
            ram.startAddress = s.address;
        }
        offset += s.length;
    }
    // Only the low byte of the id is kept: 0x3A41 is stored as 0x41.
    w.U8(trailerAt + 0, static_cast<uint8_t>(deviceId));
    w.U8(trailerAt + 1, 0);
    w.U8(trailerAt + 2, static_cast<uint8_t>(count));
    // This field covers trailer bytes 7 to 16 and the date starts at 17, so neither overwrites the
    // other.
    PutText(ram.bytes, trailerAt + 7, 10, "2.0." + std::to_string(seed % 100));
    PutText(ram.bytes, trailerAt + 17, 19, BuildDate(seed));
    return ram;
}

// If the file cannot be opened, the stream is already failed, the write does nothing and the
// result is false. Missing directories are not created.
bool WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

ImageNames SelectImageNames(uint16_t deviceId, const ImageSelect& select) {
    const ChipImageRow* row = FindRow(deviceId);
    // The empty names of an unknown device id make WriteImages refuse.
    if (row == nullptr) return {};
    ImageNames names{row->ram, row->romPatch, row->btPatch != nullptr ? row->btPatch : "",
                     row->eeprom};
    if (!IsOsprey(deviceId)) return names;
    // Osprey: the revision bit, the host's automatic selection and the ROM's
    // version index choose the names; "unchanged" keeps the template's.
    const uint8_t index = select.romVersionIndex;
    // Without revision A, autoSelect has no say and the RAM name stays; only index 1 changes the
    // patches.
    if (!select.revisionA) {
        if (index == 1) {
            names.romPatch = "WIFI_OSPREY_rompatch_1_2_hdr.bin";
            names.btPatch = "BT_RAM_IMAGE_OSPREY_1_2_hdr.bin";
        }
        return names;
    }
    // From here the RAM name changes for any index but the patches only for index 1, so index 0
    // pairs the 1a RAM image with the 1_1 patches.
    if (!select.autoSelect) return names;
    names.ram = "WIFI_RAM_IMAGE_OSPREY_1a.bin";
    if (index == 1) {
        names.romPatch = "WIFI_OSPREY_rompatch_1a_2_hdr.bin";
        names.btPatch = "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin";
    }
    return names;
}

// The top byte decides. A 1 places the two low bits at bits 1 and 2 of the result, so 0x01000002
// becomes 0x8000000D; a 2 ignores the rest, so 0x02000010 becomes 0x80000049.
uint32_t PatchModeWord(uint32_t securityInfo) {
    if (securityInfo == 0xFFFFFFFF || securityInfo <= 0x00FFFFFF) return 0x80000000;
    if ((securityInfo >> 24) == 1) return 0x80000009 + 2 * (securityInfo & 3);
    if ((securityInfo >> 24) == 2) return 0x80000049;
    return 0x80000000;
}

// Bits 1 and 2 of the flags keep their place in the word: if they hold 2, the result is
// 0x8000000B, or 0x8000004B with the variant flag.
uint32_t RegionModeWord(uint8_t flags) {
    if ((flags & kRegionModeBits) == 0) return 0x80000000;
    return 0x80000000 | 9 | (flags & 6) | ((flags & kRegionModeVariant) != 0 ? 0x40 : 0);
}

FirmwareImages GenerateImages(uint16_t deviceId, const ImageOptions& options) {
    FirmwareImages images;
    images.deviceId = deviceId;
    const ChipImageRow* row = FindRow(deviceId);
    if (row == nullptr) return images;
    images.names = SelectImageNames(deviceId, options.select);
    const uint32_t seed = options.seed;

    // With a generator per image, a different RAM size changes nothing in the patch or EEPROM
    // contents.
    Random patchRandom(seed, deviceId, images.names.romPatch);
    const SectionSpec patchSections[] = {
        {0x00000002, 0, 0x00900000, 4097, 0x01000000},  // three chunks: 2048, 2048, 1
        {0x00000001, 0, 0x00904000, 100, 0},            // not a download section
        {0x00010002, 0, 0x00908000, 2048, 0},           // low 16 bits decide
        {0x00000002, 0, 0x0090C000, 1000, row->patchSecurity},
    };
    images.romPatch = BuildPatch(patchSections, false, row->platform, seed, patchRandom);

    Random ramRandom(seed, deviceId, images.names.ram);
    images.ram = BuildRam(deviceId, images.names.ram, options.ramBytes, seed, ramRandom);

    // For a chip without a Bluetooth name btPatch stays unset, which WriteImages tests before
    // writing it.
    if (!images.names.btPatch.empty()) {
        Random btRandom(seed, deviceId, images.names.btPatch);
        const SectionSpec btSections[] = {
            {2, 2, 0x00A00000, 600, 0x01000000},   // matches, but a later one does too
            {2, 1, 0x00A10000, 300, 0},            // loaded by the Bluetooth side itself
            {2, 2, 0x00A20000, 5000, 0x01000001},  // the one the host sends
        };
        images.btPatch = BuildPatch(btSections, true, row->platform, seed, btRandom);
    }

    Random eepromRandom(seed, deviceId, images.names.eeprom);
    // A request above kMaxEepromBytes is cut to that limit without an error.
    images.eeprom.resize(std::min(options.eepromBytes, kMaxEepromBytes));
    eepromRandom.Fill(images.eeprom);
    return images;
}

bool WriteImages(const FirmwareImages& images, const std::filesystem::path& directory,
                 const std::filesystem::path& btDirectory) {
    if (images.names.ram.empty()) return false;
    // The chain stops at the first failure, and files written before it stay on disk.
    bool ok = WriteFile(directory / images.names.romPatch, images.romPatch.bytes) &&
              WriteFile(directory / images.names.ram, images.ram.bytes) &&
              WriteFile(directory / images.names.eeprom, images.eeprom);
    if (ok && images.btPatch.has_value()) {
        const auto& dir = btDirectory.empty() ? directory : btDirectory;
        ok = WriteFile(dir / images.names.btPatch, images.btPatch->bytes);
    }
    return ok;
}

bool WriteImagesToDriversDirectory(const FirmwareImages& images) {
    // An empty root has to be refused: joined with a file name it would give a relative path, and
    // the images would land in the current directory.
    const std::filesystem::path root = os::FileSandboxRoot();
    return !root.empty() && WriteImages(images, root);
}

}  // namespace sim::fw
