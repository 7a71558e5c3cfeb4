// Chip selection: every device id yields its model's constant record and
// operation table; an unknown id leaves the profile empty and the chip
// operations then answer STATUS_NOT_SUPPORTED.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "tests/support/adapter_fixture.h"

namespace {

// The values index the columns of kSlots, the rows of kInfo and the tables collected in the slot
// test, so their order must match all three. kModelCount has to stay last, because it sizes those
// arrays.
enum Model { kOsprey, kHeron, kWren, kFinch, kKestrel, kModelCount };

// The operation table as the design gives it, one row per slot: per model
// "own" (the model's own routine), "2x" (the routine the older chips
// marked so share), "all" (one routine for every chip), "Osprey" (Osprey's
// routine), "-" (empty). Built marks the operations that exist so far; the
// others stay empty on every chip.
struct SlotRow {
    // The position in the operation table; the test looks values up by this number and not by the
    // row's place in the array.
    uint32_t Slot;
    const char* Name;
    // One cell per model, in the order of Model. The slot test turns these words into comparisons
    // between the models' function addresses.
    const char* Cells[kModelCount];
    // With false the slot must be empty on all models, whatever the cells say.
    bool Built;
};

// Unused slots have rows too, so that the rows can be counted against the size of the table. To
// give a chip a new routine, change its cell here as well; the test fails both on a missing
// routine and on an unexpected one.
constexpr SlotRow kSlots[] = {
    {0, "PreFirmwareDownloadInit", {"own", "own", "own", "own", "own"}, true},
    {1, "LoadRomPatch", {"2x", "2x", "2x", "2x", "own"}, true},
    {2, "LoadBtRomPatch", {"2x", "2x", "-", "2x", "-"}, true},
    {3, "Unused3", {"-", "-", "-", "-", "-"}, false},
    {4, "LoadFirmware", {"2x", "2x", "2x", "2x", "own"}, true},
    {5, "EraseFirmware", {"2x", "2x", "2x", "2x", "own"}, true},
    {6, "Unused6", {"-", "-", "-", "-", "-"}, false},
    {7, "Unused7", {"-", "-", "-", "-", "-"}, false},
    {8, "CmdSendMsg", {"all", "all", "all", "all", "all"}, true},
    {9, "PostFwDownloadInit", {"2x", "2x", "2x", "2x", "own"}, true},
    {10, "FwRecovery", {"2x", "2x", "2x", "2x", "own"}, true},
    {11, "ToggleWfsysRst", {"2x", "2x", "2x", "2x", "own"}, true},
    {12, "Unused12", {"-", "-", "-", "-", "-"}, false},
    {13, "IsFwRunning", {"2x", "2x", "2x", "2x", "own"}, true},
    {14, "PdmaWaitIdle", {"2x", "2x", "2x", "2x", "own"}, true},
    {15, "InitTxRxRing", {"-", "-", "-", "-", "own"}, true},
    {16, "PdmaConfig", {"2x", "2x", "2x", "2x", "own"}, true},
    {17, "PdmaTxRxEnable", {"all", "all", "all", "all", "all"}, true},
    {18, "HdmaPrefetchConfig", {"-", "-", "-", "-", "own"}, true},
    {19, "Unused19", {"-", "-", "-", "-", "-"}, false},
    {20, "ShowHostCsrInfo", {"2x", "2x", "2x", "2x", "-"}, true},
    {21, "ShowHdmaInfo", {"2x", "2x", "own", "2x", "-"}, true},
    {22, "ShowPacketBufferInfo", {"2x", "2x", "2x", "2x", "-"}, true},
    {23, "ShowHifQueueInfo", {"2x", "2x", "2x", "2x", "-"}, true},
    {24, "DisableInterrupt", {"2x", "2x", "2x", "2x", "own"}, true},
    {25, "EnableInterrupt", {"2x", "2x", "2x", "2x", "own"}, true},
    {26, "ConfigIntMask", {"-", "-", "-", "-", "own"}, true},
    {27, "PciHandleInterruptCommon", {"-", "-", "-", "-", "own"}, true},
    {28, "PciHandleInterrupt", {"2x", "2x", "2x", "2x", "own"}, true},
    {29, "DmaschedInit", {"Osprey", "Osprey", "own", "Osprey", "own"}, true},
    {30, "PciIsr", {"2x", "2x", "2x", "2x", "own"}, true},
    {31, "PciMsr", {"2x", "2x", "2x", "2x", "own"}, true},
    {32, "ShowDebugSopInfo", {"own", "own", "own", "Osprey", "-"}, true},
    {33, "RecvProcessIcsLog", {"2x", "2x", "2x", "2x", "own"}, true},
    {34, "PciProcessRxSnifferPacket", {"2x", "2x", "2x", "2x", "own"}, true},
    {35, "PciProcessRxSwDefinedPacket", {"2x", "2x", "2x", "2x", "own"}, true},
    {36, "PciProcessRxPacket", {"2x", "2x", "2x", "2x", "own"}, true},
    {37, "CmdHeaderLength", {"-", "-", "-", "-", "own"}, true},
    {38, "XmitWriteTxD", {"2x", "2x", "2x", "2x", "own"}, true},
    {39, "ProcessStaStatistics", {"2x", "2x", "2x", "2x", "own"}, true},
    {40, "ProcessGetMIBInfoEvent", {"2x", "2x", "2x", "2x", "-"}, true},
    {41, "GetFwSyncValue", {"2x", "2x", "2x", "2x", "own"}, true},
    {42, "HifPciPmSetDriverOwn", {"2x", "2x", "2x", "2x", "own"}, true},
    {43, "TranslateChipAddress", {"own", "own", "own", "Osprey", "own"}, true},
    {44, "SysinfraWakeup", {"2x", "2x", "2x", "2x", "own"}, true},
    {45, "PciXmitStartTxRx", {"2x", "2x", "2x", "2x", "own"}, true},
    {46, "PmSetFwOwn", {"all", "all", "all", "all", "all"}, true},
    {47, "PmIsDriverOwn", {"all", "all", "all", "all", "all"}, true},
    {48, "PmSetDriverOwn", {"all", "all", "all", "all", "all"}, true},
    {49, "PcieConfigAspmL1ss", {"all", "all", "all", "all", "all"}, true},
    {50, "PcieMacL1ssEnable", {"all", "all", "all", "all", "all"}, true},
    {51, "LowPowerEnableInit", {"2x", "2x", "2x", "2x", "own"}, true},
    {52, "PcieLTRValue", {"2x", "2x", "2x", "2x", "own"}, true},
    {53, "PcieMacL1Ctrl", {"2x", "2x", "2x", "2x", "-"}, true},
    {54, "PcieAspmCtl", {"2x", "2x", "2x", "2x", "own"}, true},
    {55, "CheckRadiosysStatus", {"own", "own", "-", "Osprey", "-"}, true},
    {56, "AutoDetectL1ssCap", {"2x", "2x", "2x", "2x", "own"}, true},
    {57, "CheckRegisterAddress", {"own", "own", "own", "Osprey", "-"}, true},
    {58, "PcieLinkRetrain", {"-", "2x", "2x", "-", "-"}, true},
    {59, "PCIeFormFactor", {"-", "own", "-", "-", "own"}, true},
    {60, "Unused60", {"-", "-", "-", "-", "-"}, false},
    {61, "Unused61", {"-", "-", "-", "-", "-"}, false},
    {62, "CcifSetFwLogReadPointer", {"-", "-", "-", "-", "own"}, true},
    {63, "Unused63", {"-", "-", "-", "-", "-"}, false},
    {64, "PcieRemapSetup", {"-", "-", "-", "-", "own"}, true},
    {65, "L0WholeChipReset", {"-", "-", "-", "-", "own"}, true},
    {66, "CheckCbInfraStatus", {"-", "-", "-", "-", "own"}, true},
    {67, "DumpErrorRegisters", {"-", "-", "-", "-", "own"}, true},
    {68, "ChipResetSequence", {"-", "-", "-", "-", "own"}, true},
    {69, "ErrorRecoveryBtL0P4", {"2x", "2x", "2x", "2x", "own"}, true},
    {70, "AntennaSelectConfigA", {"-", "-", "own", "-", "-"}, true},
    {71, "AntennaSelectConfigB", {"-", "-", "own", "-", "-"}, true},
    {72, "AntennaSelectConfigC", {"-", "-", "own", "-", "-"}, true},
    {73, "Unused73", {"-", "-", "-", "-", "-"}, false},
    {74, "ReadHostIntStatus", {"all", "all", "all", "all", "all"}, true},
};
// A slot added to the operation table without a row here stops the build. Only the count is
// checked, so a row's number and name still have to be right.
static_assert(std::size(kSlots) == CHIP_OPS_SLOT_COUNT);

// A null file name means that the chip has no such file. The rows are filled by position, so a
// field added in the middle shifts the values after it unless each row of kInfo is changed too.
struct ExpectedInfo {
    const char* Ram;
    const char* Patch;
    const char* Eeprom;
    const char* BtPatch;
    const char* PwrLimit;
    const char* PwrLimit2;
    uint8_t MaxBandwidth;
    uint8_t LinkRetrain;
    uint8_t Tas;
    uint8_t DynamicDtim;
    uint8_t Band59;
    uint32_t L1ssCapReg;
    uint16_t DlyInt;
    uint32_t RxIntMask;
    uint32_t TxIntMask;
    uint32_t StaRecLen;
    uint32_t SysInfraIpVersion;
    uint8_t CountryPwrQuirk;
    // Compared as a whole, so the number and the order of the ids count. Empty means that the chip
    // has none.
    std::vector<uint32_t> CalIds;
    bool NewerTables;  // DMA-scheduler table and remap windows
    uint8_t CmdRing;
};

// These are the records for ROM version index 0 and a form factor that does not alter a name.
// Finch shares Osprey's 1a RAM image and patches but has its own EEPROM and power-limit files, and
// its patch name already ends in 1a_2 at index 0.
const ExpectedInfo kInfo[kModelCount] = {
    {"WIFI_RAM_IMAGE_OSPREY_1.bin", "WIFI_OSPREY_rompatch_1_1_hdr.bin", "EEPROM_OSPREY_1.bin",
     "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin", "qvowl1.dat", "qvowl1_2.dat", 2, 0, 0, 1, 0, 0x740303C4,
     0x4F, 0, 0, 8192, 0x20020100, 1, {100, 101, 102, 200, 204, 214}, false, 17},
    {"WIFI_RAM_IMAGE_HERON_1.bin", "WIFI_HERON_rompatch_1_1_hdr.bin", "EEPROM_HERON_1.bin",
     nullptr, "qvowl2.dat", "qvowl2_2.dat", 3, 1, 1, 2, 1, 0x740303C4, 0x13, 0, 0, 8192,
     0x02060001, 1, {100, 101, 102, 200, 208, 216}, false, 17},
    {"WIFI_RAM_IMAGE_WREN_1.bin", "WIFI_WREN_rompatch_1_1_hdr.bin", "EEPROM_WREN_1.bin", nullptr,
     "qvowl3.dat", "qvowl3_2.dat", 3, 1, 0, 1, 1, 0x74030D04, 0x13, 0, 0, 8192, 0x02060003, 1,
     {}, false, 15},
    {"WIFI_RAM_IMAGE_OSPREY_1a.bin", "WIFI_OSPREY_rompatch_1a_2_hdr.bin", "EEPROM_FINCH_1.bin",
     "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin", "qvowl4.dat", nullptr, 2, 0, 1, 1, 1, 0x740303C4, 0x4F,
     0, 0, 8192, 0x20020100, 1, {100, 101, 102, 200, 204, 214}, false, 17},
    {"WIFI_RAM_IMAGE_KESTREL_1_1.bin", "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin", "EEPROM_KESTREL.bin",
     nullptr, "qvowl5.dat", nullptr, 3, 1, 1, 1, 0, 0x74030D04, 0x33, 0xF, 0x260000F0, 11454, 0,
     0, {100, 101, 200, 208}, true, 15},
};

// Several ids can lead to one model. What differs between such ids has to be kept here, because
// kInfo has a single row per model.
struct DeviceCase {
    uint16_t DeviceId;
    Model ChipModel;
    uint8_t Band59;  // the 0x3A41 Osprey has no 5.9 GHz groups, its variant has
};

// Each model appears at least once, which the slot test needs to fill all its columns. Osprey,
// Heron and Kestrel have a second id, so their variants can be compared with the first.
constexpr DeviceCase kDevices[] = {
    {0x3A41, kOsprey, 0}, {0x3A51, kOsprey, 1}, {0x3A42, kHeron, 1},   {0x3A52, kHeron, 1},
    {0x3A43, kWren, 1},   {0x3A44, kFinch, 1},  {0x3A45, kKestrel, 0}, {0x3A55, kKestrel, 0},
};

// A string must not be built from a null pointer, so a missing name becomes a visible text.
// Comparing strings also checks the characters and not the addresses.
std::string Text(const char* s) { return s == nullptr ? "(none)" : s; }

// Compares a whole record with its row. Values written out here, such as the header pad of 2, are
// the same for all models; the 5.9 GHz flag is passed in separately since it depends on the device
// id.
void ExpectInfo(const ChipInfo& info, const ExpectedInfo& want, uint8_t band59) {
    EXPECT_EQ(Text(info.FwRamImageName), Text(want.Ram));
    EXPECT_EQ(Text(info.RomPatchImageName), Text(want.Patch));
    EXPECT_EQ(Text(info.EepromImageName), Text(want.Eeprom));
    EXPECT_EQ(Text(info.BtPatchImageName), Text(want.BtPatch));
    EXPECT_EQ(Text(info.PwrLimitFileName), Text(want.PwrLimit));
    EXPECT_EQ(Text(info.PwrLimitFileName2), Text(want.PwrLimit2));
    EXPECT_EQ(info.CmdBufExtraLen, 0);
    EXPECT_EQ(info.MaxBandwidth, want.MaxBandwidth);
    EXPECT_EQ(info.PcieLinkRetrainCap, want.LinkRetrain);
    EXPECT_EQ(info.TasCap, want.Tas);
    EXPECT_EQ(info.DynamicDtimMode, want.DynamicDtim);
    EXPECT_EQ(info.Band59Cap, band59);
    // The group pointer and the count must agree with the flag: both set when it is 1, both empty
    // when it is 0.
    EXPECT_EQ(info.Band59Groups != nullptr, band59 == 1);
    EXPECT_EQ(info.Band59GroupCount != 0, band59 == 1);
    EXPECT_EQ(info.L1ssCapReg, want.L1ssCapReg);
    EXPECT_EQ(info.RxAmsduHdrPad, 2);
    EXPECT_EQ(info.DlyIntValue, want.DlyInt);
    // Copied into a vector so that the nine gains are compared, and printed on failure, in one go.
    const std::vector<uint16_t> gains(info.AntennaGain, info.AntennaGain + CHIP_ANTENNA_GAIN_COUNT);
    EXPECT_EQ(gains, (std::vector<uint16_t>{6, 9, 9, 9, 9, 9, 8, 9, 8}));
    EXPECT_EQ(info.RxIntMask, want.RxIntMask);
    EXPECT_EQ(info.TxIntMask, want.TxIntMask);
    EXPECT_EQ(info.StaRecLenCap, want.StaRecLen);
    EXPECT_EQ(info.StaRecOptionMask, 15u);
    EXPECT_EQ(info.KeyCmdFormat, 2u);
    EXPECT_EQ(info.PhyCfgLayout, 2u);
    EXPECT_EQ(info.SysInfraIpVersion, want.SysInfraIpVersion);
    EXPECT_EQ(info.CountryPwrQuirk, want.CountryPwrQuirk);
    // Also works for a chip without ids: with a count of 0, both ends of the range are the same
    // and the vector is empty.
    EXPECT_EQ(std::vector<uint32_t>(info.CalIds, info.CalIds + info.CalIdCount), want.CalIds);
    // Only the presence of the table is checked here, not what it holds.
    EXPECT_EQ(info.DmaschedTable != nullptr, want.NewerTables);
    EXPECT_EQ(info.RemapWindows != nullptr, want.NewerTables);
}

// A test keeps one adapter and selects chip after chip on it, so a selection must replace all that
// the previous one left behind.
class ChipProfileTest : public AdapterFixture {
protected:
    void Select(uint16_t deviceId) {
        adapter_->PciDeviceId = deviceId;
        HalSelectChipByDeviceId(adapter_);
    }
};

// Selection is also the point where the recovery state starts afresh. The fields are filled with
// nonzero values for each id, so a zero afterwards proves that this selection cleared them.
TEST_F(ChipProfileTest, EveryDeviceIdYieldsItsModelsRecordRingsAndRecoveryReset) {
    for (const DeviceCase& device : kDevices) {
        SCOPED_TRACE(testing::Message() << "device id 0x" << std::hex << device.DeviceId);
        adapter_->SerCause = 9;
        adapter_->SerStep = 9;
        adapter_->HwRecoveryState = 2;
        adapter_->FwRecoveryCount = 5;
        // 7 is neither on nor off, which separates a chip that sets the switch to 1 from Kestrel,
        // which must leave it as it is.
        adapter_->SerEnabled = 7;
        Select(device.DeviceId);
        ExpectInfo(adapter_->ChipInfo, kInfo[device.ChipModel], device.Band59);
        // The command ring differs by model, 17 or 15, whereas the firmware download ring is 16
        // for all.
        EXPECT_EQ(adapter_->HifPciContext->CmdRingNumber, kInfo[device.ChipModel].CmdRing);
        EXPECT_EQ(adapter_->HifPciContext->FwDlRingNumber, 16);
        EXPECT_EQ(adapter_->SerCause, 0u);
        EXPECT_EQ(adapter_->SerStep, 0u);
        EXPECT_EQ(adapter_->HwRecoveryState, 0u);
        EXPECT_EQ(adapter_->FwRecoveryCount, 0u);
        // The older chips run the system-error-recovery step machine; Kestrel
        // leaves the switch alone.
        EXPECT_EQ(adapter_->SerEnabled, device.ChipModel == kKestrel ? 7 : 1);
    }
}

// Works in two passes. The first collects the slot values of the models and compares variant ids
// with their model; the second checks the collected values against kSlots. They cannot be merged,
// since a row is judged by comparing one model with all the others.
TEST_F(ChipProfileTest, OperationTableFollowsTheSlotTable) {
    uintptr_t value[kModelCount][CHIP_OPS_SLOT_COUNT] = {};
    bool seen[kModelCount] = {};
    for (const DeviceCase& device : kDevices) {
        Select(device.DeviceId);
        for (uint32_t slot = 0; slot < CHIP_OPS_SLOT_COUNT; ++slot) {
            // The routines have different signatures, so they are compared as plain integers, with
            // 0 for an empty slot.
            const uintptr_t v = ChipOpsSlotValue(adapter_->ChipOps, slot);
            // A variant id gets exactly its model's table.
            if (seen[device.ChipModel]) {
                    EXPECT_EQ(v, value[device.ChipModel][slot]);
                }
            value[device.ChipModel][slot] = v;
        }
        // Set only after the whole slot loop. Set any earlier, the model's first id would be
        // compared with the zeros the array starts with.
        seen[device.ChipModel] = true;
    }
    for (const SlotRow& row : kSlots) {
        SCOPED_TRACE(row.Name);
        // Ties the number to the name, so a slot moved in the operation table is noticed even if
        // its routines would still satisfy the row.
        EXPECT_STREQ(ChipOpsSlotName(row.Slot), row.Name);
        for (int m = 0; m < kModelCount; ++m) {
            const std::string cell = row.Cells[m];
            const uintptr_t v = value[m][row.Slot];
            SCOPED_TRACE(testing::Message() << "model " << m << " cell " << cell);
            // Works both ways: a routine where the table says none fails just as a missing one
            // does. "LoadBtRomPatch", for example, must be empty on Wren and Kestrel and filled on
            // the other three.
            ASSERT_EQ(v != 0, row.Built && cell != "-");
            // An empty slot has been checked completely by now, and comparing zeros with other
            // models would say nothing about shared routines.
            if (v == 0) continue;
            for (int other = 0; other < kModelCount; ++other) {
                if (other == m) continue;
                const std::string otherCell = row.Cells[other];
                const uintptr_t w = value[other][row.Slot];
                if (cell == "all") {
                    EXPECT_EQ(v, w);
                }
                // Compared only among models marked alike: in "LoadRomPatch" the four older chips
                // must agree, while Kestrel's own routine is left to the last rule.
                if (cell == "2x" && otherCell == "2x") {
                    EXPECT_EQ(v, w);
                }
                // Only the Osprey column is looked at: for "TranslateChipAddress" Finch must hold
                // the very routine Osprey has.
                if (cell == "Osprey" && other == kOsprey) {
                    EXPECT_EQ(v, w);
                }
                // A cell "Osprey" is left out on purpose. In "ShowDebugSopInfo" Osprey is "own"
                // and Finch is "Osprey", which is one and the same routine, so demanding a
                // difference would fail. The rule also relies on separate functions having
                // separate addresses, so a linker that folds identical bodies together would break
                // it.
                if (cell == "own" && (otherCell == "own" || otherCell == "2x")) {
                    EXPECT_NE(v, w);
                }
            }
        }
    }
}

// A form factor that becomes known after the first selection takes effect on the next one: value 2
// changes the power-limit file to qvowl5s.dat.
TEST_F(ChipProfileTest, SecondKestrelSelectionChangesOnlyThePowerLimitFileAndRepeatsResets) {
    Select(0x3A45);
    adapter_->ModuleFormFactor = 2;
    // Nonzero before the second selection, so the 0 expected at the end shows that the reset is
    // done again and not just the first time.
    adapter_->SerCause = 3;
    Select(0x3A45);
    // The expected record is a copy with a single field changed, so the comparison also proves
    // that the rest came out the same.
    ExpectedInfo want = kInfo[kKestrel];
    want.PwrLimit = "qvowl5s.dat";
    ExpectInfo(adapter_->ChipInfo, want, 0);
    EXPECT_EQ(adapter_->SerCause, 0u);
}

// Before each download the chip's record is made again, also on a running
// adapter whose interrupt path reads the ring masks meanwhile (after a
// sleep, a recovery): only the file names the ROM version and the form
// factor decide are taken, the chip's constants are never written again.
TEST_F(ChipProfileTest, RecordMadeAgainBeforeADownloadTakesOnlyTheFileNames) {
    for (const uint16_t id : {0x3A41, 0x3A42, 0x3A43, 0x3A45}) {
        SCOPED_TRACE(testing::Message() << "device id 0x" << std::hex << id);
        // The previous round leaves form factor 2 and index 1 behind. Both are put back before the
        // selection, so the record starts with the default names.
        adapter_->ModuleFormFactor = 0;
        adapter_->HwVersionIndex = 0;
        Select(id);
        // Marks a rewrite of the constants would overwrite.
        adapter_->ChipInfo.RxIntMask = 0xA5A5;
        adapter_->ChipInfo.MaxBandwidth = 0x7F;
        // Changed only after the selection, so names that follow these values can only have been
        // made by the step called below.
        adapter_->ModuleFormFactor = 2;
        adapter_->HwVersionIndex = 1;
        // A nonzero RomVer would make the step keep the names it finds, and nothing would be made
        // again.
        adapter_->Registry.RomVer = 0;
        // Called through the slot itself. Its status is not looked at, because the test is about
        // the record and not about whether the chip came up.
        adapter_->ChipOps.PreFirmwareDownloadInit(adapter_);
        EXPECT_EQ(adapter_->ChipInfo.RxIntMask, 0xA5A5u);
        EXPECT_EQ(adapter_->ChipInfo.MaxBandwidth, 0x7F);
        // Only Kestrel's file depends on the form factor in this test, as does only Osprey's patch
        // name on the index. For Heron and Wren the two marks are the whole check.
        if (id == 0x3A45) {
            EXPECT_STREQ(adapter_->ChipInfo.PwrLimitFileName, "qvowl5s.dat");
        }
        if (id == 0x3A41) {
            EXPECT_STREQ(adapter_->ChipInfo.RomPatchImageName, "WIFI_OSPREY_rompatch_1_2_hdr.bin");
        }
    }
}

// An unknown id must leave neither names nor operations behind, and the functions built on the
// table have to cope with its empty slots.
TEST_F(ChipProfileTest, UnknownIdLeavesTheProfileEmptyAndChipOperationsUnsupported) {
    CreatePort0();
    // Not one of the ids in kDevices.
    Select(0x3A46);
    for (uint32_t slot = 0; slot < CHIP_OPS_SLOT_COUNT; ++slot) {
        // The slot name is added to the message because the number alone says little when one of
        // so many slots fails.
        EXPECT_EQ(ChipOpsSlotValue(adapter_->ChipOps, slot), 0u) << ChipOpsSlotName(slot);
    }
    EXPECT_EQ(adapter_->ChipInfo.FwRamImageName, nullptr);
    EXPECT_EQ(adapter_->ChipInfo.PwrLimitFileName, nullptr);
    EXPECT_EQ(adapter_->ChipInfo.PhyCfgLayout, 0u);
    EXPECT_EQ(adapter_->HifPciContext->CmdRingNumber, 0);

    EXPECT_EQ(HalPreFirmwareDownloadInit(adapter_), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(HalAntennaSelectConfig(adapter_, AntennaSet::A), STATUS_NOT_SUPPORTED);
    uint32_t offset = 0xFFFF;
    // Without a chip the refusals differ: translation returns false, reading the chip id returns
    // STATUS_UNSUCCESSFUL, and the two calls above return STATUS_NOT_SUPPORTED. A caller cannot
    // test for one common status.
    EXPECT_FALSE(HalTranslateChipAddress(adapter_, 0x7C024200, &offset));
    EXPECT_EQ(HalReadChipId(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NdisCommonHifWakeupChip(adapter_), STATUS_SUCCESS);  // nothing to wake
}

}  // namespace
