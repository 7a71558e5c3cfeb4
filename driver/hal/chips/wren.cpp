/*
 * Describes the Wren chip to the driver by filling its ChipInfo and ChipOps and installing the
 * profile, largely on top of shared varna2x and Osprey routines. Its image names are fixed and do
 * not depend on a hardware-version index. Two parts are its own: three antenna settings, sent as
 * lists of firmware register writes, and a DMA-scheduler set-up that programs a private table
 * through thin wrappers. Both are reached through the ChipOps table, so WrenInitChipOps has to run
 * before they can be called that way.
 */
#include "driver/hal/chips/wren.h"

#include <array>

#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/chips/zqvarna2x_rst.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_stastats.h"

namespace {

// DMA-scheduler settings of Wren: queues paired into eight groups.
constexpr DmaschedConfig kDmasched = {
    1,
    0x0800,
    0x0800,
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x200, 0x200, 0x200, 0x200, 0x100, 0x100, 0x100, 0x100,
     0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000},
    {0x010, 0x010, 0x010, 0x010, 0x008, 0x008, 0x008, 0x008,
     0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000},
    {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7,
     0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7},
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7},
    0,
    0,
    {},
};

struct RegisterWrite {
    uint32_t Address;
    uint32_t Value;
};

constexpr uint32_t kAntennaSelect = 0xDB000006;
constexpr uint32_t kAntennaValue = 0xDB000007;

// The lists are made of pairs, a selector write followed by its value write, and are sent in array
// order, so keep each pair together. This set touches one selector; the other two sets write
// three.
constexpr RegisterWrite kSetA[] = {{kAntennaSelect, 0x00010003}, {kAntennaValue, 1}};
// Uses the same three selectors as kSetC, with the values 0, 1, 1 where kSetC has 0, 0, 0.
constexpr RegisterWrite kSetB[] = {{kAntennaSelect, 0x00010003}, {kAntennaValue, 0},
                                   {kAntennaSelect, 0x00010006}, {kAntennaValue, 1},
                                   {kAntennaSelect, 0x00010002}, {kAntennaValue, 1}};
constexpr RegisterWrite kSetC[] = {{kAntennaSelect, 0x00010003}, {kAntennaValue, 0},
                                   {kAntennaSelect, 0x00010006}, {kAntennaValue, 0},
                                   {kAntennaSelect, 0x00010002}, {kAntennaValue, 0}};

// The firmware's answers do not matter here: the settings are best effort.
NTSTATUS SendRegisterWrites(AdapterContext* adapter, std::span<const RegisterWrite> writes) {
    // One command goes out per write. The result of each send is dropped, so a failed write
    // neither stops the ones after it nor shows in the return value.
    for (const RegisterWrite& write : writes) {
        // Zeroed for each write; the address takes bytes 0-3 and the value bytes 4-7, both
        // little-endian.
        std::array<uint8_t, FW_REGISTER_WRITE_LENGTH> payload{};
        HalPutLe32(payload, 0, write.Address);
        HalPutLe32(payload, 4, write.Value);
        ZqCmdSendSetQueryRequest(adapter->Ports[0], FW_CMD_REGISTER_ACCESS, FW_CMD_CLASS_NORMAL, 0,
                                 FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload.data(),
                                 static_cast<uint16_t>(payload.size()), nullptr, nullptr, 0);
    }
    return STATUS_SUCCESS;
}

// Takes no adapter, unlike the Osprey counterpart, because nothing here depends on revision or
// index. The common values go in first so that the chip's own settings below replace them.
void WrenFillChipInfo(ChipInfo* info) {
    HalChipInfoCommon(info);
    info->FwRamImageName = "WIFI_RAM_IMAGE_WREN_1.bin";
    info->RomPatchImageName = "WIFI_WREN_rompatch_1_1_hdr.bin";
    info->EepromImageName = "EEPROM_WREN_1.bin";
    info->PwrLimitFileName = "qvowl3.dat";
    info->PwrLimitFileName2 = "qvowl3_2.dat";
    info->MaxBandwidth = CHIP_BW_160;
    // Goes with the PcieLinkRetrain handler that WrenInitChipOps installs.
    info->PcieLinkRetrainCap = 1;
    info->DynamicDtimMode = 1;
    HalSetBand59Groups(info, HalBand59GroupsUsCa());
    info->L1ssCapReg = 0x74030D04;
    info->DlyIntValue = 0x13;
    info->StaRecLenCap = 8192;
    info->SysInfraIpVersion = 0x02060003;
    info->CountryPwrQuirk = 1;
}

}  // namespace

std::span<const ChipAddressMapRow> WrenChipAddressMap() { return AsicVarna2xChipAddressMap(); }

// Clears the table and then layers chip entries over the shared ones. Packet-buffer and queue
// dumps are borrowed from Osprey, while the DMA and debug-SOP dumps are Wren's. No Bluetooth patch
// loader is assigned here, and WrenFillChipInfo names no Bluetooth patch image.
void WrenInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    AsicVarna2xFillStartupOps(ops);
    AsicVarna2xFillResetOps(ops);
    AsicVarna2xFillIntPmOps(ops);
    ops->PcieLinkRetrain = AsicVarna2xPCIeLinkRetrain;
    ops->ShowHostCsrInfo = AsicVarna2xShowHostCsrInfo;
    ops->ShowHdmaInfo = wren_show_hdma_info;
    ops->ShowPacketBufferInfo = osprey_show_pbm_info;
    ops->ShowHifQueueInfo = osprey_show_psm_info;
    ops->ShowDebugSopInfo = wren_show_debug_sop_info;
    ops->PreFirmwareDownloadInit = WrenPreFirmwareDownloadInit;
    ops->LoadRomPatch = AsicVarna2xLoadRomPatch;
    ops->LoadFirmware = AsicVarna2xLoadFirmware;
    ops->EraseFirmware = AsicVarna2xEraseFirmware;
    ops->TranslateChipAddress = WrenTranslateChipAddress;
    ops->CheckRegisterAddress = WrenCheckRegisterAddress;
    ops->AntennaSelectConfigA = AntennaSelectConfigA;
    ops->AntennaSelectConfigB = AntennaSelectConfigB;
    ops->AntennaSelectConfigC = AntennaSelectConfigC;
    AsicVarna2xInitDmaChipOps(ops);
    // Set after the shared DMA fill so that Wren's own scheduler table is the one used.
    ops->DmaschedInit = wrenHalDmaschedInit;
}

void WrenChipSetup(AdapterContext* adapter) {
    WrenFillChipInfo(&adapter->ChipInfo);
    WrenInitChipOps(&adapter->ChipOps);
    // The profile is installed last, when both the info and the handlers are in place; Wren passes
    // its own command-ring constant.
    HalInstallChipProfile(adapter, true, VARNA2X_CMD_RING_WREN);
}

NTSTATUS WrenReadChipId(AdapterContext* adapter) { return AsicVarna2xReadChipId(adapter); }

// With RomVer 0 the record is rebuilt from the same constants as at setup, then the shared wait
// for the ROM runs with Wren's own read count. The wait's status is the result in either case.
NTSTATUS WrenPreFirmwareDownloadInit(AdapterContext* adapter) {
    if (adapter->Registry.RomVer == 0) {
        ChipInfo fresh{};
        WrenFillChipInfo(&fresh);
        HalRefreshChipInfo(adapter, fresh);
    }
    return HalPreDownloadWaitRomReady(adapter, WREN_ROM_READY_READS);
}

bool WrenTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset) {
    // Shares its map and limit with WrenCheckRegisterAddress, so a change to one belongs in both.
    return HalTranslateByMap(AsicVarna2xChipAddressMap(), WREN_DIRECT_LIMIT, chipAddress, windowOffset);
}

void WrenCheckRegisterAddress(uint32_t address) {
    HalWatchRegisterAddress(AsicVarna2xChipAddressMap(), WREN_DIRECT_LIMIT, address);
}

NTSTATUS AntennaSelectConfigA(AdapterContext* adapter) { return SendRegisterWrites(adapter, kSetA); }
NTSTATUS AntennaSelectConfigB(AdapterContext* adapter) { return SendRegisterWrites(adapter, kSetB); }
NTSTATUS AntennaSelectConfigC(AdapterContext* adapter) { return SendRegisterWrites(adapter, kSetC); }

// Wren's scheduler has the Osprey registers; its own setters keep its
// quotas, refill switches and queue pairs apart from the other chips'.
void wrenHalDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn) {
    ospreyHalDmaschedSetRefill(adapter, group, refillOn);
}

void wrenHalDmaschedSetMaxQuota(AdapterContext* adapter, uint32_t group, uint32_t quota) {
    ospreyHalDmaschedSetMaxQuota(adapter, group, quota);
}

void wrenHalDmaschedSetMinQuota(AdapterContext* adapter, uint32_t group, uint32_t quota) {
    ospreyHalDmaschedSetMinQuota(adapter, group, quota);
}

void wrenHalDmaschedSetQueueMapping(AdapterContext* adapter, uint32_t queue, uint32_t group) {
    ospreyHalDmaschedSetQueueMapping(adapter, queue, group);
}

// Programs kDmasched in a fixed sequence: options, groups, queues, priorities and finally the
// scheduler control. It returns no status.
void wrenHalDmaschedInit(AdapterContext* adapter) {
    const DmaschedConfig& config = kDmasched;
    ospreyHalDmaschedSetOption1(adapter, config.Option1);
    ospreyHalDmaschedSetOption2(adapter, config.Option2);
    // Unused groups are written too: groups 8-15 get refill off and zero quotas instead of keeping
    // earlier register contents. Groups 0-3 get quotas of 16 to 512, groups 4-7 get 8 to 256.
    for (uint32_t g = 0; g < DMASCHED_GROUPS; ++g) {
        wrenHalDmaschedSetRefill(adapter, g, config.Refill[g] != 0);
        wrenHalDmaschedSetMaxQuota(adapter, g, config.MaxQuota[g]);
        wrenHalDmaschedSetMinQuota(adapter, g, config.MinQuota[g]);
    }
    // Queues q and q + 16 share a group, so queues 4, 5, 20 and 21 all go to group 2. No queue may
    // be mapped above group 7 unless that group is also given refill and quotas.
    for (uint32_t q = 0; q < DMASCHED_QUEUES; ++q) {
        wrenHalDmaschedSetQueueMapping(adapter, q, config.QueueGroup[q]);
    }
    // The eight active groups repeat over the priorities: entries 2 and 10 both name group 2.
    for (uint32_t p = 0; p < DMASCHED_PRIORITIES; ++p) {
        ospreyHalDmaschedSetUserDefinedPriority(adapter, p, config.PriorityGroup[p]);
    }
    ospreyHalDmaschedSetSchedControl(adapter, config.SchedControl != 0);
}
