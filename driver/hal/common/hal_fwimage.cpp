/*
 * Turns raw image files into checked records that say which bytes go to which chip address and
 * with which download mode word. Both patch parsers share CheckPatchTable and ReadDescriptor and
 * differ in byte order and in which sections they take, while the RAM image is parsed backwards
 * from its trailer. The EEPROM functions cut an image into numbered pieces. Nothing is copied out
 * of patch images: the records hold spans into the caller's buffer, which must outlive them.
 * FwPatchSectionAt works on the record that a successful patch parse filled in.
 */
#include "driver/hal/common/hal_fwimage.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr size_t kHeaderSize = sizeof(PatchHeader);
constexpr size_t kSectionSize = sizeof(PatchSection);
constexpr size_t kTrailerSize = sizeof(FwTrailer);
constexpr size_t kRegionSize = sizeof(FwRegion);

// The descriptor fields the parsers need, already in host byte order, so that later code need not
// care which patch format they came from.
struct Descriptor {
    uint32_t Type;
    uint32_t DataOffset;
    uint32_t TargetAddress;
    uint32_t Length;
    uint32_t SecurityInfo;
    uint32_t SecondType;
};

Descriptor ReadDescriptor(ByteReader& reader, size_t at, bool bigEndian) {
    auto word = [&](size_t field) {
        return bigEndian ? reader.U32Be(at + field) : reader.U32(at + field);
    };
    return {word(offsetof(PatchSection, Type)),          word(offsetof(PatchSection, DataOffset)),
            word(offsetof(PatchSection, TargetAddress)), word(offsetof(PatchSection, Length)),
            word(offsetof(PatchSection, SecurityInfo)),  word(offsetof(PatchSection, SecondType))};
}

// The upper 16 bits are ignored: 0x00030002 is a download section just as 0x00000002 is.
bool IsDownloadType(uint32_t type) { return (type & 0xFFFF) == PATCH_SECTION_TYPE_DOWNLOAD; }

NTSTATUS Refuse(const char* what, uint32_t value) {
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware image refused: %s (%u)", what, value);
    return STATUS_INVALID_IMAGE_FORMAT;
}

// The header and the whole descriptor table of a patch lie in the file, and
// the count is one the ROM can take.
NTSTATUS CheckPatchTable(ByteReader& reader, bool bigEndian, uint32_t* count) {
    if (!reader.Has(0, kHeaderSize)) {
        return Refuse("patch shorter than its header", static_cast<uint32_t>(reader.Size()));
    }
    const size_t countAt = offsetof(PatchHeader, SectionCount);
    // The count is bounded before it is used as a multiplier, which keeps the table at 1024 * 64 =
    // 65,536 bytes or less. A patch with 2 sections needs at least 96 + 2 * 64 = 224 bytes.
    const uint32_t n = bigEndian ? reader.U32Be(countAt) : reader.U32(countAt);
    if (n > PATCH_SECTION_MAX) return Refuse("patch section count", n);
    if (!reader.Has(kHeaderSize, static_cast<size_t>(n) * kSectionSize)) {
        return Refuse("patch descriptors past the end of the file", n);
    }
    *count = n;
    return STATUS_SUCCESS;
}

// The caller must have checked that offset and length lie in the image, because subspan does not
// check them itself.
FwSection SectionOf(std::span<const uint8_t> image, const Descriptor& d) {
    return {image.subspan(d.DataOffset, d.Length), d.TargetAddress, 1};
}

}  // namespace

uint32_t AsicVarna2xwlanGetPatchDataModeV2(uint32_t securityInfo) {
    // All ones, or a zero top byte, means a plain download. Otherwise the top byte picks the
    // scheme: 0x01000002 gives 0x80000009 + 2 * 2 = 0x8000000D. An unknown scheme falls back to
    // plain with a warning and is not refused.
    if (securityInfo == 0xFFFFFFFF || securityInfo <= 0x00FFFFFF) return FW_DL_MODE_PLAIN;
    switch (securityInfo >> 24) {
        case 1:
            return 0x80000009 + 2 * (securityInfo & 3);
        case 2:
            return 0x80000049;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "patch security information 0x%08x unknown",
                     securityInfo);
            return FW_DL_MODE_PLAIN;
    }
}

NTSTATUS AsicVarna2xwlanImageSectionGetPatchInfoV2(std::span<const uint8_t> image,
                                                   FwPatchInfo* out) {
    return HalFwPatchInfoParse(image, AsicVarna2xwlanGetPatchDataModeV2, out);
}

// Takes two decisions from the table: whether each downloaded section lies in the file, and which
// mode word applies to the whole patch. The record is filled after the loop, so a refused image
// leaves it empty.
NTSTATUS HalFwPatchInfoParse(std::span<const uint8_t> image, FwPatchModeFn modeOf,
                             FwPatchInfo* out) {
    *out = FwPatchInfo{};
    ByteReader reader(image);
    uint32_t count = 0;
    if (NTSTATUS status = CheckPatchTable(reader, true, &count); status != STATUS_SUCCESS) {
        return status;
    }
    uint32_t lastSecurity = 0;
    uint32_t downloads = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const Descriptor d = ReadDescriptor(reader, kHeaderSize + k * kSectionSize, true);
        // Skipped sections are passed over before the range check, so a bad offset in one of them
        // does not refuse the patch.
        if (!IsDownloadType(d.Type)) continue;
        if (!reader.Has(d.DataOffset, d.Length)) {
            return Refuse("patch section data past the end of the file", k);
        }
        // Overwritten on each downloaded section, so the last one decides the mode for all of
        // them.
        lastSecurity = d.SecurityInfo;
        ++downloads;
    }
    out->Image = image;
    out->SectionCount = count;
    out->DownloadCount = downloads;
    // A patch without downloaded sections is still accepted, with a mode word of 0 and modeOf not
    // called.
    out->ModeWord = downloads != 0 ? modeOf(lastSecurity) : 0;
    return STATUS_SUCCESS;
}

FwSection FwPatchSectionAt(const FwPatchInfo& info, uint32_t k) {
    // An index past the table gives an empty section with Download 0, the same answer as for a
    // section that is not downloaded.
    if (k >= info.SectionCount) return {};
    ByteReader reader(info.Image);
    const Descriptor d = ReadDescriptor(reader, kHeaderSize + k * kSectionSize, true);
    // A checked patch holds every downloaded section; the test stays for
    // callers that pass anything else.
    if (!reader.Ok() || !IsDownloadType(d.Type) || !reader.Has(d.DataOffset, d.Length)) return {};
    return SectionOf(info.Image, d);
}

NTSTATUS AsicVarna2xwlanImageSectionGetBtPatchInfo(std::span<const uint8_t> image,
                                                   FwBtPatchInfo* out) {
    *out = FwBtPatchInfo{};
    ByteReader reader(image);
    // The marker is looked at when the header fits; a shorter file falls through to
    // CheckPatchTable, which refuses it for its length.
    if (reader.Has(0, kHeaderSize) &&
        reader.U32(offsetof(PatchHeader, Version1)) != BT_PATCH_MARKER) {
        return Refuse("Bluetooth patch marker", reader.U32(offsetof(PatchHeader, Version1)));
    }
    uint32_t count = 0;
    if (NTSTATUS status = CheckPatchTable(reader, false, &count); status != STATUS_SUCCESS) {
        return status;
    }
    bool found = false;
    Descriptor chosen{};
    for (uint32_t k = 0; k < count; ++k) {
        const Descriptor d = ReadDescriptor(reader, kHeaderSize + k * kSectionSize, false);
        if (!IsDownloadType(d.Type) || d.SecondType != BT_PATCH_SECOND_TYPE_WIFI) continue;
        // The loop goes on after a match, so a later match replaces an earlier one. The range
        // check comes after the loop and covers just the section finally chosen.
        chosen = d;
        found = true;
    }
    if (!found) return Refuse("Bluetooth patch without a Wi-Fi loaded section", count);
    if (!reader.Has(chosen.DataOffset, chosen.Length)) {
        return Refuse("Bluetooth patch section past the end of the file", chosen.DataOffset);
    }
    out->Section = SectionOf(image, chosen);
    out->ModeWord = AsicVarna2xwlanGetPatchDataModeV2(chosen.SecurityInfo);
    return STATUS_SUCCESS;
}

// Without the mode bit the other flags do not count: 0x06 gives the plain word. With it, 0x13
// gives 0x80000000 | 9 | 2 | 0x40 = 0x8000004B.
uint32_t HalFwRegionMode(uint8_t flags) {
    if ((flags & FW_REGION_MODE_BITS) == 0) return FW_DL_MODE_PLAIN;
    return FW_DL_MODE_PLAIN | 9 | (flags & FW_REGION_MODE_PASS) |
           ((flags & FW_REGION_MODE_VARIANT) != 0 ? 0x40 : 0);
}

// Works from the end of the file: the trailer gives the region count, the count gives the start of
// the descriptor table, and the data must end at or before that table. With 1,000 bytes and 2
// regions, the trailer is at 964 and the table at 964 - 80 = 884; regions of 500 and 300 bytes get
// offsets 0 and 500 and end at 800.
NTSTATUS HalFwRamImageParse(std::span<const uint8_t> image, FwRamImageInfo* out) {
    *out = FwRamImageInfo{};
    ByteReader reader(image);
    // Must come before the subtraction below, which would wrap around for a file shorter than the
    // trailer.
    if (image.size() <= FW_RAM_IMAGE_MIN_REFUSED || image.size() < kTrailerSize) {
        return Refuse("RAM image shorter than its trailer", static_cast<uint32_t>(image.size()));
    }
    const size_t trailer = image.size() - kTrailerSize;
    const uint32_t count = reader.U8(trailer + offsetof(FwTrailer, RegionCount));
    if (count > FW_RAM_REGION_MAX) return Refuse("RAM image region count", count);
    const size_t tableBytes = static_cast<size_t>(count) * kRegionSize;
    // Guards the next subtraction in the same way: a table larger than what lies in front of the
    // trailer would wrap.
    if (tableBytes > trailer) return Refuse("RAM image descriptors before the file start", count);
    const size_t table = trailer - tableBytes;

    // Held in 64 bits so that adding a 32-bit length cannot wrap and slip under the limit. Once
    // checked, the offset is below the table and is narrowed to 32 bits.
    uint64_t dataOffset = 0;
    uint32_t downloads = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = table + k * kRegionSize;
        FwRamRegionInfo& region = out->Regions[k];
        region.TargetAddress = reader.U32(at + offsetof(FwRegion, TargetAddress));
        region.Length = reader.U32(at + offsetof(FwRegion, Length));
        region.Flags = reader.U8(at + offsetof(FwRegion, Flags));
        // The regions' data lie one after another in front of the
        // descriptors, skipped regions included.
        if (dataOffset + region.Length > table) {
            return Refuse("RAM image region data past the descriptors", k);
        }
        region.DataOffset = static_cast<uint32_t>(dataOffset);
        dataOffset += region.Length;
        // Taken from skipped regions as well, and a later marked region replaces an earlier one.
        if ((region.Flags & FW_REGION_START_ADDRESS) != 0) {
            out->StartAddressValid = 1;
            out->StartAddress = region.TargetAddress;
        }
        if ((region.Flags & FW_REGION_SKIP) == 0) ++downloads;
    }
    if (!reader.Ok()) return Refuse("RAM image unreadable", count);
    if (downloads == 0) return Refuse("RAM image without a region to download", count);
    out->TrailerOffset = static_cast<uint32_t>(trailer);
    out->ChipId = reader.U8(trailer + offsetof(FwTrailer, ChipId));
    out->EcoVersion = reader.U8(trailer + offsetof(FwTrailer, EcoVersion));
    // Set last, so an image refused in the loop shows a region count of 0 even though some entries
    // of Regions are already filled.
    out->RegionCount = count;
    return STATUS_SUCCESS;
}

// Rounds up to whole pieces: 1,024 bytes make 1 piece, 1,025 make 2, and the longest image of
// 3,584 bytes makes 4.
NTSTATUS HalFwEepromPieceCount(std::span<const uint8_t> image, uint32_t* count) {
    *count = 0;
    if (image.empty()) return Refuse("empty EEPROM image", 0);
    if (image.size() > FW_EEPROM_IMAGE_MAX) {
        return Refuse("EEPROM image too long", static_cast<uint32_t>(image.size()));
    }
    *count = static_cast<uint32_t>((image.size() + FW_EEPROM_PIECE_DATA - 1) / FW_EEPROM_PIECE_DATA);
    return STATUS_SUCCESS;
}

uint32_t HalFwEepromPiece(std::span<const uint8_t> image, bool bufferMode, uint32_t index,
                          uint32_t count, std::span<uint8_t, FW_EEPROM_PIECE_SIZE> out) {
    // Clears the whole buffer first, so a short last piece is padded with zeros and nothing from
    // an earlier piece remains.
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter writer(out);
    if (!bufferMode) {
        if (index != 0) return 0;
        writer.U8(1, 1);
        return FW_EEPROM_PIECE_HEAD;
    }
    if (count == 0 || index >= count) return 0;
    const size_t start = static_cast<size_t>(index) * FW_EEPROM_PIECE_DATA;
    // Also keeps the subtraction below from wrapping when count is larger than the image needs.
    if (start >= image.size()) return 0;
    const size_t length = std::min<size_t>(image.size() - start, FW_EEPROM_PIECE_DATA);
    writer.U8(0, 1);
    // Packs count - 1 from bit 5, the index from bit 2 and a fixed bit 0. Piece 2 of 4 gives 96 +
    // 8 + 1 = 0x69. Each field has three bits, enough for the 4 pieces of the longest image.
    writer.U8(1, static_cast<uint8_t>(((count - 1) << 5) | (index << 2) | 1));
    writer.U16(2, static_cast<uint16_t>(length));
    writer.Bytes(FW_EEPROM_PIECE_HEAD, image.subspan(start, length));
    // The full size even for a short last piece: the length field tells how much is data. With
    // 3,584 bytes the fourth piece carries 512.
    return FW_EEPROM_PIECE_SIZE;
}
