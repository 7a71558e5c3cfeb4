/*
 * Bus-neutral entry points for the host interface. Callers come in with an adapter or a
 * host-interface context, and each routine either passes the call to a PCIe body, runs an optional
 * operation from the chip's table, or answers at once. A chip that lacks an operation is handled
 * here, per routine, so callers need not look at the table. AdapterFlags decides whether a call
 * still acts: removal, halt or suspend turn several routines into early returns. Management sends
 * bracket the device with driver-own and firmware-own while low-power mode is on.
 */
#include "driver/platform/ndiscommon/ndiscommonhif.h"

#include "os/kernel/wdf.h"

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal_int.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "os/ndis/ndis_pci.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_mgmt.h"
#include "os/ndis/interrupt.h"


namespace {

// While one of these bits is set, the interrupt thread drops its work and still reports success.
constexpr uint32_t kIntThreadIdle = AF_HALTING | AF_REMOVED | AF_SUSPENDED;
// Covers an orderly removal as well as a surprise one; starting and stopping DMA both refuse on
// either bit.
constexpr uint32_t kRemoved = AF_REMOVED | AF_SURPRISE_REMOVED;

bool SurpriseRemoved(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0;
}

// Shared body of the enable and disable entry points. A missing context, adapter or chip operation
// makes the call a no-op, so it may run early in bring-up or late in teardown.
void MaskOp(HifPciContext* hif, bool enable) {
    if (hif == nullptr || hif->Adapter == nullptr) return;
    AdapterContext* adapter = hif->Adapter;
    ChipOpVoidFn op = enable ? adapter->ChipOps.EnableInterrupt : adapter->ChipOps.DisableInterrupt;
    if (op != nullptr) op(adapter);
}

}  // namespace

// Passes the command on unchanged. The handler pointer is tested on each call because it can be
// left uninstalled.
NTSTATUS NdisCommonHifControlThreadHandler(PortContext* port, uint32_t commandId, uint8_t* payload,
                                           uint32_t payloadLength) {
    if (gControlThreadHandler == nullptr) return STATUS_NOT_SUPPORTED;
    return gControlThreadHandler(port, commandId, payload, payloadLength);
}

// ---------------------------------------------------------------- interrupts

NDIS_STATUS NdisCommonHifRegisterInterrupt(HifPciContext* hif) {
    return NdisCommonHifPciRegisterInterrupt(hif);
}

void NdisCommonHifDeregisterInterrupt(HifPciContext* hif) {
    // Clearing the handle below makes a second call return here, so halt and surprise removal may
    // both call this without deregistering twice.
    if (hif == nullptr || hif->InterruptHandle == nullptr) return;
    NdisMDeregisterInterruptEx(hif->InterruptHandle);
    hif->InterruptHandle = nullptr;
}

void NdisCommonHifEnableInterrupt(HifPciContext* hif) { MaskOp(hif, true); }
void NdisCommonHifDisableInterrupt(HifPciContext* hif) { MaskOp(hif, false); }

// Runs one command of the interrupt thread. The flags are sampled once before the dispatch. An
// unknown command id is ignored and also gives success, so only a missing port or adapter is
// reported as a failure.
NTSTATUS NdisCommonHifIntHandlerThreadHandler(PortContext* port, uint32_t commandId) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = port->Adapter;
    if ((adapter->AdapterFlags.load() & kIntThreadIdle) != 0) return STATUS_SUCCESS;
    switch (commandId) {
        case INTERNAL_CMD_INT_WORK:
            HandleInterruptInternal(adapter);
            break;
        case INTERNAL_CMD_INT_FW_OWN:
            // The 0 is the skip argument: the hand-over is allowed if nothing else blocks it.
            NdisCommonHifPmSetFwOwn(adapter, 0);
            break;
        default:
            break;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- ownership

NTSTATUS NdisCommonHifPmSetDriverOwn(AdapterContext* adapter) {
    // A device that has vanished counts as owned, so callers carry on through their teardown
    // without a handshake that could not succeed.
    if (SurpriseRemoved(adapter)) return STATUS_SUCCESS;
    const NTSTATUS status = NdisCommonHifPciPmSetDriverOwn(adapter);
    // Recovery is queued only for an adapter that is running in low-power mode. A failure during
    // bring-up, with AdapterRunning still 0, is just returned to the caller.
    if (status != STATUS_SUCCESS && adapter->LowPowerMode != 0 && adapter->AdapterRunning != 0) {
        ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_DRIVER_OWN);
    }
    return status;
}

NTSTATUS NdisCommonHifPmSetFwOwn(AdapterContext* adapter, uint8_t skip) {
    if (SurpriseRemoved(adapter)) return STATUS_SUCCESS;
    // The PCIe status is dropped: a device the firmware did not take stays with the driver, and
    // the caller has nothing to undo.
    NdisCommonHifPciPmSetFwOwn(adapter, skip);
    return STATUS_SUCCESS;
}

NTSTATUS NdisCommonHifCmdSendMsg(AdapterContext* adapter, CmdMsg* message) {
    if (adapter == nullptr || adapter->ChipOps.CmdSendMsg == nullptr) return STATUS_NOT_SUPPORTED;
    return adapter->ChipOps.CmdSendMsg(adapter, message);
}

NTSTATUS NdisCommonHifWakeupChip(AdapterContext* adapter) {
    // The wake-up step is optional, so a chip without it counts as already awake.
    if (adapter->ChipOps.SysinfraWakeup == nullptr) return STATUS_SUCCESS;
    return adapter->ChipOps.SysinfraWakeup(adapter);
}

// ---------------------------------------------------------------- transmit and receive resources

NTSTATUS NdisCommonHifInitTransmit(AdapterContext* adapter, bool allocate) {
    // The adapter and its host-interface context are used without a check here and in the three
    // routines below, so the adapter must be valid.
    return N6PciInitTransmit(adapter->HifPciContext, allocate);
}

NTSTATUS NdisCommonHifInitRecv(AdapterContext* adapter, bool allocate) {
    return N6PciInitRecv(adapter->HifPciContext, allocate);
}

void NdisCommonHifFreeTxResource(AdapterContext* adapter) { N6PciFreeTransmit(adapter->HifPciContext); }

void NdisCommonHifFreeRxResource(AdapterContext* adapter) { N6PciFreeRecv(adapter->HifPciContext); }

// ---------------------------------------------------------------- firmware erase

NTSTATUS NdisCommonHifEraseFirmware(AdapterContext* adapter) {
    return NdisCommonHifPciEraseFirmware(adapter);
}

NTSTATUS NdisCommonHifPciEraseFirmware(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // These two device ids return before any command is sent, so the running flag stays as it was.
    if (adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL ||
        adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL_B) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "erase: this chip keeps its firmware");
        return STATUS_SUCCESS;
    }
    ChipOps& ops = adapter->ChipOps;
    // Without this operation there is no way to see the firmware stop, so nothing is sent either.
    if (ops.GetFwSyncValue == nullptr) return STATUS_UNSUCCESSFUL;
    const uint32_t before = ops.GetFwSyncValue(adapter);
    // The command's status is kept as the answer for a time-out. If the state reads 0 in time,
    // success replaces it, even when the command itself had failed.
    NTSTATUS status = ZqCmdSendNicPowerCtrl(adapter, 1);
    constexpr int kPolls = 500;
    for (int poll = 0; poll < kPolls; ++poll) {
        // Read before the first delay, so firmware that has already stopped costs no waiting.
        if (ops.GetFwSyncValue(adapter) == 0) {
            // Nothing runs any more: the next open downloads it again.
            adapter->FwRunningFlag.store(0);
            status = STATUS_SUCCESS;
            break;
        }
        // 20 stalls of 50 microseconds make 1 ms per poll, so 500 polls wait about 500 ms. This is
        // a busy wait that keeps the processor.
        for (int i = 0; i < 20; ++i) NdisStallExecution(50);
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "erase: firmware state %#x, status %#x", before,
             static_cast<uint32_t>(status));
    return status;
}

// ---------------------------------------------------------------- DMA start and stop

NTSTATUS NdisCommonHifStartTxRx(AdapterContext* adapter) { return NdisCommonHifPciStartTxRx(adapter); }

NTSTATUS NdisCommonHifStopTxRx(AdapterContext* adapter) { return NdisCommonHifPciStopTxRx(adapter); }

NTSTATUS NdisCommonHifPciStartTxRx(AdapterContext* adapter) {
    if ((adapter->AdapterFlags.load() & kRemoved) != 0) return STATUS_UNSUCCESSFUL;
    // No start operation means the chip needs no step here, which counts as started.
    if (adapter->ChipOps.PciXmitStartTxRx == nullptr) return STATUS_SUCCESS;
    return adapter->ChipOps.PciXmitStartTxRx(adapter);
}

NTSTATUS NdisCommonHifPciStopTxRx(AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & kRemoved) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// ---------------------------------------------------------------- descriptors

NTSTATUS NdisCommonHifFreeDescriptorRequest(AdapterContext* adapter, uint32_t ring, uint32_t needed,
                                            bool lockRing) {
    // Unlike the resource routines above, this one checks both pointers, as the PCIe body uses the
    // context without a test.
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    return NdisCommonHifPciFreeDescriptorRequest(adapter->HifPciContext, ring, needed, lockRing);
}

// ---------------------------------------------------------------- bus layer

NTSTATUS NdisCommonHifInterfaceStart(AdapterContext* adapter, const NDIS_RESOURCE_LIST* resources) {
    return N6PciInterfaceStart(adapter, resources);
}

NTSTATUS NdisCommonHifInterfaceStop(AdapterContext* adapter) { return N6PciInterfaceStop(adapter); }

void NdisCommonHifAllocateSpinLock(HifPciContext* hif) {
    // Must run before the first remapped register access, which takes RemapLock. The matching
    // release frees the same two locks.
    if (hif == nullptr) return;
    NdisAllocateSpinLock(&hif->RemapLock);
    NdisAllocateSpinLock(&hif->HifStateLock);
}

void NdisCommonHifDeallocateSpinLock(HifPciContext* hif) {
    if (hif == nullptr) return;
    NdisFreeSpinLock(&hif->RemapLock);
    NdisFreeSpinLock(&hif->HifStateLock);
}

NTSTATUS NdisCommonHifPciWdfDriverCreate(void* driverObject, const char16_t* registryPath) {
    // The framework leaves the dispatch routines to the miniport library.
    os::wdf::DriverConfig config{};
    // The framework uses the size to recognise the structure's layout, so it has to be set before
    // the create call.
    config.Size = sizeof(config);
    config.DriverInitFlags = os::wdf::kDriverInitNoDispatchOverride;
    return os::wdf::DriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

NTSTATUS NdisCommonHifInterfaceDriverEntry(void* driverObject, const char16_t* registryPath) {
    const NTSTATUS status = NdisCommonHifPciWdfDriverCreate(driverObject, registryPath);
    // The top bit of an NTSTATUS marks warnings and errors, so 0xC0000001 is negative here while
    // 0x00000103 passes and is returned as it is. The exact failure code is kept only in the
    // trace.
    if (static_cast<int32_t>(status) < 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "driver framework object: 0x%08x",
                 static_cast<uint32_t>(status));
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}
void NdisCommonHifInterfaceDriverUnload(void*) { os::wdf::DriverDelete(); }
void* NdisCommonHifGetDeviceObject(AdapterContext* adapter) {
    return adapter != nullptr ? adapter->MiniportAdapterHandle : nullptr;
}

void* NdisCommonHifGetLowerDeviceObject(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->MiniportAdapterHandle == nullptr) return nullptr;
    void* physical = nullptr;
    void* functional = nullptr;
    void* next = nullptr;
    // The three pointers start as null, so a property NDIS does not fill in comes back as null.
    // Only the next lower object is used.
    NdisMGetDeviceProperty(adapter->MiniportAdapterHandle, &physical, &functional, &next);
    return next;
}

// ---------------------------------------------------------------- nothing on PCIe

void NdisCommonHifCreateThreads(AdapterContext*) {}
void NdisCommonHifExitThreads(AdapterContext*) {}
NTSTATUS NdisCommonHifStartTransmit(AdapterContext*) { return STATUS_SUCCESS; }
NTSTATUS NdisCommonHifStartRecv(AdapterContext*) { return STATUS_SUCCESS; }
NTSTATUS NdisCommonHifStopTransmit(AdapterContext*) { return STATUS_SUCCESS; }
NTSTATUS NdisCommonHifStopRecv(AdapterContext*) { return STATUS_SUCCESS; }
NTSTATUS NdisCommonHifTerminate(AdapterContext*) { return STATUS_SUCCESS; }
NTSTATUS NdisCommonHifKickTxQueue(AdapterContext*) { return STATUS_SUCCESS; }

NTSTATUS NdisCommonHifMiniportMMRequest(AdapterContext* adapter, uint8_t* block, uint32_t length,
                                        uint8_t token) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (adapter->MiniportMMRequestStandIn != nullptr) {
        return adapter->MiniportMMRequestStandIn(adapter, block, length, token);
    }
    if (adapter->HifPciContext == nullptr) {
        // No interface to send on: the block still goes back, as promised.
        if (block != nullptr) MlmeFreeMemory(adapter, block);
        return STATUS_UNSUCCESSFUL;
    }
    // In low-power mode the device is the firmware's between sends.
    const bool bracket = adapter->LowPowerMode != 0;
    if (bracket) NdisCommonHifPmSetDriverOwn(adapter);
    const NTSTATUS status =
        NdisCommonHifPciMiniportMMRequest(adapter->HifPciContext, block, length, token);
    // Ends the bracket whatever the send returned, since the reference has to be dropped on
    // failure too.
    if (bracket) NdisCommonHifPmSetFwOwn(adapter, 0);
    return status;
}

bool NdisCommonHifSendMlmeCmdPkt(AdapterContext* adapter) {
    // The flags only decide whether a trace line is written; the answer is false either way.
    if ((adapter->AdapterFlags.load() & HIF_TX_REFUSE_FLAGS) != 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "management packet while sends are refused");
    }
    return false;
}

bool NdisCommonHifCheckWmmCapable(HifPciContext*) { return true; }
