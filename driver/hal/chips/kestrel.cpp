#include "driver/hal/chips/kestrel.h"

#include <cstring>

#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr ChipAddressMapRow kMap[] = {
    {0x7C020000, 0x0D0000, 0x10000},  // DMA engine and host interrupts
    {0x7C060000, 0x0E0000, 0x10000},  // ownership and firmware state
    {0x7C000000, 0x0F0000, 0x10000},  // remap and reset control
    {0x74030000, 0x110000, 0x10000},  // PCIe MAC
    {0x70020000, 0x1F0000, 0x10000},  // infrastructure
    {0x54000000, 0x002000, 0x1000},   // host DMA marks
    {0x820C0000, 0x008000, 0x4000},   // packet buffer manager
    {0x820C8000, 0x00C000, 0x2000},   // packet switch
    {0x820D0000, 0x120000, 0x10000},  // station table
    {0, 0, 0},
};

constexpr RemapWindowDesc kRemapL1{0x7C0500D0, 0xFFFF0000, 16, 0x130000};
constexpr RemapWindowDesc kRemapL2{0x7C095000, 0xFFFFF000, 12, 0x180000};
constexpr RemapWindowPair kRemapWindows{&kRemapL1, &kRemapL2};

constexpr DmaschedConfig kDmasched = {
    1,
    0x0FFF,
    0x0FFF,
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100,
     0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100},
    {0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003,
     0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
     0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    0,
    0,
    {DMASCHED_GROUPS,
     {0x7C02601C, 0x00000FFF, 0},
     {0x7C02601C, 0x0FFF0000, 16},
     0x7C026010,
     1u << 16,
     {0x7C026020, 0x0FFF0000, 16},
     {0x7C026020, 0x00000FFF, 0},
     0x7C026060,
     0xF,
     0x7C02600C,
     1u << 16,
     0x7C026070,
     0xF,
     0x7C026018,
     0x000000FF,
     0,
     0x0000FF00,
     8},
};

constexpr char kPcieSwitchProducts[][KESTREL_PRODUCT_CODE_SIZE] = {"QV-PSW-2301", "QV-PSW-2412"};

constexpr uint32_t kChipIdTraced[] = {0x10204, 0x10208};

void KestrelFillChipInfo(AdapterContext* adapter) {
    ChipInfo* info = &adapter->ChipInfo;
    HalChipInfoCommon(info);
    info->FwRamImageName = "WIFI_RAM_IMAGE_KESTREL_1_1.bin";
    info->RomPatchImageName = "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin";
    info->EepromImageName = "EEPROM_KESTREL.bin";
    info->PwrLimitFileName =
        adapter->ModuleFormFactor == KESTREL_FORM_FACTOR_S ? "qvowl5s.dat" : "qvowl5.dat";
    info->MaxBandwidth = CHIP_BW_160;
    info->PcieLinkRetrainCap = 1;
    info->TasCap = 1;
    info->DynamicDtimMode = 1;
    info->L1ssCapReg = 0x74030D04;
    info->DlyIntValue = 0x33;
    info->RxIntMask = 0xF;
    info->TxIntMask = 0x260000F0;
    info->StaRecLenCap = 11454;
    static constexpr uint32_t kCalIds[] = {100, 101, 200, 208};
    HalSetCalIds(info, kCalIds);
    info->DmaschedTable = &kDmasched;
    info->RemapWindows = &kRemapWindows;
}

// The SMBIOS product name is platform data: it need not be terminated, so
// the comparison stays inside its 64 bytes.
bool IsPcieSwitchProduct(const char (&productName)[64]) {
    for (const auto& code : kPcieSwitchProducts) {
        const size_t codeLength = strnlen(code, sizeof(code));
        if (codeLength != 0 && codeLength <= sizeof(productName) &&
            std::memcmp(productName, code, codeLength) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void fwLogMmioHandler() {}

std::span<const ChipAddressMapRow> KestrelChipAddressMap() { return kMap; }
std::span<const char[KESTREL_PRODUCT_CODE_SIZE]> KestrelPcieSwitchProducts() {
    return kPcieSwitchProducts;
}

void KestrelInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    ops->PreFirmwareDownloadInit = KestrelPreFirmwareDownloadInit;
    ops->LoadRomPatch = AsicVarna3xLoadRomPatch;
    ops->LoadFirmware = AsicVarna3xLoadFirmware;
    ops->EraseFirmware = AsicVarna3xEraseFirmware;
    ops->TranslateChipAddress = KestrelTranslateChipAddress;
}

void KestrelChipSetup(AdapterContext* adapter) {
    KestrelFillChipInfo(adapter);
    KestrelInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, false, VARNA3X_CMD_RING);
}

NTSTATUS KestrelReadChipId(AdapterContext* adapter) {
    static constexpr ChipIdRegs kRegs{0x7C095000, 0x70011840, 0x10200, 0x10020, kChipIdTraced};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}

NTSTATUS KestrelPreFirmwareDownloadInit(AdapterContext* adapter) {
    if (adapter->Registry.RomVer == 0) KestrelFillChipInfo(adapter);
    const NTSTATUS status = HalPreDownloadWaitRomReady(adapter, VARNA3X_ROM_READY_READS);
    if (!NT_SUCCESS(status)) return status;
    if (adapter->Registry.EnablePcieSwitch == 1) {
        adapter->PcieSwitchProduct = 0;
        if (IsPcieSwitchProduct(adapter->SmbiosStrings[0])) {
            adapter->PcieSwitchProduct = 1;
            DBGPRINT(DBG_INIT, DBG_LVL_INFO, "platform puts the adapter behind a PCIe switch");
        }
    }
    return status;
}

bool KestrelTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset) {
    return HalTranslateByMap(kMap, KESTREL_DIRECT_LIMIT, chipAddress, windowOffset);
}
