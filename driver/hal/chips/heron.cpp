#include "driver/hal/chips/heron.h"

#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/common/hal.h"

namespace {

constexpr ChipAddressMapRow kMap[] = {
    {0x7C020000, 0x00000, 0x10000},  // DMA engine and host interrupts
    {0x7C060000, 0x10000, 0x1000},   // ownership and firmware state
    {0x54000000, 0x11000, 0x1000},   // host DMA marks
    {0x820C0000, 0x20000, 0x4000},   // packet buffer manager
    {0x820C8000, 0x24000, 0x2000},   // packet switch
    {0x820CC000, 0x26000, 0x2000},
    {0x820B0000, 0x28000, 0x1000},
    {0x74030000, 0x30000, 0x10000},  // PCIe MAC
    {0x81020000, 0xC0000, 0x10000},  // bus time-out control
    {0x7C000000, 0xF0000, 0x10000},  // remap and reset control
    {0, 0, 0},
};

void HeronFillChipInfo(AdapterContext* adapter) {
    ChipInfo* info = &adapter->ChipInfo;
    HalChipInfoCommon(info);
    info->FwRamImageName = "WIFI_RAM_IMAGE_HERON_1.bin";
    info->RomPatchImageName = "WIFI_HERON_rompatch_1_1_hdr.bin";
    info->EepromImageName = "EEPROM_HERON_1.bin";
    info->PwrLimitFileName = "qvowl2.dat";
    info->PwrLimitFileName2 = "qvowl2_2.dat";
    info->MaxBandwidth = CHIP_BW_160;
    info->PcieLinkRetrainCap = 1;
    info->TasCap = 1;
    info->DynamicDtimMode = 2;
    HalSetBand59Groups(info, HalBand59GroupsUsCa());
    info->L1ssCapReg = 0x740303C4;
    info->DlyIntValue = 0x13;
    info->StaRecLenCap = 8192;
    info->SysInfraIpVersion = 0x02060001;
    info->CountryPwrQuirk = 1;
    static constexpr uint32_t kCalIds[] = {100, 101, 102, 200, 208, 216};
    HalSetCalIds(info, kCalIds);
}

}  // namespace

std::span<const ChipAddressMapRow> HeronChipAddressMap() { return kMap; }

void HeronInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    AsicVarna2xFillIntPmOps(ops);
    ops->PreFirmwareDownloadInit = HeronPreFirmwareDownloadInit;
    ops->TranslateChipAddress = HeronTranslateChipAddress;
    ops->CheckRegisterAddress = HeronCheckRegisterAddress;
}

void HeronChipSetup(AdapterContext* adapter) {
    HeronFillChipInfo(adapter);
    HeronInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, true, VARNA2X_CMD_RING);
}

NTSTATUS HeronReadChipId(AdapterContext* adapter) { return AsicVarna2xReadChipId(adapter); }

NTSTATUS HeronPreFirmwareDownloadInit(AdapterContext* adapter) {
    if (adapter->Registry.RomVer == 0) HeronFillChipInfo(adapter);
    return HalPreDownloadWaitRomReady(adapter, VARNA2X_ROM_READY_READS);
}

bool HeronTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset) {
    return HalTranslateByMap(kMap, HERON_DIRECT_LIMIT, chipAddress, windowOffset);
}

void HeronCheckRegisterAddress(uint32_t address) {
    HalWatchRegisterAddress(kMap, HERON_DIRECT_LIMIT, address);
}
