/*
 * Resets the Wi-Fi subsystem and brings the adapter back to work afterwards. AsicVarna3xFwRecovery
 * marks the recovery and takes driver ownership if low-power mode is on. Varna3xRecoverInBracket
 * then resets through the chip's operation table, restarts the rings, downloads the firmware and
 * restores the ports. Progress is shared with other code through atomic fields and the
 * AF_FW_RECOVERY flag, so the order in which they change matters. The remaining functions reset
 * Bluetooth or the whole chip and read fault state.
 */
#include "driver/hal/chips/zqvarna3x_rst.h"

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/kestrel.h"
#include "driver/hal/chips/zqvarna2x_rst.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"

namespace {

constexpr uint32_t kAssertTries = 6;
constexpr uint32_t kInitDoneReads = 501;
constexpr uint32_t kFwOwnReads = 51;
constexpr uint32_t kDriverOwnPasses = 50;

void DebugDump(AdapterContext* adapter) {
    if (adapter->ChipOps.ShowDebugSopInfo != nullptr) adapter->ChipOps.ShowDebugSopInfo(adapter, 1);
}

}  // namespace

uint32_t AsicVarna3xGetFwSyncValue(AdapterContext* adapter) {
    return HalRegRead(adapter, FW_STATE_REGISTER);
}

// Compares the two low bits alone, so whatever the higher bits of the state register hold does not
// affect the answer.
bool AsicVarna3xIsFwRunning(AdapterContext* adapter) {
    return (AsicVarna3xGetFwSyncValue(adapter) & 0x3) == FW_STATE_RAM_RUNNING;
}

NTSTATUS AsicVarna3xHalPollWfsysSwInitDone(AdapterContext* adapter) {
    // The first read comes without a wait and each later one after two stalls of 50 microseconds.
    // The 501 reads therefore contain 500 waits of 100 microseconds, about 50 ms before the poll
    // gives up.
    for (uint32_t i = 0; i < kInitDoneReads; ++i) {
        if (i != 0) {
            NdisStallExecution(50);
            NdisStallExecution(50);
        }
        if (HalRegRead(adapter, VARNA3X_WFSYS_INIT_STATUS) == VARNA3X_WFSYS_INIT_DONE) {
            return STATUS_SUCCESS;
        }
    }
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "WFSYS init not done: 0x%08x 0x%08x",
             HalRegRead(adapter, VARNA3X_WFSYS_RESET), HalRegRead(adapter, VARNA3X_BT_RESET_B));
    DebugDump(adapter);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS AsicVarna3xToggleWfsysRst(AdapterContext* adapter) {
    const ChipOps& ops = adapter->ChipOps;
    // Running firmware has its log drained now, before the reset below stops it. If the firmware
    // is not running, or the chip has no IsFwRunning operation, a register bit is set instead.
    if (ops.IsFwRunning != nullptr && ops.IsFwRunning(adapter)) {
        fwLogMmioHandler();
    } else {
        HalRegSetBits(adapter, 0x7C011100, 1u << 1);
    }
    // DMA that stays busy is logged but does not stop the reset.
    if (!AsicVarna3xHdmaPollingAllIdle(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "WFSYS reset: DMA not idle");
    }
    HalRegWrite(adapter, 0x81023F00, 0xC0000100);
    HalRegWrite(adapter, 0x81023008, 0);
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        HalRegClearBits(adapter, VARNA3X_WFSYS_RESET, 1u << 6);
        HalRegSetBits(adapter, 0x7C0114C0, 0xC000E);
    }
    // Sets the reset bit and reads it back 1 ms later, for at most six tries. The loop ends at the
    // first read that shows the bit set; the 20 ms hold below follows in either case.
    for (uint32_t i = 0; i < kAssertTries; ++i) {
        HalRegWrite(adapter, VARNA3X_WFSYS_RESET, HalRegRead(adapter, VARNA3X_WFSYS_RESET) | 1);
        NdisCommonDelayUs(1000);
        if ((HalRegRead(adapter, VARNA3X_WFSYS_RESET) & 1) != 0) break;
        NdisCommonDelayUs(1);
    }
    NdisCommonDelayUs(20000);
    const uint32_t value = HalRegRead(adapter, VARNA3X_WFSYS_RESET);
    // All ones is what a PCI read returns when the device does not answer, so this value leads to
    // a debug dump.
    if (value == 0xFFFFFFFF) DebugDump(adapter);
    // Bit 0 alone is cleared and the others go back as read: 0x41 becomes 0x40.
    HalRegWrite(adapter, VARNA3X_WFSYS_RESET, value & ~1u);
    NdisCommonDelayUs(200);
    const NTSTATUS result = AsicVarna3xHalPollWfsysSwInitDone(adapter);
    // Cleared whether or not the poll succeeded. AsicVarna3xCmdHeaderLength reads this flag, so
    // command headers return to the 64-byte legacy form until it is set again.
    adapter->FwRunningFlag.store(0);
    // Only the init-done poll decides the result on this generation.
    HalResyncOwnershipAfterReset(adapter, kFwOwnReads, kDriverOwnPasses);
    return result;
}

namespace {

// The reset and the device's way back, inside the caller's ownership bracket.
NTSTATUS Varna3xRecoverInBracket(AdapterContext* adapter, NTSTATUS owned) {
    // Refused ownership ends the recovery here only if the chip has no reset operation; otherwise
    // the reset goes ahead without ownership. When ownership was granted but the operation is
    // absent, the check below returns STATUS_NOT_SUPPORTED.
    if (owned != STATUS_SUCCESS && adapter->ChipOps.ToggleWfsysRst == nullptr) return owned;
    // The device may still read what port 0 gave it: those frames fail on
    // its report, or with the rest it never reports once the reset is over.
    PlatformIndicateTxAbortPendingPacketsByPort(adapter, 0);
    if (adapter->ChipOps.ToggleWfsysRst == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = adapter->ChipOps.ToggleWfsysRst(adapter);
    if (status != STATUS_SUCCESS) return status;
    // The rings may be freed once the halt has masked the device.
    if (ErrorRecoveryGivesUp(adapter)) return STATUS_UNSUCCESSFUL;
    adapter->CmdTimedOut.store(0);
    adapter->L05Running.store(0);
    // Interrupts stay off until the rings have been restarted and the unreported frames aborted,
    // so interrupt handling does not meet that work half done.
    NdisCommonHifDisableInterrupt(adapter->HifPciContext);
    NdisCommonHifStartTxRx(adapter);
    // The rings are new: what the device was given before is never reported.
    PlatformIndicateTxAbortUnreportedPackets(adapter);
    NdisCommonHifEnableInterrupt(adapter->HifPciContext);
    // Cleared before the download starts. The returns above leave it set.
    ClearAdapterFlagLocked(adapter, AF_FW_RECOVERY, __func__);
    status = HalDownloadPatchFirmware(adapter);
    if (status != STATUS_SUCCESS) return status;
    // The firmware runs again: other threads' commands may go to it.
    adapter->RecoveryInProgress.store(0);
    PortContext* port0 = adapter->Ports[0];
    if (port0 != nullptr) {
        MlmeInfoSetPhyMode(adapter, port0, adapter->Defaults.PhyMode, 1);
        DomainConfigureDomainInfo(adapter, port0);
    }
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        PortContext* port = adapter->Ports[i];
        // Ports marked exactly 1 are activated again. The mark goes back to 0 before the command,
        // so the network counts as inactive while its activation is sent to the new firmware.
        if (port == nullptr || adapter->PortNetworkActive[i] != 1) continue;
        adapter->PortNetworkActive[i] = 0;
        ZqCmdActivateDeactivateNetwork(adapter, port, 1);
    }
    if (port0 != nullptr) MlmeUpdateKeepFullPwrToFw(adapter, port0);
    if (adapter->RadioOn != 0) MlmeRestartPeriodicTimer(adapter);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AsicVarna3xFwRecovery(AdapterContext* adapter) {
    ZqCmdQueueFlushCheck(adapter);
    ZqCmdInitFwCmdSlots(adapter);
    adapter->HwRecoveryState.store(2);
    SetAdapterFlagLocked(adapter, AF_FW_RECOVERY, __func__);
    // A refused driver-own still counts as a bracket, so it is closed too.
    const bool bracket = adapter->LowPowerMode != 0;
    const NTSTATUS owned = bracket ? NdisCommonHifPmSetDriverOwn(adapter) : STATUS_SUCCESS;
    const NTSTATUS status = Varna3xRecoverInBracket(adapter, owned);
    // Comes before the status check so that a failed recovery gives ownership back too.
    if (bracket) NdisCommonHifPmSetFwOwn(adapter, 0);
    if (status != STATUS_SUCCESS) return status;
    PortContext* port0 = adapter->Ports[0];
    // Reached on success alone: a failed recovery is not counted and leaves HwRecoveryState at 2.
    adapter->L05Count.fetch_add(1);
    adapter->HwRecoveryState.store(0);
    if (port0 != nullptr && MlmeCntlPortConnected(port0)) {
        adapter->RoamAfterL05.store(1);
        WdiEventIndicateRoamingNeeded(adapter, port0, WDI_ROAM_REASON_AFTER_RESET);
    }
    return STATUS_SUCCESS;
}

void AsicVarna3xErrorRecoveryBtL0P4(AdapterContext* adapter) {
    // Each register has one bit cleared and another set, held for 100 ms, after which the set bit
    // is cleared. With the other bits zero, A goes from 0x10 to 0x08 to 0, and B from 0x20 to 0x01
    // to 0.
    HalRegWrite(adapter, VARNA3X_BT_RESET_A, (HalRegRead(adapter, VARNA3X_BT_RESET_A) & ~(1u << 4)) | (1u << 3));
    HalRegWrite(adapter, VARNA3X_BT_RESET_B, (HalRegRead(adapter, VARNA3X_BT_RESET_B) & ~(1u << 5)) | 1u);
    NdisCommonDelayUs(100000);
    HalRegClearBits(adapter, VARNA3X_BT_RESET_A, 1u << 3);
    HalRegClearBits(adapter, VARNA3X_BT_RESET_B, 1u);
    HalClearBtL0P4Request(adapter);
}

void KestrelL0WholeChipReset(AdapterContext* adapter) {
    // Waits a full second before the reset bit is written, so the caller must be able to block
    // that long.
    NdisCommonDelayUs(1000000);
    HifPciContext* hif = adapter->HifPciContext;
    const uint32_t value = NdisCommonHifPciCfgRead(hif, KESTREL_CFG_CHIP_RESET);
    NdisCommonHifPciCfgWrite(hif, KESTREL_CFG_CHIP_RESET, value | 1);
}

bool KestrelCheckCbInfraStatus(AdapterContext* adapter) {
    HifPciContext* hif = adapter->HifPciContext;
    NdisCommonHifPciCfgWrite(hif, KESTREL_CFG_CHIP_RESET, 0xC0000080);
    const uint32_t status = NdisCommonHifPciCfgRead(hif, KESTREL_CFG_CB_INFRA_STATUS);
    // Healthy means bit 19 set and bits 20 to 22 clear: 0x00080000 passes, while 0x00180000, 0 and
    // all ones count as faults.
    const bool fault = (status & (7u << 20)) != 0 || (status & (1u << 19)) == 0;
    if (fault) DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "CB infrastructure fault: 0x%08x", status);
    const uint32_t control = NdisCommonHifPciCfgRead(hif, KESTREL_CFG_CHIP_RESET);
    // The mask clears bits 31, 30 and 7, exactly those the first write set to make the status
    // readable, and keeps the rest as read.
    NdisCommonHifPciCfgWrite(hif, KESTREL_CFG_CHIP_RESET, control & 0x3FFFFF7F);
    return fault;
}

void KestrelDumpErrorRegisters(AdapterContext* adapter) {
    for (uint32_t address : {0x70026A58u, 0x70026A68u, 0x70026A64u, 0x7002842Cu, 0x70028430u,
                             0x70028434u}) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "0x%08x = 0x%08x", address, HalRegRead(adapter, address));
    }
}

void AsicVarna3xFillResetOps(ChipOps* ops) {
    ops->FwRecovery = AsicVarna3xFwRecovery;
    ops->ToggleWfsysRst = AsicVarna3xToggleWfsysRst;
    ops->IsFwRunning = AsicVarna3xIsFwRunning;
    ops->GetFwSyncValue = AsicVarna3xGetFwSyncValue;
    ops->ErrorRecoveryBtL0P4 = AsicVarna3xErrorRecoveryBtL0P4;
    ops->L0WholeChipReset = KestrelL0WholeChipReset;
    ops->CheckCbInfraStatus = KestrelCheckCbInfraStatus;
    ops->DumpErrorRegisters = KestrelDumpErrorRegisters;
}
