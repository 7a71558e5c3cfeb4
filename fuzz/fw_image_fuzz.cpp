// Arbitrary bytes as firmware image files into each image parser: ROM
// patch, Bluetooth patch, RAM code and EEPROM image (the first byte picks
// the parser). Whatever a parser accepts, every byte a download would send
// from it is read here, so a section or region that reaches past the file
// shows up as a read past the fuzzer's buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/hal/common/hal_fwimage.h"

namespace {

volatile uint32_t gSink = 0;

void Touch(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    gSink = gSink + sum;
}

void RomPatch(std::span<const uint8_t> image) {
    FwPatchInfo info;
    if (AsicVarna2xwlanImageSectionGetPatchInfoV2(image, &info) != STATUS_SUCCESS) return;
    if (info.SectionCount > PATCH_SECTION_MAX) __builtin_trap();
    for (uint32_t k = 0; k < info.SectionCount; ++k) {
        const FwSection section = FwPatchSectionAt(info, k);
        if (section.Download != 0) Touch(section.Data);
    }
}

void BtPatch(std::span<const uint8_t> image) {
    FwBtPatchInfo info;
    if (AsicVarna2xwlanImageSectionGetBtPatchInfo(image, &info) != STATUS_SUCCESS) return;
    Touch(info.Section.Data);
}

void RamCode(std::span<const uint8_t> image) {
    FwRamImageInfo info;
    if (HalFwRamImageParse(image, &info) != STATUS_SUCCESS) return;
    if (info.RegionCount > FW_RAM_REGION_MAX) __builtin_trap();
    Touch(image.subspan(info.TrailerOffset, sizeof(FwTrailer)));
    for (uint32_t k = 0; k < info.RegionCount; ++k) {
        const FwRamRegionInfo& region = info.Regions[k];
        Touch({image.data() + region.DataOffset, region.Length});
        gSink = gSink + HalFwRegionMode(region.Flags);
    }
}

void Eeprom(std::span<const uint8_t> image, bool bufferMode) {
    uint32_t count = 1;
    if (bufferMode && HalFwEepromPieceCount(image, &count) != STATUS_SUCCESS) return;
    std::array<uint8_t, FW_EEPROM_PIECE_SIZE> piece{};
    for (uint32_t i = 0; i <= count; ++i) {
        const uint32_t length = HalFwEepromPiece(image, bufferMode, i, count, piece);
        if (length > piece.size()) __builtin_trap();
        Touch({piece.data(), length});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> image(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            RomPatch(image);
            break;
        case 1:
            BtPatch(image);
            break;
        case 2:
            RamCode(image);
            break;
        case 3:
            Eeprom(image, true);
            break;
        default:
            Eeprom(image, false);
            break;
    }
    return 0;
}
