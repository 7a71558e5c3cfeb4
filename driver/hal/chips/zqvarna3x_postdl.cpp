/*
 * Takes newly started firmware through one fixed sequence of queries, register writes, a buffer
 * download and settings. AsicVarna3xPostFwDownloadInit runs the sequence and stops at the first
 * step that returns a failure, leaving the earlier steps applied. The other functions are its
 * steps: some forward to shared or Varna2x code, others turn registry values into a text line and
 * send it. AsicVarna3xDynamic1RPDSelMode stands outside the sequence and sends one named value on
 * request.
 */
#include "driver/hal/chips/zqvarna3x_postdl.h"

#include <cstdio>
#include <cstring>

#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/hal_postdl.h"

namespace {

constexpr uint32_t kStartupRegister = 0x820CC800;

NTSTATUS SendThermalBand(AdapterContext* adapter, const char* name, int first,
                         const uint32_t (&values)[9]) {
    // Sized from the record's text field, so snprintf cuts an overlong line to what that field
    // holds, terminator included. The length sent comes from strlen and leaves the terminator out.
    char text[sizeof(ChipConfigRecord::Text)];
    // The nine values are cut to their low byte, so a setting of 300 (0x12C) goes out as 44. The
    // band number in first is sent as given.
    std::snprintf(text, sizeof(text), "%s %d %d %d %d %d %d %d %d %d %d\n", name, first,
                  values[0] & 0xFF, values[1] & 0xFF, values[2] & 0xFF, values[3] & 0xFF,
                  values[4] & 0xFF, values[5] & 0xFF, values[6] & 0xFF, values[7] & 0xFF,
                  values[8] & 0xFF);
    return HalPostDlSendText(adapter, text, static_cast<uint16_t>(std::strlen(text)));
}

}  // namespace

NTSTATUS AsicVarna3xQueryChipCapability(AdapterContext* adapter) {
    return HalPostDlQueryCapability(adapter);
}

NTSTATUS AsicVarna3xUpdateFwInitConfig(AdapterContext* adapter) {
    return HalPostDlStartupConfig(adapter);
}

NTSTATUS AsicVarna3xSetPassiveToActiveScan(AdapterContext* adapter) {
    return AsicVarna2xSetPassiveToActiveScan(adapter);
}

NTSTATUS AsicVarna3xSetFWChipConfig(AdapterContext* adapter) {
    return AsicVarna2xSetFWChipConfig(adapter);
}

NTSTATUS AsicVarna3xUpdateThermalProtConfig(AdapterContext* adapter) {
    const RegistrySettings& r = adapter->Registry;
    NTSTATUS status = STATUS_SUCCESS;
    // The switch must be exactly 1; any other value leaves the band unsent. With both bands off
    // nothing is sent and the result is success.
    if (r.ThermalProtBand_A == 1) {
        // SendThermalBand prints by position, so this order is the order of the fields in the
        // text: four levels, type, trigger type, trigger temperature, restore temperature, check
        // time. The G array must keep the same order.
        const uint32_t a[9] = {r.ThermalProtLV0_A,      r.ThermalProtLV1_A,
                               r.ThermalProtLV2_A,      r.ThermalProtLV3_A,
                               r.ThermalProtType_A,     r.tTrigType_A,
                               r.ThermalProtTrigTemp_A, r.ThermalProtRestoreTemp_A,
                               r.ThermalProtCheckTime_A};
        status = SendThermalBand(adapter, "ThermalProtAband", 1, a);
    }
    if (r.ThermalProtBand_G == 1) {
        const uint32_t g[9] = {r.ThermalProtLV0_G,      r.ThermalProtLV1_G,
                               r.ThermalProtLV2_G,      r.ThermalProtLV3_G,
                               r.ThermalProtType_G,     r.ThermalProtTrigType_G,
                               r.ThermalProtTrigTemp_G, r.ThermalProtRestoreTemp_G,
                               r.ThermalProtCheckTime_G};
        status = SendThermalBand(adapter, "ThermalProtGband", 0, g);
    }
    return status;
}

NTSTATUS AsicVarna3xSetLogLevelConfig(AdapterContext* adapter) {
    // Zero means off here, so a level of 0 is never sent. A level of 3 goes out as
    // "EvtDrvnLogCatLvl 0x3".
    if (adapter->Registry.FwlogLevelEnable == 0) return STATUS_SUCCESS;
    char text[sizeof(ChipConfigRecord::Text)];
    std::snprintf(text, sizeof(text), "%s 0x%x\n", "EvtDrvnLogCatLvl",
                  adapter->Registry.FwlogLevelEnable);
    return HalPostDlSendText(adapter, text, static_cast<uint16_t>(std::strlen(text)));
}

NTSTATUS AsicVarna3xDynamic1RPDSelMode(AdapterContext* adapter, uint32_t value) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Just the low byte counts: 0x101 is sent as 1.
    return HalPostDlSendNamedValue(adapter, "Enable1RPD", static_cast<int>(value & 0xFF));
}

NTSTATUS AsicVarna3xPostFwDownloadInit(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    HalPostDlResetSequence(adapter);
    AsicVarna2xUpdateDmaschedQueueMapping(adapter);
    NTSTATUS status = AsicVarna3xQueryChipCapability(adapter);
    if (status != STATUS_SUCCESS) return status;
    status = AsicVarna3xUpdateFwInitConfig(adapter);
    if (status != STATUS_SUCCESS) return status;
    factCalHandBack(adapter);
    HalPostDlWriteRegister(adapter, kStartupRegister, POSTDL_REGISTER_VALUE);
    status = AsicVarna3xDownloadBufferBin(adapter);
    if (status != STATUS_SUCCESS) return status;
    HalPostDlStall();
    status = AsicVarna3xSetPassiveToActiveScan(adapter);
    if (status != STATUS_SUCCESS) return status;
    // This switch stands above the two band switches: a band goes out when ThermalEnable is
    // nonzero and its own switch is 1.
    if (adapter->Registry.ThermalEnable != 0) {
        status = AsicVarna3xUpdateThermalProtConfig(adapter);
        if (status != STATUS_SUCCESS) return status;
    }
    if (adapter->Registry.FwlogLevelEnable != 0) {
        status = AsicVarna3xSetLogLevelConfig(adapter);
        if (status != STATUS_SUCCESS) return status;
    }
    status = AsicVarna3xSetFWChipConfig(adapter);
    if (status != STATUS_SUCCESS) return status;
    // Other device ids, and a gain setting of 0, skip the command and still end in success.
    if ((adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL ||
         adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL_B) &&
        adapter->Registry.FccAntGain != 0) {
        status = ZQCmdUpdateEdccaAntGain(adapter, adapter->Registry.FccAntGain);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

// Sets this one entry and leaves the rest of the table as it was.
void AsicVarna3xFillStartupOps(ChipOps* ops) { ops->PostFwDownloadInit = AsicVarna3xPostFwDownloadInit; }
