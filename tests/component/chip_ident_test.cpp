// Chip identification, the ROM version, the pre-download step, address
// translation, the register-access watch, the antenna register sets and the
// CPU vendor, against a fake register file and a firmware-command recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/hal/chips/heron.h"
#include "driver/hal/chips/kestrel.h"
#include "driver/hal/chips/osprey.h"
#include "driver/hal/chips/wren.h"
#include "driver/hal/common/hal.h"
#include "os/kernel/clock.h"
#include "os/kernel/trace.h"
#include "os/platform/cpuid.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

// The fixture joins a chip selection to a scripted register file and a recorder for firmware
// commands. A test selects a chip, presets what the registers or the firmware will answer, calls
// one Hal function, then inspects the adapter, the access log or the sent commands. Googletest
// builds a new fixture object per test, so no register value or command survives from one test
// into the next.
class ChipIdentTest : public AdapterFixture {
protected:
    // Selection takes only the adapter, so the device id has to be stored in it first. It also
    // fills ChipOps, which is why tests that replace an operation do so after this call.
    void Select(uint16_t deviceId) {
        adapter_->PciDeviceId = deviceId;
        HalSelectChipByDeviceId(adapter_);
    }

    // Values presets what a read of an address returns; Log keeps the accesses in order, so a test
    // can check the sequence as well as the result.
    FakeRegisterFile regs_;
    // Result is the status a send reports, and OnSend lets a test play the firmware's answer while
    // the command is being sent.
    FwCommandRecorder commands_;
};

// The remap register has to be read before it is overwritten, or there would be nothing to
// restore. The expected order is therefore: save, point the window at the identity block, read
// version and revision, put the old value back.
TEST_F(ChipIdentTest, ChipIdIsReadBehindTheRemapRegisterWhichIsRestored) {
    struct Case {
        uint16_t DeviceId;
        uint32_t Remap;
        uint32_t RemapValue;
        uint32_t HwVersion;
        uint32_t Revision;
        // Counts the saving read of the remap register too: three is that one plus version and
        // revision. The 0x3A55 chip makes two reads more.
        size_t Reads;
    };
    const Case cases[] = {
        {0x3A41, 0x7C00E260, 0x18007001, 0xE0200, 0xE0020, 3},
        {0x3A44, 0x7C00E260, 0x18007001, 0xE0200, 0xE0020, 3},
        {0x3A43, 0x7C00E260, 0x18007001, 0xE0200, 0xE0020, 3},
        {0x3A55, 0x7C095000, 0x70011840, 0x10200, 0x10020, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId);
        Select(c.DeviceId);
        regs_.Log.clear();
        // The upper half of the version word is filled on purpose: 0xABCD8A61 has to arrive as
        // 0x8A61, so a lost 16-bit mask would show.
        regs_.Values = {{c.Remap, 0x12345678}, {c.HwVersion, 0xABCD8A61}, {c.Revision, 0x8A}};
        EXPECT_EQ(HalReadChipId(adapter_), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->HwVersion, 0x8A61u);
        EXPECT_EQ(adapter_->ChipRevision, 0x8Au);
        std::vector<uint32_t> writes;
        size_t reads = 0;
        for (const auto& a : regs_.Log) {
            if (a.Write) {
                EXPECT_EQ(a.Address, c.Remap);
                writes.push_back(a.Value);
            } else {
                ++reads;
            }
        }
        // Exactly two writes are allowed, first the chip's own window value and then the saved
        // 0x12345678. Without the second, later users of the window would reach the identity block
        // instead of their own target.
        EXPECT_EQ(writes, (std::vector<uint32_t>{c.RemapValue, 0x12345678}));
        EXPECT_EQ(reads, c.Reads);
        // The remap register is set before the identity registers are read.
        ASSERT_GE(regs_.Log.size(), 3u);
        EXPECT_TRUE(regs_.Log[1].Write);
        EXPECT_FALSE(regs_.Log[2].Write);
    }
}

// Follows the ROM answer through two steps: the query turns it into HwVersionIndex, and the
// pre-download step turns that index into file names.
TEST_F(ChipIdentTest, OspreyRomAnswerPicksIndexAndPatchNames) {
    CreatePort0();
    Select(0x3A41);
    // The answer is stored from inside the send, so it is already there when the query starts to
    // wait for it.
    commands_.OnSend = [this](const FwCommandRecorder::Command&) {
        adapter_->RomAnswers.RomVersion.store(0x8A01);
    };
    HalQueryRomVersion(adapter_);
    ASSERT_EQ(commands_.Commands.size(), 1u);
    const auto& cmd = commands_.Commands[0];
    EXPECT_EQ(cmd.Port, adapter_->Ports[0]);
    EXPECT_EQ(cmd.CommandId, 3);
    EXPECT_EQ(cmd.Class, 3);
    EXPECT_EQ(cmd.ExtendedId, 0);
    EXPECT_EQ(cmd.SetQuery, FW_CMD_QUERY);
    EXPECT_EQ(cmd.Option, 13);
    // Read as three little-endian words, the middle one is 0x88000004 (bytes 04 00 00 88). That is
    // the address Kestrel reads directly in a later test; Osprey has the firmware read it.
    EXPECT_EQ(cmd.Payload, (std::vector<uint8_t>{0, 0, 0, 0, 0x04, 0, 0, 0x88, 0, 0, 0, 0}));
    EXPECT_EQ(adapter_->HwVersionIndex, 1u);

    regs_.Values[0x7C0600F0] = FW_STATE_ROM_READY;
    // State 0 would mean that nothing runs and start the polling; a constant 1 lets the step go on
    // at once.
    adapter_->ChipOps.GetFwSyncValue = [](AdapterContext*) { return 1u; };
    ASSERT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_SUCCESS);
    // Index 1 selects the patch files ending in 1_2, for Wi-Fi and Bluetooth alike. The RAM image
    // name does not depend on the index.
    EXPECT_STREQ(adapter_->ChipInfo.RomPatchImageName, "WIFI_OSPREY_rompatch_1_2_hdr.bin");
    EXPECT_STREQ(adapter_->ChipInfo.BtPatchImageName, "BT_RAM_IMAGE_OSPREY_1_2_hdr.bin");
    EXPECT_STREQ(adapter_->ChipInfo.FwRamImageName, "WIFI_RAM_IMAGE_OSPREY_1.bin");
}

// Both failures end in index 1 and differ only in time: an unanswered query uses up its whole
// wait, a command that could not be sent does not wait at all.
TEST_F(ChipIdentTest, SilentRomOrUnsentCommandGivesIndexOne) {
    CreatePort0();
    Select(0x3A42);
    const int64_t start = os::Clock::SystemTime();
    HalQueryRomVersion(adapter_);  // sent, never answered
    EXPECT_EQ(adapter_->HwVersionIndex, 1u);
    // The clock counts in units of 100 ns, so 10000 of them make a millisecond. The wait is 500
    // ms, and the upper bound leaves 100 ms for scheduling.
    const int64_t waitedMs = (os::Clock::SystemTime() - start) / 10000;
    EXPECT_GE(waitedMs, 500);
    EXPECT_LT(waitedMs, 600);

    // Cleared so that the 1 expected below can only come from the second query.
    adapter_->HwVersionIndex = 0;
    commands_.Result = STATUS_UNSUCCESSFUL;
    const int64_t again = os::Clock::SystemTime();
    HalQueryRomVersion(adapter_);
    EXPECT_EQ(adapter_->HwVersionIndex, 1u);
    EXPECT_LT((os::Clock::SystemTime() - again) / 10000, 10);
}

// A nonzero RomVer overrides the chip's answer: no command is sent, the preset index stays, and
// the pre-download step keeps the names made at selection.
TEST_F(ChipIdentTest, RomVerSkipsTheQueryAndKeepsSelectedNames) {
    CreatePort0();
    adapter_->Registry.RomVer = 2;
    adapter_->HwVersionIndex = 1;  // set by the configuration load from RomVer
    Select(0x3A41);
    // Revision and auto-select are set after the selection on purpose. Had they been set before
    // it, the selection itself would have picked the 1a images, and the test could not tell kept
    // names from newly made ones.
    adapter_->ChipRevision = 0x80;
    adapter_->Registry.FwBinAutoSelect = 1;
    HalQueryRomVersion(adapter_);
    EXPECT_TRUE(commands_.Commands.empty());
    EXPECT_EQ(adapter_->HwVersionIndex, 1u);
    adapter_->ChipOps.GetFwSyncValue = [](AdapterContext*) { return 1u; };
    ASSERT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_SUCCESS);
    EXPECT_STREQ(adapter_->ChipInfo.FwRamImageName, "WIFI_RAM_IMAGE_OSPREY_1.bin");
    EXPECT_STREQ(adapter_->ChipInfo.RomPatchImageName, "WIFI_OSPREY_rompatch_1_2_hdr.bin");

    // Without RomVer the same adapter picks the revision-A images.
    adapter_->Registry.RomVer = 0;
    ASSERT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_SUCCESS);
    EXPECT_STREQ(adapter_->ChipInfo.FwRamImageName, "WIFI_RAM_IMAGE_OSPREY_1a.bin");
    EXPECT_STREQ(adapter_->ChipInfo.RomPatchImageName, "WIFI_OSPREY_rompatch_1a_2_hdr.bin");
}

// The RAM image becomes 1a only with revision 0x80 and auto-select together. The patches also need
// index 1 for 1a_2; revision 0x80 with index 0 or 2 pairs the 1a RAM image with the 1_1 patches.
// An index outside the known ones, such as 7, falls back to 1_1 as well.
TEST_F(ChipIdentTest, OspreyImageSelectionTable) {
    struct Case {
        uint32_t Revision;
        uint8_t AutoSelect;
        uint32_t Index;
        const char* Ram;
        const char* Patch;
        const char* Bt;
    };
    const Case cases[] = {
        {0x00, 0, 0, "_1.bin", "_1_1_hdr.bin", "_1_1_hdr.bin"},
        {0x00, 1, 1, "_1.bin", "_1_2_hdr.bin", "_1_2_hdr.bin"},
        {0x00, 0, 7, "_1.bin", "_1_1_hdr.bin", "_1_1_hdr.bin"},
        {0x80, 0, 1, "_1.bin", "_1_1_hdr.bin", "_1_1_hdr.bin"},
        {0x80, 1, 0, "_1a.bin", "_1_1_hdr.bin", "_1_1_hdr.bin"},
        {0x80, 1, 1, "_1a.bin", "_1a_2_hdr.bin", "_1a_2_hdr.bin"},
        {0x80, 1, 2, "_1a.bin", "_1_1_hdr.bin", "_1_1_hdr.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Revision << "/" << int(c.AutoSelect) << "/" << c.Index);
        adapter_->ChipRevision = c.Revision;
        adapter_->Registry.FwBinAutoSelect = c.AutoSelect;
        adapter_->HwVersionIndex = c.Index;
        // The names are built during selection, so revision, auto-select and index must already be
        // in place here.
        Select(0x3A51);
        EXPECT_EQ(std::string(adapter_->ChipInfo.FwRamImageName),
                  std::string("WIFI_RAM_IMAGE_OSPREY") + c.Ram);
        EXPECT_EQ(std::string(adapter_->ChipInfo.RomPatchImageName),
                  std::string("WIFI_OSPREY_rompatch") + c.Patch);
        EXPECT_EQ(std::string(adapter_->ChipInfo.BtPatchImageName),
                  std::string("BT_RAM_IMAGE_OSPREY") + c.Bt);
    }
}

// Kestrel needs no firmware command: register value 0x8A02 gives index 2.
TEST_F(ChipIdentTest, KestrelReadsTheRomVersionRegisterDirectly) {
    Select(0x3A45);
    regs_.Values[0x88000004] = 0x8A02;
    HalQueryRomVersion(adapter_);
    EXPECT_EQ(adapter_->HwVersionIndex, 2u);
    EXPECT_TRUE(commands_.Commands.empty());
    Select(0x3A43);  // Wren has no ROM version query
    // A value no query produces here. If it survives, the query did nothing for Wren, not even the
    // fallback to index 1 used for a silent ROM.
    adapter_->HwVersionIndex = 9;
    HalQueryRomVersion(adapter_);
    EXPECT_EQ(adapter_->HwVersionIndex, 9u);
}

// The firmware state the pre-download step reads, played by a counter: 0
// (nothing runs) for the first reads, then ROM ready.
struct FwStateScript {
    // The counters are static because the operation table holds plain functions, which cannot
    // carry a test object along.
    static inline uint32_t readsUntilReady = 0;
    static inline uint32_t reads = 0;
    static inline uint32_t wakeups = 0;
    // The read is counted before it is compared, so readsUntilReady is the number of reads that
    // still see no code: with 5, reads one to five return FW_STATE_NO_CODE and the sixth returns
    // ready.
    static uint32_t State(AdapterContext*) {
        ++reads;
        return reads > readsUntilReady ? FW_STATE_ROM_READY : FW_STATE_NO_CODE;
    }
    static NTSTATUS Wake(AdapterContext*) {
        ++wakeups;
        return STATUS_SUCCESS;
    }
    // Static counters outlive a case and even a test, so each phase has to start with this call.
    static void Reset(uint32_t untilReady) {
        readsUntilReady = untilReady;
        reads = 0;
        wakeups = 0;
    }
};

TEST_F(ChipIdentTest, PreDownloadWaitsForTheRomOrGivesUpPerChip) {
    struct Case {
        uint16_t DeviceId;
        // The number of polls after the first state read, which is not included: 501 means up to
        // 502 reads in total, and Wren's 6 means 7.
        uint32_t MaxReads;
    };
    const Case cases[] = {{0x3A41, 501}, {0x3A42, 501}, {0x3A44, 501}, {0x3A45, 501}, {0x3A43, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId);
        Select(c.DeviceId);
        // Replaced anew for each chip: selection has just refilled the table, and the previous
        // round ended with a failing wake-up in it.
        adapter_->ChipOps.GetFwSyncValue = FwStateScript::State;
        adapter_->ChipOps.SysinfraWakeup = FwStateScript::Wake;

        // Nothing runs; the ROM comes up on the last read still allowed.
        FwStateScript::Reset(c.MaxReads);
        EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_SUCCESS);
        // The download state records what the first read found. It stays at nothing although the
        // ROM came up during the polling.
        EXPECT_EQ(adapter_->FwDownloadState, FW_DL_STATE_NOTHING);
        EXPECT_EQ(FwStateScript::wakeups, 1u);

        // One read later is too late.
        FwStateScript::Reset(c.MaxReads + 1);
        const int64_t start = os::Clock::SystemTime();
        EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(FwStateScript::reads, c.MaxReads + 1);  // the first state read, then the polls
        // The waits add up to one millisecond fewer than there are polls: 501 polls take 500 ms,
        // Wren's 6 take 5 ms.
        EXPECT_EQ((os::Clock::SystemTime() - start) / 10000, int64_t(c.MaxReads - 1));

        // Something answered already: wake only.
        FwStateScript::Reset(0);
        EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->FwDownloadState, FW_DL_STATE_ANSWERED);
        EXPECT_EQ(FwStateScript::reads, 1u);
        EXPECT_EQ(FwStateScript::wakeups, 1u);

        // A failed wake-up is returned as it is.
        adapter_->ChipOps.SysinfraWakeup = [](AdapterContext*) { return STATUS_DEVICE_REMOVED; };
        // Five empty reads lie within the limit of all the chips, Wren's included, so a timeout
        // cannot be the cause and the status must be that of the wake-up.
        FwStateScript::Reset(5);
        EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_DEVICE_REMOVED);
    }
}

// An empty slot has to be noticed before it is called; the step then reports that the chip does
// not support it.
TEST_F(ChipIdentTest, PreDownloadWithoutFirmwareStateIsNotSupported) {
    Select(0x3A45);
    adapter_->ChipOps.GetFwSyncValue = nullptr;
    EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_NOT_SUPPORTED);
}

TEST_F(ChipIdentTest, KestrelMarksPcieSwitchProductsByProductNamePrefix) {
    // Taken from the product list rather than spelled out, so the test follows the list. The
    // second entry is used to cover more than a match on the first.
    const char* code = KestrelPcieSwitchProducts()[1];
    struct Case {
        std::string Name;
        uint8_t Enable;
        uint8_t Expected;
    };
    const Case cases[] = {
        {std::string(code) + " Rev 2", 1, 1},
        {code, 1, 1},
        {std::string(code, strlen(code) - 1), 1, 0},  // only a prefix of the code
        {"Other Notebook", 1, 0},
        {code, 0, 7},  // switch off: the flag is left as it was
        {std::string(64, 'Q'), 1, 0},  // a name filling all 64 bytes, no terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Select(0x3A45);
        adapter_->ChipOps.GetFwSyncValue = [](AdapterContext*) { return 3u; };
        adapter_->Registry.EnablePcieSwitch = c.Enable;
        // 7 is a mark that is neither result. Afterwards 0 means "looked up, no match", 1 means
        // "match", and 7 means the flag was not written.
        adapter_->PcieSwitchProduct = 7;
        // Clearing all 64 bytes removes the previous case's name and terminates shorter ones. The
        // name of 64 letters leaves no zero byte, so the comparison must be bounded by the field
        // and not by a terminator.
        std::memset(adapter_->SmbiosStrings[0], 0, 64);
        std::memcpy(adapter_->SmbiosStrings[0], c.Name.data(), std::min<size_t>(c.Name.size(), 64));
        EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->PcieSwitchProduct, c.Expected);
    }
}

// Checks the real maps of four chips for the properties translation depends on: a closing row, and
// rows that are unambiguous in both directions.
TEST(ChipAddressMap, RowsNeitherOverlapNorLeaveTheirWindow) {
    struct Map {
        const char* Name;
        std::span<const ChipAddressMapRow> Rows;
        uint32_t DirectLimit;
    };
    const Map maps[] = {{"osprey", OspreyChipAddressMap(), OSPREY_DIRECT_LIMIT},
                        {"heron", HeronChipAddressMap(), HERON_DIRECT_LIMIT},
                        {"wren", WrenChipAddressMap(), WREN_DIRECT_LIMIT},
                        {"kestrel", KestrelChipAddressMap(), KESTREL_DIRECT_LIMIT}};
    for (const Map& map : maps) {
        SCOPED_TRACE(map.Name);
        ASSERT_FALSE(map.Rows.empty());
        const ChipAddressMapRow& end = map.Rows.back();
        // The closing row covers nothing. It is cut off below, since its zero base and size would
        // fail the checks meant for real rows.
        EXPECT_EQ(end.ChipBase + end.Size, 0u);
        const auto rows = map.Rows.first(map.Rows.size() - 1);
        for (size_t i = 0; i < rows.size(); ++i) {
            // An address below the direct limit is used as its own offset without a search, so a
            // row starting there would be bypassed.
            EXPECT_GE(rows[i].ChipBase, map.DirectLimit);
            EXPECT_GT(rows[i].Size, 0u);
            // Summed in 64 bits, so an offset near the top of the 32-bit range cannot wrap around
            // and pass.
            EXPECT_LE(uint64_t(rows[i].WindowOffset) + rows[i].Size, 2 * uint64_t(map.DirectLimit));
            for (size_t j = i + 1; j < rows.size(); ++j) {
                // Both ranges exclude their end, so rows that merely touch are allowed: one ending
                // at 0x7C030000 may be followed by one starting there.
                const auto overlap = [](uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
                    return a < b + bn && b < a + an;
                };
                EXPECT_FALSE(overlap(rows[i].ChipBase, rows[i].Size, rows[j].ChipBase, rows[j].Size))
                    << i << " " << j;
                // Offsets must be distinct too, because the register watch walks the map backwards
                // and has to find a single chip address for an offset.
                EXPECT_FALSE(overlap(rows[i].WindowOffset, rows[i].Size, rows[j].WindowOffset,
                                     rows[j].Size))
                    << i << " " << j;
            }
        }
    }
}

// A row covers base .. base + size - 1: counting base + size in would map one
// past a row onto the first register of the next window in the BAR.
TEST(ChipAddressMap, TranslationExcludesTheRowEndSinceItIsTheNextWindowsFirstRegister) {
    // The columns are chip base, window offset and size. The two rows adjoin in chip addresses but
    // not in the window, so a wrong row shows up as a wrong offset.
    constexpr ChipAddressMapRow map[] = {
        {0x7C020000, 0xD0000, 0x10000}, {0x7C030000, 0x40000, 0x100}, {0, 0, 0}};
    uint32_t offset = 0;
    EXPECT_TRUE(HalTranslateByMap(map, 0xF0000, 0xE0200, &offset));
    EXPECT_EQ(offset, 0xE0200u);
    // 0x7C024200 lies 0x4200 into the first row, and 0xD0000 + 0x4200 is 0xD4200.
    EXPECT_TRUE(HalTranslateByMap(map, 0xF0000, 0x7C024200, &offset));
    EXPECT_EQ(offset, 0xD4200u);
    EXPECT_TRUE(HalTranslateByMap(map, 0xF0000, 0x7C02FFFC, &offset));
    EXPECT_EQ(offset, 0xDFFFCu);
    // One past the end of the first row is the start of the second, not
    // offset 0xE0000 of the first row's window.
    EXPECT_TRUE(HalTranslateByMap(map, 0xF0000, 0x7C030000, &offset));
    EXPECT_EQ(offset, 0x40000u);
    // One past the end of the last row has no row.
    offset = 0x1234;
    EXPECT_FALSE(HalTranslateByMap(map, 0xF0000, 0x7C030100, &offset));
    EXPECT_FALSE(HalTranslateByMap(map, 0xF0000, 0xFFFFFFFF, &offset));
    // A failed translation leaves the caller's offset as it was, so only the return value tells
    // whether it may be used.
    EXPECT_EQ(offset, 0x1234u);
    // A map holding only its end row sends everything to the remap window.
    constexpr ChipAddressMapRow empty[] = {{0, 0, 0}};
    EXPECT_FALSE(HalTranslateByMap(empty, 0xF0000, 0x7C024200, &offset));
}

TEST_F(ChipIdentTest, RegisterWatchTracesOnlyAccessesOutsideTheHostWindows) {
    struct Case {
        uint32_t Address;
        bool Traced;
    };
    // Several cases sit right at an edge: 0x820C9FFC is the last quiet register before 0x820CA000,
    // and 0x830FFFFC the last traced one before 0x83100000. An address such as 0x7C024200 lies
    // outside the watched range and stays quiet.
    const Case cases[] = {
        {0x820C2000, false}, {0x820C5000, true},  {0x820C9FFC, false}, {0x820CA000, true},
        {0x820B0FFC, false}, {0x82000000, true},  {0x830FFFFC, true},  {0x83100000, false},
        {0x7C024200, false}, {0x08000 + 0x2000, false},  // window offset of 0x820C2000
        {0x0A0000, false},  // an offset with no row: nothing to say
    };
    Select(0x3A41);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Address);
        // A new capture per case keeps a line traced for one address from satisfying the check of
        // the next.
        os::TraceCapture capture;
        adapter_->ChipOps.CheckRegisterAddress(c.Address);
        EXPECT_EQ(capture.Contains("outside the host windows"), c.Traced);
    }
}

// The reverse walk excludes the row end for the same reason as translation.
TEST(RegisterWatch, WindowOffsetsAreJudgedByTheirChipAddressAndTheRowEndIsExcludedLikeTranslation) {
    // Offset 0x3010 is 0x10 into the row at 0x3000, so it is reported as chip address 0x82010010.
    // Offset 0x4000 is the row's excluded end and belongs to no row.
    constexpr ChipAddressMapRow map[] = {{0x82010000, 0x3000, 0x1000}, {0, 0, 0}};
    os::TraceCapture capture;
    HalWatchRegisterAddress(map, 0xF0000, 0x3010);
    EXPECT_TRUE(capture.Contains("chip address 0x82010010"));
    capture.Clear();
    HalWatchRegisterAddress(map, 0xF0000, 0x4000);  // one past the row
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(ChipIdentTest, RegisterAccessIsWatchedOnlyWhenMonitoringIsOn) {
    Select(0x3A42);
    uint32_t value = 0;
    {
        os::TraceCapture capture;
        // The table above shows this address as a traced one, so silence here comes from the
        // switch alone.
        HW_IO_READ32(adapter_, 0x820C5000, &value);
        EXPECT_FALSE(capture.Contains("outside the host windows"));
    }
    // The switch is looked at on access: turning it on works without selecting the chip again.
    adapter_->Registry.MmioMonitorEn = 1;
    os::TraceCapture capture;
    HW_IO_WRITE32(adapter_, 0x820C5000, 1);
    EXPECT_TRUE(capture.Contains("outside the host windows"));
}

TEST_F(ChipIdentTest, WrenAntennaSetsWriteTheirRegistersThroughTheFirmware) {
    CreatePort0();
    Select(0x3A43);
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    // Order counts, since the recorded list is compared as a whole. Set A needs one pair of
    // writes; B and C each need three, alternating between the two registers.
    const std::pair<AntennaSet, Writes> cases[] = {
        {AntennaSet::A, {{0xDB000006, 0x00010003}, {0xDB000007, 1}}},
        {AntennaSet::B,
         {{0xDB000006, 0x00010003}, {0xDB000007, 0}, {0xDB000006, 0x00010006},
          {0xDB000007, 1}, {0xDB000006, 0x00010002}, {0xDB000007, 1}}},
        {AntennaSet::C,
         {{0xDB000006, 0x00010003}, {0xDB000007, 0}, {0xDB000006, 0x00010006},
          {0xDB000007, 0}, {0xDB000006, 0x00010002}, {0xDB000007, 0}}},
    };
    // Every send fails, yet the call must still report success and go through the whole list
    // instead of stopping at the first error.
    commands_.Result = STATUS_UNSUCCESSFUL;  // answers do not matter
    for (const auto& [set, writes] : cases) {
        commands_.Commands.clear();
        EXPECT_EQ(HalAntennaSelectConfig(adapter_, set), STATUS_SUCCESS);
        Writes sent;
        for (const auto& cmd : commands_.Commands) {
            EXPECT_EQ(cmd.Port, adapter_->Ports[0]);
            EXPECT_EQ(cmd.CommandId, 0xC0);
            EXPECT_EQ(cmd.Class, 0xED);
            EXPECT_EQ(cmd.ExtendedId, 0);
            EXPECT_EQ(cmd.SetQuery, FW_CMD_SET);
            EXPECT_EQ(cmd.Option, 8);
            // Fatal on a mismatch, because the loop below reads payload bytes up to index 7.
            ASSERT_EQ(cmd.Payload.size(), 8u);
            uint32_t address = 0, value = 0;
            // Both words are little-endian, so the bytes are taken from the highest down: 06 00 00
            // DB becomes 0xDB000006.
            for (int i = 3; i >= 0; --i) {
                address = address << 8 | cmd.Payload[i];
                value = value << 8 | cmd.Payload[4 + i];
            }
            sent.emplace_back(address, value);
        }
        EXPECT_EQ(sent, writes);
    }
    // Heron's antenna slots are empty, so the request is refused.
    Select(0x3A42);
    EXPECT_EQ(HalAntennaSelectConfig(adapter_, AntennaSet::B), STATUS_NOT_SUPPORTED);
}

// The whole text has to match: one missing letter gives the other vendor, as does an empty text or
// one that merely contains "Genuine".
TEST(CpuVendor, VendorTextDecidesTheId) {
    const std::pair<const char*, uint32_t> cases[] = {{"GenuineIntel", CPU_VENDOR_INTEL},
                                                      {"AuthenticAMD", CPU_VENDOR_AMD},
                                                      {"HygonGenuine", CPU_VENDOR_OTHER},
                                                      {"GenuineInte", CPU_VENDOR_OTHER},
                                                      {"", CPU_VENDOR_OTHER}};
    for (const auto& [vendor, id] : cases) {
        os::ScopedCpuVendor scoped(vendor);
        EXPECT_EQ(HalGetCPUVendorID(), id) << vendor;
    }
}

}  // namespace
