// Adapter teardown: the normal one, which still talks to the device, and
// the one after surprise removal, which never touches it. Both undo only
// the stages the bring-up marked, and clear each mark once undone.
#include <cstring>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/common.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "driver/hal/common/biossar_smbios.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_device.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_d3cold.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"

namespace {

constexpr uint32_t kStopSettleUs = 50000;

bool Marked(const AdapterContext* adapter, InitStage stage) {
    return adapter->InitStageMarks[stage] != 0;
}
void Unmark(AdapterContext* adapter, InitStage stage) { adapter->InitStageMarks[stage] = 0; }

void FreeCommandPools(AdapterContext* adapter) {
    if (adapter->CmdPoolsBuilt == 0) return;
    ZqFreeCsiCmdPool(adapter);
    ZqFreeIcsCmdPool(adapter);
    ZqFreeIntHandlerCmdPool(adapter);
    ZqFreeInternalCmdPool(adapter);
    FwCmdqMsgBufferRelease(adapter);
    ZqFreeMsgCmdPool(adapter);
    adapter->CmdPoolsBuilt = 0;
}

// Steps both teardowns share once the device side is done: command pools,
// bus hook, WDI control block, ports; receive, transmit and NBL resources.
void ReleaseSoftware(AdapterContext* adapter) {
    // The threads that arm these timers and write these files are gone.
    ErrorRecoveryReleaseTimers(adapter);
    DiagCaptureRelease(adapter);
    NdisCommonReleaseDelayTimer(adapter);
    FreeCommandPools(adapter);
    NdisCommonHifTerminate(adapter);
    WdiUpdateCntlBlock(adapter, nullptr, WDI_TASK_ROW_NONE);
    N6FreePortMemory(adapter);
    if (adapter->Registry.AbortTaskImprovement != 0) ClearAbortTaskTidList(adapter);
    if (Marked(adapter, INIT_STAGE_RX_RESOURCES)) {
        NdisCommonHifFreeRxResource(adapter);
        Unmark(adapter, INIT_STAGE_RX_RESOURCES);
    }
    if (Marked(adapter, INIT_STAGE_TX_RESOURCES)) {
        NdisCommonHifFreeTxResource(adapter);
        Unmark(adapter, INIT_STAGE_TX_RESOURCES);
    }
    if (Marked(adapter, INIT_STAGE_NBL_POOLS)) {
        NdisCommonInitFreeNBLs(adapter);
        Unmark(adapter, INIT_STAGE_NBL_POOLS);
    }
}

// Locks, interface, and what lives beside them.
void ReleaseInterface(AdapterContext* adapter) {
    if (Marked(adapter, INIT_STAGE_SPIN_LOCKS)) {
        NdisCommonDeallocateAllSpinLock(adapter);
        Unmark(adapter, INIT_STAGE_SPIN_LOCKS);
    }
    if (Marked(adapter, INIT_STAGE_INTERFACE)) {
        NdisCommonHifInterfaceStop(adapter);
        Unmark(adapter, INIT_STAGE_INTERFACE);
    }
    ScanDeInitNeighborAPInfoList(adapter);
    rlmDomainFreeSkuFile(adapter);
    AsicVarna2xFreeFwImageCache(adapter);
    NdisCommonDeregisterDevice(adapter);
    // Nothing of this bring-up is left: a later one starts from clear marks.
    std::memset(adapter->InitStageMarks, 0, sizeof(adapter->InitStageMarks));
}

void HaltMlme(AdapterContext* adapter) {
    if (!Marked(adapter, INIT_STAGE_MLME) || adapter->Ports[0] == nullptr) return;
    MlmeHalt(adapter, adapter->Ports[0]);
    Unmark(adapter, INIT_STAGE_MLME);
    // The country the adapter ran with is kept for the next load.
    Ndis6CommonSetRegistryRegionString(adapter);
}

void DeregisterInterrupt(AdapterContext* adapter) {
    if (!Marked(adapter, INIT_STAGE_INTERRUPT)) return;
    NdisCommonHifDeregisterInterrupt(adapter->HifPciContext);
    Unmark(adapter, INIT_STAGE_INTERRUPT);
}

}  // namespace

NdisWdiAdapterStepFn gNdisWdiHaltHandler = NdisWdiHaltAdapterDefault;

NTSTATUS NdisWdiHaltAdapterDefault(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // No private request reaches the adapter from here on, and none stays
    // parked on it.
    NdisCommonDeregisterDevice(adapter);
    PortContext* port0 = adapter->Ports[0];
    if (port0 != nullptr && (adapter->IcsLogSwitch[0] != 0 || adapter->IcsLogSwitch[1] != 0)) {
        adapter->IcsLogSwitch[0] = adapter->IcsLogSwitch[1] = 0;
        uint8_t off = 0;
        NdisCommonHifControlThreadHandler(port0, INTERNAL_CMD_ICS_LOG_FILE, &off, 1);
    }
    if (port0 != nullptr) {
        uint8_t off = 0;
        NdisCommonHifControlThreadHandler(port0, INTERNAL_CMD_CSI_LOG_FILE, &off, 1);
    }
    SarCloseSensorObject(adapter);
    // The rekey material the OS gave for a sleep leaves with the adapter.
    WoWLANRelease(adapter);
    if (adapter->CpuVendor == CPU_VENDOR_AMD) D3ColdInterfaceDeinit(adapter);
    if ((adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0) {
        return DeInitFwHwSwSurpriseRemove(adapter);
    }
    return DeInitFwHwSw(adapter);
}

NTSTATUS DeInitFwHwSw(AdapterContext* adapter) {
    // A halt is a close even when no close asked for it (a failed open): no
    // recovery may start from here on, and one under way gives up.
    adapter->WdiClosing.store(1);
    SysEventLogAdapterHalted(adapter);
    PortContext* port0 = adapter->Ports[0];
    if (Marked(adapter, INIT_STAGE_DEVICE)) {
        if (adapter->LowPowerMode != 0) NdisCommonHifPmSetDriverOwn(adapter);
        if (port0 != nullptr && MlmeCntlPortConnected(port0)) {
            MlmeCntLinkDownWhileIdle(adapter, port0, 0);
        }
        if (Marked(adapter, INIT_STAGE_FIRMWARE) && port0 != nullptr) {
            PlatformIndicateScanStatus(adapter, port0, STATUS_SUCCESS, 0, 0);
            const uint16_t id = adapter->PciDeviceId;
            if (id != PCI_DEVICE_ID_KESTREL && id != PCI_DEVICE_ID_KESTREL_B &&
                adapter->Registry.OemLedMode == 1) {
                ZqCmdLedCtrl(adapter, 0);
            }
            P2pShutdownAllGo(adapter);
        }
        if (adapter->Registry.NLOEnable != 0 && port0 != nullptr && adapter->NloOn != 0) {
            adapter->NloOn = 0;
            ZqCmdEnableNLO(adapter, port0, 1);
        }
        // A recovery under way would program the rings, start DMA and unmask
        // the device again behind the steps below; and one that has loaded
        // the firmware again configures it with commands, which must not
        // reach the boot ROM the erase leaves.
        ErrorRecoveryWaitIdle(adapter);
        if (Marked(adapter, INIT_STAGE_FIRMWARE) && adapter->FwRunningFlag.load() == 1 &&
            NdisCommonHifEraseFirmware(adapter) == STATUS_UNSUCCESSFUL) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "halt: firmware not stopped");
        }
        // Marked before the mask, so that no interrupt pass that ends now
        // unmasks the device again.
        SetAdapterFlagLocked(adapter, AF_HALTING, __func__);
        NdisCommonHifDisableInterrupt(adapter->HifPciContext);
        HaltMlme(adapter);
        Ndis6CommonFreePortResources(adapter);
        if (Marked(adapter, INIT_STAGE_TX_DMA) || Marked(adapter, INIT_STAGE_RX_DMA)) {
            NdisCommonHifStopTxRx(adapter);
            // The device must not walk the rings once their memory goes.
            if (adapter->ChipOps.PdmaConfig != nullptr) adapter->ChipOps.PdmaConfig(adapter, 0);
            Unmark(adapter, INIT_STAGE_TX_DMA);
            Unmark(adapter, INIT_STAGE_RX_DMA);
        }
        NdisCommonDelayUs(kStopSettleUs);
        // Waiters first, so that no thread being joined sits out a command
        // time-out.
        FwCmdqWakeAllWaiters(adapter);
        NdisCommonExitAllThreads(adapter);
        // A port work item still queued or running reads the port records
        // and task buffers that go next.
        NdisCommonWaitPortWorkItems(adapter);
        // Keys go once no send thread or work item can read them any more.
        MlmeInfoWipeAllKeyMaterial(adapter);
        PlatformIndicateRejectPendingPackets(adapter, 1);
        DeregisterInterrupt(adapter);
        // Nothing runs on the interrupt any more: this mask is the last word.
        NdisCommonHifDisableInterrupt(adapter->HifPciContext);
        ReleaseSoftware(adapter);
        if (adapter->Registry.DeInitLP != 0 &&
            (adapter->WdiShuttingDown.load() != 0 || adapter->Registry.DeInitLP == 2)) {
            adapter->FwOwnWanted.store(1);
            NdisCommonHifPmSetFwOwn(adapter, 0);
        }
        Unmark(adapter, INIT_STAGE_DEVICE);
    } else {
        // Threads and ports exist only past the device stage; a bring-up that
        // stopped earlier built none of them, but the software it did build
        // still goes.
        SetAdapterFlagLocked(adapter, AF_HALTING, __func__);
        ReleaseSoftware(adapter);
    }
    if (adapter->Registry.SmbiosSar != 0) SmBiosReleaseObject(adapter);
    ReleaseInterface(adapter);
    return STATUS_SUCCESS;
}

NTSTATUS DeInitFwHwSwSurpriseRemove(AdapterContext* adapter) {
    SetAdapterFlagLocked(adapter, AF_HALTING, __func__);
    PortContext* port0 = adapter->Ports[0];
    if (Marked(adapter, INIT_STAGE_FIRMWARE) && port0 != nullptr) {
        PlatformIndicateScanStatus(adapter, port0, STATUS_SUCCESS, 0, 0);
    }
    HaltMlme(adapter);
    if (adapter->Registry.AbortTaskImprovement != 0) ClearAbortTaskTidList(adapter);
    Ndis6CommonFreePortResources(adapter);
    // The removal handler stopped the threads already; a removal that came
    // before they existed, or a halt racing it, finds nothing left to stop.
    FwCmdqWakeAllWaiters(adapter);
    NdisCommonExitAllThreads(adapter);
    NdisCommonWaitPortWorkItems(adapter);
    MlmeInfoWipeAllKeyMaterial(adapter);
    DeregisterInterrupt(adapter);
    ReleaseSoftware(adapter);
    Unmark(adapter, INIT_STAGE_TX_DMA);
    Unmark(adapter, INIT_STAGE_RX_DMA);
    Unmark(adapter, INIT_STAGE_DEVICE);
    ReleaseInterface(adapter);
    return STATUS_SUCCESS;
}

void SurpriseRemovedHandler(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    SetAdapterFlagLocked(adapter, AF_SURPRISE_REMOVED, __func__);
    SysEventLogSurpriseRemoved(adapter);
    // Waiters first: a thread blocked in a firmware command then returns at
    // once instead of holding up its join for the command's time-out.
    FwCmdqWakeAllWaiters(adapter);
    NdisCommonExitAllThreads(adapter);
    FwCmdqWakeAllWaiters(adapter);
    // The device can no longer answer a parked private request.
    NdisCommonCancelAllPendingIrps(adapter);
    PlatformIndicateRejectPendingPackets(adapter, 1);
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint8_t pending = adapter->TaskCb.Pending;
    WdiMessageHeader header = adapter->TaskCb.HeaderCopy;
    void* requestId = adapter->TaskCb.RequestId;
    const uint32_t transactionId = adapter->TaskCb.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (pending == 1) {
        WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, requestId,
                                       WdiGetPendingTaskCompletionCode(adapter), transactionId,
                                       STATUS_SUCCESS, nullptr, 0, 0);
    }
    ClearAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
    NdisCommonHifStopTransmit(adapter);
    NdisCommonHifStopRecv(adapter);
}

void FwCmdqWakeAllWaiters(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    ZqCmdQueueFlushCheck(adapter);
}

void FwCmdqMsgBufferRelease(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    ZqCmdInitFwCmdSlots(adapter);
}

void Ndis6CommonPortFreePrivacyExemptionList(PortContext* port) {
    if (port == nullptr || port->InUse == 0) return;
    port->ExemptionCount = 0;
    for (RxExemptionEntry& e : port->Exemptions) e = RxExemptionEntry{};
}

void Ndis6CommonFreePortResources(AdapterContext* adapter) {
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr || port->InUse == 0) continue;
        Ndis6CommonPortFreeVariableIE(port);
        Ndis6CommonPortFreePrivacyExemptionList(port);
        MlmePortFreeTimer(adapter, port);
        if (adapter->SettingsBlock != nullptr && adapter->SettingsBlock->NdisVersion >= 0x6001E) {
            P2pMsFreeBuffer(adapter, port);
        }
    }
}

// ---------------------------------------------------------------- locks

namespace {
template <typename F>
void ForEachAdapterLock(AdapterContext* adapter, F f) {
    f(&adapter->NdisStateLock);
    f(&adapter->OwnLock);
    f(&adapter->AdapterFlagLock);
    f(&adapter->AspmLock);
    f(&adapter->ScanLock);
}
}  // namespace

void NdisCommonAllocateAllSpinLock(AdapterContext* adapter) {
    ForEachAdapterLock(adapter, MemAllocateSpinLockCounted);
}

void NdisCommonDeallocateAllSpinLock(AdapterContext* adapter) {
    ForEachAdapterLock(adapter, MemFreeSpinLockCounted);
}

// ---------------------------------------------------------------- event log

void SysEventLogAdapterInitialized(AdapterContext* adapter) {
    WriteSystemEventLog(adapter, EVENT_ADAPTER_INITIALISED, 0, nullptr, 0);
}
void SysEventLogAdapterHalted(AdapterContext* adapter) {
    WriteSystemEventLog(adapter, EVENT_ADAPTER_HALTED, 0, nullptr, 0);
}
void SysEventLogSurpriseRemoved(AdapterContext* adapter) {
    WriteSystemEventLog(adapter, EVENT_SURPRISE_REMOVAL, 0, nullptr, 0);
}
void SysEventLogL05Recovery(AdapterContext* adapter, uint8_t count) {
    WriteSystemEventLog(adapter, EVENT_L05_COUNTED, 0, &count, 1);
}
void SysEventLogPldrRecovery(AdapterContext* adapter, uint8_t count) {
    WriteSystemEventLog(adapter, EVENT_PLDR_COUNTED, 0, &count, 1);
}
void SysEventLogChipResetRecovery(AdapterContext* adapter, uint8_t count) {
    WriteSystemEventLog(adapter, EVENT_RECOVERY_COUNTED, 0, &count, 1);
}
