#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/ndis/interrupt.h"

HwIoRead32Fn gHwIoRead32 = nullptr;
HwIoWrite32Fn gHwIoWrite32 = nullptr;
PciCfgRead32Fn gPciCfgRead32 = nullptr;
PciCfgWrite32Fn gPciCfgWrite32 = nullptr;

namespace {

void WatchAccess(AdapterContext* adapter, uint32_t address) {
    if (adapter->Registry.MmioMonitorEn != 0 && adapter->ChipOps.CheckRegisterAddress != nullptr) {
        adapter->ChipOps.CheckRegisterAddress(address);
    }
}

}  // namespace

NTSTATUS HW_IO_READ32(AdapterContext* adapter, uint32_t address, uint32_t* value) {
    *value = 0;
    WatchAccess(adapter, address);
    if (gHwIoRead32 == nullptr) return STATUS_NOT_SUPPORTED;
    return gHwIoRead32(adapter, address, value);
}

NTSTATUS HW_IO_WRITE32(AdapterContext* adapter, uint32_t address, uint32_t value) {
    WatchAccess(adapter, address);
    if (gHwIoWrite32 == nullptr) return STATUS_NOT_SUPPORTED;
    return gHwIoWrite32(adapter, address, value);
}

uint32_t NdisCommonHifPciCfgRead(AdapterContext* adapter, uint32_t offset) {
    return gPciCfgRead32 != nullptr ? gPciCfgRead32(adapter, offset) : 0xFFFFFFFF;
}

void NdisCommonHifPciCfgWrite(AdapterContext* adapter, uint32_t offset, uint32_t value) {
    if (gPciCfgWrite32 != nullptr) gPciCfgWrite32(adapter, offset, value);
}

// ---------------------------------------------------------------- interrupt registration

NDIS_STATUS NdisCommonHifPciRegisterInterrupt(HifPciContext* hif) {
    AdapterContext* adapter = hif->Adapter;
    const ChipOps& ops = adapter->ChipOps;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                    NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    // The chip routines take the adapter; NDIS hands back the context given
    // at registration, which is the adapter.
    if (ops.PciIsr != nullptr) {
        chars.InterruptHandler = [](void* context, bool* queueDpc, uint32_t* targets) {
            auto* ad = static_cast<AdapterContext*>(context);
            return ad->ChipOps.PciIsr(ad, queueDpc, targets);
        };
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no PciIsr");
    }
    if (ops.PciHandleInterrupt != nullptr) {
        chars.InterruptDpcHandler = [](void* context, void*, void*, void*) {
            auto* ad = static_cast<AdapterContext*>(context);
            ad->ChipOps.PciHandleInterrupt(ad);
        };
    }
    if (ops.DisableInterrupt != nullptr) {
        chars.DisableInterruptHandler = N6PciDisableInterrupt;
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no DisableInterrupt");
    }
    if (ops.EnableInterrupt != nullptr) {
        chars.EnableInterruptHandler = N6PciEnableInterrupt;
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no EnableInterrupt");
    }
    chars.MsiSupported = ops.PciMsr != nullptr ? 1 : 0;
    if (ops.PciMsr != nullptr) {
        chars.MessageInterruptHandler = [](void* context, uint32_t messageId, bool* queueDpc,
                                           uint32_t* targets) {
            auto* ad = static_cast<AdapterContext*>(context);
            return ad->ChipOps.PciMsr(ad, messageId, queueDpc, targets);
        };
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no PciMsr");
    }
    chars.MessageInterruptDpcHandler = N6PciHandleMSInterrupt;
    chars.DisableMessageInterruptHandler = N6PciDisableMSInterrupt;
    chars.EnableMessageInterruptHandler = N6PciEnableMSInterrupt;
    NDIS_HANDLE handle = nullptr;
    const NDIS_STATUS status =
        NdisMRegisterInterruptEx(adapter->MiniportAdapterHandle, adapter, &chars, &handle);
    hif->InterruptHandle = handle;
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "interrupt registration 0x%08x", static_cast<uint32_t>(status));
    return status;
}

// ---------------------------------------------------------------- ownership

NTSTATUS NdisCommonHifPciPmSetDriverOwn(AdapterContext* adapter) {
    if (adapter->ChipOps.HifPciPmSetDriverOwn == nullptr) return STATUS_UNSUCCESSFUL;
    return adapter->ChipOps.HifPciPmSetDriverOwn(adapter);
}

namespace {

int64_t SystemTime() {
    int64_t now = 0;
    NdisGetCurrentSystemTime(&now);
    return now;
}

// Drops one reference; never below 0, which would mean an unpaired release.
// Returns the references left.
uint32_t DropOwnRef(AdapterContext* adapter) {
    uint32_t count = adapter->OwnRefCount.load();
    while (count != 0 && !adapter->OwnRefCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware own without a driver-own reference");
        return 0;
    }
    return count - 1;
}

// Why the last reference may not hand the device over now; null when it may.
const char* HandOverBlocked(AdapterContext* adapter, uint8_t skip) {
    if (adapter->FwOwned.load() != 0) return "firmware owns the device already";
    if (skip != 0) return "skip requested";
    if (adapter->ChipOps.ReadHostIntStatus != nullptr &&
        adapter->ChipOps.ReadHostIntStatus(adapter) != 0) {
        return "interrupt status pending";
    }
    const uint32_t handshake = adapter->OwnHandshakeState.load();
    if (handshake == OWN_HANDSHAKE_RUNNING || handshake == OWN_HANDSHAKE_FAILED) {
        return "driver-own handshake running or failed";
    }
    if (TxDWaitqStat(adapter) != 0) return "command or management packet waits for DMA";
    if (ZqCmdQueueValidCheck(adapter)) return "firmware command slot busy";
    return nullptr;
}

void ChipLtr(AdapterContext* adapter, uint8_t mode) {
    if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, mode, 1);
}

}  // namespace

NTSTATUS NdisCommonHifPciPmSetFwOwn(AdapterContext* adapter, uint8_t skip) {
    NdisAcquireSpinLock(&adapter->OwnLock);
    if (adapter->Registry.TovoSolution != 0) {
        const int64_t start = SystemTime();
        while (adapter->OwnBusyCount.load() != 0) {
            NdisReleaseSpinLock(&adapter->OwnLock);
            NdisCommonDelayUs(adapter->Registry.LockFreeDriverOwnDelay);
            if (SystemTime() - start > OWN_BUSY_WAIT_LIMIT) {
                // The bracket still ends; the device stays with the driver
                // until a later release finds nothing running.
                DropOwnRef(adapter);
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware own: handshake still running");
                return STATUS_UNSUCCESSFUL;
            }
            NdisAcquireSpinLock(&adapter->OwnLock);
        }
    }
    if (DropOwnRef(adapter) != 0) {
        NdisReleaseSpinLock(&adapter->OwnLock);
        return STATUS_SUCCESS;
    }
    if (const char* reason = HandOverBlocked(adapter, skip)) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "no hand-over: %s", reason);
        NdisReleaseSpinLock(&adapter->OwnLock);
        return STATUS_SUCCESS;
    }
    const bool halting = (adapter->AdapterFlags.load() & AF_HALTING) != 0;
    const bool sleepLink = adapter->LowPowerMode != 0 && !halting;
    NTSTATUS status = STATUS_SUCCESS;
    if (adapter->FwOwnWanted.load() == 0) {
        // Bring-up still runs: the device stays, only the link may relax.
        if (adapter->Registry.BatteryLifeImprove == 0 && TxDoneWaitqTotal(adapter) == 0 && sleepLink) {
            if (adapter->ChipOps.PcieMacL1ssEnable != nullptr) adapter->ChipOps.PcieMacL1ssEnable(adapter, 1);
            ChipLtr(adapter, 1);
            adapter->LowPowerLinkSet = 1;
        }
    } else {
        if (sleepLink) {
            ChipLtr(adapter, 1);
            adapter->LowPowerLinkSet = 1;
        }
        uint8_t fwOwns = 0;
        if (adapter->ChipOps.PmSetFwOwn != nullptr) adapter->ChipOps.PmSetFwOwn(adapter, &fwOwns);
        if (fwOwns != 0) {
            adapter->FwOwned.store(1);
        } else {
            uint8_t driverOwns = 0;
            if (adapter->ChipOps.PmSetDriverOwn != nullptr) {
                adapter->ChipOps.PmSetDriverOwn(adapter, &driverOwns);
            }
            ChipLtr(adapter, 0);
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware did not take the device");
            status = STATUS_UNSUCCESSFUL;
        }
    }
    NdisReleaseSpinLock(&adapter->OwnLock);
    return status;
}
