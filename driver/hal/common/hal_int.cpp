/*
 * Carries a device interrupt from the service routine to the deferred pass, and on to the
 * interrupt-handler thread when the firmware may hold the chip. HalPciIsr masks the device and
 * claims the interrupt; the generation's common routine, handed in as a function pointer, then
 * does the work. The device is unmasked again only after that routine returned STATUS_SUCCESS and
 * while neither AF_SUSPENDED nor AF_HALTING is set. In low-power mode a pass also holds an
 * ownership reference, which has to be given back on each way out.
 */
#include "driver/hal/common/hal_int.h"

#include "driver/Common/common.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/ndis/interrupt.h"

namespace {

bool Flagged(const AdapterContext* adapter, uint32_t bits) {
    return (adapter->AdapterFlags.load() & bits) != 0;
}

struct SyncEnable {
    AdapterContext* Adapter;
    ChipOpVoidFn Enable;
};

// A pass that ends while the adapter halts leaves the device masked: the
// halt masked it already and its rings are about to go.
void EnableUnlessHalting(AdapterContext* adapter, ChipOpVoidFn enable) {
    if (Flagged(adapter, AF_HALTING)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "halting: interrupts stay masked");
        return;
    }
    enable(adapter);
}

// Runs under the interrupt synchronisation, so the halting flag is tested and the enable routine
// called without the service routine masking the device in between.
bool RunSyncEnable(void* context) {
    auto* sync = static_cast<SyncEnable*>(context);
    EnableUnlessHalting(sync->Adapter, sync->Enable);
    return true;
}

}  // namespace

uint32_t HalIntRead(AdapterContext* adapter, uint32_t address) {
    uint32_t value = 0;
    return NT_SUCCESS(HW_IO_READ32(adapter, address, &value)) ? value : DEVICE_GONE;
}

bool HalPciIsr(AdapterContext* adapter, ChipOpVoidFn disable, bool* queueDpc,
               uint32_t* targetProcessors) {
    *queueDpc = true;
    *targetProcessors = 0;
    if (Flagged(adapter, AF_SURPRISE_REMOVED)) return false;
    if (Flagged(adapter, AF_RADIO_OFF)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "interrupt while the radio is off");
    }
    // One request without a wait, since a service routine cannot sit through the handshake. The
    // answer in owns is dropped and FwOwned stays set, so the later pass still does the full
    // handshake.
    if (adapter->LowPowerMode != 0 && adapter->FwOwned.load() != 0 &&
        adapter->ChipOps.PmSetDriverOwn != nullptr) {
        uint8_t owns = 0;
        adapter->ChipOps.PmSetDriverOwn(adapter, &owns);
    }
    disable(adapter);
    return true;
}

void HalSyncEnableInterrupt(AdapterContext* adapter, ChipOpVoidFn enable) {
    NDIS_HANDLE handle =
        adapter->HifPciContext != nullptr ? adapter->HifPciContext->InterruptHandle : nullptr;
    if (handle == nullptr) {
        EnableUnlessHalting(adapter, enable);
        return;
    }
    // The structure can live on the stack because NdisMSynchronizeWithInterruptEx returns only
    // after the callback has run.
    SyncEnable sync{adapter, enable};
    NdisMSynchronizeWithInterruptEx(handle, 0, RunSyncEnable, &sync);
}

void HalPciHandleInterrupt(AdapterContext* adapter, ChipOpStatusFn common, ChipOpVoidFn enable) {
    if (adapter == nullptr || Flagged(adapter, AF_SURPRISE_REMOVED)) return;
    const bool lowPower = adapter->LowPowerMode != 0;
    const bool lockFree = adapter->Registry.TovoSolution != 0;
    if (lowPower) {
        // Without the lock-free scheme the deferred routine takes ownership itself, handshake
        // included. With it, a reference is taken only if the chip is already awake.
        if (!lockFree) {
            NdisCommonHifPmSetDriverOwn(adapter);
        } else if (!HalPmTryRefWhileDriverOwns(adapter)) {
            // Asleep or waking up: the thread does the whole pass, so that no
            // DPC waits for a handshake. Interrupts stay masked until then.
            ZQEnqueueIntHandlerCmd(adapter, adapter->Ports[0], INTERNAL_CMD_INT_WORK, nullptr, 0);
            return;
        }
    }
    const NTSTATUS status = common != nullptr ? common(adapter) : STATUS_UNSUCCESSFUL;
    if (status != STATUS_SUCCESS) {
        // A failed pass leaves the interrupts masked, but the reference taken above still has to
        // go back.
        if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
        return;
    }
    if (Flagged(adapter, AF_SUSPENDED)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "suspended: interrupts stay masked");
    } else {
        HalSyncEnableInterrupt(adapter, enable);
    }
    if (!lowPower) return;
    if (lockFree) {
        // OwnBusyCount is changed under OwnLock during a handshake, so reading it under the same
        // lock gives a settled value. If the command cannot be queued, control falls through to
        // the direct release below, so the reference is never lost.
        NdisAcquireSpinLock(&adapter->OwnLock);
        const bool handshakeRunning = adapter->OwnBusyCount.load() != 0;
        NdisReleaseSpinLock(&adapter->OwnLock);
        // The release would wait for that handshake; the thread gives the
        // reference back later instead.
        if (handshakeRunning && NT_SUCCESS(ZQEnqueueIntHandlerCmd(adapter, adapter->Ports[0],
                                                                   INTERNAL_CMD_INT_FW_OWN,
                                                                   nullptr, 0))) {
            return;
        }
    }
    NdisCommonHifPmSetFwOwn(adapter, 0);
}

void HandleInterruptInternal(AdapterContext* adapter) {
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        AsicVarna3xPciHandleInterruptInternal(adapter);
    } else {
        AsicVarna2xPciHandleInterruptInternal(adapter);
    }
}

// The thread may wait, so this pass takes ownership directly, whatever the low-power setting, and
// gives it back on both ways out.
void HalPciHandleInterruptInternal(AdapterContext* adapter, ChipOpStatusFn common,
                                   ChipOpVoidFn enable) {
    int64_t start = 0;
    NdisGetCurrentSystemTime(&start);
    NdisCommonHifPmSetDriverOwn(adapter);
    const NTSTATUS status = common != nullptr ? common(adapter) : STATUS_UNSUCCESSFUL;
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "interrupt work failed (0x%08x)",
                 static_cast<uint32_t>(status));
        NdisCommonHifPmSetFwOwn(adapter, 0);
        return;
    }
    // Unmasking touches device registers, so it comes before ownership is released.
    if (!Flagged(adapter, AF_SUSPENDED)) HalSyncEnableInterrupt(adapter, enable);
    NdisCommonHifPmSetFwOwn(adapter, 0);
    int64_t end = 0;
    NdisGetCurrentSystemTime(&end);
    // NDIS system time counts units of 100 ns, hence the division to get milliseconds.
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "interrupt work on the thread took %lld ms",
             static_cast<long long>((end - start) / os::Clock::kTicksPerMs));
}
