// Firmware image formats: golden bytes of the test image builder, the
// driver's parsers on them, every refusal of a header, section or region
// that does not fit its file, the download mode words, EEPROM pieces and
// the image path.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "driver/hal/common/hal_fwdl.h"
#include "driver/hal/common/hal_fwimage.h"
#include "tests/support/fw_images.h"
#include "tests/support/hex.h"

namespace {

using fwimage::Bytes;

using fwimage::Section;

// The payload is a pattern of the given length, and the empty last member leaves the length
// override unset, so the descriptor records the real payload size. Cases that need a descriptor to
// disagree with its data assign length afterwards, which changes the claim but not the bytes
// stored.
fwimage::RamRegionSpec Region(uint32_t target, uint8_t flags, size_t length, uint32_t seed) {
    return {target, flags, fwimage::Pattern(length, seed), {}};
}

}  // namespace

TEST(FwImageGolden, RomPatchIsBigEndianWithSectionsFromOffset96) {
    fwimage::PatchSpec spec;
    fwimage::PatchSectionSpec s;
    s.targetAddress = 0x00100000;
    s.securityInfo = 0x01000002;
    s.data = {0xDE, 0xAD, 0xBE, 0xEF};
    spec.sections = {s};
    const Bytes image = fwimage::BuildPatch(spec);
    // Words are big-endian. The header takes 96 bytes, with the section count as its last word
    // before 48 zero bytes, and each descriptor takes 64. With one section the data therefore
    // starts at 96 + 64 = 160, the 0xA0 in the descriptor's second word.
    const Bytes golden = Hex(
        "32303236303331343039333030306162"  // build date
        "51565746"                          // platform
        "00010002 00000003 00000000 00000004 00000005 00000000"
        "00000001" +
        Zeros(48) +
        "00000002 000000A0 00000004 00100000 00000004 01000002" + Zeros(40) + "DEADBEEF");
    ASSERT_EQ(image, golden);

    FwPatchInfo info;
    ASSERT_EQ(AsicVarna2xwlanImageSectionGetPatchInfoV2(image, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.SectionCount, 1u);
    EXPECT_EQ(info.DownloadCount, 1u);
    // Security word 0x01000002 has type 1 in its top byte and key index 2 in its low bits. The
    // mode is 0x80000000 with 0x09 for the encrypted type and 2 << 1 = 4 for the key, giving
    // 0x8000000D.
    EXPECT_EQ(info.ModeWord, 0x8000000Du);
    const FwSection section = FwPatchSectionAt(info, 0);
    EXPECT_EQ(section.Download, 1);
    EXPECT_EQ(section.TargetAddress, 0x00100000u);
    EXPECT_EQ(Bytes(section.Data.begin(), section.Data.end()), s.data);
}

TEST(FwImageGolden, RamImageEndsWithRegionsAndTrailer) {
    fwimage::RamSpec spec;
    spec.regions = {{0x02000000, 0x21, {1, 2, 3, 4}, {}}};
    const Bytes image = fwimage::BuildRam(spec);
    // This format is read from its end: payload first, then one 40-byte descriptor per region,
    // then a 36-byte trailer holding the chip id and the region count. Its numbers are
    // little-endian, so the bytes 00000002 are target 0x02000000, unlike the big-endian patch
    // image.
    const Bytes golden = Hex("01020304"
                             "000020A0 04000000 5A5A5A5A 00000000 00000002 04000000 21" +
                             Zeros(15) + "61 00 01 00000000 46572D312E322E33 0000" +
                             "3230323630333134303933303030" + Zeros(5));
    ASSERT_EQ(image, golden);

    FwRamImageInfo info;
    ASSERT_EQ(HalFwRamImageParse(image, &info), STATUS_SUCCESS);
    // 4 payload bytes plus one 40-byte descriptor put the trailer at 44.
    EXPECT_EQ(info.TrailerOffset, 44u);
    EXPECT_EQ(info.ChipId, 0x61);
    EXPECT_EQ(info.RegionCount, 1u);
    EXPECT_EQ(info.Regions[0].TargetAddress, 0x02000000u);
    EXPECT_EQ(info.Regions[0].Length, 4u);
    EXPECT_EQ(info.Regions[0].DataOffset, 0u);
    EXPECT_EQ(info.StartAddressValid, 1);
    EXPECT_EQ(info.StartAddress, 0x02000000u);
    // Flags 0x21 combine bit 0, encrypted, with bit 5, which makes the region's target the start
    // address. Only the encryption bits reach the mode word, so bit 5 leaves no trace in
    // 0x80000009.
    EXPECT_EQ(HalFwRegionMode(info.Regions[0].Flags), 0x80000009u);
}

TEST(FwImagePatch, EveryCountOffsetAndLengthMustFitTheFile) {
    struct Case {
        const char* name;
        Bytes image;
        NTSTATUS expected;
        uint32_t downloads;
    };
    // Each case starts from the same valid two-section image and changes one thing, so a refusal
    // can be traced to that change. The image is 96 + 2 * 64 + 64 + 16 = 304 bytes, with data at
    // 224 and 288. Only the type 2 section is downloaded, hence a count of 1.
    auto build = [](auto mutate) {
        fwimage::PatchSpec spec;
        spec.sections = {Section(2, 0x1000, 64, 1), Section(3, 0x2000, 16, 2)};
        mutate(spec);
        return fwimage::BuildPatch(spec);
    };
    const Bytes good = build([](fwimage::PatchSpec&) {});
    // The limits are hit one byte off where possible: 95 bytes miss the 96-byte header by one, 223
    // miss the end of the two descriptors at 224, and length 81 from offset 224 ends at 305 in a
    // 304-byte file. A count of 5 needs descriptors up to 96 + 320 = 416.
    const Case cases[] = {
        {"well formed", good, STATUS_SUCCESS, 1},
        {"31 bytes", Bytes(good.begin(), good.begin() + 31), STATUS_INVALID_IMAGE_FORMAT, 0},
        {"header cut", Bytes(good.begin(), good.begin() + 95), STATUS_INVALID_IMAGE_FORMAT, 0},
        {"descriptor table cut", Bytes(good.begin(), good.begin() + 96 + 64 + 63),
         STATUS_INVALID_IMAGE_FORMAT, 0},
        {"count above 1024", build([](auto& s) { s.count = 1025; }), STATUS_INVALID_IMAGE_FORMAT, 0},
        {"count past the table", build([](auto& s) { s.count = 5; }), STATUS_INVALID_IMAGE_FORMAT,
         0},
        {"length past the end", build([](auto& s) { s.sections[0].length = 65 + 16; }),
         STATUS_INVALID_IMAGE_FORMAT, 0},
        {"offset past the end", build([](auto& s) { s.sections[0].dataOffset = 96 + 128 + 80; }),
         STATUS_INVALID_IMAGE_FORMAT, 0},
        {"offset plus length wraps", build([](auto& s) {
             // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look like a range inside
             // the file, so the bounds check must not rely on a wrapped sum.
             s.sections[0].dataOffset = 0xFFFFFFF0;
             s.sections[0].length = 0x20;
         }),
         STATUS_INVALID_IMAGE_FORMAT, 0},
        {"skipped section may point anywhere",
         build([](auto& s) { s.sections[1].dataOffset = 0xFFFFFFF0; }), STATUS_SUCCESS, 1},
        {"low 16 bits of the type decide",
         build([](auto& s) { s.sections[1].type = 0x00070002; }), STATUS_SUCCESS, 2},
        {"no sections", build([](auto& s) { s.sections.clear(); }), STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FwPatchInfo info;
        EXPECT_EQ(AsicVarna2xwlanImageSectionGetPatchInfoV2(c.image, &info), c.expected);
        // A refused image must also report zero downloads, even when the fault lies behind a
        // section that was already acceptable.
        EXPECT_EQ(info.DownloadCount, c.downloads);
    }

    fwimage::PatchSpec full;
    // The largest permitted number of sections is itself accepted. Zero-length sections keep the
    // image down to its descriptors and show that an empty section still counts as a download.
    full.sections.assign(PATCH_SECTION_MAX, Section(2, 0x3000, 0, 3));
    FwPatchInfo info;
    EXPECT_EQ(AsicVarna2xwlanImageSectionGetPatchInfoV2(fwimage::BuildPatch(full), &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.DownloadCount, PATCH_SECTION_MAX);
}

TEST(FwImagePatch, ModeWordFollowsTheLastDownloadedSection) {
    // The top byte selects the type: 1 gives 0x09 plus the low two key bits shifted left by one,
    // so 0xFE counts as key 2 and yields 0x0D. Type 2 gives 0x49 and ignores the low bits. Every
    // other type listed falls back to the bare 0x80000000.
    const std::pair<uint32_t, uint32_t> modes[] = {
        {0x00000000, 0x80000000}, {0x00FFFFFF, 0x80000000}, {0xFFFFFFFF, 0x80000000},
        {0x01000000, 0x80000009}, {0x01000001, 0x8000000B}, {0x010000FE, 0x8000000D},
        {0x01FFFFFF, 0x8000000F}, {0x02000000, 0x80000049}, {0x02FFFFFF, 0x80000049},
        {0x03000000, 0x80000000}, {0xFE000000, 0x80000000}};
    for (const auto& [security, mode] : modes) {
        EXPECT_EQ(AsicVarna2xwlanGetPatchDataModeV2(security), mode) << std::hex << security;
    }
    fwimage::PatchSpec spec;
    // The first and third sections would both give 0x80000049. Only the middle one gives
    // 0x8000000B, so the result shows that a later download replaces an earlier one and that the
    // type 1 section at the end is passed over.
    spec.sections = {Section(2, 0, 4, 1, 0x02000000), Section(2, 0, 4, 2, 0x01000001),
                     Section(1, 0, 4, 3, 0x02000000)};
    FwPatchInfo info;
    ASSERT_EQ(AsicVarna2xwlanImageSectionGetPatchInfoV2(fwimage::BuildPatch(spec), &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.ModeWord, 0x8000000Bu);
}

TEST(FwImageBtPatch, MarkerAndTheLastWifiSectionDecide) {
    // Section 1 is marked as not Wi-Fi through secondType, which leaves sections 0 and 2 as
    // candidates. They differ in address, data and security word, so the checks below can tell
    // that the last one was taken.
    auto build = [](auto mutate) {
        fwimage::PatchSpec spec;
        spec.bluetooth = true;
        spec.sections = {Section(2, 0xA000, 40, 1, 0x01000003), Section(2, 0xB000, 30, 2),
                         Section(2, 0xC000, 20, 3, 0x02000000)};
        spec.sections[1].secondType = 1;
        mutate(spec);
        return fwimage::BuildPatch(spec);
    };
    FwBtPatchInfo info;
    const Bytes good = build([](auto&) {});
    ASSERT_EQ(AsicVarna2xwlanImageSectionGetBtPatchInfo(good, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.Section.TargetAddress, 0xC000u);
    EXPECT_EQ(Bytes(info.Section.Data.begin(), info.Section.Data.end()), fwimage::Pattern(20, 3));
    EXPECT_EQ(info.ModeWord, 0x80000049u);

    struct Case {
        const char* name;
        Bytes image;
    };
    const Case refused[] = {
        {"marker", build([](auto& s) { s.marker = 0xFFFFFFFE; })},
        {"no Wi-Fi section", build([](auto& s) {
             for (auto& section : s.sections) section.secondType = 1;
         })},
        {"chosen section past the end", build([](auto& s) { s.sections[2].length = 21; })},
        {"count above 1024", build([](auto& s) { s.count = 1025; })},
        {"count past the table", build([](auto& s) { s.count = 40; })},
        {"header cut", Bytes(40, 0xFF)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AsicVarna2xwlanImageSectionGetBtPatchInfo(c.image, &info),
                  STATUS_INVALID_IMAGE_FORMAT);
    }
}

TEST(FwImageRam, TrailerRegionsAndDataMustFitTheFile) {
    // The data totals 300 + 50 + 70 = 420 bytes. Flag 0x80 marks a region as skipped and 0x20 as
    // the start, so 0xA0 is a skipped start region and 0x33 a downloaded one.
    auto build = [](auto mutate) {
        fwimage::RamSpec spec;
        spec.regions = {Region(0x100000, 0x01, 300, 1), Region(0x200000, 0xA0, 50, 2),
                        Region(0x300000, 0x33, 70, 3)};
        mutate(spec);
        return fwimage::BuildRam(spec);
    };
    FwRamImageInfo info;
    ASSERT_EQ(HalFwRamImageParse(build([](auto&) {}), &info), STATUS_SUCCESS);
    EXPECT_EQ(info.RegionCount, 3u);
    // A skipped region still takes its place in the data.
    EXPECT_EQ(info.Regions[1].DataOffset, 300u);
    EXPECT_EQ(info.Regions[2].DataOffset, 350u);
    // The later of two start regions gives the start address.
    EXPECT_EQ(info.StartAddressValid, 1);
    EXPECT_EQ(info.StartAddress, 0x300000u);
    // Bit 0 switches encryption on, bits 1 and 2 are the key index and bit 4 adds 0x40. For 0x33
    // that is 0x09 + (1 << 1) + 0x40 = 0x4B. With bit 0 clear, as in 0x16, the key and mode bits
    // are ignored.
    EXPECT_EQ(HalFwRegionMode(0x01), 0x80000009u);
    EXPECT_EQ(HalFwRegionMode(0x33), 0x8000004Bu);
    EXPECT_EQ(HalFwRegionMode(0x16), 0x80000000u);
    EXPECT_EQ(HalFwRegionMode(0x07), 0x8000000Fu);

    ASSERT_EQ(HalFwRamImageParse(build([](auto& s) { s.regions[2].flags = 0x01; }), &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.StartAddressValid, 1);
    EXPECT_EQ(info.StartAddress, 0x200000u);  // a skipped region may name the start
    ASSERT_EQ(HalFwRamImageParse(build([](auto& s) {
                  s.regions[1].flags = 0x80;
                  s.regions[2].flags = 0x01;
              }),
                                 &info),
              STATUS_SUCCESS);
    // The same info was filled by the parse before with a valid start address, so the parser has
    // to clear the field when no region carries the start flag.
    EXPECT_EQ(info.StartAddressValid, 0);

    const Bytes good = build([](auto&) {});
    // The trailer needs 36 bytes, so 35 is one short. Three claimed descriptors need 120 bytes
    // where only 44 precede the trailer, and length 71 brings the data to 421 of 420 bytes. With
    // 0xFFFFFFFF in the first region, a 32-bit running offset would wrap to 49 after the second
    // and seem to fit.
    const std::pair<const char*, Bytes> refused[] = {
        {"32 bytes", Bytes(good.end() - 32, good.end())},
        {"35 bytes", Bytes(good.end() - 35, good.end())},
        {"more than ten regions", build([](auto& s) { s.count = 11; })},
        {"descriptors before the file start", fwimage::BuildRam({0x61, 0, "v", "d",
                                                                 {Region(0x1, 1, 4, 1)}, 3})},
        {"region data past the descriptors", build([](auto& s) { s.regions[2].length = 71; })},
        {"length wraps the data offset", build([](auto& s) { s.regions[0].length = 0xFFFFFFFF; })},
        {"nothing to download", build([](auto& s) {
             for (auto& r : s.regions) r.flags = 0x80;
         })},
        {"no regions", build([](auto& s) { s.regions.clear(); })},
    };
    for (const auto& [name, image] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(HalFwRamImageParse(image, &info), STATUS_INVALID_IMAGE_FORMAT);
    }
}

TEST(FwImageEeprom, PiecesOfAtMost1024BytesWithTheirInformationByte) {
    struct Case {
        size_t length;
        uint32_t pieces;
        std::vector<uint8_t> info;
        std::vector<uint16_t> lengths;
    };
    // The information byte is (pieces - 1) << 5 | index << 2 | 1. For the third of four pieces
    // that is 0x60 | 0x08 | 0x01 = 0x69. The last case, 3584 bytes, is the largest image accepted,
    // as 3585 is refused below.
    const Case cases[] = {
        {1, 1, {0x01}, {1}},
        {1024, 1, {0x01}, {1024}},
        {1025, 2, {0x21, 0x25}, {1024, 1}},
        {3584, 4, {0x61, 0x65, 0x69, 0x6D}, {1024, 1024, 1024, 512}},
    };
    std::array<uint8_t, FW_EEPROM_PIECE_SIZE> piece{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes image = fwimage::Pattern(c.length, 9);
        uint32_t count = 0;
        ASSERT_EQ(HalFwEepromPieceCount(image, &count), STATUS_SUCCESS);
        ASSERT_EQ(count, c.pieces);
        for (uint32_t i = 0; i < count; ++i) {
            // The full piece size is returned even for a short last piece; the real length is
            // carried in bytes 2 and 3, low byte first.
            ASSERT_EQ(HalFwEepromPiece(image, true, i, count, piece), FW_EEPROM_PIECE_SIZE);
            EXPECT_EQ(piece[0], 1);
            EXPECT_EQ(piece[1], c.info[i]);
            EXPECT_EQ(piece[2] | piece[3] << 8, c.lengths[i]);
            const size_t at = static_cast<size_t>(i) * 1024;
            EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(at),
                                   image.begin() + static_cast<std::ptrdiff_t>(at + c.lengths[i]),
                                   piece.begin() + 4));
            // The buffer is shared by all pieces, so the unused tail must be zeroed each time.
            // With 1025 bytes the second piece holds one byte and would otherwise still show 1023
            // from the first.
            EXPECT_TRUE(std::all_of(piece.begin() + 4 + c.lengths[i], piece.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
        // An index equal to the count is past the last piece and yields zero bytes.
        EXPECT_EQ(HalFwEepromPiece(image, true, count, count, piece), 0u);
    }
    // The nonzero start value shows that a refusal resets the count instead of leaving it alone.
    uint32_t count = 7;
    EXPECT_EQ(HalFwEepromPieceCount({}, &count), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(HalFwEepromPieceCount(fwimage::Pattern(3585, 1), &count),
              STATUS_INVALID_IMAGE_FORMAT);
    // With the flag false no image is needed: the command is just its 4-byte head, with a first
    // byte of 0 and a data length of 0.
    ASSERT_EQ(HalFwEepromPiece({}, false, 0, 1, piece), 4u);
    EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 4), (Bytes{0, 1, 0, 0}));
}

TEST(FwImagePath, DirectoryAndNameAreJoinedCutToFitAndTerminated) {
    std::array<char16_t, FW_PATH_CHARS> path{};
    GetFirmwareFilePath(u"\\SystemRoot\\System32\\drivers", "WIFI_RAM_IMAGE_WREN_1.bin", path);
    EXPECT_EQ(std::u16string(path.data()),
              u"\\SystemRoot\\System32\\drivers\\WIFI_RAM_IMAGE_WREN_1.bin");
    const std::string longName(400, 'n');
    // Filling the buffer with a nonzero character means that a terminator found at the end was
    // written by the call, and not left over from initialization.
    path.fill(u'x');
    GetFirmwareFilePath(u"\\d", longName.c_str(), path);
    EXPECT_EQ(path.back(), u'\0');
    EXPECT_EQ(std::u16string(path.data()).size(), FW_PATH_CHARS - 1);
    EXPECT_EQ(std::u16string(path.data()).substr(0, 3), u"\\d\\");
}
