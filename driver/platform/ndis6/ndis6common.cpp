/*
 * Starts the driver, builds and tears down the adapter record, and switches the adapter between
 * paused and running. The record is allocated first and its sub-blocks and buffers hang off it.
 * Teardown takes two calls in order, Ndis6CommonDeallocAdapterBlock for what the record points to
 * and Ndis6CommonFreeAdapterRecord for the record itself, and a failed allocation goes through the
 * same two. N6Pause and N6Restart write NdisState, which the receive path reads to decide whether
 * a frame may go up to the OS.
 */
#include "driver/platform/ndis6/ndis6common.h"

#include <cstring>
#include <new>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/hal/chips/zqvarna3x_fwlog.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"

namespace {

constexpr uint32_t kAdapterTag = os::PoolTag("17ZQ");
// Holds 3 while registered and 0 otherwise. Registration stores the whole count at once, so
// repeating it does not add up.
std::atomic<int> gTraceProviders{0};

void RegisterTraceProviders() { gTraceProviders.store(3); }
void UnregisterTraceProviders() { gTraceProviders.store(0); }

// Allocates one zeroed sub-block and constructs it in place.
template <typename T>
bool AllocSubBlock(AdapterContext* adapter, T** out) {
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, sizeof(T), kAdapterTag) != STATUS_SUCCESS) return false;
    std::memset(mem, 0, sizeof(T));
    *out = new (mem) T();
    return true;
}

// Takes the address of the field so that it can be cleared: a sub-block that is null, because it
// was never allocated or is already freed, is skipped. The destructor is called by hand because
// the object was built with placement new.
template <typename T>
void FreeSubBlock(T** block) {
    if (*block == nullptr) return;
    (*block)->~T();
    FreeMemoryWithMetaData(*block, sizeof(T));
    *block = nullptr;
}

}  // namespace

bool TraceProvidersRegistered() { return gTraceProviders.load() == 3; }

NTSTATUS DriverEntry(os::wdi::DriverObject* driver, const char16_t* registryPath) {
    RegisterTraceProviders();
    DBGPRINT(DBG_FUNC, DBG_LVL_VERBOSE, "DriverEntry");
    NdisCommonSetDriverRegistryPath(registryPath);
    NTSTATUS status = WdiRegisterMiniportDriver(driver, registryPath);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "DriverEntry: registration 0x%08x",
                 static_cast<uint32_t>(status));
        // Windows does not call a driver's unload routine when DriverEntry fails, so the
        // registration is undone here.
        UnregisterTraceProviders();
        return status;
    }
    return STATUS_SUCCESS;
}

void DriverUnloadTrace() { UnregisterTraceProviders(); }

// On success the caller owns the block; on failure *out is null and nothing is left for the caller
// to release.
NTSTATUS Ndis6CommonAllocAdapterBlock(NDIS_HANDLE miniportAdapterHandle, AdapterContext** out) {
    *out = nullptr;
    void* mem = NdisAllocateMemoryWithTagPriority(miniportAdapterHandle, sizeof(AdapterContext),
                                                  kAdapterTag, NormalPoolPriority);
    if (mem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(mem, 0, sizeof(AdapterContext));
    auto* adapter = new (mem) AdapterContext();
    // Counted before any sub-block is tried. The failure path below also ends in
    // Ndis6CommonFreeAdapterRecord, which counts the free, so the two counts for the record stay
    // paired.
    gAllocationCounters.BlocksAllocated.fetch_add(1, std::memory_order_relaxed);
    adapter->MiniportAdapterHandle = miniportAdapterHandle;

    // The chain stops at the first failure: if TxPathContext cannot be allocated, HifPciContext
    // and SettingsBlock are not attempted and stay null, which FreeSubBlock accepts.
    bool ok = AllocSubBlock(adapter, &adapter->P2pContext) &&
              AllocSubBlock(adapter, &adapter->RxPathContext) &&
              AllocSubBlock(adapter, &adapter->TxPathContext) &&
              AllocSubBlock(adapter, &adapter->HifPciContext) &&
              AllocSubBlock(adapter, &adapter->SettingsBlock);
    if (ok) {
        adapter->HifPciContext->Adapter = adapter;
        NdisCommonHifAllocateSpinLock(adapter->HifPciContext);
    }
    if (ok) {
        void* frame = nullptr;
        ok = ALLOC_MEM(adapter, &frame, STORED_FRAME_BUFFER_SIZE, kAdapterTag) == STATUS_SUCCESS;
        if (ok) {
            std::memset(frame, 0, STORED_FRAME_BUFFER_SIZE);
            adapter->SettingsBlock->StoredFrameBuffer = static_cast<uint8_t*>(frame);
        }
    }
    if (ok) {
        // The size is in bytes, although the list is used as uint32_t entries. Teardown frees the
        // list with this field, so it must match the allocation; without a list it goes back to 0.
        adapter->SupportedPhyTypeListSize = SUPPORTED_PHY_TYPE_LIST_SIZE;
        void* list = nullptr;
        ok = ALLOC_MEM(adapter, &list, SUPPORTED_PHY_TYPE_LIST_SIZE, kAdapterTag) ==
             STATUS_SUCCESS;
        if (ok) {
            std::memset(list, 0, SUPPORTED_PHY_TYPE_LIST_SIZE);
            adapter->SupportedPhyTypeList = static_cast<uint32_t*>(list);
        } else {
            adapter->SupportedPhyTypeListSize = 0;
        }
    }
    if (!ok) {
        Ndis6CommonDeallocAdapterBlock(adapter);
        Ndis6CommonFreeAdapterRecord(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = adapter;
    return STATUS_SUCCESS;
}

// Must run before Ndis6CommonFreeAdapterRecord, since it works through the record's pointers. A
// buffer goes before the sub-block that holds its pointer; in the other order the pointer would be
// read from freed memory.
void Ndis6CommonDeallocAdapterBlock(AdapterContext* adapter) {
    if (adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "Ndis6CommonDeallocAdapterBlock: no adapter");
        return;
    }
    adapter->Signature = 0;
    if (adapter->SupportedPhyTypeList != nullptr) {
        FreeMemoryWithMetaData(adapter->SupportedPhyTypeList, adapter->SupportedPhyTypeListSize);
        adapter->SupportedPhyTypeList = nullptr;
    }
    // Management frames still held for a group owner's absence.
    if (adapter->P2pContext != nullptr && adapter->P2pContext->HeldMgmtQueue.Head != nullptr) {
        // The queue's head lives in P2pContext, so the frames could no longer be reached once that
        // block is freed.
        P2pFreeNoAMgmtPackets(adapter);
    }
    FreeSubBlock(&adapter->P2pContext);
    FreeSubBlock(&adapter->RxPathContext);
    FreeSubBlock(&adapter->TxPathContext);
    if (adapter->HifPciContext != nullptr && adapter->HifPciContext->HifBuffer != nullptr) {
        FreeMemoryWithMetaData(adapter->HifPciContext->HifBuffer,
                               adapter->HifPciContext->HifBufferSize);
        adapter->HifPciContext->HifBuffer = nullptr;
    }
    NdisCommonHifDeallocateSpinLock(adapter->HifPciContext);
    FreeSubBlock(&adapter->HifPciContext);
    if (adapter->SettingsBlock != nullptr && adapter->SettingsBlock->StoredFrameBuffer != nullptr) {
        FreeMemoryWithMetaData(adapter->SettingsBlock->StoredFrameBuffer,
                               STORED_FRAME_BUFFER_SIZE);
        adapter->SettingsBlock->StoredFrameBuffer = nullptr;
    }
    FreeSubBlock(&adapter->SettingsBlock);
    // The record outlives its sub-blocks, so this flag can be read until the record goes. fetch_or
    // leaves the other state bits as they are.
    adapter->WdiAdapterState.fetch_or(WDI_ADAPTER_RELEASED);
}

void Ndis6CommonFreeAdapterRecord(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // Works on a live adapter, so it comes before the destructor.
    FwLogCtrlTearDown(adapter);
    adapter->~AdapterContext();
    // The record came straight from NdisAllocateMemoryWithTagPriority and not from ALLOC_MEM, so
    // it goes back through NdisFreeMemory.
    NdisFreeMemory(adapter, sizeof(AdapterContext), 0);
    gAllocationCounters.BlocksFreed.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- miniport callbacks

void MPDevicePnPEventNotify(AdapterContext* adapter, const NET_DEVICE_PNP_EVENT* event) {
    if (adapter == nullptr || event == nullptr) return;
    if (event->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) {
        SurpriseRemovedHandler(adapter);
        return;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "device PnP event %u", event->DevicePnPEvent);
}

void MPCancelOidRequest(void*, void*) {}
void MPCancelDirectOidRequest(void*, void*) {}

NDIS_STATUS N6Pause(void* miniportAdapterContext) {
    auto* adapter = static_cast<AdapterContext*>(miniportAdapterContext);
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // The state changes before anything is drained. Ndis6CommonReportEthFrameToLLC drops a frame
    // unless the state is running, so frames that reach its check later do not add to the count
    // polled below.
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    adapter->NdisState = NDIS_STATE_PAUSED;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
    PlatformIndicateRejectPendingPackets(adapter, 0);
    uint32_t waits = 0;
    uint32_t held = PlatformRxFramesHeldByOs(adapter);
    // Polls in steps of 1000 us, 501 at most. If 3 held frames come back during the second delay,
    // the loop ends with waits 2 and held 0. Running out of steps is not an error: the rest is
    // logged and the pause still succeeds.
    while (held != 0 && waits < PAUSE_RX_RETURN_WAITS) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "pause: %u received frames still held", held);
        NdisCommonDelayUs(1000);
        ++waits;
        held = PlatformRxFramesHeldByOs(adapter);
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "pause: %u frames held after %u waits", held, waits);
    return STATUS_SUCCESS;
}

NDIS_STATUS N6Restart(void* miniportAdapterContext) {
    auto* adapter = static_cast<AdapterContext*>(miniportAdapterContext);
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Running has to be set before the resume below, because frames reported in another state are
    // dropped.
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    adapter->NdisState = NDIS_STATE_RUNNING;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
    // Frames a return to D0 held on ring 0 while the data path was paused
    // (the wake packet among them) reach the OS now.
    if ((adapter->AdapterFlags.load() & AF_POWER_RESUME) != 0 &&
        adapter->DevicePowerState.load() == DEVICE_STATE_D0) {
        WowRxRingResumeFunc(adapter);
    }
    return STATUS_SUCCESS;
}

NDIS_STATUS N6Reset(AdapterContext* adapter, BOOLEAN* addressingReset) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (adapter->Ports[0] != nullptr) {
        PlatformIndicateScanStatus(adapter, adapter->Ports[0], STATUS_SUCCESS, 0, 1);
    }
    // With this set, NDIS restores the packet filter and multicast addresses through new requests.
    if (addressingReset != nullptr) *addressingReset = 1;
    if (adapter->SettingsBlock != nullptr && adapter->SettingsBlock->NdisVersion >= 0x6001E) {
        adapter->NloOn = 0;
    }
    return STATUS_SUCCESS;
}

// Works only while InUse is set, so a caller has to come here before clearing InUse; after that
// the call returns without freeing.
void Ndis6CommonPortFreeVariableIE(PortContext* port) {
    if (port == nullptr || port->InUse == 0) return;
    MlmeScanFreePortElements(port->Adapter, port);
    MlmeAuthFreePortBlobs(port);
    WdiConnectFreePortElements(port);
}
