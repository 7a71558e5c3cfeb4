/*
 * Sets up an adapter for Finch by starting from the Osprey and Varna2x helpers and changing what
 * differs. FinchChipSetup fills the chip information, then the operation table, and installs the
 * profile last, once both are in place. FinchPreFirmwareDownloadInit is reached later through that
 * table and waits for the ROM to be ready.
 */
#include "driver/hal/chips/finch.h"

#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/hal/chips/zqvarna2x_rst.h"
#include "driver/hal/chips/osprey.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal.h"

namespace {

void FinchFillChipInfo(AdapterContext* adapter) {
    ChipInfo* info = &adapter->ChipInfo;
    OspreyFamilyChipInfo(info);
    // Assigned after OspreyFamilyChipInfo so that these values win over whatever the family helper
    // put there.
    info->FwRamImageName = "WIFI_RAM_IMAGE_OSPREY_1a.bin";
    info->RomPatchImageName = "WIFI_OSPREY_rompatch_1a_2_hdr.bin";
    info->EepromImageName = "EEPROM_FINCH_1.bin";
    info->BtPatchImageName = "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin";
    info->PwrLimitFileName = "qvowl4.dat";
    info->TasCap = 1;
    HalSetBand59Groups(info, HalBand59GroupsUs());
}

}  // namespace

void FinchInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    // The table has just been reset, so an operation that nothing below sets stays at its default.
    // Helpers and single assignments run in order, and the later one wins.
    AsicVarna2xFillStartupOps(ops);
    ops->CheckRadiosysStatus = OspreyCeckRadiosysStatus;
    AsicVarna2xFillResetOps(ops);
    AsicVarna2xFillIntPmOps(ops);
    ops->ShowHostCsrInfo = AsicVarna2xShowHostCsrInfo;
    ops->ShowHdmaInfo = osprey_show_hdma_info;
    ops->ShowPacketBufferInfo = osprey_show_pbm_info;
    ops->ShowHifQueueInfo = osprey_show_psm_info;
    ops->ShowDebugSopInfo = osprey_show_debug_sop_info;
    ops->PreFirmwareDownloadInit = FinchPreFirmwareDownloadInit;
    ops->LoadRomPatch = AsicVarna2xLoadRomPatch;
    ops->LoadFirmware = AsicVarna2xLoadFirmware;
    ops->EraseFirmware = AsicVarna2xEraseFirmware;
    ops->LoadBtRomPatch = AsicVarna2xLoadBtRomPatch;
    ops->TranslateChipAddress = OspreyTranslateChipAddress;
    ops->CheckRegisterAddress = OspreyCheckRegisterAddress;
    AsicVarna2xInitDmaChipOps(ops);
    ops->DmaschedInit = ospreyHalDmaschedInit;
}

void FinchChipSetup(AdapterContext* adapter) {
    FinchFillChipInfo(adapter);
    FinchInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, true, VARNA2X_CMD_RING);
}

NTSTATUS FinchPreFirmwareDownloadInit(AdapterContext* adapter) {
    return HalPreDownloadWaitRomReady(adapter, VARNA2X_ROM_READY_READS);
}
