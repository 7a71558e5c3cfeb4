/*
 * Describes the Heron chip to the shared code. HeronChipSetup fills the chip information and the
 * operation table, then installs the profile; the wait for the ROM, address translation, register
 * watch and form factor are reached through the table afterwards. Many of the operations are the
 * shared Varna2x and Osprey ones, and several Heron functions just pass Heron's constants to
 * shared helpers.
 */
#include "driver/hal/chips/heron.h"

#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/hal/chips/zqvarna2x_rst.h"
#include "driver/hal/chips/osprey.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/hal/common/hal_stastats.h"

namespace {

void HeronFillChipInfo(ChipInfo* info) {
    // The common defaults go in first so that the settings below override them. The record is a
    // parameter, not the adapter's own, because HeronPreFirmwareDownloadInit also fills a
    // temporary one.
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

std::span<const ChipAddressMapRow> HeronChipAddressMap() { return AsicVarna2xChipAddressMap(); }

void HeronInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    // Order matters: each step may replace an entry set by an earlier one, so a Heron operation
    // has to follow any helper that fills the same entry.
    AsicVarna2xFillStartupOps(ops);
    ops->CheckRadiosysStatus = HeronCeckRadiosysStatus;
    AsicVarna2xFillResetOps(ops);
    AsicVarna2xFillIntPmOps(ops);
    ops->PcieLinkRetrain = AsicVarna2xPCIeLinkRetrain;
    ops->ShowHostCsrInfo = AsicVarna2xShowHostCsrInfo;
    ops->ShowHdmaInfo = osprey_show_hdma_info;
    ops->ShowPacketBufferInfo = osprey_show_pbm_info;
    ops->ShowHifQueueInfo = osprey_show_psm_info;
    ops->ShowDebugSopInfo = heron_show_debug_sop_info;
    ops->PreFirmwareDownloadInit = HeronPreFirmwareDownloadInit;
    ops->LoadRomPatch = AsicVarna2xLoadRomPatch;
    ops->LoadFirmware = AsicVarna2xLoadFirmware;
    ops->EraseFirmware = AsicVarna2xEraseFirmware;
    ops->LoadBtRomPatch = AsicVarna2xLoadBtRomPatch;
    ops->TranslateChipAddress = HeronTranslateChipAddress;
    ops->CheckRegisterAddress = HeronCheckRegisterAddress;
    ops->PCIeFormFactor = HeronPCIeFormFactor;
    AsicVarna2xInitDmaChipOps(ops);
    ops->DmaschedInit = ospreyHalDmaschedInit;
}

void HeronChipSetup(AdapterContext* adapter) {
    HeronFillChipInfo(&adapter->ChipInfo);
    HeronInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, true, VARNA2X_CMD_RING);
}

NTSTATUS HeronReadChipId(AdapterContext* adapter) { return AsicVarna2xReadChipId(adapter); }

NTSTATUS HeronPreFirmwareDownloadInit(AdapterContext* adapter) {
    // With RomVer 0 the information is rebuilt in a local record and handed to HalRefreshChipInfo;
    // any other value keeps what HeronChipSetup stored. The wait for the ROM follows in both
    // cases.
    if (adapter->Registry.RomVer == 0) {
        ChipInfo fresh{};
        HeronFillChipInfo(&fresh);
        HalRefreshChipInfo(adapter, fresh);
    }
    return HalPreDownloadWaitRomReady(adapter, VARNA2X_ROM_READY_READS);
}

bool HeronTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset) {
    // Uses the same map and limit as HeronCheckRegisterAddress, so both judge an address alike.
    return HalTranslateByMap(AsicVarna2xChipAddressMap(), HERON_DIRECT_LIMIT, chipAddress, windowOffset);
}

void HeronCheckRegisterAddress(uint32_t address) {
    HalWatchRegisterAddress(AsicVarna2xChipAddressMap(), HERON_DIRECT_LIMIT, address);
}

uint8_t HeronPCIeFormFactor(AdapterContext* adapter) {
    constexpr uint32_t kEfuseBlock = 0x550;
    constexpr uint32_t kFormFactorByte = 11;
    return HalPCIeFormFactor(adapter, kEfuseBlock, kFormFactorByte);
}
