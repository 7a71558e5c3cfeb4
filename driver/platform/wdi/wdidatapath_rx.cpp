/*
 * Hands received frames to the OS and takes them back. Batches wait in one queue per port;
 * WdiRxGetMpdus takes one batch, attaches an OS metadata record to each frame and returns the
 * chain, and WdiRxReturnFrames later releases the metadata and recycles buffers and records.
 * Frames that cannot be delivered, or are flushed while held for a paused OS, are recycled without
 * reaching it. Each recycled frame lowers HeldByOs. Set-up must store the OS's call table before
 * frames can be delivered.
 */
#include "driver/platform/wdi/wdidatapath_rx.h"

#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"

namespace {

// Gives null until the receive context exists and its locks are ready, so a handler called too
// early returns before it touches a queue or lock.
AdapterContext* AdapterOf(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    if (adapter == nullptr || adapter->RxPathContext == nullptr ||
        adapter->RxPathContext->LocksReady == 0) {
        return nullptr;
    }
    return adapter;
}

NblElement* RecordOf(NET_BUFFER_LIST* nbl) {
    return static_cast<NblElement*>(nbl->MiniportReserved[1]);
}

// The range test comes first, because the OS's port id is used as an index into Ports.
bool PortExists(AdapterContext* adapter, uint16_t portId) {
    return portId < MAX_PORT_NUM && adapter->Ports[portId] != nullptr;
}

// Gives one frame's buffer back to its pool and its record to the free list.
void Recycle(AdapterContext* adapter, NblElement* e) {
    // The packet goes back before its record, since the record holds the only pointer used to find
    // it and may be reused once free. A record without a packet is still freed, so it is not lost.
    if (e->RxPacket != nullptr) {
        RxDmaqFree(adapter, e->RxPacket);
    } else {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "receive record %u without a packet", e->Index);
    }
    NdisCommonRxRecordFree(adapter, e);
    adapter->RxPathContext->HeldByOs.fetch_sub(1);
}

// Frames the OS returns together go back a run at a time: one acquisition
// of the pool's lock and of the record list's per run, one count change.
constexpr uint32_t kReturnRun = 64;

// Takes at most kReturnRun records, the size of the packet array. Records without a packet are
// left out of the packet run but still freed and counted, so n and withPacket can differ.
void RecycleRun(AdapterContext* adapter, NblElement* const* records, uint32_t n) {
    if (n == 0) return;
    RxDmaqPacket* packets[kReturnRun];
    uint32_t withPacket = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (records[i]->RxPacket != nullptr) {
            packets[withPacket++] = records[i]->RxPacket;
        } else {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "receive record %u without a packet",
                     records[i]->Index);
        }
    }
    RxDmaqFreeRun(adapter, packets, withPacket);
    NdisCommonRxRecordFreeRun(adapter, records, n);
    adapter->RxPathContext->HeldByOs.fetch_sub(n);
}

// Takes the oldest batch, represented by its first record; that record's Next links batches, while
// the frames of a batch are linked through their lists.
NblElement* QueueTake(RxPortQueue& q) {
    NdisAcquireSpinLock(&q.Lock);
    NblElement* e = q.Head;
    if (e != nullptr) {
        q.Head = e->Next;
        // With the queue empty, Tail would otherwise still point to the record just taken.
        if (q.Head == nullptr) q.Tail = nullptr;
        e->Next = nullptr;
        --q.Count;
    }
    NdisReleaseSpinLock(&q.Lock);
    return e;
}

}  // namespace

NTSTATUS WdiRxDataPathSetup(AdapterContext* adapter, const os::wdi::WdiRxDataApi* osApi,
                            os::wdi::WdiRxHandlers* handlers) {
    if (adapter == nullptr || adapter->RxPathContext == nullptr || osApi == nullptr ||
        handlers == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    adapter->RxPathContext->OsApi = *osApi;
    handlers->RxStop = WdiRxStop;
    handlers->RxFlush = WdiRxFlush;
    handlers->RxRestart = WdiRxRestart;
    handlers->RxGetMpdus = WdiRxGetMpdus;
    handlers->RxReturnFrames = WdiRxReturnFrames;
    handlers->RxResume = WdiRxResume;
    return STATUS_SUCCESS;
}

// Clears the OS's calls but keeps the queues. Frames returned afterwards are still recycled, only
// without a metadata release, and a flush sends no confirmation.
void WdiRxDataPathTeardown(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->RxPathContext == nullptr) return;
    adapter->RxPathContext->OsApi = {};
}

void WdiRxStop(void* context, uint16_t portId, NDIS_STATUS* status) {
    AdapterContext* adapter = AdapterOf(context);
    if (adapter == nullptr || !PortExists(adapter, portId)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX stop for port %u ignored", portId);
        return;
    }
    // The state is kept once for the adapter, not per port; the port id only decides whether the
    // request is accepted.
    adapter->RxPathContext->DataPathRxState.store(DATAPATH_RX_STOPPED);
    if (status != nullptr) *status = STATUS_SUCCESS;
}

void WdiRxRestart(void* context, uint16_t portId) {
    AdapterContext* adapter = AdapterOf(context);
    if (adapter == nullptr || !PortExists(adapter, portId)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX restart for port %u ignored", portId);
        return;
    }
    // Batches held while the OS was paused before it stopped are announced
    // now: left counted while running, they would be taken for later ones
    // and the newest batches would wait for the next.
    N6PlatformRxResume(adapter);
}

void WdiRxGetMpdus(void* context, uint16_t peerId, uint16_t extendedTid,
                   NET_BUFFER_LIST** frames) {
    // Cleared first, so each early return below leaves the OS with an empty list.
    if (frames != nullptr) *frames = nullptr;
    AdapterContext* adapter = AdapterOf(context);
    if (adapter == nullptr || frames == nullptr) return;
    // Only requests for all peers are served, and extendedTid picks the port queue, so it must be
    // below MAX_PORT_NUM.
    if (peerId != os::wdi::kWdiPeerAll || extendedTid >= MAX_PORT_NUM) return;
    RxPathContext* rx = adapter->RxPathContext;
    RxPortQueue& q = rx->Queue[extendedTid];
    NblElement* first = QueueTake(q);
    if (first == nullptr) return;
    const os::wdi::WdiRxDataApi& api = rx->OsApi;
    // Every frame needs the OS's metadata record. A frame the OS cannot give
    // one for goes back to its pool at once instead of being handed out
    // without (or retried without bound).
    NET_BUFFER_LIST* head = nullptr;
    NET_BUFFER_LIST* tail = nullptr;
    NET_BUFFER_LIST* nbl = first->Nbl;
    for (uint32_t i = 0; i < first->BatchCount && nbl != nullptr; ++i) {
        // Read now, because the frame is either relinked or recycled below. In a batch of three
        // where the second gets no metadata, the OS receives the first linked to the third.
        NET_BUFFER_LIST* next = nbl->Next;
        os::wdi::WdiFrameMetadata* metadata =
            api.AllocateFrameMetadata != nullptr ? api.AllocateFrameMetadata(api.DataPathHandle)
                                                 : nullptr;
        if (metadata == nullptr) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "no frame metadata: received frame dropped");
            Recycle(adapter, RecordOf(nbl));
        } else {
            metadata->Word32 = 0;
            metadata->Frame = nbl;
            nbl->MiniportReserved[0] = metadata;
            nbl->Next = nullptr;
            if (tail == nullptr) {
                head = nbl;
            } else {
                tail->Next = nbl;
            }
            tail = nbl;
        }
        nbl = next;
    }
    *frames = head;
}

void WdiRxReturnFrames(void* context, NET_BUFFER_LIST* frames) {
    AdapterContext* adapter = AdapterOf(context);
    if (adapter == nullptr) return;
    const os::wdi::WdiRxDataApi& api = adapter->RxPathContext->OsApi;
    // Full runs are recycled inside the loop and the rest after it: 150 valid frames go back as
    // 64, 64 and 22.
    NblElement* run[kReturnRun];
    uint32_t count = 0;
    for (NET_BUFFER_LIST* nbl = frames; nbl != nullptr;) {
        NET_BUFFER_LIST* next = nbl->Next;
        auto* metadata = static_cast<os::wdi::WdiFrameMetadata*>(nbl->MiniportReserved[0]);
        if (metadata != nullptr && api.FreeFrameMetadata != nullptr) {
            api.FreeFrameMetadata(api.DataPathHandle, metadata);
        }
        // Cleared so that a reused frame does not carry a pointer to metadata already released.
        nbl->MiniportReserved[0] = nullptr;
        NblElement* e = RecordOf(nbl);
        // The mark is checked before the record is used, as a stray pointer must not reach the
        // free list.
        if (e != nullptr && e->Magic == NBL_ELEMENT_MAGIC) {
            if (MmGetSystemAddressForMdlSafe(e->Mdl, 0) == nullptr) MmBuildMdlForNonPagedPool(e->Mdl);
            run[count++] = e;
            if (count == kReturnRun) {
                RecycleRun(adapter, run, count);
                count = 0;
            }
        } else {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "returned frame without a receive record");
        }
        nbl = next;
    }
    RecycleRun(adapter, run, count);
}

void WdiRxFlush(void* context) {
    AdapterContext* adapter = AdapterOf(context);
    if (adapter == nullptr) return;
    RxPathContext* rx = adapter->RxPathContext;
    for (uint32_t tid = 0; tid < MAX_PORT_NUM; ++tid) {
        RxPortQueue& q = rx->Queue[tid];
        // CountLock is held across the whole drain and QueueTake takes the queue's Lock inside it;
        // code that needs both must keep this order.
        NdisAcquireSpinLock(&q.CountLock);
        while (q.HeldWhilePaused != 0) {
            NblElement* first = QueueTake(q);
            --q.HeldWhilePaused;
            // The count has already dropped, so the loop still ends when fewer batches are queued
            // than were counted.
            if (first == nullptr) continue;
            // The whole batch goes back, each frame to its pool.
            NET_BUFFER_LIST* nbl = first->Nbl;
            // Copied before the loop, because the first record is itself recycled along with its
            // frame.
            const uint32_t count = first->BatchCount;
            for (uint32_t i = 0; i < count && nbl != nullptr; ++i) {
                NET_BUFFER_LIST* next = nbl->Next;
                Recycle(adapter, RecordOf(nbl));
                nbl = next;
            }
        }
        NdisReleaseSpinLock(&q.CountLock);
    }
    // Confirmed once, after all queues are drained and their locks released, even if nothing was
    // held.
    if (rx->OsApi.RxFlushConfirm != nullptr) rx->OsApi.RxFlushConfirm(rx->OsApi.DataPathHandle);
}

void WdiRxResume(void* context) {
    AdapterContext* adapter = AdapterOf(context);
    if (adapter == nullptr) return;
    N6PlatformRxResume(adapter);
}
