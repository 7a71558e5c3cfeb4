/*
 * Serves the OS's WDI data-path calls for one adapter. Set-up stores the OS's handle and call
 * table in the adapter, makes the pool for injected frames and hands back the handler table; the
 * dequeue, peer and inject functions later call the OS through that stored table. DataPathReady
 * gates the dequeue and peer functions: it rises as the last step of set-up and falls before
 * tear-down frees the pool. Injection depends on the pool instead, and its frames come back
 * through WdiTxTalSendComplete. Start and stop change only NdisState, under its lock.
 */
#include "driver/platform/wdi/wdidatapath.h"

#include <cstring>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/kernel/pool.h"
#include "os/ndis/nbl.h"

namespace {

constexpr uint32_t kDequeueAndCompleteQuantum = 20000;
constexpr uint8_t kDequeueAndCompleteFrames = 8;

AdapterContext* AdapterOf(void* ctx) { return static_cast<AdapterContext*>(ctx); }

// Fills the reserved slots of the handler table, so a call through one of them reaches a real
// function and leaves a trace.
void TraceOnly() { DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "data-path handler without work"); }

// The OS gives injected frames back: each goes back to the data-path pool.
void WdiTxTalSendComplete(void*, NET_BUFFER_LIST* frames) {
    while (frames != nullptr) {
        // The link is read before the free, because the list must not be touched once NDIS has it
        // back.
        NET_BUFFER_LIST* next = frames->Next;
        frames->Next = nullptr;
        NdisFreeNetBufferList(frames);
        frames = next;
    }
}

constexpr uint32_t kDataPathPoolTag = os::PoolTag("41ZQ");
// Data bytes in each pool frame. This must be at least kInjectedBytes: the injected frame starts
// at offset 20 and retreats by 16, which leaves 4 bytes unused in front.
constexpr uint32_t kDataPathFrameData = 20;
constexpr uint32_t kInjectedBytes = 16;
constexpr uint32_t kInjectKind = 17;

// The port and peer notices from here to the peer delete confirm change no driver state; the
// driver registers and removes peers through WdiAddDatapathPeer and WdiDeleteDatapathPeer.
void WdiTalTxRxAddPort(void*, os::wdi::WdiPortId port, uint32_t value) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TAL add port %u (0x%x)", port, value);
}
void WdiTalTxRxDeletePort(void*, os::wdi::WdiPortId port) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TAL delete port %u", port);
}
void WdiTalTxRxResetPort(void*, os::wdi::WdiPortId port) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TAL reset port %u", port);
}
void WdiTalTxRxPeerConfig(void*, os::wdi::WdiPortId port, os::wdi::WdiPeerId peer) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TAL peer config %u/%u", port, peer);
}
void WdiTalTxRxPeerDeleteConfirm(void*, os::wdi::WdiPortId port, os::wdi::WdiPeerId peer) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TAL peer delete confirm %u/%u", port, peer);
}

}  // namespace

NTSTATUS TalTxRxSetup(void* miniportAdapterContext, NDIS_HANDLE dataPathHandle,
                      const os::wdi::WdiDataApi* api, void** talContext,
                      os::wdi::WdiDataHandlers* handlers, uint32_t* value) {
    AdapterContext* adapter = AdapterOf(miniportAdapterContext);
    if (adapter == nullptr || api == nullptr || handlers == nullptr) return STATUS_INVALID_PARAMETER;
    adapter->DataPathHandle = dataPathHandle;
    adapter->WdiDataApi = *api;
    if (talContext != nullptr) *talContext = adapter;
    TxPathInit(adapter);
    // A set-up that runs again without a tear-down keeps the pool it has; making another would
    // lose the pointer to the first.
    if (adapter->DataPathNblPool == nullptr) {
        NET_BUFFER_LIST_POOL_PARAMETERS pool{};
        pool.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                       NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
        // Each list comes with its NET_BUFFER and DataSize bytes of memory, so
        // WdiInjectDatapathFrame needs no buffer or MDL of its own.
        pool.fAllocateNetBuffer = 1;
        pool.PoolTag = kDataPathPoolTag;
        pool.DataSize = kDataPathFrameData;
        adapter->DataPathNblPool =
            NdisAllocateNetBufferListPool(adapter->MiniportAdapterHandle, &pool);
        // Without it only the injected frames are missing.
        if (adapter->DataPathNblPool == nullptr) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "data-path frame pool not made");
        }
    }

    os::wdi::WdiDataHandlers h{};
    h.Header = {os::wdi::kWdiDataHandlersType, os::wdi::kWdiDataHandlersRevision,
                os::wdi::kWdiDataHandlersSize};
    h.TxAbort = WdiTxAbort;
    h.TxCountFrameMsdus = WdiTxCountFrameMsdus;
    h.Reserved3 = TraceOnly;
    h.TxDataSend = WdiTxDataSend;
    h.TxDequeueAndComplete = WdiTxDequeueAndComplete;
    h.TxTalSendComplete = WdiTxTalSendComplete;
    h.Reserved7 = TraceOnly;
    h.Reserved8 = TraceOnly;
    h.RxStop = WdiRxStop;
    h.RxRestart = WdiRxRestart;
    h.Reserved15 = TraceOnly;
    h.Reserved16 = TraceOnly;
    h.TalTxRxStart = WdiTalTxRxStart;
    h.TalTxRxStop = WdiTalTxRxStop;
    h.TalTxRxAddPort = WdiTalTxRxAddPort;
    h.TalTxRxDeletePort = WdiTalTxRxDeletePort;
    h.Reserved21 = TraceOnly;
    h.TalTxRxResetPort = WdiTalTxRxResetPort;
    h.TalTxRxPeerConfig = WdiTalTxRxPeerConfig;
    h.TalTxRxPeerDeleteConfirm = WdiTalTxRxPeerDeleteConfirm;
    *handlers = h;
    if (value != nullptr) *value = WDI_DATAPATH_SETUP_VALUE;
    // Raised only once the handle, the call table and the transmit path are in place, since the
    // functions that test it use them straight away.
    adapter->DataPathReady.store(1);
    return STATUS_SUCCESS;
}

// NDIS requires every list of a pool to be freed before the pool is, so injected frames must be
// back by now. Clearing the pointer turns later injections into a trace and lets the next set-up
// make a new pool.
void TalTxRxTeardown(void* miniportAdapterContext) {
    AdapterContext* adapter = AdapterOf(miniportAdapterContext);
    if (adapter == nullptr) return;
    adapter->DataPathReady.store(0);
    if (adapter->DataPathNblPool != nullptr) {
        NdisFreeNetBufferListPool(adapter->DataPathNblPool);
        adapter->DataPathNblPool = nullptr;
    }
}

// Calls the chip's PdmaTxRxEnable with 1 where the chip has that operation. Success is reported
// either way, even for a null adapter.
NTSTATUS WdiResetRecoveryDiagnose(void* miniportAdapterContext) {
    AdapterContext* adapter = AdapterOf(miniportAdapterContext);
    if (adapter != nullptr && adapter->ChipOps.PdmaTxRxEnable != nullptr) {
        adapter->ChipOps.PdmaTxRxEnable(adapter, 1);
    }
    return STATUS_SUCCESS;
}

// Aborts by port; the peer is ignored. Only port 0 has its pending-frame count cleared here, and
// the status is success even when there is no adapter to act on.
void WdiTxAbort(void* ctx, os::wdi::WdiPortId port, os::wdi::WdiPeerId, NDIS_STATUS* status) {
    AdapterContext* adapter = AdapterOf(ctx);
    if (adapter != nullptr) {
        PlatformIndicateTxAbortPendingPacketsByPort(adapter, port);
        if (port == 0 && adapter->Ports[0] != nullptr) adapter->Ports[0]->PendingFrames.store(0);
    }
    if (status != nullptr) *status = STATUS_SUCCESS;
}

NDIS_STATUS WdiTxCountFrameMsdus(void*, NET_BUFFER_LIST* frame) {
    if (frame == nullptr) return STATUS_INVALID_PARAMETER;
    uint16_t count = 0;
    for (NET_BUFFER* nb = frame->FirstNetBuffer; nb != nullptr; nb = nb->Next) ++count;
    // The count itself is stored in the pointer field, not an address: a list with three
    // NET_BUFFERs gets the value 3. Readers must cast it back to an integer and never follow it.
    frame->WdiFrameMetadata = reinterpret_cast<void*>(static_cast<uintptr_t>(count));
    return STATUS_SUCCESS;
}

void WdiTxDequeueAndComplete(void* ctx) {
    AdapterContext* adapter = AdapterOf(ctx);
    if (adapter == nullptr || adapter->DataPathReady.load() == 0) return;
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    // Both calls are needed before anything is taken: without TxComplete the dequeued frames could
    // not be given back.
    if (api.TxDequeue == nullptr || api.TxComplete == nullptr) return;
    NET_BUFFER_LIST* list = nullptr;
    api.TxDequeue(adapter->DataPathHandle, kDequeueAndCompleteQuantum, kDequeueAndCompleteFrames,
                  kDequeueAndCompleteFrames, &list);
    // Frames taken only to be handed back were never sent.
    if (list != nullptr) api.TxComplete(adapter->DataPathHandle, 0, list, STATUS_UNSUCCESSFUL);
}

NDIS_STATUS WdiTalTxRxStart(void* ctx, uint32_t, uint32_t, uint32_t* value) {
    AdapterContext* adapter = AdapterOf(ctx);
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    adapter->NdisState = 2;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
    if (value != nullptr) *value = 0xFFFF;
    return STATUS_SUCCESS;
}

// Leaves DataPathReady, the stored call table and the pool alone, so a later start needs no new
// set-up.
void WdiTalTxRxStop(void* ctx) {
    AdapterContext* adapter = AdapterOf(ctx);
    if (adapter == nullptr) return;
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    adapter->NdisState = 0;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
}

void WdiAddDatapathPeer(AdapterContext* adapter, PortContext* port, int32_t peerId,
                        const uint8_t address[6]) {
    if (adapter == nullptr || port == nullptr || address == nullptr) return;
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "data-path peer %d on port %u (type %u)", peerId,
             port->PortNumber, port->PortType);
    // Receive is set running before the transmit side is checked, so it happens even when the data
    // path is not ready or the OS offers no PeerCreate.
    if (adapter->RxPathContext != nullptr) {
        adapter->RxPathContext->DataPathRxState.store(DATAPATH_RX_RUNNING);
    }
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    if (adapter->DataPathReady.load() == 0 || api.PeerCreate == nullptr) return;
    uint8_t copy[6];
    std::memcpy(copy, address, 6);
    api.PeerCreate(adapter->DataPathHandle, static_cast<os::wdi::WdiPortId>(port->PortNumber),
                   static_cast<os::wdi::WdiPeerId>(peerId), copy);
}

void WdiDeleteDatapathPeer(void* ctx, int32_t peerId) {
    AdapterContext* adapter = AdapterOf(ctx);
    if (adapter == nullptr) return;
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    if (adapter->DataPathReady.load() == 0 || api.PeerDelete == nullptr) return;
    // The port is found by the peer's WLAN index, so the peer should be deleted while its port
    // still holds that index; when none does, the OS is told port 0.
    PortContext* port = GetPortByWlanIdx(adapter, static_cast<uint8_t>(peerId));
    uint8_t result[32] = {};
    api.PeerDelete(adapter->DataPathHandle,
                   static_cast<os::wdi::WdiPortId>(port != nullptr ? port->PortNumber : 0),
                   static_cast<os::wdi::WdiPeerId>(peerId), result);
}

void WdiInjectDatapathFrame(void* ctx, int32_t peerId) {
    AdapterContext* adapter = AdapterOf(ctx);
    if (adapter == nullptr || adapter->DataPathNblPool == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "inject for peer %d: no data-path frame pool", peerId);
        return;
    }
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    if (api.TxInjectFrame == nullptr) return;
    // The data start is placed at the end of the 20 bytes with length 0, so the retreat below can
    // open 16 bytes inside the memory the frame already has.
    NET_BUFFER_LIST* frame = NdisAllocateNetBufferAndNetBufferList(
        adapter->DataPathNblPool, 0, 0, nullptr, kDataPathFrameData, 0);
    if (frame == nullptr) return;
    frame->Next = nullptr;
    if (NdisRetreatNetBufferDataStart(frame->FirstNetBuffer, kInjectedBytes, 0, nullptr) !=
        STATUS_SUCCESS) {
        NdisFreeNetBufferList(frame);
        return;
    }
    PortContext* port = GetPortByWlanIdx(adapter, static_cast<uint8_t>(peerId));
    // The frame now belongs to the OS and must not be freed or touched here; WdiTxTalSendComplete
    // releases it.
    api.TxInjectFrame(adapter->DataPathHandle,
                      static_cast<os::wdi::WdiPortId>(port != nullptr ? port->PortNumber : 0),
                      static_cast<os::wdi::WdiPeerId>(peerId), kInjectKind, frame, 1, 1, 0, 1);
}
