// The generated firmware images: the names each chip profile asks for, the
// byte layouts a host parses (read here with the host's own offsets), the
// mode words, determinism, and writing into the drivers directory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fw_host.h"
#include "os/kernel/files.h"
#include "sim/firmware/images.h"

namespace {

using fwhost::Get16;
using fwhost::Get32;
using fwhost::Get32Be;
using sim::fw::GenerateImages;
using sim::fw::ImageSelect;
using sim::fw::SelectImageNames;

// One expected result of the name lookup: a chip id and selection on the left, the file names they
// must give on the right. An empty bt means the profile has no Bluetooth patch.
struct NameCase {
    uint16_t id;
    ImageSelect select;
    const char* ram;
    const char* patch;
    const char* bt;  // "" none
    const char* eeprom;
};

// Ids 0x3A41 and 0x3A51 both get Osprey names, and the selection decides between them. With its
// last value true, index 1 moves the patch from 1_1 to 1_2, and the middle value adds the "a".
// With it false, index 1 or 2 still gives 1_1. Heron gives the same names for {1, true, true} as
// for the defaults, and 0x3A44 borrows the Osprey files except for its EEPROM.
const NameCase kNameCases[] = {
    {0x3A41,
     {0, false, false},
     "WIFI_RAM_IMAGE_OSPREY_1.bin",
     "WIFI_OSPREY_rompatch_1_1_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin",
     "EEPROM_OSPREY_1.bin"},
    {0x3A51,
     {1, false, true},
     "WIFI_RAM_IMAGE_OSPREY_1.bin",
     "WIFI_OSPREY_rompatch_1_2_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1_2_hdr.bin",
     "EEPROM_OSPREY_1.bin"},
    {0x3A41,
     {2, false, false},
     "WIFI_RAM_IMAGE_OSPREY_1.bin",
     "WIFI_OSPREY_rompatch_1_1_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin",
     "EEPROM_OSPREY_1.bin"},
    {0x3A41,
     {1, true, false},
     "WIFI_RAM_IMAGE_OSPREY_1.bin",
     "WIFI_OSPREY_rompatch_1_1_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin",
     "EEPROM_OSPREY_1.bin"},
    {0x3A41,
     {0, true, true},
     "WIFI_RAM_IMAGE_OSPREY_1a.bin",
     "WIFI_OSPREY_rompatch_1_1_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin",
     "EEPROM_OSPREY_1.bin"},
    {0x3A41,
     {1, true, true},
     "WIFI_RAM_IMAGE_OSPREY_1a.bin",
     "WIFI_OSPREY_rompatch_1a_2_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin",
     "EEPROM_OSPREY_1.bin"},
    {0x3A42,
     {1, true, true},
     "WIFI_RAM_IMAGE_HERON_1.bin",
     "WIFI_HERON_rompatch_1_1_hdr.bin",
     "",
     "EEPROM_HERON_1.bin"},
    {0x3A52,
     {},
     "WIFI_RAM_IMAGE_HERON_1.bin",
     "WIFI_HERON_rompatch_1_1_hdr.bin",
     "",
     "EEPROM_HERON_1.bin"},
    {0x3A43,
     {},
     "WIFI_RAM_IMAGE_WREN_1.bin",
     "WIFI_WREN_rompatch_1_1_hdr.bin",
     "",
     "EEPROM_WREN_1.bin"},
    {0x3A44,
     {1, true, true},
     "WIFI_RAM_IMAGE_OSPREY_1a.bin",
     "WIFI_OSPREY_rompatch_1a_2_hdr.bin",
     "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin",
     "EEPROM_FINCH_1.bin"},
    {0x3A45,
     {},
     "WIFI_RAM_IMAGE_KESTREL_1_1.bin",
     "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin",
     "",
     "EEPROM_KESTREL.bin"},
    {0x3A55,
     {},
     "WIFI_RAM_IMAGE_KESTREL_1_1.bin",
     "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin",
     "",
     "EEPROM_KESTREL.bin"},
};

TEST(FirmwareImageNames, EachChipProfileAndOspreyRevisionRule) {
    for (const auto& c : kNameCases) {
        // The index is a byte, so without the int cast the stream would print it as a character.
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.id << " index " << int(c.select.romVersionIndex) << " rev "
                     << c.select.revisionA << " auto " << c.select.autoSelect);
        const auto names = SelectImageNames(c.id, c.select);
        EXPECT_EQ(names.ram, c.ram);
        EXPECT_EQ(names.romPatch, c.patch);
        EXPECT_EQ(names.btPatch, c.bt);
        EXPECT_EQ(names.eeprom, c.eeprom);
    }
    // An id without a profile is not an error: the names and the patch bytes just come back empty.
    EXPECT_TRUE(SelectImageNames(0x3A46).ram.empty());
    EXPECT_TRUE(GenerateImages(0x3A46).romPatch.bytes.empty());
}

// In a patch security word the top byte picks the base mode, and with top byte 1 the low byte is
// shifted left by one and added: 0x01FFFF01 gives 0x80000009 + (1 << 1) = 0x8000000B, the middle
// bytes being ignored. With top byte 2 the low byte has no effect, and the other top bytes listed
// give the plain 0x80000000.
TEST(FirmwareImageModes, PatchAndRegionModeWords) {
    const std::pair<uint32_t, uint32_t> patch[] = {
        {0xFFFFFFFF, 0x80000000}, {0x00FFFFFF, 0x80000000}, {0, 0x80000000},
        {0x01000000, 0x80000009}, {0x01FFFF01, 0x8000000B}, {0x01000002, 0x8000000D},
        {0x01000003, 0x8000000F}, {0x02000000, 0x80000049}, {0x02FFFFFF, 0x80000049},
        {0x03000000, 0x80000000}, {0xFE000000, 0x80000000},
    };
    for (auto [security, mode] : patch)
        EXPECT_EQ(sim::fw::PatchModeWord(security), mode) << std::hex << security;
    // Region flags count only when bit 0 is set, so 0x06 and 0xB0 stay at 0x80000000. Bits 1 and 2
    // are then carried over as they are and 0x10 adds 0x40: 0x37 gives 9 + 6 + 0x40 = 0x4F, with
    // 0x20 adding nothing.
    const std::pair<uint8_t, uint32_t> region[] = {
        {0x00, 0x80000000}, {0x06, 0x80000000}, {0x01, 0x80000009},
        {0x03, 0x8000000B}, {0x05, 0x8000000D}, {0x07, 0x8000000F},
        {0x11, 0x80000049}, {0x37, 0x8000004F}, {0xB0, 0x80000000},
    };
    for (auto [flags, mode] : region)
        EXPECT_EQ(sim::fw::RegionModeWord(flags), mode) << std::hex << int(flags);
}

TEST(FirmwareImageLayout, RomPatchIsBigEndianWithSectionsFromOffset96) {
    const auto images = GenerateImages(0x3A41);
    const auto& b = images.romPatch.bytes;
    // The header's start: build date text, platform, and the section count
    // as a big-endian word.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "2026");
    // The zero ends the date text before the platform text begins at byte 16.
    EXPECT_EQ(b[14], 0);
    EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 20), "OSPR");
    const std::vector<uint8_t> count(b.begin() + 44, b.begin() + 48);
    EXPECT_EQ(count, (std::vector<uint8_t>{0, 0, 0, 4}));
    // Section 0: type 2, at the end of the table, 4,097 bytes.
    const std::vector<uint8_t> section0(b.begin() + 96, b.begin() + 120);
    // Six big-endian words: type 2, file offset 0x160 = 352, size 0x1001, address 0x00900000,
    // length 0x1001 again, and security 0x01000000.
    EXPECT_EQ(section0, (std::vector<uint8_t>{0, 0,    0, 2, 0, 0, 1,    96, 0, 0, 0x10, 1,
                                              0, 0x90, 0, 0, 0, 0, 0x10, 1,  1, 0, 0,    0}));
    ASSERT_EQ(images.romPatch.sections.size(), 4u);
    // Section data starts right behind the 96-byte header and four 64-byte table entries, at 352.
    uint32_t offset = 96 + 64 * 4;
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const size_t at = 96 + 64 * k;
        const auto& p = images.romPatch.sections[k];
        EXPECT_EQ(Get32Be(b, at + 4), offset);
        EXPECT_EQ(p.fileOffset, offset);
        EXPECT_EQ(Get32Be(b, at + 12), p.address);
        EXPECT_EQ(Get32Be(b, at + 16), p.length);
        // Only the low 16 bits of the type decide whether a section is sent, so section 2 with
        // type 0x00010002 counts as type 2.
        EXPECT_EQ(p.downloaded, (Get32Be(b, at) & 0xFFFF) == 2);
        // The mode of every sent section comes from the last one's security.
        if (p.downloaded) {
            // Section 0's own security word, 0x01000000, would give 0x80000009, so this value
            // shows that the section's own word is not used.
            EXPECT_EQ(p.mode, 0x8000000Du);
        }
        // Sections that are not sent still take up space in the file, so their length must be
        // added too. The sum then ends exactly at the file size, with no padding between sections.
        offset += p.length;
    }
    EXPECT_EQ(offset, b.size());
    EXPECT_FALSE(images.romPatch.sections[1].downloaded);
    EXPECT_EQ(Get32Be(b, 96 + 64 * 2), 0x00010002u);  // high half of the type ignored
}

TEST(FirmwareImageLayout, RamCodeEndsInRegionRecordsAndTrailer) {
    // The small size covers the plain layout. Only the large one reaches past 0x98698, where the
    // embedded file name is checked.
    for (uint32_t ramBytes : {16u * 1024, 0x9A000u}) {
        SCOPED_TRACE(ramBytes);
        sim::fw::ImageOptions options;
        options.seed = 7;
        options.ramBytes = ramBytes;
        const auto images = GenerateImages(0x3A45, options);
        const auto& b = images.ram.bytes;
        // A host parses this image from its end: the last 36 bytes are the trailer, and the
        // 40-byte region records stand directly before it.
        const size_t trailer = b.size() - 36;
        EXPECT_EQ(b[trailer], 0x45);  // chip id
        const uint32_t count = b[trailer + 2];
        ASSERT_EQ(count, images.ram.regions.size());
        EXPECT_LE(count, 10u);
        EXPECT_EQ(b[trailer + 7 + 9], 0);    // version text terminated
        EXPECT_EQ(b[trailer + 17 + 18], 0);  // build date terminated
        uint32_t data = 0;
        uint32_t start = 0;
        for (uint32_t k = 0; k < count; ++k) {
            // Records are stored in region order, so the last one touches the trailer. With three
            // regions, record 0 is at trailer - 120 and record 2 at trailer - 40.
            const size_t at = trailer - 40 * (count - k);
            const auto& r = images.ram.regions[k];
            EXPECT_EQ(Get32(b, at + 16), r.address);
            EXPECT_EQ(Get32(b, at + 20), r.length);
            // The file offset is compared with a running sum of the earlier lengths, starting from
            // 0 because the image has no leading header.
            EXPECT_EQ(r.fileOffset, data);
            const uint8_t flags = b[at + 24];
            // Flag 0x80 keeps a region from being sent, but its bytes stay in the file and still
            // move the offset of the next one.
            EXPECT_EQ(r.downloaded, (flags & 0x80) == 0);
            if (r.downloaded) {
                EXPECT_EQ(r.mode, sim::fw::RegionModeWord(flags));
            }
            // Flag 0x20 marks a region whose address is the start address. Overwriting on each
            // match makes the last marked region win.
            if ((flags & 0x20) != 0) start = r.address;
            data += r.length;
        }
        EXPECT_EQ(data + 40 * count + 36, b.size());
        // The ramBytes option counts region data only; the file is longer by the records and the
        // trailer.
        EXPECT_EQ(data, ramBytes);
        EXPECT_TRUE(images.ram.hasStartAddress);
        EXPECT_EQ(images.ram.startAddress, start);
        EXPECT_EQ(images.ram.startAddress, images.ram.regions.back().address);  // the later wins
        // Without this guard the small image would be read beyond its end.
        if (b.size() > 0x98698 + 81) {
            const std::string text(b.begin() + 0x98698, b.begin() + 0x98698 + 25);
            EXPECT_EQ(text, "WIFI_RAM_IMAGE_KESTREL_1_");
        }
    }
}

TEST(FirmwareImageLayout, BluetoothPatchIsLittleEndianWithMarkerAndOneSection) {
    const auto images = GenerateImages(0x3A44);
    ASSERT_TRUE(images.btPatch.has_value());
    const auto& b = images.btPatch->bytes;
    EXPECT_EQ(Get32(b, 24), 0xFFFFFFFFu);
    // This count proves the byte order, since the all-ones word above reads the same either way.
    EXPECT_EQ(Get32(b, 44), 3u);
    size_t downloaded = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        const size_t at = 96 + 64 * k;
        const auto& p = images.btPatch->sections[k];
        EXPECT_EQ(Get32(b, at + 12), p.address);
        EXPECT_EQ(Get32(b, at + 16), p.length);
        downloaded += p.downloaded;
    }
    // Two sections have both types 2: only the later one is sent.
    EXPECT_EQ(downloaded, 1u);
    EXPECT_TRUE(images.btPatch->sections[2].downloaded);
    // The second type sits 28 bytes into the entry. Section 0 has the value 2 there and is still
    // not sent, because section 2 matches later; section 1 has 1.
    EXPECT_EQ(Get32(b, 96 + 28), 2u);
    EXPECT_EQ(Get32(b, 96 + 64 + 28), 1u);
    EXPECT_EQ(images.btPatch->sections[2].mode, 0x8000000Bu);
    for (uint16_t id : {0x3A42, 0x3A43, 0x3A45})
        EXPECT_FALSE(GenerateImages(id).btPatch.has_value());
}

// Sets only what the tests vary; the other selection fields keep their defaults.
sim::fw::ImageOptions Options(uint32_t seed, uint8_t romVersionIndex = 0,
                              uint32_t eepromBytes = 3000) {
    sim::fw::ImageOptions o;
    o.seed = seed;
    o.select.romVersionIndex = romVersionIndex;
    o.eepromBytes = eepromBytes;
    return o;
}

TEST(FirmwareImageContents, DeterministicPerSeedChipAndName) {
    const auto a = GenerateImages(0x3A42, Options(5));
    const auto b = GenerateImages(0x3A42, Options(5));
    const auto other = GenerateImages(0x3A42, Options(6));
    EXPECT_EQ(a.romPatch.bytes, b.romPatch.bytes);
    EXPECT_EQ(a.ram.bytes, b.ram.bytes);
    EXPECT_EQ(a.eeprom, b.eeprom);
    EXPECT_NE(a.ram.bytes, other.ram.bytes);
    EXPECT_NE(a.eeprom, other.eeprom);
    // Osprey's two patch names carry different bytes, so a host that picks
    // the wrong one is caught by the boot ROM.
    const auto first = GenerateImages(0x3A41, Options(1, 0));
    // Same seed, other index: the patch name changes from 1_1 to 1_2 and so do its bytes, while
    // the RAM image keeps both its name and its contents.
    const auto second = GenerateImages(0x3A41, Options(1, 1));
    EXPECT_NE(first.romPatch.bytes, second.romPatch.bytes);
    EXPECT_EQ(first.ram.bytes, second.ram.bytes);

    // A requested EEPROM size above the maximum is cut down to it, and zero gives an empty EEPROM.
    EXPECT_EQ(GenerateImages(0x3A43, Options(1, 0, 9999)).eeprom.size(), sim::fw::kMaxEepromBytes);
    EXPECT_TRUE(GenerateImages(0x3A43, Options(1, 0, 0)).eeprom.empty());
}

// Reads a file through the driver's own file calls, so the tests see what the driver would see. A
// file that cannot be opened gives an empty vector, which the caller uses as the sign that it is
// absent.
std::vector<uint8_t> ReadThroughSandbox(const std::string& name) {
    std::u16string path = os::kDriversDirectory;
    path += u'\\';
    // Widens the name one char at a time, which is right only for plain ASCII names.
    path.append(name.begin(), name.end());
    os::FileObject* file = nullptr;
    if (os::FileOpen(path, os::FileAccess::Read, &file) != STATUS_SUCCESS) return {};
    uint64_t size = 0;
    os::FileQuerySize(file, &size);
    std::vector<uint8_t> bytes(size);
    uint32_t read = 0;
    os::FileRead(file, 0, bytes.data(), static_cast<uint32_t>(size), &read);
    os::FileClose(file);
    // Cuts the buffer to the bytes really read, so a short read shows up as a mismatch and not as
    // trailing zeros.
    bytes.resize(read);
    return bytes;
}

TEST(FirmwareImageFiles, WrittenIntoTheDriversDirectoryUnderTheProfileNames) {
    // Must exist before the write and outlive the reads, because the drivers directory is resolved
    // inside it.
    os::ScopedFileSandbox sandbox;
    const auto images = GenerateImages(0x3A41, Options(3, 1));
    ASSERT_TRUE(sim::fw::WriteImagesToDriversDirectory(images));
    EXPECT_EQ(ReadThroughSandbox("WIFI_OSPREY_rompatch_1_2_hdr.bin"), images.romPatch.bytes);
    EXPECT_EQ(ReadThroughSandbox("WIFI_RAM_IMAGE_OSPREY_1.bin"), images.ram.bytes);
    EXPECT_EQ(ReadThroughSandbox("BT_RAM_IMAGE_OSPREY_1_2_hdr.bin"), images.btPatch->bytes);
    EXPECT_EQ(ReadThroughSandbox("EEPROM_OSPREY_1.bin"), images.eeprom);
    // Index 1 was selected, so only the 1_2 patch may be written; a host asking for 1_1 must find
    // nothing.
    EXPECT_TRUE(ReadThroughSandbox("WIFI_OSPREY_rompatch_1_1_hdr.bin").empty());

    // The Bluetooth patch can live in a directory of its own.
    const auto bt = sandbox.Root() / "bt";
    std::filesystem::create_directory(bt);
    ASSERT_TRUE(sim::fw::WriteImages(images, sandbox.Root(), bt));
    EXPECT_TRUE(std::filesystem::exists(bt / images.names.btPatch));
    // A missing target directory is reported as failure.
    EXPECT_FALSE(sim::fw::WriteImages(images, sandbox.Root() / "missing"));
}

}  // namespace
