#include "driver/platform/ndis6/n6indicate.h"

#include <algorithm>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6txrx.h"

namespace {
NblElement* RecordOf(NET_BUFFER_LIST* nbl) {
    return nbl == nullptr ? nullptr : static_cast<NblElement*>(nbl->MiniportReserved[1]);
}
}  // namespace

void PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                   uint32_t portIndex, uint32_t count) {
    N6PlatformIndicateRecvPktToNdis(adapter, first, portIndex, count);
}

uint32_t N6PlatformRxFramesHeldByOs(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->RxPathContext == nullptr) return 0;
    return adapter->RxPathContext->HeldByOs.load();
}

uint32_t PlatformRxFramesHeldByOs(AdapterContext* adapter) {
    return N6PlatformRxFramesHeldByOs(adapter);
}

namespace {

// The pause lock held: announces the batches each port held while paused,
// port by port, until the OS answers paused again. True when it did.
bool AnnounceHeldLocked(RxPathContext* rx) {
    const os::wdi::WdiRxDataApi& api = rx->OsApi;
    bool paused = false;
    for (uint32_t tid = 0; tid < MAX_PORT_NUM && !paused; ++tid) {
        RxPortQueue& q = rx->Queue[tid];
        NdisAcquireSpinLock(&q.CountLock);
        while (q.HeldWhilePaused != 0 && api.RxInorderDataIndication != nullptr) {
            NDIS_STATUS status = STATUS_SUCCESS;
            api.RxInorderDataIndication(api.DataPathHandle, 2, os::wdi::kWdiPeerAll,
                                        static_cast<uint16_t>(tid), nullptr, &status);
            if (status == os::wdi::kStatusNdisPaused) {
                paused = true;
                break;
            }
            --q.HeldWhilePaused;
        }
        NdisReleaseSpinLock(&q.CountLock);
    }
    return paused;
}

// A batch queued while the OS is (or answered) paused. `resumes` is the
// resume count read before the state was: a resume since then may have
// walked past this port before the batch was counted, so the held batches
// are announced here instead of waiting for a resume that already ran.
void HoldWhilePaused(RxPathContext* rx, uint32_t portIndex, uint32_t resumes) {
    NdisAcquireSpinLock(&rx->PauseLock);
    RxPortQueue& q = rx->Queue[portIndex];
    NdisAcquireSpinLock(&q.CountLock);
    ++q.HeldWhilePaused;
    NdisReleaseSpinLock(&q.CountLock);
    uint32_t state = DATAPATH_RX_RUNNING;
    if (rx->Resumes.load(std::memory_order_acquire) == resumes) {
        // A stop since is not undone.
        rx->DataPathRxState.compare_exchange_strong(state, DATAPATH_RX_PAUSED);
    } else {
        const uint32_t next = AnnounceHeldLocked(rx) ? DATAPATH_RX_PAUSED : DATAPATH_RX_RUNNING;
        state = rx->DataPathRxState.load();
        if (state == DATAPATH_RX_RUNNING || state == DATAPATH_RX_PAUSED) {
            rx->DataPathRxState.store(next);
        }
    }
    NdisReleaseSpinLock(&rx->PauseLock);
}

}  // namespace

void N6PlatformRxResume(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->RxPathContext == nullptr) return;
    RxPathContext* rx = adapter->RxPathContext;
    NdisAcquireSpinLock(&rx->PauseLock);
    rx->Resumes.fetch_add(1, std::memory_order_release);
    const bool paused = AnnounceHeldLocked(rx);
    rx->DataPathRxState.store(paused ? DATAPATH_RX_PAUSED : DATAPATH_RX_RUNNING);
    NdisReleaseSpinLock(&rx->PauseLock);
}

RxAnnouncement N6PlatformQueueRecvPkt(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                      uint32_t portIndex, uint32_t count) {
    RxPathContext* rx = adapter->RxPathContext;
    RxAnnouncement out;
    out.PortIndex = portIndex;
    NblElement* record = RecordOf(first);
    if (record == nullptr || portIndex >= MAX_PORT_NUM || count == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "receive indication without a frame record");
        return out;
    }
    rx->HeldByOs.fetch_add(count);
    RxIndicationHistoryEntry& h = rx->History[rx->HistoryIndex % RX_INDICATION_HISTORY];
    h.Frame = first;
    h.PortIndex = portIndex;
    h.AbovePassive = KeGetCurrentIrql() > PASSIVE_LEVEL;
    h.FrameCount = count;
    h.QueueTag = record->QueueTag;
    rx->HistoryIndex = static_cast<uint8_t>((rx->HistoryIndex + 1) % RX_INDICATION_HISTORY);
    record->BatchCount = count;

    // Read before the state: see HoldWhilePaused.
    out.Resumes = rx->Resumes.load(std::memory_order_acquire);
    const uint32_t state = rx->DataPathRxState.load();
    if (state == DATAPATH_RX_RUNNING || state == DATAPATH_RX_PAUSED) {
        RxPortQueue& q = rx->Queue[portIndex];
        NdisAcquireSpinLock(&q.Lock);
        record->Next = nullptr;
        if (q.Tail == nullptr) {
            q.Head = record;
        } else {
            q.Tail->Next = record;
        }
        q.Tail = record;
        ++q.Count;
        NdisReleaseSpinLock(&q.Lock);
        // Held until the OS resumes.
        if (state == DATAPATH_RX_PAUSED) HoldWhilePaused(rx, portIndex, out.Resumes);
        out.Due = state == DATAPATH_RX_RUNNING;
        return out;
    }
    // Nobody takes frames: every frame of the chain is recycled at once.
    NET_BUFFER_LIST* nbl = first;
    for (uint32_t i = 0; i < count && nbl != nullptr; ++i) {
        NET_BUFFER_LIST* next = nbl->Next;
        NblElement* e = RecordOf(nbl);
        if (e != nullptr) {
            if (e->RxPacket != nullptr) RxDmaqFree(adapter, e->RxPacket);
            NdisCommonRxRecordFree(adapter, e);
        }
        rx->HeldByOs.fetch_sub(1);
        nbl = next;
    }
    return out;
}

void N6PlatformAnnounceRecvPkt(AdapterContext* adapter, const RxAnnouncement& announcement) {
    RxPathContext* rx = adapter->RxPathContext;
    if (!announcement.Due || rx->OsApi.RxInorderDataIndication == nullptr) return;
    const uint32_t portIndex = announcement.PortIndex;
    uint32_t level = WDI_RX_INDICATION_LEVEL_NEXT;
    os::wdi::WdiRxThrottleParameters throttle{};
    os::wdi::WdiRxThrottleParameters* throttleArg = nullptr;
    if (rx->HostFipsMode[portIndex] != 0) {
        level = WDI_RX_INDICATION_LEVEL_FIPS;
    } else if (rx->FirstIndication == 0) {
        level = WDI_RX_INDICATION_LEVEL_FIRST;
        throttle.MaxNblsToIndicate = 0xFFFFFFFF;
        throttle.MorePending = 0;
        throttleArg = &throttle;
        rx->FirstIndication = 1;
    }
    NDIS_STATUS status = STATUS_SUCCESS;
    rx->OsApi.RxInorderDataIndication(rx->OsApi.DataPathHandle, level, os::wdi::kWdiPeerAll,
                                      static_cast<uint16_t>(portIndex), throttleArg, &status);
    // The announced batch stays queued until the OS resumes.
    if (status == os::wdi::kStatusNdisPaused) HoldWhilePaused(rx, portIndex, announcement.Resumes);
}

void N6PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                     uint32_t portIndex, uint32_t count) {
    N6PlatformAnnounceRecvPkt(adapter, N6PlatformQueueRecvPkt(adapter, first, portIndex, count));
}

namespace {

constexpr NDIS_STATUS kLowPowerState = static_cast<NDIS_STATUS>(0xC023002F);

template <typename T>
void Decrement(std::atomic<T>& counter) {
    T v = counter.load(std::memory_order_relaxed);
    while (v != 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
}

// The OS's scatter-gather list goes back at DISPATCH_LEVEL.
void FreeSgList(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (packet->SgList == nullptr) return;
    HifPciContext* hif = adapter->HifPciContext;
    auto* list = static_cast<SCATTER_GATHER_LIST*>(packet->SgList);
    auto* nb = static_cast<NET_BUFFER*>(packet->NetBuffer);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        NdisMFreeNetBufferSGList(hif->SgDmaHandle, list, nb);
    } else {
        os::ScopedIrql dispatch(DISPATCH_LEVEL);
        NdisMFreeNetBufferSGList(hif->SgDmaHandle, list, nb);
    }
    packet->SgList = nullptr;
}

template <typename T>
void DecrementBy(std::atomic<T>& counter, T n) {
    T v = counter.load(std::memory_order_relaxed);
    while (v != 0 && !counter.compare_exchange_weak(v, v - std::min(v, n), std::memory_order_relaxed)) {
    }
}

// The in-flight counters for `n` frame holds released.
void CountHoldsReleased(AdapterContext* adapter, uint32_t n) {
    TxPathContext* tx = adapter->TxPathContext;
    if (tx == nullptr || n == 0) return;
    DecrementBy(tx->FramesInFlight, n);
    tx->CompletedFrames.fetch_add(n, std::memory_order_relaxed);
}

// Releases the packet's hold on its frame, its counters left to the caller;
// true when that was the last.
bool DropFrameHold(NET_BUFFER_LIST* frame) {
    const uint32_t pending = TxFramePending(frame);
    if (pending != 0) TxFrameSetPending(frame, pending - 1);
    return pending <= 1;
}

// Releases the packet's hold on its frame; true when that was the last.
bool ReleaseFrameHold(AdapterContext* adapter, NET_BUFFER_LIST* frame) {
    const bool last = DropFrameHold(frame);
    CountHoldsReleased(adapter, 1);
    return last;
}

// Nothing can be pending before the transmit pool exists.
bool PoolsBuilt(const AdapterContext* adapter) {
    return adapter != nullptr && adapter->HifPciContext != nullptr &&
           adapter->HifPciContext->Dmaq.TxPool[0].Built != 0;
}

NDIS_STATUS DropStatus(AdapterContext* adapter) {
    return (adapter->AdapterFlags.load(std::memory_order_relaxed) & AF_SUSPENDED) != 0
               ? kLowPowerState
               : STATUS_UNSUCCESSFUL;
}

void Drop(AdapterContext* adapter, TxDmaqPacket* packet, NDIS_STATUS status) {
    if (packet->OsFrame != 0 && packet->NetBufferList != nullptr) {
        PlatformIndicateXmitPktToNdis(adapter, packet, status);
    } else {
        TxDmaqFree(adapter, packet);
    }
}

template <typename Take>
void DropAll(AdapterContext* adapter, NDIS_STATUS status, Take take) {
    while (TxDmaqPacket* p = take()) Drop(adapter, p, status);
}

// A done-wait packet's frame fails: its report completes it with a failure.
void FailWaitingFrame(TxDmaqPacket* packet) {
    if (packet->Kind == TX_PKT_KIND_OS_FRAME && packet->NetBufferList != nullptr) {
        TxFrameSetFailed(static_cast<NET_BUFFER_LIST*>(packet->NetBufferList));
    }
}

// Whether the device can no longer read host memory: only then may frames
// it was given be completed without its report.
bool DeviceGone(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load(std::memory_order_relaxed) &
            (AF_REMOVED | AF_SURPRISE_REMOVED)) != 0;
}

}  // namespace

uint32_t TxFramePending(const NET_BUFFER_LIST* frame) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame->MiniportReserved[1]));
}

bool TxFrameFailed(const NET_BUFFER_LIST* frame) { return frame->MiniportReserved[0] != nullptr; }

void TxFrameSetFailed(NET_BUFFER_LIST* frame) { frame->MiniportReserved[0] = reinterpret_cast<void*>(1); }

void TxFrameSetPending(NET_BUFFER_LIST* frame, uint32_t count) {
    frame->MiniportReserved[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(count));
}

void N6PlatformIndicateXmitPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* chain, uint32_t,
                                     NDIS_STATUS status) {
    if (adapter == nullptr || chain == nullptr) return;
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    if (adapter->DataPathReady.load() == 0 || api.TxComplete == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TX complete: no data path");
        return;
    }
    for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) f->Status = status;
    api.TxComplete(adapter->DataPathHandle, 0, chain, status);
}

void N6PlatformCompleteFrameChain(AdapterContext* adapter, NET_BUFFER_LIST* chain,
                                  NDIS_STATUS status) {
    while (chain != nullptr) {
        NET_BUFFER_LIST* next = chain->Next;
        chain->Next = nullptr;
        N6PlatformIndicateXmitPktToNdis(adapter, chain, 0, status);
        chain = next;
    }
}

void PlatformIndicateXmitPktToNdis(AdapterContext* adapter, TxDmaqPacket* packet,
                                   NDIS_STATUS status) {
    if (adapter == nullptr || packet == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX release: no packet");
        return;
    }
    auto* frame = static_cast<NET_BUFFER_LIST*>(packet->NetBufferList);
    if (packet->Kind == TX_PKT_KIND_OS_FRAME && frame != nullptr && packet->OsFrame == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TX release: frame without the OS mark");
        return;
    }
    FreeSgList(adapter, packet);
    if (packet->Kind == TX_PKT_KIND_DRIVER_COPY) {
        // The driver's own copy: nothing of the OS's to complete.
        NdisCommonCopyRecordRelease(adapter, packet);
        TxDmaqFree(adapter, packet);
        return;
    }
    const bool osFrame = packet->Kind == TX_PKT_KIND_OS_FRAME && frame != nullptr;
    TxDmaqFree(adapter, packet);
    if (osFrame && ReleaseFrameHold(adapter, frame)) {
        frame->Next = nullptr;
        N6PlatformIndicateXmitPktToNdis(adapter, frame, 0,
                                        TxFrameFailed(frame) ? STATUS_UNSUCCESSFUL : status);
    }
}

namespace {
// The batch's spent packets back to their pool and its released holds to
// the counters, before any of its frames reaches the OS.
void ReturnSpent(AdapterContext* adapter, TxCompletionBatch* batch) {
    TxDmaqFreeRun(adapter, batch->Spent, batch->SpentCount);
    batch->SpentCount = 0;
    CountHoldsReleased(adapter, batch->HoldsReleased);
    batch->HoldsReleased = 0;
}

// Releases the packet; a finished frame joins the batch with `status`, a
// frame with a failed part goes to the OS at once.
void ReleaseToBatch(AdapterContext* adapter, TxDmaqPacket* packet, NDIS_STATUS status,
                    TxCompletionBatch* batch) {
    auto* frame = static_cast<NET_BUFFER_LIST*>(packet->NetBufferList);
    const bool osFrame = packet->Kind == TX_PKT_KIND_OS_FRAME && frame != nullptr;
    FreeSgList(adapter, packet);
    if (packet->Kind == TX_PKT_KIND_DRIVER_COPY) NdisCommonCopyRecordRelease(adapter, packet);
    if (batch->SpentCount == TxCompletionBatch::kSpentMax) {
        TxDmaqFreeRun(adapter, batch->Spent, batch->SpentCount);
        batch->SpentCount = 0;
    }
    batch->Spent[batch->SpentCount++] = packet;
    bool last = false;
    if (osFrame) {
        last = DropFrameHold(frame);
        ++batch->HoldsReleased;
    }
    if (last && TxFrameFailed(frame)) {
        // A frame with a part that failed never joins a chain of successes.
        ReturnSpent(adapter, batch);
        frame->Next = nullptr;
        N6PlatformIndicateXmitPktToNdis(adapter, frame, 0, STATUS_UNSUCCESSFUL);
    } else if (osFrame && TxFramePending(frame) == 0) {
        frame->Status = status;
        frame->Next = nullptr;
        if (batch->Tail == nullptr) {
            batch->Head = frame;
        } else {
            batch->Tail->Next = frame;
        }
        batch->Tail = frame;
    }
}
}  // namespace

void PlatformIndicateXmitPktToNdisEx(AdapterContext* adapter, TxDmaqPacket* packet,
                                     NDIS_STATUS status, bool flush) {
    TxCompletionBatch batch;
    ReleaseToBatch(adapter, packet, status, &batch);
    ReturnSpent(adapter, &batch);
    if (flush) {
        N6PlatformFlushXmitBatch(adapter, &batch);
        return;
    }
    if (batch.Head == nullptr) return;
    TxPathContext* tx = adapter->TxPathContext;
    NdisAcquireSpinLock(&tx->PendingChainLock);
    if (tx->PendingChainTail == nullptr) {
        tx->PendingChainHead = batch.Head;
    } else {
        tx->PendingChainTail->Next = batch.Head;
    }
    tx->PendingChainTail = batch.Tail;
    NdisReleaseSpinLock(&tx->PendingChainLock);
}

void PlatformIndicateXmitPktToBatch(AdapterContext* adapter, TxDmaqPacket* packet,
                                    TxCompletionBatch* batch) {
    ReleaseToBatch(adapter, packet, STATUS_SUCCESS, batch);
}

void N6PlatformFlushXmitBatch(AdapterContext* adapter, TxCompletionBatch* batch) {
    ReturnSpent(adapter, batch);
    TxPathContext* tx = adapter->TxPathContext;
    if (tx == nullptr) return;
    NdisAcquireSpinLock(&tx->PendingChainLock);
    NET_BUFFER_LIST* chain = tx->PendingChainHead;
    if (chain == nullptr) {
        chain = batch->Head;
    } else {
        tx->PendingChainTail->Next = batch->Head;
    }
    tx->PendingChainHead = tx->PendingChainTail = nullptr;
    NdisReleaseSpinLock(&tx->PendingChainLock);
    batch->Head = batch->Tail = nullptr;
    if (chain != nullptr) N6PlatformIndicateXmitPktToNdis(adapter, chain, 0, STATUS_SUCCESS);
}

void N6PlatformFlushPendingXmit(AdapterContext* adapter) {
    TxPathContext* tx = adapter->TxPathContext;
    if (tx == nullptr) return;
    NdisAcquireSpinLock(&tx->PendingChainLock);
    NET_BUFFER_LIST* chain = tx->PendingChainHead;
    tx->PendingChainHead = tx->PendingChainTail = nullptr;
    NdisReleaseSpinLock(&tx->PendingChainLock);
    if (chain != nullptr) N6PlatformIndicateXmitPktToNdis(adapter, chain, 0, STATUS_SUCCESS);
}

void PlatformIndicateXmitPktToNdisNoComplete(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (adapter == nullptr || packet == nullptr) return;
    auto* frame = static_cast<NET_BUFFER_LIST*>(packet->NetBufferList);
    FreeSgList(adapter, packet);
    if (packet->Kind == TX_PKT_KIND_OS_FRAME && frame != nullptr) {
        ReleaseFrameHold(adapter, frame);
    } else if (packet->Kind == TX_PKT_KIND_DRIVER_COPY) {
        NdisCommonCopyRecordRelease(adapter, packet);
    }
    TxDmaqFree(adapter, packet);
}

uint32_t N6PlatformIndicateTxSendRestartToWdi(AdapterContext* adapter) {
    TxPathContext* tx = adapter->TxPathContext;
    const uint32_t free = TxDmaqStat(adapter, 0);
    if (tx == nullptr) return free;
    const uint8_t state = tx->TxPauseState.load();
    if ((state == TX_PAUSE_NO_CREDIT || state == TX_PAUSE_NO_PARKING) &&
        free >= TX_RESTART_FREE_PACKETS) {
        WdiTxSendPauseIndication(adapter, false, TX_PAUSE_NO_CREDIT);
        return 0;
    }
    return free;
}

void PlatformIndicateRejectPendingPackets(AdapterContext* adapter, uint8_t alsoDmaWait) {
    if (!PoolsBuilt(adapter)) return;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) return;
    const NDIS_STATUS status = DropStatus(adapter);
    for (uint32_t q = 0; q < TX_PROCQ_COUNT; ++q) {
        DropAll(adapter, status, [&] { return TxProcqDequeue(adapter, q); });
    }
    // Frames in the done-wait queue were given to the device, and their
    // descriptors may still be on a ring: they complete when the device
    // reports them done. Only a device that stopped its DMA (the halt asks
    // for the DMA-wait queue as well) or is gone lets them go now.
    if (alsoDmaWait == 1 || DeviceGone(adapter)) {
        DropAll(adapter, status, [&] { return TxDoneWaitqDequeue(adapter, TX_DONE_ID_HEAD); });
    }
    NBLsParkingQueueFlush(port0);
    DropAll(adapter, status, [&] { return TxNblqDequeue(adapter); });
    if (alsoDmaWait == 1) {
        DropAll(adapter, status, [&] { return TxDWaitqDequeue(adapter, nullptr); });
    }
    DropAll(adapter, status, [&] { return TxBmcPsqDequeue(adapter, 0); });
    for (uint32_t q = 0; q < TX_UC_PSQ_COUNT; ++q) {
        DropAll(adapter, status, [&] { return TxUcPsqDequeueByPort(adapter, q, port0); });
    }
    N6PlatformFlushPendingXmit(adapter);
}

void PlatformIndicateTxAbortPendingPacketsByPort(AdapterContext* adapter, uint32_t portIndex,
                                                 TxDeviceHold hold) {
    if (!PoolsBuilt(adapter) || portIndex >= MAX_PORT_NUM) return;
    PortContext* port = adapter->Ports[portIndex];
    if (port == nullptr) return;
    const NDIS_STATUS status = DropStatus(adapter);
    for (uint32_t q = 0; q < TX_PROCQ_COUNT; ++q) {
        DropAll(adapter, status, [&] { return TxProcqDequeueByPort(adapter, q, port); });
    }
    // Frames in the done-wait queue were given to the device: their
    // descriptors may still be on a ring, or the device may still be reading
    // them. They fail, but are completed only when the device reports them
    // done; their memory goes back to the OS no earlier. Once the device has
    // let go of its rings no report comes: those off every ring complete now.
    if (DeviceGone(adapter)) {
        DropAll(adapter, status, [&] { return TxDoneWaitqDequeueByPort(adapter, port); });
    } else {
        if (hold == TxDeviceHold::LetGo) {
            DropAll(adapter, status, [&] { return TxDoneWaitqDequeueOffRing(adapter, port); });
        }
        TxDoneWaitqVisitByPort(adapter, port, FailWaitingFrame);
    }
    NBLsParkingQueueFlush(port);
    DropAll(adapter, status, [&] { return TxNblqDequeueByPort(adapter, port); });
    DropAll(adapter, status, [&] { return TxBmcPsqDequeueByPort(adapter, portIndex); });
    for (uint32_t q = 0; q < TX_UC_PSQ_COUNT; ++q) {
        DropAll(adapter, status, [&] { return TxUcPsqDequeueByPort(adapter, q, port); });
    }
}

void PlatformIndicateTxAbortUnreportedPackets(AdapterContext* adapter) {
    if (!PoolsBuilt(adapter)) return;
    const NDIS_STATUS status = DropStatus(adapter);
    DropAll(adapter, status, [&] { return TxDoneWaitqDequeueOffRing(adapter, nullptr); });
    N6PlatformFlushPendingXmit(adapter);
}

void PlatformIndicateTxAbortPendingPacketsByPeerAddr(AdapterContext* adapter, uint32_t portIndex,
                                                     const uint8_t peer[6]) {
    if (!PoolsBuilt(adapter) || peer == nullptr || portIndex >= MAX_PORT_NUM) {
        return;
    }
    PortContext* port = adapter->Ports[portIndex];
    const NDIS_STATUS status = DropStatus(adapter);
    for (uint32_t q = 0; q < TX_PROCQ_COUNT; ++q) {
        DropAll(adapter, status, [&] { return TxProcqDequeueByAddr(adapter, q, peer); });
    }
    // As for a port: what the device was given waits for its report.
    if (DeviceGone(adapter)) {
        DropAll(adapter, status, [&] { return TxDoneWaitqDequeueByAddr(adapter, peer); });
    } else {
        TxDoneWaitqVisitByAddr(adapter, peer, FailWaitingFrame);
    }
    DropAll(adapter, status, [&] { return TxNblqDequeueByAddr(adapter, peer); });
    if (port != nullptr) {
        DropAll(adapter, status, [&] { return TxBmcPsqDequeueByAddr(adapter, portIndex, peer); });
    }
    for (uint32_t q = 0; q < TX_UC_PSQ_COUNT; ++q) {
        DropAll(adapter, status, [&] { return TxUcPsqDequeueByAddr(adapter, q, peer); });
    }
}
