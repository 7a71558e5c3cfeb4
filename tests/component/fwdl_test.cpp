// The firmware download end to end through the command channel and the
// boot-ROM double: every chip model (and the revision that picks the other
// image names) reaches a running firmware with every section and region
// received byte for byte; the image cache; the sequence rules; refused
// images; the Bluetooth patch and its state for the Bluetooth side; the
// EEPROM pieces.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "tests/support/download_fixture.h"

namespace {

using fwimage::Bytes;
using romdouble::Phase;

// The images one chip downloads, and what the ROM must receive from them.
struct ImageSet {
    fwimage::PatchSpec patch;
    fwimage::RamSpec ram;
    fwimage::PatchSpec bt;
};

using fwimage::Section;

// Sections of every kind the loaders treat differently: one of 4,097 bytes
// (three chunks), one skipped, one with a wider type, one empty; regions
// with and without mode bits, one skipped, one naming the start address.
ImageSet Images(uint32_t seed) {
    ImageSet set;
    set.patch.sections = {Section(2, 0x00200000, 4097, seed + 1, 0x02000000),
                          Section(3, 0x00210000, 100, seed + 2, 0),
                          Section(0x00010002, 0x00220000, 2048, seed + 3, 0),
                          Section(2, 0x00230000, 0, seed + 4, 0x01000003)};
    set.ram.regions = {{0x00400000, 0x01, fwimage::Pattern(5000, seed + 5), {}},
                       {0x00500000, 0x80, fwimage::Pattern(300, seed + 6), {}},
                       {0x00600000, 0x33, fwimage::Pattern(2049, seed + 7), {}}};
    set.bt.bluetooth = true;
    set.bt.sections = {Section(2, 0x00A00000, 3000, seed + 8, 0x01000001),
                       Section(2, 0x00B00000, 700, seed + 9, 0),
                       Section(2, 0x00C00000, 1500, seed + 10, 0x02000000)};
    set.bt.sections[1].secondType = 1;
    return set;
}

struct Names {
    std::string ram;
    std::string patch;
    std::string bt;  // empty: the chip has no Bluetooth patch
};

void WriteImages(const Names& names, const ImageSet& set) {
    fwimage::WriteImage(names.patch, fwimage::BuildPatch(set.patch));
    fwimage::WriteImage(names.ram, fwimage::BuildRam(set.ram));
    if (!names.bt.empty()) fwimage::WriteImage(names.bt, fwimage::BuildPatch(set.bt));
}

void RemoveImages(const Names& names) {
    fwimage::RemoveImage(names.patch);
    fwimage::RemoveImage(names.ram);
    if (!names.bt.empty()) fwimage::RemoveImage(names.bt);
}

std::vector<uint32_t> BtDlStates() {
    std::vector<uint32_t> states;
    for (const os::RegistryWrite& w : os::Registry::Writes()) {
        if (os::FoldAsciiCase(w.name) != u"btdlstate" || w.data.size() != 4) continue;
        states.push_back(w.data[0] | w.data[1] << 8 | w.data[2] << 16 |
                         static_cast<uint32_t>(w.data[3]) << 24);
    }
    return states;
}

class FwDownload : public DownloadFixture {
protected:
    // What the ROM received, checked against the images themselves: the
    // patch sections of type 2 in order with the last one's mode, the chosen
    // Bluetooth section, the RAM regions not marked skipped with their data
    // taken in turn from the start of the file.
    void ExpectReceived(const ImageSet& set, bool bluetooth) {
        const std::vector<romdouble::Section> patch = rom_->Sections(Phase::Patch);
        ASSERT_EQ(patch.size(), 3u);
        const size_t patchIndex[] = {0, 2, 3};
        for (size_t i = 0; i < patch.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "patch section " << i);
            const fwimage::PatchSectionSpec& want = set.patch.sections[patchIndex[i]];
            EXPECT_EQ(patch[i].commandId, 5);
            EXPECT_EQ(patch[i].address, want.targetAddress);
            EXPECT_EQ(patch[i].length, want.data.size());
            EXPECT_EQ(patch[i].mode, 0x8000000Fu);
            EXPECT_EQ(patch[i].data, want.data);
        }
        EXPECT_EQ(patch[0].chunks, (std::vector<size_t>{2048, 2048, 1}));
        EXPECT_TRUE(patch[2].chunks.empty());
        EXPECT_TRUE(rom_->PatchFinished());

        const std::vector<romdouble::Section> bt = rom_->Sections(Phase::Bluetooth);
        if (bluetooth) {
            ASSERT_EQ(bt.size(), 1u);
            EXPECT_EQ(bt[0].commandId, 1);
            EXPECT_EQ(bt[0].address, 0x00C00000u);
            EXPECT_EQ(bt[0].mode, 0x80000049u);
            EXPECT_EQ(bt[0].data, set.bt.sections[2].data);
            EXPECT_TRUE(rom_->BtFinished());
        } else {
            EXPECT_TRUE(bt.empty());
            EXPECT_EQ(rom_->CommandCount(0x11), 0u);
        }

        const std::vector<romdouble::Section> ram = rom_->Sections(Phase::Ram);
        ASSERT_EQ(ram.size(), 2u);
        EXPECT_EQ(ram[0].commandId, 1);
        EXPECT_EQ(ram[0].address, 0x00400000u);
        EXPECT_EQ(ram[0].mode, 0x80000009u);
        EXPECT_EQ(ram[0].data, set.ram.regions[0].data);
        EXPECT_EQ(ram[1].address, 0x00600000u);
        EXPECT_EQ(ram[1].mode, 0x8000004Bu);
        EXPECT_EQ(ram[1].data, set.ram.regions[2].data);
        EXPECT_EQ(rom_->StartOptions(), 3u);
        EXPECT_EQ(rom_->StartAddress(), 0x00600000u);
        EXPECT_EQ(rom_->FwState(), romdouble::kRunning);
        EXPECT_TRUE(rom_->Errors().empty()) << rom_->Errors().front();
    }

    void EnableBtPatch() {
        adapter_->Registry.LoadBtPatchEn = 1;
        os::Registry::SetDword(kBtStateKey, u"BTState", 0);
    }
};

constexpr uint16_t kWren = 0x3A43;

}  // namespace

// Acceptance 1: each chip model, and the revision and ROM version that pick
// the other image names, downloads to a running firmware; a second download
// on the same adapter takes every image from the cache.
TEST_F(FwDownload, EveryChipReachesRunningFirmwareWithEveryByteReceived) {
    struct Case {
        const char* name;
        uint16_t deviceId;
        uint32_t revision;
        uint8_t autoSelect;
        uint32_t romVersion;
        Names names;
    };
    const Case cases[] = {
        {"Osprey", 0x3A41, 0, 0, 0x8A00,
         {"WIFI_RAM_IMAGE_OSPREY_1.bin", "WIFI_OSPREY_rompatch_1_1_hdr.bin",
          "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin"}},
        {"Osprey, ROM version 1", 0x3A41, 0, 0, 0x8A01,
         {"WIFI_RAM_IMAGE_OSPREY_1.bin", "WIFI_OSPREY_rompatch_1_2_hdr.bin",
          "BT_RAM_IMAGE_OSPREY_1_2_hdr.bin"}},
        {"Osprey revision A, ROM version 1", 0x3A51, 0x80, 1, 0x8A01,
         {"WIFI_RAM_IMAGE_OSPREY_1a.bin", "WIFI_OSPREY_rompatch_1a_2_hdr.bin",
          "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin"}},
        {"Heron", 0x3A42, 0, 0, 0x8A00,
         {"WIFI_RAM_IMAGE_HERON_1.bin", "WIFI_HERON_rompatch_1_1_hdr.bin", ""}},
        {"Wren", 0x3A43, 0, 0, 0, {"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""}},
        {"Finch", 0x3A44, 0, 0, 0x8A00,
         {"WIFI_RAM_IMAGE_OSPREY_1a.bin", "WIFI_OSPREY_rompatch_1a_2_hdr.bin",
          "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin"}},
        {"Kestrel", 0x3A45, 0, 0, 0,
         {"WIFI_RAM_IMAGE_KESTREL_1_1.bin", "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin", ""}},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsicVarna2xFreeFwImageCache(adapter_);
        os::Registry::ClearWrites();
        UseChip(c.deviceId);
        EnableBtPatch();
        adapter_->ChipRevision = c.revision;
        adapter_->Registry.FwBinAutoSelect = c.autoSelect;
        rom_->SetRomVersion(c.romVersion);
        HalQueryRomVersion(adapter_);
        const ImageSet set = Images(seed += 20);
        WriteImages(c.names, set);

        ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
        EXPECT_STREQ(adapter_->ChipInfo.RomPatchImageName, c.names.patch.c_str());
        EXPECT_STREQ(adapter_->ChipInfo.FwRamImageName, c.names.ram.c_str());
        EXPECT_EQ(adapter_->FwRunningFlag.load(), 1);
        EXPECT_EQ(adapter_->FwDownloadState, FW_DL_STATE_RAM_RUNNING);
        EXPECT_EQ(adapter_->FwJustStarted.load(), 1);
        ExpectReceived(set, !c.names.bt.empty());
        const std::vector<uint32_t> btStates =
            c.names.bt.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{1, 2};
        EXPECT_EQ(BtDlStates(), btStates);
        const Bytes patchFile = fwimage::BuildPatch(set.patch);
        EXPECT_TRUE(std::equal(patchFile.begin(), patchFile.begin() + 32,
                               adapter_->FwVersionInfo.PatchCopy[1]));
        EXPECT_EQ(adapter_->FwVersionInfo.Trailer[0], set.ram.chipId);

        // Firmware recovery or return from low power: the chip is fresh
        // again, the files are gone, the cache still holds every image.
        RemoveImages(c.names);
        NewRom(c.deviceId);
        rom_->SetRomVersion(c.romVersion);
        ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
        ExpectReceived(set, !c.names.bt.empty());

        // Once the cache is released the files are read again.
        AsicVarna2xFreeFwImageCache(adapter_);
        NewRom(c.deviceId);
        EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(adapter_->FwDownloadError, STATUS_OBJECT_NAME_NOT_FOUND);
    }
}

// The cache is keyed by the image name: another name (another revision's
// image) is read from its file, never served from an entry of another image.
TEST_F(FwDownload, CacheEntryOfAnotherNameIsNotReused) {
    UseChip(kWren);
    const Names first{"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""};
    const ImageSet a = Images(1);
    WriteImages(first, a);
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);

    static const char kOtherPatch[] = "WIFI_WREN_rompatch_1_2_hdr.bin";
    static const char kOtherRam[] = "WIFI_RAM_IMAGE_WREN_2.bin";
    const ImageSet b = Images(2);
    WriteImages({kOtherRam, kOtherPatch, ""}, b);
    adapter_->ChipOps.PreFirmwareDownloadInit = [](AdapterContext* adapter) {
        adapter->ChipInfo.RomPatchImageName = kOtherPatch;
        adapter->ChipInfo.FwRamImageName = kOtherRam;
        return STATUS_SUCCESS;
    };
    NewRom(kWren);
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    ExpectReceived(b, false);
    EXPECT_STREQ(adapter_->FwImageCache[FW_IMAGE_ROM_PATCH].Name, kOtherPatch);
}

// The order of the download sequence and what it skips.
TEST_F(FwDownload, SequenceSkipsOrRunsStepsByFirmwareState) {
    const Names names{"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""};
    static int posts = 0;
    auto countPosts = [](AdapterContext*) {
        ++posts;
        return STATUS_SUCCESS;
    };

    // Running firmware kept through low power: nothing at all.
    UseChip(kWren);
    WriteImages(names, Images(3));
    adapter_->ChipOps.PostFwDownloadInit = countPosts;
    rom_->SetFwState(romdouble::kRunning);
    adapter_->WowFwKept = 1;
    posts = 0;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(rom_->Commands().empty());
    EXPECT_TRUE(rom_->RunningCommands().empty());
    EXPECT_EQ(posts, 0);

    // An older chip whose firmware still runs is erased and downloaded.
    NewRom(kWren);
    adapter_->ChipOps.IsFwRunning = [](AdapterContext*) { return true; };
    adapter_->WowFwKept = 0;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(rom_->PatchFinished());
    EXPECT_EQ(rom_->Sections(Phase::Ram).size(), 2u);
    EXPECT_EQ(posts, 1);

    // Kestrel keeps its running firmware: only the steps around the download.
    UseChip(0x3A45);
    adapter_->ChipOps.PostFwDownloadInit = countPosts;
    adapter_->FwLogToHostSwitch = 1;
    rom_->SetFwState(romdouble::kRunning);
    adapter_->FwRunningFlag.store(0);
    posts = 0;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(rom_->Commands().empty());
    EXPECT_EQ(adapter_->FwRunningFlag.load(), 1);
    EXPECT_EQ(posts, 1);

    // Without a post-download configuration the download still runs; the
    // answer is "not supported" and the firmware log setting still goes out.
    UseChip(kWren);
    adapter_->ChipOps.PostFwDownloadInit = nullptr;
    adapter_->FwLogToHostSwitch = 1;
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rom_->FwState(), romdouble::kRunning);
    const auto running = rom_->RunningCommands();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].id, 0xC5);
    EXPECT_EQ(running[0].payload, (Bytes{2, 0, 0, 0}));

    // A failed ROM patch ends the sequence before the post-download step.
    UseChip(kWren);
    adapter_->ChipOps.PostFwDownloadInit = countPosts;
    posts = 0;
    fwimage::RemoveImage(names.patch);
    AsicVarna2xFreeFwImageCache(adapter_);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->FwDownloadError, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(adapter_->FwRunningFlag.load(), 0);
    EXPECT_EQ(posts, 0);
}

// The patch semaphore decides whether the patch goes out.
TEST_F(FwDownload, PatchSemaphoreAnswers) {
    const Names names{"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""};
    struct Case {
        uint8_t answer;
        NTSTATUS result;
        size_t semaphoreSends;
        size_t patchSections;
    };
    const Case cases[] = {{2, STATUS_SUCCESS, 1, 3},
                          {1, STATUS_SUCCESS, 1, 0},
                          {0, STATUS_SUCCESS, PATCH_SEM_MAX_SENDS, 3},
                          {3, STATUS_UNSUCCESSFUL, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.answer));
        UseChip(kWren);
        AsicVarna2xFreeFwImageCache(adapter_);
        WriteImages(names, Images(4));
        rom_->SetSemaphoreAnswer(c.answer);
        EXPECT_EQ(HalDownloadPatchFirmware(adapter_), c.result);
        EXPECT_EQ(rom_->CommandCount(0x10), c.semaphoreSends);
        EXPECT_EQ(rom_->Sections(Phase::Patch).size(), c.patchSections);
        EXPECT_EQ(rom_->CommandCount(0x07), c.patchSections != 0 ? 1u : 0u);
        // A patch the ROM already holds is not marked as downloaded.
        EXPECT_EQ(adapter_->FwImageCache[FW_IMAGE_ROM_PATCH].Loaded, c.patchSections != 0);
    }
}

// Acceptance 2: an image that does not hold together is refused before
// anything of it goes to the ROM, and the download fails cleanly.
TEST_F(FwDownload, BadImagesAreRefusedBeforeAnyByteIsSent) {
    const Names names{"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""};
    const ImageSet good = Images(5);
    const Bytes patch = fwimage::BuildPatch(good.patch);
    const Bytes ram = fwimage::BuildRam(good.ram);
    auto patchWith = [&](auto mutate) {
        fwimage::PatchSpec spec = good.patch;
        mutate(spec);
        return fwimage::BuildPatch(spec);
    };
    auto ramWith = [&](auto mutate) {
        fwimage::RamSpec spec = good.ram;
        mutate(spec);
        return fwimage::BuildRam(spec);
    };
    struct Case {
        const char* name;
        std::optional<Bytes> patch;  // none: no file
        std::optional<Bytes> ram;
        NTSTATUS error;
        bool patchSent;
    };
    const Case cases[] = {
        {"patch missing", std::nullopt, ram, STATUS_OBJECT_NAME_NOT_FOUND, false},
        {"patch of 30 bytes", Bytes(patch.begin(), patch.begin() + 30), ram,
         STATUS_INVALID_IMAGE_FORMAT, false},
        {"patch truncated in its data", Bytes(patch.begin(), patch.end() - 1), ram,
         STATUS_INVALID_IMAGE_FORMAT, false},
        {"patch section past the end",
         patchWith([](auto& s) { s.sections[2].dataOffset = 0xFFFFF800; }), ram,
         STATUS_INVALID_IMAGE_FORMAT, false},
        {"patch of 1025 sections", patchWith([](auto& s) { s.count = 1025; }), ram,
         STATUS_INVALID_IMAGE_FORMAT, false},
        {"patch empty", Bytes{}, ram, STATUS_INVALID_IMAGE_FORMAT, false},
        {"RAM image missing", patch, std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, true},
        {"RAM image of 32 bytes", patch, Bytes(ram.end() - 32, ram.end()),
         STATUS_INVALID_IMAGE_FORMAT, true},
        {"RAM image truncated", patch, Bytes(ram.begin() + 1, ram.end()),
         STATUS_INVALID_IMAGE_FORMAT, true},
        {"RAM region past the end", patch,
         ramWith([](auto& s) { s.regions[2].length = 2050; }), STATUS_INVALID_IMAGE_FORMAT, true},
        {"RAM region count past the file", patch, ramWith([](auto& s) { s.count = 10; }),
         STATUS_INVALID_IMAGE_FORMAT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseChip(kWren);
        AsicVarna2xFreeFwImageCache(adapter_);
        RemoveImages(names);
        if (c.patch) fwimage::WriteImage(names.patch, *c.patch);
        if (c.ram) fwimage::WriteImage(names.ram, *c.ram);
        EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(adapter_->FwDownloadError, c.error);
        EXPECT_EQ(adapter_->FwRunningFlag.load(), 0);
        EXPECT_NE(rom_->FwState(), romdouble::kRunning);
        EXPECT_TRUE(rom_->Sections(Phase::Ram).empty());
        EXPECT_EQ(rom_->CommandCount(0x02), 0u);
        EXPECT_EQ(rom_->Commands().empty(), !c.patchSent);
        EXPECT_TRUE(rom_->Errors().empty());
    }
}

// Downloaded code comes from the drivers directory only, under plain names.
TEST_F(FwDownload, ImagesOutsideTheDriversDirectoryAreRefused) {
    UseChip(kWren);
    WriteImages({"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""}, Images(6));
    const std::u16string elsewhere = u"\\SystemRoot\\Temp";
    std::memset(adapter_->FwDirectory, 0, sizeof(adapter_->FwDirectory));
    std::copy(elsewhere.begin(), elsewhere.end(), adapter_->FwDirectory);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->FwDownloadError, STATUS_ACCESS_DENIED);

    UseChip(kWren);
    adapter_->ChipOps.PreFirmwareDownloadInit = [](AdapterContext* adapter) {
        adapter->ChipInfo.RomPatchImageName = "..\\..\\Temp\\WIFI_WREN_rompatch_1_1_hdr.bin";
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->FwDownloadError, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(rom_->Commands().empty());
}

// Failures inside a load: a refused chunk, a ROM that never becomes ready
// after the wake-up, a firmware that never reports running.
TEST_F(FwDownload, LoadFailuresAndTheRomWaits) {
    const Names names{"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""};
    UseChip(kWren);
    WriteImages(names, Images(7));
    rom_->FailDataChunk(1);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->FwDownloadError, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(rom_->PatchFinished());

    // The RAM download wakes a chip that holds no code and waits for its ROM.
    NewRom(kWren);
    ASSERT_EQ(AsicVarna2xLoadRomPatch(adapter_), STATUS_SUCCESS);
    rom_->SetFwState(romdouble::kNoCode);
    rom_->SetReadsUntilRomReady(3);
    ASSERT_EQ(AsicVarna2xLoadFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(rom_->Wakeups(), 1u);
    EXPECT_EQ(rom_->FwState(), romdouble::kRunning);

    NewRom(kWren);
    ASSERT_EQ(AsicVarna2xLoadRomPatch(adapter_), STATUS_SUCCESS);
    rom_->SetFwState(romdouble::kNoCode);
    rom_->SetReadsUntilRomReady(UINT32_MAX);
    int64_t start = os::Clock::SystemTime();
    EXPECT_EQ(AsicVarna2xLoadFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ((os::Clock::SystemTime() - start) / 10000, int64_t(FW_ROM_READY_READS - 1));
    EXPECT_TRUE(rom_->Sections(Phase::Ram).empty());

    NewRom(kWren);
    AsicVarna2xFreeFwImageCache(adapter_);
    ASSERT_EQ(AsicVarna2xLoadRomPatch(adapter_), STATUS_SUCCESS);
    rom_->SetReadsUntilRunning(UINT32_MAX);
    start = os::Clock::SystemTime();
    EXPECT_EQ(AsicVarna2xLoadFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ((os::Clock::SystemTime() - start) / 10000, int64_t(FW_RUNNING_READS - 1));
    EXPECT_EQ(adapter_->FwDownloadState, FW_DL_STATE_RAM_LOADING);
    EXPECT_EQ(adapter_->FwImageCache[FW_IMAGE_RAM_CODE].Loaded, 0);

    // The older generation's loaders refuse to run at DISPATCH_LEVEL.
    os::ScopedIrql dpc(DISPATCH_LEVEL);
    EXPECT_EQ(AsicVarna2xLoadRomPatch(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(AsicVarna2xLoadFirmware(adapter_), STATUS_UNSUCCESSFUL);
}

// Acceptance 3: the Bluetooth patch runs only when enabled and the Bluetooth
// side is off, and every outcome reaches the Bluetooth side as BTDLState; a
// failure never fails the download.
TEST_F(FwDownload, BluetoothPatchAndTheStateReportedToTheBluetoothSide) {
    const Names names{"WIFI_RAM_IMAGE_OSPREY_1.bin", "WIFI_OSPREY_rompatch_1_1_hdr.bin",
                      "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin"};
    enum class BtImage { Good, BadMarker, Missing };
    struct Case {
        const char* name;
        uint8_t enabled;
        std::optional<uint32_t> btState;  // none: the value is absent
        uint8_t romStatus;
        BtImage image;
        std::vector<uint32_t> states;
        bool sent;
    };
    const Case cases[] = {
        {"off", 0, 0, 2, BtImage::Good, {}, false},
        {"Bluetooth side on", 1, 1, 2, BtImage::Good, {0}, false},
        {"Bluetooth state unknown", 1, std::nullopt, 2, BtImage::Good, {}, false},
        {"ROM holds the patch", 1, 0, 1, BtImage::Good, {1, 0}, false},
        {"downloaded", 1, 0, 2, BtImage::Good, {1, 2}, true},
        {"marker wrong", 1, 0, 2, BtImage::BadMarker, {1, 0xC0000002}, false},
        {"image missing", 1, 0, 2, BtImage::Missing, {1, 0xC0000001}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os::Registry::Reset();
        AsicVarna2xFreeFwImageCache(adapter_);
        UseChip(0x3A41);
        ImageSet set = Images(8);
        if (c.image == BtImage::BadMarker) set.bt.marker = 0x12345678;
        WriteImages(names, set);
        if (c.image == BtImage::Missing) fwimage::RemoveImage(names.bt);
        adapter_->Registry.LoadBtPatchEn = c.enabled;
        if (c.btState) os::Registry::SetDword(kBtStateKey, u"BTState", *c.btState);
        rom_->SetBtPatchStatus(c.romStatus);

        ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
        EXPECT_EQ(BtDlStates(), c.states);
        if (!c.states.empty()) {
            EXPECT_EQ(os::Registry::GetDword(kServiceParametersKey, u"BTDLState"), c.states.back());
        }
        const bool queried = c.states.size() == 2 && c.image == BtImage::Good;
        EXPECT_EQ(rom_->CommandCount(0x11), queried ? 1u : 0u);
        EXPECT_EQ(rom_->Sections(Phase::Bluetooth).size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(rom_->Sections(Phase::Bluetooth)[0].data, set.bt.sections[2].data);
            EXPECT_TRUE(rom_->BtFinished());
            EXPECT_TRUE(std::equal(adapter_->FwVersionInfo.BtPatchCopy,
                                   adapter_->FwVersionInfo.BtPatchCopy + 16,
                                   set.bt.buildDate.begin()));
        }
        EXPECT_EQ(rom_->Sections(Phase::Ram).size(), 2u);
        EXPECT_TRUE(rom_->Errors().empty());
    }

    // Heron has the operation but no image: it answers a failure, nothing is
    // sent or written, and the download goes on.
    os::Registry::Reset();
    UseChip(0x3A42);
    EnableBtPatch();
    WriteImages({"WIFI_RAM_IMAGE_HERON_1.bin", "WIFI_HERON_rompatch_1_1_hdr.bin", ""}, Images(9));
    EXPECT_EQ(AsicVarna2xLoadBtRomPatch(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(BtDlStates().empty());
}

// The EEPROM image goes to the running firmware in pieces of 1,024 bytes
// (buffer mode) or as one empty piece; an empty image is refused.
TEST_F(FwDownload, EepromPiecesReachTheRunningFirmware) {
    const Names names{"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", ""};
    UseChip(kWren);
    WriteImages(names, Images(10));
    const Bytes eeprom = fwimage::Pattern(1025, 11);
    fwimage::WriteImage("EEPROM_WREN_1.bin", eeprom);
    adapter_->Registry.BinMode = 1;
    adapter_->ChipOps.PostFwDownloadInit = AsicVarna2xDownloadBufferBin;
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    auto pieces = rom_->RunningCommands();
    ASSERT_EQ(pieces.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pieces[i].id, 0xED);
        EXPECT_EQ(pieces[i].extendedId, 0x21);
        ASSERT_EQ(pieces[i].payload.size(), 1028u);
        EXPECT_EQ(pieces[i].payload[0], 1);
        EXPECT_EQ(pieces[i].payload[1], i == 0 ? 0x21 : 0x25);
    }
    EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.begin() + 1024, pieces[0].payload.begin() + 4));
    EXPECT_EQ(pieces[1].payload[4], eeprom[1024]);
    EXPECT_EQ(pieces[1].payload[2], 1);

    // Without buffer mode: one piece {0, 1, 0, 0}.
    NewRom(kWren);
    adapter_->Registry.BinMode = 0;
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    pieces = rom_->RunningCommands();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].payload, (Bytes{0, 1, 0, 0}));

    // An empty EEPROM image: refused, nothing sent, the open fails.
    NewRom(kWren);
    adapter_->Registry.BinMode = 1;
    fwimage::WriteImage("EEPROM_WREN_1.bin", {});
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_TRUE(rom_->RunningCommands().empty());
    fwimage::WriteImage("EEPROM_WREN_1.bin", fwimage::Pattern(3585, 1));
    NewRom(kWren);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_TRUE(rom_->RunningCommands().empty());

    // Kestrel's running firmware takes the piece as a unified command.
    UseChip(0x3A45);
    WriteImages({"WIFI_RAM_IMAGE_KESTREL_1_1.bin", "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin", ""},
                Images(12));
    fwimage::WriteImage("EEPROM_KESTREL.bin", eeprom);
    adapter_->ChipOps.PostFwDownloadInit = AsicVarna3xDownloadBufferBin;
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    pieces = rom_->RunningCommands();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(pieces[1].unified);
    EXPECT_EQ(pieces[1].id, 0x2D);
    EXPECT_EQ(pieces[1].option, 0x07);
    ASSERT_EQ(pieces[1].payload.size(), 1036u);
    EXPECT_EQ(Bytes(pieces[1].payload.begin() + 4, pieces[1].payload.begin() + 13),
              (Bytes{2, 0, 0x08, 0x04, 1, 0x25, 1, 0, eeprom[1024]}));
}
