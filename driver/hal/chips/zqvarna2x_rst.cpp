/*
 * Recovers the chip by resetting its Wi-Fi subsystem and downloading the firmware again, and
 * separately resets the Bluetooth side with register commands sent through the firmware.
 * AsicVarna2xFwRecovery marks the recovery and holds driver ownership in low-power mode while
 * Varna2xRecoverInBracket does the work: reset, DMA restore, interrupts, download, then networks
 * and timers. The reset itself opens a remap window, pulses the reset register, polls until the
 * subsystem is back and then settles ownership again. Progress is kept in adapter flags that are
 * cleared at set points, so the order of the steps matters.
 */
#include "driver/hal/chips/zqvarna2x_rst.h"

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndis6/ndis6common_registry.h"

namespace {

constexpr uint32_t kAssertTries = 6;
constexpr uint32_t kVersionReads = 21;
constexpr uint32_t kInitDoneReads = 21;
constexpr uint32_t kFwOwnReads = 500;
constexpr uint32_t kDriverOwnPasses = 500;


// Register reads and writes of the Bluetooth reset go through the firmware.
uint32_t FwRead(AdapterContext* adapter, uint32_t address) {
    // The value starts at 0, which is what the caller gets if the command does not fill it in.
    FwRegisterRecord record{address, 0};
    ZqFwCmdGetCr(adapter, &record);
    return record.Value;
}
void FwWrite(AdapterContext* adapter, uint32_t address, uint32_t value) {
    const FwRegisterRecord record{address, value};
    ZqFwCmdSetCr(adapter, &record);
}

}  // namespace

uint32_t AsicVarna2xGetFwSyncValue(AdapterContext* adapter) {
    return HalRegRead(adapter, FW_STATE_REGISTER);
}

bool AsicVarna2xIsFwRunning(AdapterContext* adapter) {
    // Only the low two bits hold the state compared here; higher bits of the register are ignored.
    return (AsicVarna2xGetFwSyncValue(adapter) & 0x3) == FW_STATE_RAM_RUNNING;
}

void AsicVarna2xSysinfraClearStatus(AdapterContext* adapter) {
    HalRegClearBits(adapter, 0x7C001600, 0xF);
    for (uint32_t address : {0x7C001620u, 0x7C001630u}) {
        const uint32_t value = HalRegRead(adapter, address);
        // Writes back just the low two bits that were read as set: reading 0x6 writes 0x2, and
        // reading 0x4 writes nothing.
        if ((value & 0x3) != 0) HalRegWrite(adapter, address, value & 0x3);
    }
    // Bit 24 is the same 0x1000000 that is written back below, after the write to the other
    // register.
    if ((HalRegRead(adapter, 0x74030184) & (1u << 24)) != 0) {
        HalRegWrite(adapter, 0x740331C0, 1);
        HalRegWrite(adapter, 0x74030184, 0x1000000);
    }
}

// Uses the version register as a sign that the subsystem answers again after the reset. The first
// read waits 1,000 microseconds and the 20 others 10 each, so a mismatch is reported after about
// 1.2 ms of waiting.
NTSTATUS AsicVarna2xCeckSysInfraIpVersion(AdapterContext* adapter) {
    const uint32_t expected = adapter->ChipInfo.SysInfraIpVersion;
    uint32_t value = 0;
    for (uint32_t i = 0; i < kVersionReads; ++i) {
        NdisCommonDelayUs(i == 0 ? 1000 : 10);
        value = HalRegRead(adapter, VARNA2X_SYSINFRA_VERSION);
        if (value == expected) return STATUS_SUCCESS;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "sysinfra version 0x%08x, expected 0x%08x", value, expected);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS AsicVarna2xHalPollWfsysSwInitDone(AdapterContext* adapter) {
    for (uint32_t i = 0; i < kInitDoneReads; ++i) {
        // The first read comes without a wait; the 20 pauses between the 21 reads give the
        // subsystem about 2 ms.
        if (i != 0) NdisCommonDelayUs(100);
        if ((HalRegRead(adapter, VARNA2X_SYSINFRA_STATUS) & VARNA2X_WFSYS_INIT_DONE) != 0) {
            return STATUS_SUCCESS;
        }
    }
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "Wi-Fi subsystem init never reported done");
    return STATUS_UNSUCCESSFUL;
}

// Passes ownership to the firmware and then takes it back, so that both sides agree again after a
// reset. A chip lacking one of the three operations has nothing to settle and gets success. A
// failed hand-over to the firmware is remembered in result and returned even when the driver then
// gets ownership.
NTSTATUS HalResyncOwnershipAfterReset(AdapterContext* adapter, uint32_t fwOwnReads,
                                      uint32_t driverOwnPasses) {
    ChipOps& ops = adapter->ChipOps;
    if (ops.PmSetFwOwn == nullptr || ops.PmSetDriverOwn == nullptr ||
        ops.PmIsDriverOwn == nullptr) {
        return STATUS_SUCCESS;
    }
    NTSTATUS result = STATUS_SUCCESS;
    uint8_t fwOwns = 0;
    ops.PmSetFwOwn(adapter, &fwOwns);
    if (fwOwns == 0) {
        // Starting at 1 makes the loop run and makes "still driver-owned" the outcome if no read
        // says otherwise; with zero reads allowed the hand-over counts as failed.
        uint8_t driverOwns = 1;
        for (uint32_t i = 0; i < fwOwnReads && driverOwns != 0; ++i) {
            ops.PmIsDriverOwn(adapter, &driverOwns);
        }
        if (driverOwns != 0) result = STATUS_UNSUCCESSFUL;
    }
    uint8_t driverOwns = 0;
    ops.PmSetDriverOwn(adapter, &driverOwns);
    if (driverOwns != 0) return result;
    // Each pass first checks whether an earlier request has taken effect, then asks again and
    // stalls 20 times 50 microseconds. With 500 passes that is about half a second before giving
    // up.
    for (uint32_t pass = 0; pass < driverOwnPasses; ++pass) {
        uint8_t owned = 0;
        ops.PmIsDriverOwn(adapter, &owned);
        if (owned != 0) return result;
        ops.PmSetDriverOwn(adapter, &owned);
        for (int i = 0; i < 20; ++i) NdisStallExecution(50);
        if (owned != 0) return result;
    }
    return STATUS_UNSUCCESSFUL;
}

void AsicVarna2xPCIE2AP_REMAP(AdapterContext* adapter, uint32_t before) {
    if (before != VARNA2X_REMAP_NORMAL_PAGE) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "sysinfra status before the reset 0x%08x", before);
    }
    // The normal page is written back whatever the earlier status was; that value only feeds the
    // trace.
    HalRegWrite(adapter, VARNA2X_PCIE2AP_REMAP, VARNA2X_REMAP_NORMAL_PAGE);
}

// Resets the Wi-Fi subsystem. The remap window has to point at the reset page before the reset
// register is touched, and goes back to the normal page once the version register reads as
// expected. The firmware is not running afterwards and must be downloaded again.
NTSTATUS AsicVarna2xToggleWfsysRst(AdapterContext* adapter) {
    AsicVarna2xSysinfraClearStatus(adapter);
    // Busy DMA is only logged: the reset goes ahead, since it may be the very thing needed to stop
    // it.
    if (!asicVarna2xHdmaPollingAllIdle(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "WFSYS reset: DMA not idle");
    }
    const uint32_t before = HalRegRead(adapter, VARNA2X_SYSINFRA_STATUS);
    HalRegWrite(adapter, VARNA2X_PCIE2AP_REMAP, VARNA2X_REMAP_RESET_PAGE);
    NdisCommonDelayUs(10);
    // Reading the remap register back shows whether the window really moved; otherwise the reset
    // write would land on another page.
    const uint32_t remap = HalRegRead(adapter, VARNA2X_PCIE2AP_REMAP);
    if (adapter->TestYBFlag == 1) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "WFSYS reset: refused by the test switch");
        return STATUS_UNSUCCESSFUL;
    }
    if (remap != VARNA2X_REMAP_RESET_PAGE) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "WFSYS reset: remap reads 0x%08x", remap);
        return STATUS_UNSUCCESSFUL;
    }
    NdisCommonDelayUs(10);
    // A PCI read returns all ones when the device no longer answers.
    if (HalRegRead(adapter, VARNA2X_WFSYS_RESET_BAR) == 0xFFFFFFFF) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "WFSYS reset: device gone");
        return STATUS_UNSUCCESSFUL;
    }
    bool asserted = false;
    // Writes the reset bit and reads it back after 1 ms, up to six times, stopping at the first
    // read that shows it set.
    for (uint32_t i = 0; i < kAssertTries && !asserted; ++i) {
        HalRegWrite(adapter, VARNA2X_WFSYS_RESET_BAR, 1);
        NdisCommonDelayUs(1000);
        asserted = (HalRegRead(adapter, VARNA2X_WFSYS_RESET_BAR) & 1) != 0;
        if (!asserted) NdisCommonDelayUs(1);
    }
    if (!asserted) DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "WFSYS reset: never asserted");
    NdisCommonDelayUs(1);
    HalRegWrite(adapter, VARNA2X_WFSYS_RESET_BAR, 0);
    if (AsicVarna2xCeckSysInfraIpVersion(adapter) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    AsicVarna2xPCIE2AP_REMAP(adapter, before);
    NdisCommonDelayUs(10);
    const NTSTATUS initDone = AsicVarna2xHalPollWfsysSwInitDone(adapter);
    // Cleared whether or not the init poll succeeded, because the firmware that ran before the
    // reset is gone in both cases.
    adapter->FwRunningFlag.store(0);
    const NTSTATUS owned = HalResyncOwnershipAfterReset(adapter, kFwOwnReads, kDriverOwnPasses);
    // An init-done time-out stays a failure even when the ownership
    // hand-back works: the subsystem never came up.
    if (initDone != STATUS_SUCCESS) return initDone;
    return owned;
}

namespace {

// The reset and the device's way back, inside the caller's ownership bracket.
NTSTATUS Varna2xRecoverInBracket(AdapterContext* adapter) {
    // The matching resume is sent by AsicVarna2xFwRecovery, and only after a successful recovery.
    WdiTxSendPauseIndication(adapter, true, WDI_TX_PAUSE_REASON_RECOVERY);
    NTSTATUS status = AsicVarna2xToggleWfsysRst(adapter);
    // A failed reset is tried once more from the beginning; the second status is final.
    if (status != STATUS_SUCCESS) status = AsicVarna2xToggleWfsysRst(adapter);
    if (status != STATUS_SUCCESS) return status;
    // The rings may be freed once the halt has masked the device.
    if (ErrorRecoveryGivesUp(adapter)) return STATUS_UNSUCCESSFUL;
    adapter->CmdTimedOut.store(0);
    adapter->L05Running.store(0);
    // The rings are restored before interrupts are enabled and before the download, which both
    // depend on working DMA.
    AsicVarna2xRestoreDma(adapter);
    // The subsystem was reset: what the device was given before is never
    // reported; what its rings no longer hold fails now.
    PlatformIndicateTxAbortUnreportedPackets(adapter);
    NdisCommonHifEnableInterrupt(adapter->HifPciContext);
    // This flag goes before the download, while RecoveryInProgress stays set until the new
    // firmware runs.
    ClearAdapterFlagLocked(adapter, AF_FW_RECOVERY, __func__);
    status = HalDownloadPatchFirmware(adapter);
    if (status != STATUS_SUCCESS) return status;
    // The firmware runs again: other threads' commands may go to it.
    adapter->RecoveryInProgress.store(0);
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        PortContext* port = adapter->Ports[i];
        if (port == nullptr || adapter->PortNetworkActive[i] == 0) continue;
        // The new firmware knows nothing of the earlier networks, so each port that was active is
        // marked inactive and then activated again. Empty and inactive ports are skipped.
        adapter->PortNetworkActive[i] = 0;
        ZqCmdActivateDeactivateNetwork(adapter, port, 1);
    }
    if (adapter->Ports[0] != nullptr) DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
    if (adapter->RadioOn != 0) MlmeRestartPeriodicTimer(adapter);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AsicVarna2xFwRecovery(AdapterContext* adapter) {
    ZqCmdInitFwCmdSlots(adapter);
    adapter->HwRecoveryState.store(2);
    SetAdapterFlagLocked(adapter, AF_FW_RECOVERY, __func__);
    // Decided once and kept, so the closing call matches the opening one even if LowPowerMode
    // changes during the recovery.
    const bool bracket = adapter->LowPowerMode != 0;
    if (bracket) NdisCommonHifPmSetDriverOwn(adapter);
    const NTSTATUS status = Varna2xRecoverInBracket(adapter);
    // Every exit closes the bracket, or the chip never goes back to the
    // firmware again.
    if (bracket) NdisCommonHifPmSetFwOwn(adapter, 0);
    // On failure HwRecoveryState stays at 2, L05Count does not move and transmission is not
    // resumed.
    if (status != STATUS_SUCCESS) return status;
    adapter->L05Count.fetch_add(1);
    adapter->HwRecoveryState.store(0);
    WdiTxSendPauseIndication(adapter, false, WDI_TX_PAUSE_REASON_RECOVERY);
    if (adapter->Ports[0] != nullptr && MlmeCntlPortConnected(adapter->Ports[0])) {
        // Set before the event is raised, so that whoever handles the roaming request already
        // finds it.
        adapter->RoamAfterL05.store(1);
        WdiEventIndicateRoamingNeeded(adapter, adapter->Ports[0], WDI_ROAM_REASON_AFTER_RESET);
    }
    return STATUS_SUCCESS;
}

void HalClearBtL0P4Request(AdapterContext* adapter) {
    const NTSTATUS status = BtL0p4RegistrySetting(adapter);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "BTL0P4Trig not cleared: 0x%08x",
                 static_cast<uint32_t>(status));
    }
    // The request is dropped even when the registry write failed, which is only logged.
    adapter->BtL05Request.store(0);
}

// Resets the Bluetooth side: traces its registers, programs a group of them, pulses two reset-like
// bits and toggles a third, then clears the request. The register traffic goes through firmware
// commands, so the firmware has to be running.
void AsicVarna2xErrorRecoveryBtL0P4(AdapterContext* adapter) {
    auto traceRange = [adapter](uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            // Registers are four bytes apart: 12 from 0x7C810500 ends at 0x7C81052C.
            const uint32_t a = first + 4 * i;
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "BT 0x%08x = 0x%08x", a, FwRead(adapter, a));
        }
    };
    traceRange(0x7C810500, 12);
    traceRange(0x7C810600, 12);
    traceRange(0x7C810700, 12);
    traceRange(0x74000000, 2);
    traceRange(0x74000054, 1);
    traceRange(0x740001F0, 4);
    traceRange(0x740003C0, 8);
    traceRange(0x74000260, 1);
    traceRange(0x74000A30, 1);
    traceRange(0x74013EC8, 1);
    FwWrite(adapter, 0x74013EB4, 0x01520151);
    FwWrite(adapter, 0x74013EB8, 0x153);
    FwWrite(adapter, 0x74013EB0, 0xF);
    FwWrite(adapter, 0x74013EBC, 0x10101010);
    traceRange(0x74013EC4, 1);
    // Read, change and write back, so that only bit 23 is added and the other bits survive.
    FwWrite(adapter, 0x74013EC8, FwRead(adapter, 0x74013EC8) | 0x800000);
    FwWrite(adapter, 0x74013EBC, 0xB1B1);
    traceRange(0x74013EC4, 1);
    FwWrite(adapter, 0x74011804, 1);
    // Holds the 1 for a millisecond before it is taken back.
    NdisCommonDelayUs(1000);
    FwWrite(adapter, 0x74011804, 0);
    uint32_t value = FwRead(adapter, 0x70002610) | 1;
    if (adapter->PciDeviceId == PCI_DEVICE_ID_HERON || adapter->PciDeviceId == PCI_DEVICE_ID_HERON_B) {
        // On these two devices bit 5 is cleared in the same write that sets bit 0. Reading 0x20
        // writes 0x01 there and 0x21 on the others; the next write then takes bit 0 away again.
        value &= ~(1u << 5);
    }
    FwWrite(adapter, 0x70002610, value);
    FwWrite(adapter, 0x70002610, FwRead(adapter, 0x70002610) & ~1u);
    // Bit 6 is held low for a millisecond and then set; both writes read the register afresh to
    // keep its other bits.
    FwWrite(adapter, 0x74013404, FwRead(adapter, 0x74013404) & ~(1u << 6));
    NdisCommonDelayUs(1000);
    FwWrite(adapter, 0x74013404, FwRead(adapter, 0x74013404) | (1u << 6));
    HalClearBtL0P4Request(adapter);
}

// Fills these entries and leaves the rest of the table as it was. Recovery calls
// AsicVarna2xToggleWfsysRst directly, so replacing that table entry does not change the reset used
// by AsicVarna2xFwRecovery.
void AsicVarna2xFillResetOps(ChipOps* ops) {
    ops->FwRecovery = AsicVarna2xFwRecovery;
    ops->ToggleWfsysRst = AsicVarna2xToggleWfsysRst;
    ops->IsFwRunning = AsicVarna2xIsFwRunning;
    ops->GetFwSyncValue = AsicVarna2xGetFwSyncValue;
    ops->ErrorRecoveryBtL0P4 = AsicVarna2xErrorRecoveryBtL0P4;
}
