/*
 * Describes one chip model to the rest of the driver: it fills a ChipInfo record with image names
 * and capabilities, and a ChipOps table with handlers, many of them shared varna2x routines. Setup
 * does both and then installs the profile. The ROM version query stores a hardware-version index
 * in the adapter, and the pre-download step rebuilds the ChipInfo so that the image names can
 * follow that index. The query therefore has to come before the pre-download step to have an
 * effect there. A nonzero Registry.RomVer skips both the query and the rebuild.
 */
#include "driver/hal/chips/osprey.h"

#include <array>

#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/hal/chips/zqvarna2x_rst.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

// DMA-scheduler settings of Osprey, shared by Heron and Finch: every queue
// in its own group, quotas between 3 and 256 descriptors.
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
    {},
};

constexpr uint32_t kRomVersionRegister = 0x88000004;
constexpr uint32_t kRomAnswerMark = 0x8A;
constexpr uint32_t kRomAnswerPolls = 500;
constexpr uint32_t kRomAnswerPollUs = 1000;
// Doubles as a version word: its low byte gives index 1, the same as a real answer of 0x8A01. It
// lacks the 0x8A mark, so no accepted answer can equal it.
constexpr uint32_t kRomAnswerTimeout = 1;
constexpr uint8_t kRomRegReadCmd = 3;
constexpr uint8_t kRomRegReadClass = 3;

// Tests bits 8-15 for the mark, so 0x8A01 counts as answered while a cleared word does not.
bool RomAnswered(AdapterContext* adapter) {
    return ((adapter->RomAnswers.RomVersion.load() >> 8) & 0xFF) == kRomAnswerMark;
}

void OspreyFillChipInfo(const AdapterContext* adapter, ChipInfo* info) {
    OspreyFamilyChipInfo(info);
    info->FwRamImageName = "WIFI_RAM_IMAGE_OSPREY_1.bin";
    info->RomPatchImageName = "WIFI_OSPREY_rompatch_1_1_hdr.bin";
    info->EepromImageName = "EEPROM_OSPREY_1.bin";
    info->BtPatchImageName = "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin";
    // Has to follow the default names above, since it may leave some or all of them in place.
    OspreyFwBinSelect(adapter, info);
    info->PwrLimitFileName = "qvowl1.dat";
    info->PwrLimitFileName2 = "qvowl1_2.dat";
    if (adapter->PciDeviceId == PCI_DEVICE_ID_OSPREY_B) {
        HalSetBand59Groups(info, HalBand59GroupsUs());
    }
}

}  // namespace

std::span<const ChipAddressMapRow> OspreyChipAddressMap() { return AsicVarna2xChipAddressMap(); }

void OspreyFamilyChipInfo(ChipInfo* info) {
    HalChipInfoCommon(info);
    info->MaxBandwidth = CHIP_BW_80;
    info->DynamicDtimMode = 1;
    info->L1ssCapReg = 0x740303C4;
    info->DlyIntValue = 0x4F;
    info->StaRecLenCap = 8192;
    info->SysInfraIpVersion = 0x20020100;
    info->CountryPwrQuirk = 1;
    // Static storage keeps the ids valid after this function returns.
    static constexpr uint32_t kCalIds[] = {100, 101, 102, 200, 204, 214};
    HalSetCalIds(info, kCalIds);
}

// Bit 7 of ChipRevision picks the branch. Only names that differ are written, so the caller must
// have set defaults first. With revision 0x80, FwBinAutoSelect 1 and index 1, the 1a RAM image and
// both 1a_2 patches are chosen; with index 0 the RAM image changes and the patch names stay as
// they were.
void OspreyFwBinSelect(const AdapterContext* adapter, ChipInfo* info) {
    const bool revisionA = (adapter->ChipRevision & 0x80) != 0;
    const uint32_t index = adapter->HwVersionIndex;
    if (!revisionA) {
        info->FwRamImageName = "WIFI_RAM_IMAGE_OSPREY_1.bin";
        if (index == 0) {
            info->RomPatchImageName = "WIFI_OSPREY_rompatch_1_1_hdr.bin";
            info->BtPatchImageName = "BT_RAM_IMAGE_OSPREY_1_1_hdr.bin";
        } else if (index == 1) {
            info->RomPatchImageName = "WIFI_OSPREY_rompatch_1_2_hdr.bin";
            info->BtPatchImageName = "BT_RAM_IMAGE_OSPREY_1_2_hdr.bin";
        }
        // An index of 2 or more gets here with the caller's patch names unchanged.
        return;
    }
    if (adapter->Registry.FwBinAutoSelect != 1) return;
    info->FwRamImageName = "WIFI_RAM_IMAGE_OSPREY_1a.bin";
    if (index == 1) {
        info->RomPatchImageName = "WIFI_OSPREY_rompatch_1a_2_hdr.bin";
        info->BtPatchImageName = "BT_RAM_IMAGE_OSPREY_1a_2_hdr.bin";
    }
}

// Starts from an empty table, so a handler set by neither the shared fill routines nor the lines
// here keeps its default. The chip's own entries come after the fill routine of their area, so
// they stand whatever that routine assigned.
void OspreyInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    AsicVarna2xFillStartupOps(ops);
    ops->CheckRadiosysStatus = OspreyCeckRadiosysStatus;
    AsicVarna2xFillResetOps(ops);
    AsicVarna2xFillIntPmOps(ops);
    ops->ShowHostCsrInfo = AsicVarna2xShowHostCsrInfo;
    ops->ShowHdmaInfo = osprey_show_hdma_info;
    ops->ShowPacketBufferInfo = osprey_show_pbm_info;
    ops->ShowHifQueueInfo = osprey_show_psm_info;
    ops->ShowDebugSopInfo = osprey_show_debug_sop_info;
    ops->PreFirmwareDownloadInit = OspreyPreFirmwareDownloadInit;
    ops->LoadRomPatch = AsicVarna2xLoadRomPatch;
    ops->LoadFirmware = AsicVarna2xLoadFirmware;
    ops->EraseFirmware = AsicVarna2xEraseFirmware;
    ops->LoadBtRomPatch = AsicVarna2xLoadBtRomPatch;
    ops->TranslateChipAddress = OspreyTranslateChipAddress;
    ops->CheckRegisterAddress = OspreyCheckRegisterAddress;
    AsicVarna2xInitDmaChipOps(ops);
    ops->DmaschedInit = ospreyHalDmaschedInit;
}

void OspreyChipSetup(AdapterContext* adapter) {
    OspreyFillChipInfo(adapter, &adapter->ChipInfo);
    OspreyInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, true, VARNA2X_CMD_RING);
}

NTSTATUS OspreyReadChipId(AdapterContext* adapter) { return AsicVarna2xReadChipId(adapter); }

// Lays out three little-endian words with the address in the middle: 0x88000004 becomes the bytes
// 04 00 00 88 at offsets 4 to 7.
void OspreyBuildRomRegRead(uint32_t chipAddress,
                           std::span<uint8_t, OSPREY_ROM_REG_READ_LENGTH> out) {
    HalPutLe32(out, 0, 0);
    HalPutLe32(out, 4, chipAddress);
    HalPutLe32(out, 8, 0);
}

NTSTATUS OspreyRomRegReadCmd(AdapterContext* adapter, uint32_t chipAddress) {
    PortContext* port = adapter->Ports[0];
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    std::array<uint8_t, OSPREY_ROM_REG_READ_LENGTH> payload{};
    OspreyBuildRomRegRead(chipAddress, payload);
    // No reply buffer is passed, so the status tells only how the command went; the version itself
    // is read from RomAnswers.RomVersion.
    return ZqCmdSendSetQueryRequest(port, kRomRegReadCmd, kRomRegReadClass, 0, FW_CMD_QUERY,
                                    FW_CMD_OPTION_WAIT_RESPONSE, payload.data(),
                                    static_cast<uint16_t>(payload.size()), nullptr, nullptr, 0);
}

void OspreyQueryRomVersion(AdapterContext* adapter) {
    if (adapter->Registry.RomVer != 0) return;
    // Cleared before the command goes out; otherwise a marked word from an earlier query would
    // pass for the new answer.
    adapter->RomAnswers.RomVersion.store(0);
    const NTSTATUS status = OspreyRomRegReadCmd(adapter, kRomVersionRegister);
    uint32_t answer = kRomAnswerTimeout;
    // A command that never left cannot be answered; take the time-out value
    // at once instead of waiting for it.
    if (NT_SUCCESS(status)) {
        bool answered = RomAnswered(adapter);
        // The check before the loop spares the delay when the answer is already there. Otherwise
        // this waits up to 500 times 1 ms, about half a second, and checks after each wait.
        for (uint32_t poll = 0; !answered && poll < kRomAnswerPolls; ++poll) {
            NdisCommonDelayUs(kRomAnswerPollUs);
            answered = RomAnswered(adapter);
        }
        if (answered) answer = adapter->RomAnswers.RomVersion.load();
    }
    if (answer == kRomAnswerTimeout) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "ROM version: no answer (status 0x%08x)",
                 static_cast<uint32_t>(status));
    }
    // Keeps only the low byte: 0x8A00 gives index 0. After a time-out the index is 1, which on a
    // chip without revision bit 7 selects the 1_2 patches.
    adapter->HwVersionIndex = answer & 0xFF;
}

NTSTATUS OspreyPreFirmwareDownloadInit(AdapterContext* adapter) {
    // Builds the record anew in a local copy, because HwVersionIndex may have changed since setup
    // chose the image names.
    if (adapter->Registry.RomVer == 0) {
        ChipInfo fresh{};
        OspreyFillChipInfo(adapter, &fresh);
        HalRefreshChipInfo(adapter, fresh);
    }
    return HalPreDownloadWaitRomReady(adapter, VARNA2X_ROM_READY_READS);
}

bool OspreyTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset) {
    // Uses the same map and limit as OspreyCheckRegisterAddress; change them together, or the
    // watch and the translation will disagree about an address.
    return HalTranslateByMap(AsicVarna2xChipAddressMap(), OSPREY_DIRECT_LIMIT, chipAddress, windowOffset);
}

void OspreyCheckRegisterAddress(uint32_t address) {
    HalWatchRegisterAddress(AsicVarna2xChipAddressMap(), OSPREY_DIRECT_LIMIT, address);
}

void ospreyHalDmaschedInit(AdapterContext* adapter) { ospreyHalDmaschedProgram(adapter, kDmasched); }
